// Standard error stalled, as on a serial console under XOFF or a log
// collector that stopped reading, for tests of what must not wait on a log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

// Standard error on a pipe that nobody reads, filled: every write to it
// blocks, as on a serial console under XOFF, until release drains it.
class StalledStderr {
public:
    StalledStderr() {
        EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        const char block[4096] = {};
        while (::write(fds_[1], block, sizeof block) > 0) {}
        fcntl(fds_[1], F_SETFL, 0);
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
    }
    ~StalledStderr() { release(); }
    StalledStderr(const StalledStderr&) = delete;
    StalledStderr& operator=(const StalledStderr&) = delete;

    // Reads the pipe to its end, which comes once the blocked writers are done.
    void release() {
        if (saved_ < 0) return;
        std::thread drain([fd = fds_[0]] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {}
        });
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fds_[1]);
        saved_ = -1;
        drain.join();
        close(fds_[0]);
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// Whether thread `tid` of this process is inside system call `number`.
inline bool threadInSyscall(pid_t tid, long number) {
    std::string syscall;
    std::ifstream("/proc/self/task/" + std::to_string(tid) + "/syscall") >> syscall;
    return syscall == std::to_string(number);
}

// Whether thread `tid` of this process is inside a write system call.
inline bool threadInWrite(pid_t tid) { return threadInSyscall(tid, SYS_write); }
