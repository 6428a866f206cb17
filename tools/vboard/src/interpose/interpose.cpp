// The C library entry points through which a process sees the board's chips
// as /dev/gpiochipN. Only paths of the active board's chips and descriptors
// this file handed out are served here; everything else goes on to the next
// definition (the C library, or a sanitizer runtime in front of it).
#include "fd_table.h"
#include "file_system.h"
#include "lineevent.h"
#include "lineinfo.h"
#include "names.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace vboard::interpose {
namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenAt2Fn = int (*)(int, const char*, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using ReadFn = ssize_t (*)(int, void*, size_t);

template <typename Fn>
Fn next(const char* name) {
    // RTLD_NEXT searches the objects after this one; an ordinary lookup could find the functions
    // defined below and recurse into them. The result is null when no later object defines the
    // name.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

int realClose(int fd) {
    // The lookup runs once, on the first call, and the initialization of a local static is
    // thread-safe. The raw system call stands in when no next definition is found.
    static const auto real = next<CloseFn>("close");
    return real != nullptr ? real(fd) : static_cast<int>(::syscall(SYS_close, fd));
}

int realIoctl(int fd, unsigned long request, void* arg) {
    static const auto real = next<IoctlFn>("ioctl");
    return real != nullptr ? real(fd, request, arg) : static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

ssize_t realRead(int fd, void* buffer, size_t size) {
    static const auto real = next<ReadFn>("read");
    return real != nullptr ? real(fd, buffer, size) : ::syscall(SYS_read, fd, buffer, size);
}

int fail(int err) {
    errno = err;
    return -1;
}

// O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared; a plain nonzero test would
// also accept a directory open, which passes no mode.
bool needsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Serves an open of /dev/gpiochipN when a board is active. Returns false to
// let the call go on to the C library.
bool openBoardChip(const char* path, int flags, int& result) {
    // The whole path must match: "/dev/gpiochip2" is looked up on the board, while
    // "/dev/gpiochip02" goes on to the C library.
    auto number = parseChipPath(path);
    if (!number) return false;
    auto board = Board::fromEnvironment();
    if (!board) return false;
    ChipRef chip;
    // From here on the board's answer is final. An error is reported to the caller with a true
    // return, so the machine's real device of the same number is not opened instead.
    if (int err = openChipDevice(board, *number, (flags & O_CLOEXEC) != 0, chip); err != 0) {
        result = fail(err);
        return true;
    }
    const int fd = chip.fd;
    // The record gets a copy of chip, which leaves the local one usable for the cleanup below.
    auto tracked = std::make_unique<Tracked>(Tracked{Tracked::Kind::Chip, chip, {}, {}});
    // Tracking fails for descriptors of 65536 and up. The caller could not use such a descriptor
    // as a chip, so the open is undone and fails with EMFILE, as if the process had run out of
    // descriptors.
    if (!track(fd, std::move(tracked))) {
        realClose(fd);
        closeChipDevice(chip);
        result = fail(EMFILE);
        return true;
    }
    result = fd;
    return true;
}

int requestHandle(Tracked& chip, gpiohandle_request& user) {
    // The kernel works on a copy and writes it back only on success.
    gpiohandle_request request = user;
    LineHandle handle;
    if (int err = requestLines(chip.chip, request, handle); err != 0) return err;
    const int fd = handle.fd;
    // If the handle cannot be tracked, the lines are given back and the descriptor closed, because
    // the caller never learns of either and could not release them.
    if (!track(fd, std::make_unique<Tracked>(Tracked{Tracked::Kind::Handle, {}, handle, {}}))) {
        releaseLines(handle);
        realClose(fd);
        return EMFILE;
    }
    // This comes after track has succeeded, so the caller's structure changes only once the handle
    // can be found by its descriptor.
    user = request;
    return 0;
}

template <auto Request, Tracked::Kind kKind, typename UserRequest>
int requestTracked(Tracked& chip, UserRequest& user) {
    UserRequest request = user;
    LineRequest lines;
    if (int err = Request(chip.chip, request, lines); err != 0) return err;
    const int fd = lines.fd;
    if (!track(fd, std::make_unique<Tracked>(Tracked{kKind, {}, {}, lines}))) {
        releaseRequest(lines);
        realClose(fd);
        return EMFILE;
    }
    user = request;
    return 0;
}

int chipIoctl(Tracked& chip, unsigned long request, void* arg) {
    switch (request) {
        case GPIO_GET_CHIPINFO_IOCTL: return chipInfo(chip.chip, *static_cast<gpiochip_info*>(arg));
        case GPIO_GET_LINEINFO_IOCTL: return lineInfoV1(chip.chip, *static_cast<gpioline_info*>(arg));
        case GPIO_V2_GET_LINEINFO_IOCTL: return lineInfoV2(chip.chip, *static_cast<gpio_v2_line_info*>(arg));
        case GPIO_GET_LINEHANDLE_IOCTL: return requestHandle(chip, *static_cast<gpiohandle_request*>(arg));
        case GPIO_V2_GET_LINE_IOCTL:
            return requestTracked<requestLinesV2, Tracked::Kind::Request>(chip,
                                                                          *static_cast<gpio_v2_line_request*>(arg));
        case GPIO_GET_LINEEVENT_IOCTL:
            return requestTracked<requestLineEvents, Tracked::Kind::Event>(chip, *static_cast<gpioevent_request*>(arg));
        default: return EINVAL;
    }
}

int handleIoctl(const Tracked& handle, unsigned long request, void* arg) {
    switch (request) {
        case GPIOHANDLE_GET_LINE_VALUES_IOCTL: return getLineValues(handle.handle, *static_cast<gpiohandle_data*>(arg));
        case GPIOHANDLE_SET_LINE_VALUES_IOCTL:
            return setLineValues(handle.handle, *static_cast<const gpiohandle_data*>(arg));
        default: return EINVAL;
    }
}

int requestIoctl(Tracked& tracked, unsigned long request, void* arg) {
    switch (request) {
        case GPIO_V2_LINE_GET_VALUES_IOCTL:
            return getValuesV2(tracked.request, *static_cast<gpio_v2_line_values*>(arg));
        case GPIO_V2_LINE_SET_VALUES_IOCTL:
            return setValuesV2(tracked.request, *static_cast<const gpio_v2_line_values*>(arg));
        case GPIO_V2_LINE_SET_CONFIG_IOCTL:
            return setConfigV2(tracked.request, *static_cast<const gpio_v2_line_config*>(arg));
        default: return EINVAL;
    }
}

int eventIoctl(const Tracked& tracked, unsigned long request, void* arg) {
    if (request != GPIOHANDLE_GET_LINE_VALUES_IOCTL) return EINVAL;
    return getLineEventValue(tracked.request, *static_cast<gpiohandle_data*>(arg));
}

int boardIoctl(Tracked& tracked, unsigned long request, void* arg) {
    if (arg == nullptr) return fail(EFAULT);
    int err = 0;
    switch (tracked.kind) {
        case Tracked::Kind::Handle: err = handleIoctl(tracked, request, arg); break;
        case Tracked::Kind::Request: err = requestIoctl(tracked, request, arg); break;
        case Tracked::Kind::Event: err = eventIoctl(tracked, request, arg); break;
        case Tracked::Kind::Chip: err = chipIoctl(tracked, request, arg); break;
    }
    return err == 0 ? 0 : fail(err);
}

ssize_t readWith(int fd, void* buffer, size_t size) {
    Tracked* tracked = find(fd);
    if (tracked == nullptr) return realRead(fd, buffer, size);
    ssize_t n = 0;
    if (tracked->kind == Tracked::Kind::Request) {
        n = readEventsV2(tracked->request, buffer, size);
    } else if (tracked->kind == Tracked::Kind::Event) {
        n = readLineEvents(tracked->request, buffer, size);
    } else {
        return realRead(fd, buffer, size);
    }
    if (n < 0) return fail(static_cast<int>(-n));
    return n;
}

// A descriptor that is about to be closed or replaced stops being ours
// before the C library lets go of it (the number may be reused at once), and
// what it held is let go of after. Lines and chip devices are let go of only
// by the process that requested or opened them: a forked child closing its
// inherited copy leaves its parent's alone.
class Forgotten {
public:
    explicit Forgotten(int fd) : tracked_(untrack(fd)) {}
    ~Forgotten() {
        if (!tracked_) return;
        const int saved = errno;  // the result of the close or dup
        if (tracked_->kind == Tracked::Kind::Handle && tracked_->handle.owner == ::getpid()) {
            releaseLines(tracked_->handle);
        } else if ((tracked_->kind == Tracked::Kind::Request || tracked_->kind == Tracked::Kind::Event) &&
                   tracked_->request.owner == ::getpid()) {
            releaseRequest(tracked_->request);
        } else if (tracked_->kind == Tracked::Kind::Chip && tracked_->chip.owner == ::getpid()) {
            // After the close, so that only a copy of the descriptor keeps the number.
            closeChipDevice(tracked_->chip);
        }
        errno = saved;
    }
    Forgotten(const Forgotten&) = delete;
    Forgotten& operator=(const Forgotten&) = delete;

private:
    std::unique_ptr<Tracked> tracked_;
};

// The board's chip devices and their sysfs attributes.
bool openServed(const char* path, int flags, int& result) {
    return openBoardChip(path, flags, result) || openBoardSysfs(path, flags, result);
}

int openWith(const char* path, int flags, mode_t mode, OpenFn real) {
    int result;
    if (openServed(path, flags, result)) return result;
    return real(path, flags, mode);
}

int openAtWith(int dirfd, const char* path, int flags, mode_t mode, OpenAtFn real) {
    int result;
    if (path[0] == '/' && openServed(path, flags, result)) return result;
    return real(dirfd, path, flags, mode);
}

}  // namespace
}  // namespace vboard::interpose

using namespace vboard::interpose;

// A macro, because va_start must be used in the variadic function itself. The argument is read
// only if the flags promise one, since reading a missing argument is undefined.
#define VBOARD_MODE_ARG(flags, mode) \
    mode_t mode = 0;                 \
    if (needsMode(flags)) {          \
        va_list args;                \
        va_start(args, flags);       \
        mode = va_arg(args, mode_t); \
        va_end(args);                \
    }

extern "C" {

// Anchors the interposer in executables that link it statically.
int vboard_interpose_linked = 1;

int open(const char* path, int flags, ...) {
    VBOARD_MODE_ARG(flags, mode);
    static const auto real = next<OpenFn>("open");
    return openWith(path, flags, mode, real);
}

int open64(const char* path, int flags, ...) {
    VBOARD_MODE_ARG(flags, mode);
    static const auto real = next<OpenFn>("open64");
    return openWith(path, flags, mode, real);
}

int openat(int dirfd, const char* path, int flags, ...) {
    VBOARD_MODE_ARG(flags, mode);
    static const auto real = next<OpenAtFn>("openat");
    return openAtWith(dirfd, path, flags, mode, real);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    VBOARD_MODE_ARG(flags, mode);
    static const auto real = next<OpenAtFn>("openat64");
    return openAtWith(dirfd, path, flags, mode, real);
}

int __open_2(const char* path, int flags) {
    int result;
    if (openServed(path, flags, result)) return result;
    static const auto real = next<Open2Fn>("__open_2");
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    int result;
    if (openServed(path, flags, result)) return result;
    static const auto real = next<Open2Fn>("__open64_2");
    return real(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags) {
    int result;
    if (path[0] == '/' && openServed(path, flags, result)) return result;
    static const auto real = next<OpenAt2Fn>("__openat_2");
    return real(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
    int result;
    if (path[0] == '/' && openServed(path, flags, result)) return result;
    static const auto real = next<OpenAt2Fn>("__openat64_2");
    return real(dirfd, path, flags);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    // Taken as an untyped pointer and passed on unchanged; it is given a type only once the
    // descriptor and the request code are known.
    void* arg = va_arg(args, void*);
    va_end(args);
    if (Tracked* tracked = find(fd)) return boardIoctl(*tracked, request, arg);
    return realIoctl(fd, request, arg);
}

ssize_t read(int fd, void* buffer, size_t size) { return readWith(fd, buffer, size); }

ssize_t __read_chk(int fd, void* buffer, size_t size, size_t bufferSize) {
    // The fortified form of read: bufferSize is the size the compiler knows for the buffer. Asking
    // for 16 bytes into 8 stops the process before anything is written.
    if (size > bufferSize) __builtin_trap();
    return readWith(fd, buffer, size);
}

int close(int fd) {
    // The order rests on this object's lifetime: its constructor untracks the descriptor, the
    // return expression closes it, and the destructor then releases what it held. Without the
    // name, the temporary would be destroyed before the close.
    Forgotten forgotten(fd);
    return realClose(fd);
}

int dup2(int oldfd, int newfd) noexcept {
    static const auto real = next<Dup2Fn>("dup2");
    // With equal descriptors dup2 closes nothing, so the record must stay. If newfd is not tracked
    // there is nothing to let go of.
    if (oldfd == newfd || find(newfd) == nullptr) return real(oldfd, newfd);
    Forgotten forgotten(newfd);
    return real(oldfd, newfd);
}

int dup3(int oldfd, int newfd, int flags) noexcept {
    static const auto real = next<Dup3Fn>("dup3");
    // dup3 refuses equal descriptors with EINVAL and leaves them open, so the record must stay
    // here too.
    if (oldfd == newfd || find(newfd) == nullptr) return real(oldfd, newfd, flags);
    Forgotten forgotten(newfd);
    return real(oldfd, newfd, flags);
}

}  // extern "C"
