#include "PipeRedirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace host {

bool redirectIntoPipe(int target, PipeRedirect& redirect) {
    UniqueFd original(fcntl(target, F_DUPFD_CLOEXEC, 3));
    if (!original.valid()) return false;
    PipeEnds pipe;
    if (!openPipe(pipe, O_CLOEXEC)) return false;
    if (dup2(pipe.write.get(), target) < 0) {
        int saved = errno;
        pipe.read.reset();
        pipe.write.reset();
        errno = saved;
        return false;
    }
    redirect.original = std::move(original);
    redirect.readEnd = std::move(pipe.read);
    return true;
}

void restoreFromPipe(int target, int original) { dup2(original, target); }

void readLines(int fd, const std::function<void(std::string_view line)>& take) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            take(std::string_view(pending).substr(0, end + 1));
    }
    if (!pending.empty()) take(pending);
}

}  // namespace host
