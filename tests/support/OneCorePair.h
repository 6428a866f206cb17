// Two threads on one CPU under SCHED_FIFO, one above the other, the way a
// real-time runtime's threads meet the driver's: the higher one preempts the
// lower one wherever it is, including inside an update. Each side repeats its
// step; the higher one sleeps between steps so that the lower one runs.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

struct OneCorePairResult {
    bool permitted = true;  // false: this process may not use SCHED_FIFO or pin threads
    std::string why;        // when not permitted
    // The kernel refused although the test command found that this machine
    // grants SCHED_FIFO (it then sets DIDO_REQUIRE_REALTIME=1): a failure, not
    // a reason to skip.
    bool refusalIsFailure = false;
    long highSteps = 0;
    long lowSteps = 0;
};

namespace one_core_pair_detail {

// One of the CPUs this process may use, chosen by its pid: test binaries run
// side by side (several builds, several checkouts) then rarely share one, and
// a thread spinning at real-time priority never starves another test's tools.
inline int chosenCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    int count = CPU_COUNT(&allowed);
    if (count == 0) return 0;
    int wanted = static_cast<int>(getpid() % count);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed) && wanted-- == 0) return cpu;
    return 0;
}

// 0, or the errno of the call that failed.
inline int becomeRealTime(int cpu, int priority) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (int err = pthread_setaffinity_np(pthread_self(), sizeof one, &one)) return err;
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace one_core_pair_detail

// The sanitizers' runtimes take spin locks of their own (allocator, shadow
// and stack depots) that spin with sched_yield: under SCHED_FIFO on one CPU
// they live-lock like any spin lock, in the test's threads and its tools
// alike. There the race checks are the stress tests'; these run uninstrumented.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr const char* kOneCoreRefusal =
    "a sanitizer runtime's own spin locks cannot run on one CPU under SCHED_FIFO";
#else
inline constexpr const char* kOneCoreRefusal = nullptr;
#endif

// Runs until each side has made at least `steps` steps. A side that cannot finish
// within `limit` is stuck behind the other: the process cannot join a thread
// spinning at real-time priority, so it reports and ends the test binary.
inline OneCorePairResult runOnOneCore(const std::function<void()>& highStep, const std::function<void()>& lowStep,
                                      long steps, std::chrono::seconds limit = std::chrono::seconds(60)) {
    using namespace one_core_pair_detail;
    OneCorePairResult result;
    if (kOneCoreRefusal) {
        result.permitted = false;
        result.why = kOneCoreRefusal;
        return result;
    }
    const int cpu = chosenCpu();
    std::atomic<int> refused{0};
    std::atomic<bool> go{false};
    std::atomic<long> highSteps{0}, lowSteps{0};
    // Each side goes on until both have made their steps, so the lower one is
    // always busy when the higher one wakes up.
    auto side = [&](int priority, const std::function<void()>& step, std::atomic<long>& count,
                    const std::atomic<long>& other, bool sleeps) {
        if (int err = becomeRealTime(cpu, priority)) {
            refused.store(err);
            return;
        }
        while (!go.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        for (long done = 0; (done < steps || other.load() < steps) && refused.load() == 0; ++done) {
            step();
            count.store(done + 1);
            if (sleeps) {
                timespec pause{0, 100 * 1000};
                nanosleep(&pause, nullptr);
            }
        }
    };
    std::thread low(side, 10, std::cref(lowStep), std::ref(lowSteps), std::cref(highSteps), false);
    std::thread high(side, 20, std::cref(highStep), std::ref(highSteps), std::cref(lowSteps), true);
    go.store(true);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while ((highSteps.load() < steps || lowSteps.load() < steps) && refused.load() == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (refused.load() == 0 && (highSteps.load() < steps || lowSteps.load() < steps)) {
        std::fprintf(stderr,
                     "stuck on one core: after %lld s the higher thread made %ld of %ld steps and the lower one "
                     "%ld\n",
                     static_cast<long long>(limit.count()), highSteps.load(), steps, lowSteps.load());
        std::fflush(stderr);
        std::_Exit(1);
    }
    high.join();
    low.join();
    if (int err = refused.load()) {
        result.permitted = false;
        result.why = std::string("SCHED_FIFO on one CPU refused: ") + std::strerror(err);
        const char* required = std::getenv("DIDO_REQUIRE_REALTIME");
        result.refusalIsFailure = required && std::strcmp(required, "1") == 0;
    }
    result.highSteps = highSteps.load();
    result.lowSteps = lowSteps.load();
    return result;
}
