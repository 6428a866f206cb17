// In --json mode the plug-in's own lines must not break the stream of JSON
// objects; this turns them into events.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>
#include <thread>

#include "PipeRedirect.h"

namespace host {

// Standard output (descriptor 1, which the plug-in and the tools it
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

    // Turns descriptor 1 into the pipe. False, with errno set, when it cannot.
    bool redirect();
    // Starts handing the pipe's lines on; `forward` must be ready for them.
    void startForwarding();
    // Gives descriptor 1 back and forwards what is still in the pipe.
    void finish();
    std::FILE* out() const { return original_; }

private:
    void forwardLines();

    std::function<void(std::string_view)> forward_;
    PipeRedirect pipe_;
    // The console's own stream on the original output; it owns that descriptor
    // for the rest of the process, once it is made.
    std::FILE* original_ = nullptr;
    int originalFd_ = -1;
    std::thread reader_;
};

}  // namespace host
