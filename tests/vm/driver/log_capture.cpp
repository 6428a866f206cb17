/*
 * Points descriptor 2 at a per-process file in /tmp for the object's lifetime, then restores the
 * old stderr and deletes the file. Each query rereads the whole file, so it sees what was written
 * up to that moment.
 */
#include "log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

LogCapture::LogCapture() {
    path_ = "/tmp/vm-driver-log-" + std::to_string(getpid());
    // O_APPEND: the logger's thread and the tool processes write side by side.
    file_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (file_ < 0) throw std::runtime_error("cannot create " + path_);
    std::fflush(stderr);
    // The old stderr is kept under a number of 3 or above that closes on exec. The dup2 below
    // leaves descriptor 2 without that flag, so child processes inherit the capture.
    savedStderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(file_, STDERR_FILENO);
}

LogCapture::~LogCapture() {
    std::fflush(stderr);
    if (savedStderr_ >= 0) {
        dup2(savedStderr_, STDERR_FILENO);
        close(savedStderr_);
    }
    close(file_);
    unlink(path_.c_str());
}

std::string LogCapture::text() const {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(file_, buf, sizeof(buf), at);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

std::size_t LogCapture::count(const std::string& needle) const {
    const std::string all = text();
    std::size_t hits = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at)) {
        ++hits;
        // Goes on from the end of the line, so a line with two hits counts once.
        at = all.find('\n', at);
        if (at == std::string::npos) break;
    }
    return hits;
}

std::size_t LogCapture::find(const std::string& needle) const { return text().find(needle); }
