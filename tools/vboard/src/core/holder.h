// A line handle or an open chip device is a memfd named after its board and
// id. It counts as open only while its holder's descriptor still refers to
// that memfd, so a process that exits, is killed or execs (for close-on-exec
// descriptors) lets go of it like the kernel would.
#pragma once

#include "board_file.h"

#include <cstdint>
#include <string>

namespace vboard {

std::string descriptorName(uint32_t boardNonce, uint64_t id);

// Creates the descriptor of a new line handle or chip device. Returns -1 with
// errno set on failure.
int createBoardDescriptor(uint32_t boardNonce, uint64_t id, bool closeOnExec);

// What /proc/PID/fd/FD shows for the pipe with this inode.
std::string pipeTarget(uint64_t inode);

bool holderAlive(const Holder& holder, uint32_t boardNonce);

// Another descriptor of the holder's process that refers to the same memfd
// (a copy made with dup2, say), or -1.
int findCopy(const Holder& holder, uint32_t boardNonce);

}  // namespace vboard
