#include "holder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace vboard {

std::string handleName(uint32_t boardNonce, uint64_t handleId) {
  return "vboard-" + std::to_string(boardNonce) + "-" + std::to_string(handleId);
}

int createHandleDescriptor(uint32_t boardNonce, uint64_t handleId) {
  return ::memfd_create(handleName(boardNonce, handleId).c_str(), MFD_CLOEXEC);
}

bool holderAlive(const Holder& holder, uint32_t boardNonce) {
  if (holder.pid <= 0) return false;
  int saved = errno;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%d", static_cast<int>(holder.pid),
                static_cast<int>(holder.fd));
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  errno = saved;
  if (n < 0) return false;
  target[n] = '\0';
  // The kernel shows a memfd as "/memfd:NAME (deleted)".
  std::string expected = "/memfd:" + handleName(boardNonce, holder.handleId) + " (deleted)";
  return expected == target;
}

}  // namespace vboard
