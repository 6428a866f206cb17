// The line info of the GPIO character device, v2 and v1, played on a board:
// name, consumer and flags of one line as the kernel's gpiolib-cdev reports
// them. Returns 0 or an errno value and never throws.
#pragma once

#include "chardev.h"

#include <linux/gpio.h>

namespace vboard {

// ENODEV once the chip is unregistered; EINVAL for an offset beyond the
// chip's lines or (v2) non-zero padding.
int lineInfoV2(const ChipRef& chip, gpio_v2_line_info& info) noexcept;
int lineInfoV1(const ChipRef& chip, gpioline_info& info) noexcept;

}  // namespace vboard
