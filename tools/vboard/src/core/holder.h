// A line handle is a memfd named after its board and id. A line counts as held
// only while its holder's descriptor still refers to that memfd, so a process
// that exits, is killed or execs releases its lines like the kernel would.
#pragma once

#include "board_file.h"

#include <cstdint>
#include <string>

namespace vboard {

std::string handleName(uint32_t boardNonce, uint64_t handleId);

// Creates the descriptor of a new line handle (always close-on-exec, as the
// kernel makes line handles). Returns -1 with errno set on failure.
int createHandleDescriptor(uint32_t boardNonce, uint64_t handleId);

bool holderAlive(const Holder& holder, uint32_t boardNonce);

}  // namespace vboard
