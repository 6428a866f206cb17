// The driver's ioctls on their way to the board, for tests linked with
// --wrap=ioctl: counted per calling thread and per descriptor, and each
// followed, if the test asks, by a look at the board.
#pragma once

#include <thread>

namespace ioctl_watch {

// What the calling thread has issued so far.
struct Counts {
    long all = 0;
    long setValues = 0;  // GPIO_V2_LINE_SET_VALUES_IOCTL
    long getValues = 0;  // GPIO_V2_LINE_GET_VALUES_IOCTL
    long setConfig = 0;  // GPIO_V2_LINE_SET_CONFIG_IOCTL
};
Counts thisThread();

// Reads of line values on `fd` by any thread: GPIOHANDLE_GET_LINE_VALUES_IOCTL
// on a line handle, GPIO_V2_LINE_GET_VALUES_IOCTL on a line request.
long valueReadsOn(int fd);
// The thread that read line values on `fd` last; a default id before any.
std::thread::id lastValueReaderOn(int fd);

// Runs after every ioctl of any thread, in that thread; nullptr for none.
void afterEach(void (*hook)());

}  // namespace ioctl_watch
