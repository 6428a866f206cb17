#include "HttpLogTap.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace host {
namespace {

constexpr std::size_t kLongestLine = 64 * 1024;

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere to put it: the console goes on regardless
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// The text of `line` after `key`, or nullopt when `key` is not in it.
std::optional<std::string> after(std::string_view line, std::string_view key) {
    std::size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(at + key.size()));
}

}  // namespace

CardLogLine parseCardLogLine(std::string_view line) {
    CardLogLine parsed;
    int healthy = 0;
    if (auto rest = after(line, "[DI_CARD_REMOVED] ")) {
        if (std::sscanf(rest->c_str(), "I2CBus=%d ID=%d", &parsed.bus, &parsed.id) == 2)
            parsed.kind = CardLogLine::Kind::Removed;
    } else if (auto rest = after(line, "[DI_CARD_RECOVERED] ")) {
        if (std::sscanf(rest->c_str(), "I2CBus=%d ID=%d", &parsed.bus, &parsed.id) == 2)
            parsed.kind = CardLogLine::Kind::Recovered;
    } else if (auto rest = after(line, "[HEALTH CHANGE] ")) {
        auto fields = after(*rest, " I2CBus=");
        if (fields && std::sscanf(fields->c_str(), "%d ID=%d | Healthy=%d FailCount=%d", &parsed.bus, &parsed.id,
                                  &healthy, &parsed.failCount) == 4) {
            parsed.kind = CardLogLine::Kind::Probes;
            parsed.healthy = healthy != 0;
        }
    }
    return parsed;
}

bool LogTap::begin() {
    int pipeFds[2];
    std::fflush(stderr);
    originalFd_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (originalFd_ < 0) return false;
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    // Descriptor 2 itself stays inheritable: the tools the plug-in starts write their errors there too.
    if (dup2(pipeFds[1], STDERR_FILENO) < 0) {
        int saved = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        errno = saved;
        return false;
    }
    close(pipeFds[1]);
    readFd_ = pipeFds[0];
    reader_ = std::thread([this] { pump(); });
    return true;
}

void LogTap::pump() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        pollfd ready{readFd_, POLLIN, 0};
        // Once finishing, a quiet pipe means done even if a tool the driver
        // started still holds its write end.
        int polled = poll(&ready, 1, finishing_.load() ? 100 : 500);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            if (finishing_.load()) break;
            continue;
        }
        ssize_t got = read(readFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        writeAll(originalFd_, buffer, static_cast<std::size_t>(got));
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            inspect_(std::string_view(pending).substr(0, end));
        // A line without end is no card line; what is kept stays bounded.
        if (pending.size() > kLongestLine) pending.clear();
    }
    if (!pending.empty()) inspect_(pending);
}

void LogTap::finish() {
    if (readFd_ < 0) return;
    std::fflush(stderr);
    dup2(originalFd_, STDERR_FILENO);
    finishing_.store(true);
    if (reader_.joinable()) reader_.join();
    close(readFd_);
    readFd_ = -1;
    close(originalFd_);
    originalFd_ = -1;
}

}  // namespace host
