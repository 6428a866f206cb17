// What chosen threads of this process do, seen from inside the C library's
// calls: every allocation (malloc, calloc, realloc, the aligned forms, and so
// everything operator new does) and every sleep. The benchmark program
// replaces those functions with counting ones that forward to the C library,
// so the driver's own threads are observed without a hook in the driver.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

// Allocations the calling thread made since it started.
uint64_t allocationsOnThisThread();

// The threads whose allocations and sleeps are recorded from now on (at most
// eight; an empty list stops recording). Counts and sleeps start afresh.
void watchThreads(const std::vector<pid_t>& threads);
// Allocations the watched threads made since watchThreads.
uint64_t watchedAllocations();

struct Sleep {
    pid_t thread;
    int64_t beganNs;  // CLOCK_MONOTONIC when the sleep was asked for
    int64_t endedNs;  // and when the thread ran again after it
    int64_t askedNs;  // the duration asked for
};
// The watched threads' sleeps since watchThreads, oldest first (the most
// recent 65536 when there were more).
std::vector<Sleep> watchedSleeps();
