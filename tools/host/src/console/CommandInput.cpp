#include "CommandInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace host {

bool readScript(const std::string& path, std::vector<std::string>& lines, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read script '" + path + "': " + std::strerror(errno);
        return false;
    }
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    if (file.bad()) {
        error = "cannot read script '" + path + "'";
        return false;
    }
    return true;
}

bool LineReader::fill(const Shutdown& shutdown) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {shutdown.fd(), POLLIN, 0}};
    for (;;) {
        if (shutdown.raised()) return false;
        int ready = poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || shutdown.raised()) return false;
        if (waits[0].revents == 0) continue;
        char buffer[4096];
        ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of input, a hang-up or a descriptor that is not open.
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
}

std::optional<std::string> LineReader::next(const Shutdown& shutdown) {
    for (;;) {
        std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (ended_ || !fill(shutdown)) {
            ended_ = true;
            // A last line without its newline still counts.
            if (pending_.empty() || shutdown.raised()) return std::nullopt;
            std::string line;
            line.swap(pending_);
            return line;
        }
    }
}

}  // namespace host
