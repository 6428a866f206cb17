// Process spawning for the GPIO tools: posix_spawnp with PATH lookup, an
// optional pipe for the tool's output, fgets-like reading, and a bounded wait.
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace gpio_tool {
namespace {

// Without a pidfd the tool's exit is noticed by polling at this interval.
constexpr int kExitPollTickMs = 10;

// The tool starts with no blocked signals and SIGPIPE at its default, whatever
// the calling runtime thread has: when we stop reading early, it is the tool
// that gets SIGPIPE.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    // dup2 clears close-on-exec on the target, so only these copies reach the tool.
    void redirect(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Through the system call itself: older C libraries have no wrapper (and 2.36's
// header lacks C linkage), and on kernels before 5.3 it fails and we poll instead.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::string ToolCommand::text() const {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += words[i];
    }
    if (mergeStderr) joined += " 2>&1";
    return joined;
}

ToolProcess::ToolProcess(std::chrono::milliseconds timeout) : timeout_(timeout) {}

ToolProcess::~ToolProcess() { finish(); }

bool ToolProcess::start(const ToolCommand& command, Output output) {
    if (pid_ >= 0 || finished_) {
        errno = EBUSY;
        return false;
    }
    if (command.words.empty()) {
        errno = EINVAL;
        return false;
    }
    // posix_spawnp takes char* const[] but never writes through it.
    std::vector<char*> argv;
    for (const std::string& word : command.words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    // Close-on-exec from the start, so that a tool spawned meanwhile by another
    // thread never holds our pipe open.
    PipeEnds pipe;
    FileActions actions;
    if (output == Output::Read) {
        if (!openPipe(pipe, O_CLOEXEC)) return false;
        actions.redirect(pipe.write.get(), STDOUT_FILENO);
        if (command.mergeStderr) actions.redirect(pipe.write.get(), STDERR_FILENO);
    }
    SpawnAttributes attributes;
    pid_t pid = -1;
    int spawnError = posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    // Only the tool holds the write end from here on.
    pipe.write.reset();
    if (spawnError != 0) {
        errno = spawnError;
        return false;
    }
    pid_ = pid;
    pipeFd_ = std::move(pipe.read);
    pidFd_.reset(openPidFd(pid));
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    return true;
}

bool ToolProcess::readLine(char* line, std::size_t size) {
    if (size == 0 || !pipeFd_.valid()) return false;
    const std::size_t wanted = std::min(size - 1, sizeof buffer_);
    auto handOut = [&](std::size_t count) {
        std::memcpy(line, buffer_ + begin_, count);
        line[count] = '\0';
        begin_ += count;
        return true;
    };
    for (;;) {
        const std::size_t available = end_ - begin_;
        const void* newline = std::memchr(buffer_ + begin_, '\n', std::min(available, wanted));
        if (newline) return handOut(static_cast<const char*>(newline) - (buffer_ + begin_) + 1);
        if (available >= wanted) return handOut(wanted);
        if (!fillBuffer()) return available > 0 && handOut(available);
    }
}

// Reads more of the tool's output into the buffer. False at end of input, once
// the tool has exited with nothing pending, or at the deadline.
bool ToolProcess::fillBuffer() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == sizeof buffer_) {
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    for (;;) {
        int waitMs = 0;
        if (!exited_) {
            waitMs = remainingMs();
            if (waitMs <= 0) {
                waitForExit();  // kills the tool: it is past its deadline
                return false;
            }
            if (!pidFd_.valid()) waitMs = std::min(waitMs, kExitPollTickMs);
        }
        pollfd watched[2] = {{pipeFd_.get(), POLLIN, 0}, {exited_ ? -1 : pidFd_.get(), POLLIN, 0}};
        int ready = poll(watched, 2, waitMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && watched[0].revents) {
            ssize_t count = read(pipeFd_.get(), buffer_ + end_, sizeof buffer_ - end_);
            if (count > 0) {
                end_ += static_cast<std::size_t>(count);
                return true;
            }
            if (count == 0) return false;
            if (errno != EINTR && errno != EAGAIN) return false;
            continue;
        }
        // Whatever the tool wrote before it exited was already in the pipe.
        if (exited_) return false;
        reapIfExited();
    }
}

bool ToolProcess::reapIfExited() {
    if (exited_) return true;
    int status = 0;
    pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
        waitStatus_ = status;
        exited_ = true;
    } else if (reaped < 0 && errno == ECHILD) {
        // Someone else reaped it (SIGCHLD ignored by the host): gone, status unknown.
        noExitStatus_ = true;
        exited_ = true;
    }
    return exited_;
}

// Waits for the tool to end; at the deadline it is killed.
void ToolProcess::waitForExit() {
    while (!reapIfExited()) {
        int waitMs = remainingMs();
        if (waitMs <= 0) {
            kill(pid_, SIGKILL);
            noExitStatus_ = true;
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
            exited_ = true;
            return;
        }
        if (pidFd_.valid()) {
            pollfd exitWatch = {pidFd_.get(), POLLIN, 0};
            poll(&exitWatch, 1, waitMs);
        } else {
            poll(nullptr, 0, std::min(waitMs, kExitPollTickMs));
        }
    }
}

int ToolProcess::remainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

void ToolProcess::closePipe() {
    pipeFd_.reset();
    begin_ = end_ = 0;
}

int ToolProcess::finish() {
    if (finished_) return result_;
    finished_ = true;
    // A tool still writing now gets SIGPIPE and ends.
    closePipe();
    if (pid_ < 0) return result_;
    waitForExit();
    pidFd_.reset();
    if (!noExitStatus_ && WIFEXITED(waitStatus_)) result_ = WEXITSTATUS(waitStatus_);
    return result_;
}

int runTool(const ToolCommand& command) {
    ToolProcess tool;
    if (!tool.start(command, Output::Inherited)) return -1;
    return tool.finish();
}

}  // namespace gpio_tool
