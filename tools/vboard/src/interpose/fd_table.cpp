#include "fd_table.h"

#include <atomic>

namespace vboard::interpose {
namespace {

// Descriptors are small integers: a flat table indexed by descriptor keeps
// the lookup free of locks. Untouched pages of it cost no memory.
constexpr int kTableSize = 1 << 16;
std::atomic<Tracked*> g_table[kTableSize];

bool inRange(int fd) { return fd >= 0 && fd < kTableSize; }

}  // namespace

bool track(int fd, std::unique_ptr<Tracked> what) noexcept {
    if (!inRange(fd)) return false;
    // A stale entry can only be left by a descriptor closed behind our back;
    // the new descriptor with that number replaces it.
    delete g_table[fd].exchange(what.release(), std::memory_order_acq_rel);
    return true;
}

Tracked* find(int fd) noexcept {
    if (!inRange(fd)) return nullptr;
    return g_table[fd].load(std::memory_order_acquire);
}

std::unique_ptr<Tracked> untrack(int fd) noexcept {
    if (!inRange(fd)) return nullptr;
    return std::unique_ptr<Tracked>(g_table[fd].exchange(nullptr, std::memory_order_acq_rel));
}

std::vector<int> trackedDescriptors() {
    std::vector<int> fds;
    for (int fd = 0; fd < kTableSize; ++fd) {
        if (g_table[fd].load(std::memory_order_acquire) != nullptr) fds.push_back(fd);
    }
    return fds;
}

}  // namespace vboard::interpose
