// Where the console's lines go. The plug-in writes its lifecycle lines to the
// same standard output from its own threads; every console line is written
// whole, under one mutex, and flushed at once, so that the two never split
// each other's lines.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace host {

class LineSink {
public:
    explicit LineSink(std::FILE* out) : out_(out) {}
    void write(std::string_view line);  // appends the newline

private:
    std::mutex mutex_;
    std::FILE* out_;
};

// In --json mode the plug-in's lines must not break the stream of JSON
// objects: standard output (descriptor 1, which the plug-in and the tools it
// starts write to) is turned into a pipe, and each line read from it is
// handed to `forward`. The console itself writes to the original output
// through out().
class DriverOutputCapture {
public:
    template <typename Forward>
    explicit DriverOutputCapture(Forward forward) : forward_(std::move(forward)) {}
    ~DriverOutputCapture() { finish(); }
    DriverOutputCapture(const DriverOutputCapture&) = delete;
    DriverOutputCapture& operator=(const DriverOutputCapture&) = delete;

    // False, with errno set, when the pipe cannot be set up.
    bool begin();
    // Gives descriptor 1 back and forwards what is still in the pipe.
    void finish();
    std::FILE* out() const { return original_; }

private:
    void forwardLines();

    std::function<void(std::string_view)> forward_;
    std::FILE* original_ = nullptr;
    int originalFd_ = -1;
    int readFd_ = -1;
    std::thread reader_;
};

}  // namespace host
