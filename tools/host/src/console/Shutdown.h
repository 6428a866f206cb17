// The one "time to end" signal of the console: raised by `quit`, by the end of
// --run-for, or by SIGINT/SIGTERM. It is a pipe that becomes readable for
// good, so every wait (the input reader, sleeps, the poller, the main thread)
// is a poll() that wakes at once when it is raised.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "gpio/UniqueFd.h"

namespace host {

class Shutdown {
public:
    Shutdown();
    ~Shutdown();
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

    bool valid() const { return pipe_.read.valid(); }
    // The first reason given is the one that counts.
    void raise(const char* reason);
    bool raised() const { return raised_.load(); }
    const char* reason() const { return reason_.load(); }
    // Waits up to `timeout`; true once raised. A negative timeout waits for ever.
    bool waitFor(std::chrono::milliseconds timeout) const;
    // Descriptor that is readable once raised, for waiting on it beside others.
    int fd() const { return pipe_.read.get(); }

    // SIGINT and SIGTERM raise this latch from then on.
    void catchSignals();

private:
    PipeEnds pipe_;
    std::atomic<bool> raised_{false};
    std::atomic<const char*> reason_{nullptr};
};

}  // namespace host
