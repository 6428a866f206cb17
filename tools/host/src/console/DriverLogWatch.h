// The driver's log goes to standard error. The console passes it on
// unchanged and picks out the lines that say an output write failed, so that
// the write's own line can say so.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PipeRedirect.h"

namespace host {

class DriverLogWatch {
public:
    DriverLogWatch() = default;
    ~DriverLogWatch() { finish(); }
    DriverLogWatch(const DriverLogWatch&) = delete;
    DriverLogWatch& operator=(const DriverLogWatch&) = delete;

    // Turns descriptor 2 into a pipe whose lines go on to the original
    // standard error. False, with errno set, when it cannot.
    bool begin();
    // Gives descriptor 2 back and passes on what is still in the pipe.
    void finish();

    // Hands every further line (without its line end) to `listener` as well, on the watch's
    // thread; an empty listener stops that.
    void setLineListener(std::function<void(const std::string& line)> listener);

    // Runs `write` and returns the failure lines the log got meanwhile.
    std::vector<std::string> failuresDuring(const std::function<void()>& write);

private:
    void passLines();
    void take(const std::string& line);
    void mark(uint64_t number);

    PipeRedirect pipe_;
    std::thread reader_;
    std::mutex writeMutex_;  // one watched write at a time
    std::mutex mutex_;
    std::condition_variable marked_;
    uint64_t nextMark_ = 1;
    uint64_t lastMarkSeen_ = 0;
    bool collecting_ = false;
    bool readerEnded_ = false;
    std::vector<std::string> collected_;
    std::function<void(const std::string&)> lineListener_;
};

// True for a log line that says an output write failed.
bool isWriteFailureLine(const std::string& line);

}  // namespace host
