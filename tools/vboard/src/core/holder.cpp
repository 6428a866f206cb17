/*
 * Tells whether a recorded holder still has its descriptor by reading the link at /proc/PID/fd/FD
 * and comparing its text with the target built from the holder's own data. holderAlive tests the
 * one recorded descriptor number, while findCopy walks all descriptors of the process for the same
 * memfd. Both leave the caller's errno as it was.
 */
#include "holder.h"

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vboard {
namespace {

// Whether /proc/PID/fd/FD refers to the memfd `expected`.
bool refersTo(int pid, int fd, const std::string& expected) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%d", pid, fd);
    char target[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for the '\0' written below.
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    // An exited process, a closed descriptor and a link that may not be read all count as "does
    // not refer".
    if (n < 0) return false;
    target[n] = '\0';
    return expected == target;
}

// The kernel shows a memfd as "/memfd:NAME (deleted)".
std::string memfdTarget(const Holder& holder, uint32_t boardNonce) {
    return "/memfd:" + descriptorName(boardNonce, holder.handleId) + " (deleted)";
}

}  // namespace

std::string pipeTarget(uint64_t inode) { return "pipe:[" + std::to_string(inode) + "]"; }

std::string descriptorName(uint32_t boardNonce, uint64_t id) {
    return "vboard-" + std::to_string(boardNonce) + "-" + std::to_string(id);
}

int createBoardDescriptor(uint32_t boardNonce, uint64_t id, bool closeOnExec) {
    return ::memfd_create(descriptorName(boardNonce, id).c_str(), closeOnExec ? MFD_CLOEXEC : 0);
}

bool holderAlive(const Holder& holder, uint32_t boardNonce) {
    if (holder.pid <= 0) return false;
    int saved = errno;
    // A non-zero pipe inode marks a holder whose descriptor is a pipe; with 0 the memfd name is
    // compared.
    const std::string target = holder.pipeInode != 0 ? pipeTarget(holder.pipeInode) : memfdTarget(holder, boardNonce);
    bool alive = refersTo(holder.pid, holder.fd, target);
    errno = saved;
    return alive;
}

int findCopy(const Holder& holder, uint32_t boardNonce) {
    if (holder.pid <= 0) return -1;
    int saved = errno;
    char dirPath[32];
    std::snprintf(dirPath, sizeof dirPath, "/proc/%d/fd", static_cast<int>(holder.pid));
    DIR* dir = ::opendir(dirPath);
    int found = -1;
    if (dir != nullptr) {
        const std::string expected = memfdTarget(holder, boardNonce);
        while (dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            // Skips "." and "..", which are not wholly numeric.
            if (end == entry->d_name || *end != '\0') continue;
            if (refersTo(holder.pid, static_cast<int>(fd), expected)) {
                found = static_cast<int>(fd);
                break;
            }
        }
        ::closedir(dir);
    }
    errno = saved;
    return found;
}

}  // namespace vboard
