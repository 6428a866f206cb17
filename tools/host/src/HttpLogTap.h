// The driver logs to standard error. For the live page, descriptor 2 becomes
// a pipe whose bytes go on to the original standard error unchanged, while
// each whole line is also handed to `inspect` (for what it says about cards).
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

namespace host {

class LogTap {
public:
    explicit LogTap(std::function<void(std::string_view line)> inspect) : inspect_(std::move(inspect)) {}
    ~LogTap() { finish(); }
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

    // False, with errno set, when descriptor 2 cannot be turned into the pipe.
    bool begin();
    // Gives descriptor 2 back and passes on what is still in the pipe.
    void finish();

private:
    void pump();

    std::function<void(std::string_view)> inspect_;
    int originalFd_ = -1;
    int readFd_ = -1;
    std::atomic<bool> finishing_{false};
    std::thread reader_;
};

// What a driver log line says about a card, for `feed`-like receivers.
struct CardLogLine {
    enum class Kind { None, Removed, Recovered, Probes } kind = Kind::None;
    int bus = 0;
    int id = 0;
    bool healthy = false;
    int failCount = 0;
};
CardLogLine parseCardLogLine(std::string_view line);

}  // namespace host
