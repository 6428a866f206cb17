// What a program sees of the board's chips in the file system, as the
// kernel shows them: a character device /dev/gpiochipN for every registered
// chip, and its device number in /sys/bus/gpio/devices/gpiochipN/dev. The
// GPIO library of Debian's tools accepts a device only when the two agree.
#pragma once

#include "board.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

// The numbers of the registered chips, in no particular order.
std::vector<int> registeredChips(Board& board);
bool chipRegistered(Board& board, int number);

// The device number of chip `number`: the major the kernel gives GPIO chips
// on Debian's kernel, the chip's number as minor.
dev_t chipDeviceNumber(int number);
// What stat answers for /dev/gpiochipN.
void describeChipDevice(int number, struct stat& st);

// "/sys/bus/gpio/devices/gpiochipN/dev" -> N.
std::optional<int> parseSysfsDevPath(std::string_view path);
// The contents of that file: "MAJOR:MINOR\n".
std::string sysfsDevContents(int number);

}  // namespace vboard
