// Reading the tools' output: the listing line pattern and gpioget's values.
#include "GpioParse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool containsErrorText(const char* text) { return std::strstr(text, "error") != nullptr; }

}  // namespace

bool parseDetectLine(const char* line, int& chip, int& bus, int& address) {
    chip = bus = address = -1;
    return std::sscanf(line, "gpiochip%d [%d-%04d]", &chip, &bus, &address) == 3;
}

GpiogetResult interpretGpiogetLine(const char* text) {
    if (containsErrorText(text)) return {kGpiogetFailure, GpiogetReason::ErrorText, 0};
    // atoi's rule (text that does not begin with a number is 0), without its
    // undefined behaviour on overflow: glibc's atoi is exactly this conversion.
    int level = static_cast<int>(std::strtol(text, nullptr, 10));
    return {activeLowLevel(level), GpiogetReason::Read, 1};
}

GpiogetResult interpretGpioget16Line(const char* text) {
    if (containsErrorText(text)) return {kGpiogetFailure, GpiogetReason::ErrorText, 0};
    int level[16];
    int scanned = std::sscanf(text, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", &level[0], &level[1], &level[2],
                              &level[3], &level[4], &level[5], &level[6], &level[7], &level[8], &level[9], &level[10],
                              &level[11], &level[12], &level[13], &level[14], &level[15]);
    if (scanned != 16) return {kGpiogetFailure, GpiogetReason::ParseError, scanned};
    int mask = 0;
    for (int i = 0; i < 16; ++i)
        if (activeLowLevel(level[i])) mask |= 1 << i;
    return {mask, GpiogetReason::Read, 16};
}
