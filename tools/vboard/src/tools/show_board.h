#pragma once

#include "control.h"

#include <string>
#include <vector>

namespace vboard::cli {

// A table of the chips and their lines, as `vboard show` prints it.
std::string formatBoard(const std::vector<ChipView>& chips);

}  // namespace vboard::cli
