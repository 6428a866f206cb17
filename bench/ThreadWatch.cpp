/*
 * Defines the allocation functions and nanosleep in the program itself, so that calls arrive here,
 * are recorded and go on to the C library. Each allocation raises the caller's thread-local count,
 * and the shared total too when the caller's ID is in g_watched. Sleeps of watched threads go into
 * a ring that watchedSleeps copies out. watchThreads empties the total and the ring, so results
 * must be fetched before it is called again.
 */
#include "ThreadWatch.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

// The C library's own entry points, which the replacements below forward to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

constexpr int kWatchSlots = 8;
constexpr std::size_t kSleepRing = 65536;

// Plain thread-locals of trivial types in the executable need no allocation
// to reach, so an allocation function may use them.
thread_local uint64_t t_allocations = 0;
thread_local pid_t t_tid = 0;

// Zero marks an empty slot; no thread has that ID.
std::atomic<pid_t> g_watched[kWatchSlots];
std::atomic<uint64_t> g_watchedAllocations{0};
Sleep g_sleeps[kSleepRing];
std::atomic<uint64_t> g_sleepCount{0};

// Asks the kernel once per thread and keeps the answer, since this runs on every counted
// allocation.
pid_t thisThread() {
    if (t_tid == 0) t_tid = static_cast<pid_t>(gettid());
    return t_tid;
}

// Runs inside malloc, so it must neither allocate nor take a lock that an allocating thread could
// hold.
bool watched() {
    pid_t self = thisThread();
    for (const auto& slot : g_watched)
        if (slot.load(std::memory_order_relaxed) == self) return true;
    return false;
}

void countAllocation() {
    ++t_allocations;
    if (watched()) g_watchedAllocations.fetch_add(1, std::memory_order_relaxed);
}

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

uint64_t allocationsOnThisThread() { return t_allocations; }

void watchThreads(const std::vector<pid_t>& threads) {
    // The slots are emptied before the counters, or threads of the previous list would go on
    // adding to the new totals.
    for (auto& slot : g_watched) slot.store(0);
    g_watchedAllocations.store(0);
    g_sleepCount.store(0);
    int slot = 0;
    for (pid_t tid : threads)
        if (slot < kWatchSlots) g_watched[slot++].store(tid);
}

uint64_t watchedAllocations() { return g_watchedAllocations.load(); }

std::vector<Sleep> watchedSleeps() {
    uint64_t count = g_sleepCount.load(std::memory_order_acquire);
    // After 65540 sleeps first is 4: slots 4 to 65535 are read, then 0 to 3, which hold the four
    // newest.
    uint64_t first = count > kSleepRing ? count - kSleepRing : 0;
    std::vector<Sleep> sleeps;
    for (uint64_t n = first; n < count; ++n) sleeps.push_back(g_sleeps[n % kSleepRing]);
    return sleeps;
}

extern "C" {

void* malloc(size_t size) {
    countAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    countAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) {
    countAllocation();
    return __libc_realloc(memory, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    countAllocation();
    return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
    countAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, size_t alignment, size_t size) {
    // An alignment of 24 passes the first test with 8-byte pointers but fails the second, as 24 &
    // 23 is 16. The error is returned, and a refused call is not counted.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    countAllocation();
    void* block = __libc_memalign(alignment, size);
    if (!block) return ENOMEM;
    *memory = block;
    return 0;
}

// std::this_thread::sleep_for ends here; the scan thread's pause among others.
int nanosleep(const timespec* asked, timespec* remaining) {
    // Decided once, so a thread that becomes watched during its sleep leaves no record without a
    // start time.
    const bool record = watched();
    int64_t began = record ? nowNs() : 0;
    int error = clock_nanosleep(CLOCK_REALTIME, 0, asked, remaining);
    if (record) {
        uint64_t n = g_sleepCount.load(std::memory_order_relaxed);
        g_sleeps[n % kSleepRing] =
            Sleep{thisThread(), began, nowNs(), static_cast<int64_t>(asked->tv_sec) * 1000000000 + asked->tv_nsec};
        // Published after the record is written; the release pairs with the acquire load in
        // watchedSleeps.
        g_sleepCount.store(n + 1, std::memory_order_release);
    }
    if (error == 0) return 0;
    // clock_nanosleep returns its error number, while callers of nanosleep expect -1 and errno.
    errno = error;
    return -1;
}

}  // extern "C"
