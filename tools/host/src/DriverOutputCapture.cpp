#include "DriverOutputCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace host {

bool DriverOutputCapture::redirect() {
    int pipeFds[2];
    std::fflush(stdout);
    originalFd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (originalFd_ < 0) return false;
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    // Descriptor 1 itself stays inheritable: the tools the plug-in starts write there too.
    if (dup2(pipeFds[1], STDOUT_FILENO) < 0) {
        int saved = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        errno = saved;
        return false;
    }
    close(pipeFds[1]);
    readFd_ = pipeFds[0];
    original_ = fdopen(originalFd_, "w");
    return original_ != nullptr;
}

void DriverOutputCapture::startForwarding() {
    if (readFd_ >= 0 && !reader_.joinable()) reader_ = std::thread([this] { forwardLines(); });
}

void DriverOutputCapture::forwardLines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(readFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            forward_(std::string_view(pending).substr(0, end));
    }
    if (!pending.empty()) forward_(pending);
}

void DriverOutputCapture::finish() {
    if (readFd_ < 0) return;
    std::fflush(stdout);
    // Pointing descriptor 1 back at the original output closes the pipe's
    // last writer in this process; the reader then sees the end.
    dup2(originalFd_, STDOUT_FILENO);
    if (reader_.joinable()) reader_.join();
    close(readFd_);
    readFd_ = -1;
}

}  // namespace host
