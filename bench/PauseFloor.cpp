/*
 * Measures a bare loop of sleeps on a thread that begins in the constructor and ends with stop();
 * the results are plain fields written by that thread, so they may be read only after stop() has
 * joined it.
 */
#include "PauseFloor.h"

#include <chrono>

#include "BenchBoard.h"
#include "Placement.h"
#include "TaskCpu.h"

PauseFloor::PauseFloor(std::vector<int> cpus) : cpus_(std::move(cpus)), thread_([this] { run(); }) {}

PauseFloor::~PauseFloor() { stop(); }

void PauseFloor::stop() {
    stopping_.store(true);
    // The check lets the destructor call stop() again after a caller already has.
    if (thread_.joinable()) thread_.join();
}

void PauseFloor::run() {
    pinThread(0, cpus_);
    int64_t cpuBefore = callingThreadCpuNs();
    int64_t begin = monotonicNs();
    while (!stopping_.load()) {
        int64_t sleepBegin = monotonicNs();
        std::this_thread::sleep_for(std::chrono::milliseconds(kCyclePauseMs));
        sleeps_.add(static_cast<double>(monotonicNs() - sleepBegin));
    }
    int64_t wall = monotonicNs() - begin;
    cpuShare_ = wall > 0 ? static_cast<double>(callingThreadCpuNs() - cpuBefore) / static_cast<double>(wall) : 0.0;
}
