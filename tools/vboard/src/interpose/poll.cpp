// poll and ppoll on the board's line requests. A request's descriptor is a
// pipe, which can only say "readable"; the 6.1 kernel answers poll on a
// request whose chip is gone with POLLHUP | POLLERR alone (and fails its
// reads with ENODEV), so that answer is mended here. Everything else is the C
// library's (or a sanitizer runtime's in front of it).
#include "fd_table.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

namespace vboard::interpose {
namespace {

using PollFn = int (*)(pollfd*, nfds_t, int);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

int realPoll(pollfd* fds, nfds_t count, int timeoutMs) {
    static const auto real = next<PollFn>("poll");
    if (real != nullptr) return real(fds, count, timeoutMs);
    timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return static_cast<int>(::syscall(SYS_ppoll, fds, count, timeoutMs < 0 ? nullptr : &timeout, nullptr, 8));
}

int realPpoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    static const auto real = next<PpollFn>("ppoll");
    if (real != nullptr) return real(fds, count, timeout, mask);
    return static_cast<int>(::syscall(SYS_ppoll, fds, count, timeout, mask, 8));
}

const LineRequest* requestOf(int fd) {
    Tracked* tracked = find(fd);
    return tracked != nullptr && tracked->kind == Tracked::Kind::Request ? &tracked->request : nullptr;
}

struct Requests {
    bool any = false;
    bool chipGone = false;
};

Requests lookAt(const pollfd* fds, nfds_t count) {
    Requests seen;
    for (nfds_t i = 0; i < count; ++i) {
        const LineRequest* request = requestOf(fds[i].fd);
        if (request == nullptr) continue;
        seen.any = true;
        seen.chipGone = seen.chipGone || requestChipGone(*request);
    }
    return seen;
}

// After the wait. A chip that goes during it makes its requests' pipes
// readable, so a waiter that asked for POLLIN wakes; one that asked for
// nothing learns it at its next call.
int mendGoneRequests(pollfd* fds, nfds_t count, int ready) {
    for (nfds_t i = 0; i < count; ++i) {
        const LineRequest* request = requestOf(fds[i].fd);
        if (request == nullptr || !requestChipGone(*request)) continue;
        if (fds[i].revents == 0) ++ready;
        fds[i].revents = POLLHUP | POLLERR;
    }
    return ready;
}

// `wait(now)` runs the real call, without waiting when `now`.
template <typename Wait>
int pollWith(pollfd* fds, nfds_t count, Wait wait) {
    const Requests requests = lookAt(fds, count);
    if (!requests.any) return wait(false);
    // A request whose chip is gone is ready at once, as in the kernel.
    int ready = wait(requests.chipGone);
    if (ready < 0) return ready;
    return mendGoneRequests(fds, count, ready);
}

int pollBoard(pollfd* fds, nfds_t count, int timeoutMs) {
    return pollWith(fds, count, [&](bool now) { return realPoll(fds, count, now ? 0 : timeoutMs); });
}

int ppollBoard(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    static const timespec kNow{0, 0};
    return pollWith(fds, count, [&](bool now) { return realPpoll(fds, count, now ? &kNow : timeout, mask); });
}

}  // namespace
}  // namespace vboard::interpose

using namespace vboard::interpose;

extern "C" {

// Anchors this file in executables that link the interposer statically.
int vboard_interpose_poll_linked = 1;

int poll(pollfd* fds, nfds_t count, int timeoutMs) { return pollBoard(fds, count, timeoutMs); }

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    return ppollBoard(fds, count, timeout, mask);
}

int __poll_chk(pollfd* fds, nfds_t count, int timeoutMs, size_t fdsLength) {
    if (fdsLength / sizeof(pollfd) < count) __builtin_trap();
    return pollBoard(fds, count, timeoutMs);
}

int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask, size_t fdsLength) {
    if (fdsLength / sizeof(pollfd) < count) __builtin_trap();
    return ppollBoard(fds, count, timeout, mask);
}

}  // extern "C"
