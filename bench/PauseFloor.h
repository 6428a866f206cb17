// A thread that does nothing but the scan thread's 5 ms pause: what this
// machine charges for the pause alone (CPU per wall second) and how long a
// 5 ms sleep really lasts. These bound from below what any loop with that
// pause can reach here.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Samples.h"

class PauseFloor {
public:
    // Runs on the CPUs given, or wherever the scheduler puts it when none are;
    // at SCHED_FIFO `fifoPriority` when that is above 0, as a real-time scan
    // thread would.
    explicit PauseFloor(std::vector<int> cpus = {}, int fifoPriority = 0);
    ~PauseFloor();  // stops the thread if stop() was not called
    PauseFloor(const PauseFloor&) = delete;
    PauseFloor& operator=(const PauseFloor&) = delete;

    void stop();
    double cpuShare() const { return cpuShare_; }
    const Samples& sleepNs() const { return sleeps_; }
    // Empty, or why the real-time priority asked for was refused.
    const std::string& refused() const { return refused_; }

private:
    void run();

    std::vector<int> cpus_;
    int fifoPriority_ = 0;
    std::string refused_;
    std::atomic<bool> stopping_{false};
    Samples sleeps_;
    double cpuShare_ = 0.0;
    std::thread thread_;
};
