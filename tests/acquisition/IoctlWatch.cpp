#include "IoctlWatch.h"

#include <linux/gpio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace {

constexpr int kMaxCountedFd = 1024;
std::array<std::atomic<long>, kMaxCountedFd> g_valueReadsOn{};
std::array<std::atomic<std::thread::id>, kMaxCountedFd> g_lastValueReaderOn{};
std::atomic<void (*)()> g_afterEach{nullptr};
thread_local ioctl_watch::Counts t_counts;

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    ++t_counts.all;
    if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) ++t_counts.setValues;
    if (request == GPIO_V2_LINE_GET_VALUES_IOCTL) ++t_counts.getValues;
    if (request == GPIO_V2_LINE_SET_CONFIG_IOCTL) ++t_counts.setConfig;
    const bool valueRead = request == GPIO_V2_LINE_GET_VALUES_IOCTL || request == GPIOHANDLE_GET_LINE_VALUES_IOCTL;
    if (valueRead && fd >= 0 && fd < kMaxCountedFd) {
        ++g_valueReadsOn[fd];
        g_lastValueReaderOn[fd].store(std::this_thread::get_id());
    }
    int result = __real_ioctl(fd, request, arg);
    if (void (*hook)() = g_afterEach.load()) {
        const int savedErrno = errno;  // the caller reads the ioctl's own
        hook();
        errno = savedErrno;
    }
    return result;
}

namespace ioctl_watch {

Counts thisThread() { return t_counts; }

long valueReadsOn(int fd) { return fd >= 0 && fd < kMaxCountedFd ? g_valueReadsOn[fd].load() : 0; }

std::thread::id lastValueReaderOn(int fd) {
    return fd >= 0 && fd < kMaxCountedFd ? g_lastValueReaderOn[fd].load() : std::thread::id{};
}

void afterEach(void (*hook)()) { g_afterEach.store(hook); }

}  // namespace ioctl_watch
