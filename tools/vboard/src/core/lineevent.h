// The line events of the GPIO character device's ABI v1, played on a board:
// GPIO_GET_LINEEVENT_IOCTL requests one line as an input with edge
// detection, its descriptor reads struct gpioevent_data and answers
// GPIOHANDLE_GET_LINE_VALUES_IOCTL with the line's value. Underneath it is a
// v2 request of that one line, so it is polled, woken and released like one.
// Every operation returns 0 or an errno value and never throws.
#pragma once

#include "linereq.h"

#include <linux/gpio.h>
#include <sys/types.h>

namespace vboard {

// The kernel's order of refusals: an offset beyond the chip (EINVAL), bad
// flags (EINVAL), a held line (EBUSY), the card's bus error when setting the
// direction, then a chip without an interrupt (ENODEV, where v2 says ENXIO).
// On success `request.fd` and `out.fd` hold the new descriptor.
int requestLineEvents(const ChipRef& chip, gpioevent_request& request, LineRequest& out) noexcept;

// GPIOHANDLE_GET_LINE_VALUES_IOCTL on the event descriptor: values[0].
int getLineEventValue(const LineRequest& request, gpiohandle_data& data) noexcept;

// read(2): as many whole struct gpioevent_data as fit (EINVAL for less than
// one), waiting for the first unless the descriptor is non-blocking. The
// byte count, or -errno.
ssize_t readLineEvents(const LineRequest& request, void* buffer, size_t size) noexcept;

}  // namespace vboard
