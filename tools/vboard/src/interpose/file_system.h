// The board's chips in the file system of a process: /dev/gpiochipN as a
// character device for stat, access and scandir of /dev, and
// /sys/bus/gpio/devices/gpiochipN/dev with its device number, which is what
// a GPIO library checks before it takes a device for a GPIO chip.
#pragma once

namespace vboard::interpose {

// Serves an open of /sys/bus/gpio/devices/gpiochipN/dev when a board is
// active. Returns false to let the call go on to the C library.
bool openBoardSysfs(const char* path, int flags, int& result);

}  // namespace vboard::interpose
