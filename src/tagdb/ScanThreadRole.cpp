#include "ScanThreadRole.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace scan_thread {
namespace {

// No thread id while no scan thread runs. Written by the scan thread only, read
// by every producer call: relaxed is enough, a thread compares its own id.
std::atomic<std::thread::id> g_scanThread{};

}  // namespace

void enter() { g_scanThread.store(std::this_thread::get_id(), std::memory_order_relaxed); }

void leave() { g_scanThread.store(std::thread::id(), std::memory_order_relaxed); }

bool mayProduce() {
    const std::thread::id scan = g_scanThread.load(std::memory_order_relaxed);
    return scan == std::thread::id() || scan == std::this_thread::get_id();
}

void reportOffThread(const char* function) {
    std::fprintf(stderr, "%s called off the scan thread while it runs\n", function);
    std::abort();
}

}  // namespace scan_thread
