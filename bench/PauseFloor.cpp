#include "PauseFloor.h"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "BenchBoard.h"
#include "Placement.h"
#include "TaskCpu.h"

PauseFloor::PauseFloor(std::vector<int> cpus, int fifoPriority)
    : cpus_(std::move(cpus)), fifoPriority_(fifoPriority), thread_([this] { run(); }) {}

PauseFloor::~PauseFloor() { stop(); }

void PauseFloor::stop() {
    stopping_.store(true);
    // The check lets the destructor call stop() again after a caller already has.
    if (thread_.joinable()) thread_.join();
}

void PauseFloor::run() {
    pinThread(0, cpus_);
    if (fifoPriority_ > 0) {
        sched_param param{};
        param.sched_priority = fifoPriority_;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
            refused_ =
                std::string("sched_setscheduler(SCHED_FIFO) refused for the sleep loop: ") + std::strerror(errno);
    }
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
