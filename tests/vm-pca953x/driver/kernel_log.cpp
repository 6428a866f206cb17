/*
 * Drains pending kernel log records into one growing buffer before each count or clear, so results
 * cover everything since construction or the last clear.
 */
#include "kernel_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

KernelLog::KernelLog() {
    // Non-blocking, so readNew() gets EAGAIN and returns once it has caught up, instead of waiting
    // for the next record.
    fd_ = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot open /dev/kmsg: ") + std::strerror(errno));
    lseek(fd_, 0, SEEK_END);
}

KernelLog::~KernelLog() {
    if (fd_ >= 0) close(fd_);
}

void KernelLog::readNew() {
    // Each read() returns one record: "prefix;message\n" (continuation lines follow).
    char record[8192];
    for (;;) {
        const ssize_t n = ::read(fd_, record, sizeof record);
        if (n > 0) {
            lines_.append(record, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EPIPE) continue;  // overwritten records: go on with the oldest left
        return;
    }
}

std::size_t KernelLog::count(const std::string& text, const std::string& also) {
    readNew();
    std::istringstream in(lines_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        // A line holding a text twice still counts once.
        if (line.find(text) != std::string::npos && (also.empty() || line.find(also) != std::string::npos)) ++n;
    }
    return n;
}

void KernelLog::clear() {
    // Without this drain, records logged before the clear would turn up in the next count().
    readNew();
    lines_.clear();
}
