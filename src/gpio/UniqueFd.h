// The one owner of a file descriptor: it closes the descriptor when it goes,
// moves but never copies, and hands the number out for system calls. Whoever
// holds a descriptor holds it in one of these, so that no path forgets to close
// it and none closes it twice.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes over fd; a negative value (a failed open, or a negative errno) owns nothing.
    explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it: the caller owns it now.
    int release() { return std::exchange(fd_, -1); }
    // Closes what it holds and takes over fd.
    void reset(int fd = -1) {
        int old = std::exchange(fd_, fd < 0 ? -1 : fd);
        if (old >= 0) ::close(old);
    }

private:
    int fd_ = -1;
};

// Both ends of a pipe.
struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

// pipe2 with flags (O_CLOEXEC and the like); false, with errno set and both
// ends empty, when it fails.
inline bool openPipe(PipeEnds& ends, int flags) {
    int fds[2];
    if (pipe2(fds, flags) != 0) return false;
    ends.read.reset(fds[0]);
    ends.write.reset(fds[1]);
    return true;
}
