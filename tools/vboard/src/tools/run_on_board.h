#pragma once

#include <string>
#include <vector>

namespace vboard::cli {

// Replaces this process with `command` set up to see the board in `dir`:
// VBOARD_DIR names it, the preload library serves its chips and the tool
// stand-ins come first on PATH. Returns only on failure, with an exit status.
int runOnBoard(const std::string& dir, const std::vector<std::string>& command);

}  // namespace vboard::cli
