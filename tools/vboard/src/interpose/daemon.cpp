// daemon(3) for a process that holds board lines or chip devices: the board
// knows a holder by its process, so the child takes them over before the
// parent exits. Between the parent's exit and a take-over after it, another
// process would find them free, where the kernel keeps them for the
// descriptors the child inherited (Debian's `gpioset --background`).
#include "fd_table.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vboard::interpose {
namespace {

using DaemonFn = int (*)(int, int);

// This process's descriptors of board handles and chip devices.
std::vector<Tracked*> heldByMe() {
    std::vector<Tracked*> held;
    const pid_t self = ::getpid();
    for (int fd : trackedDescriptors()) {
        Tracked* tracked = find(fd);
        if (tracked == nullptr) continue;
        const bool mine = (tracked->kind == Tracked::Kind::Handle && tracked->handle.owner == self) ||
                          (tracked->kind == Tracked::Kind::Chip && tracked->chip.owner == self);
        if (mine) held.push_back(tracked);
    }
    return held;
}

void adopt(const std::vector<Tracked*>& held) {
    for (Tracked* tracked : held) {
        if (tracked->kind == Tracked::Kind::Handle) adoptLines(tracked->handle);
        if (tracked->kind == Tracked::Kind::Chip) adoptChipDevice(tracked->chip);
    }
}

// The rest of what daemon(3) does in the child.
int detach(int nochdir, int noclose) {
    if (::setsid() < 0) return -1;
    if (nochdir == 0 && ::chdir("/") < 0) return -1;
    if (noclose == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) return -1;
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::dup2(null, fd);
        if (null > STDERR_FILENO) ::close(null);
    }
    return 0;
}

int daemonKeepingBoard(int nochdir, int noclose, const std::vector<Tracked*>& held) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) < 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(ready[0]);
        ::close(ready[1]);
        errno = err;
        return -1;
    }
    if (child > 0) {
        // The parent goes once the child has the board's lines, or is gone.
        ::close(ready[1]);
        char byte = 0;
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {}
        ::_exit(0);
    }
    ::close(ready[0]);
    adopt(held);
    ::close(ready[1]);
    return detach(nochdir, noclose);
}

}  // namespace
}  // namespace vboard::interpose

extern "C" int daemon(int nochdir, int noclose) noexcept {
    using namespace vboard::interpose;
    static const auto real = reinterpret_cast<DaemonFn>(::dlsym(RTLD_NEXT, "daemon"));
    const std::vector<Tracked*> held = heldByMe();
    if (held.empty() && real != nullptr) return real(nochdir, noclose);
    return daemonKeepingBoard(nochdir, noclose, held);
}
