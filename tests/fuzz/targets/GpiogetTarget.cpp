// The interpretation of gpioget's first output line, for one line and for
// sixteen, on arbitrary text cut as the reads cut it.
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "gpio/GpioParse.h"

namespace {

// The first line as a read buffer holds it: up to and including the line end,
// at most size - 1 characters, NUL-terminated.
std::size_t firstLine(const uint8_t* data, std::size_t size, char* line, std::size_t lineSize) {
    std::size_t length = 0;
    while (length < lineSize - 1 && length < size) {
        if (data[length++] == '\n') break;
    }
    std::memset(line, 0, lineSize);
    std::memcpy(line, data, length);
    return length;
}

void checkOneLine(const uint8_t* data, std::size_t size) {
    char line[64];
    firstLine(data, size, line, sizeof line);
    GpiogetResult result = interpretGpiogetLine(line);
    bool errorText = std::strstr(line, "error") != nullptr;
    FUZZ_CHECK((result.reason == GpiogetReason::ErrorText) == errorText);
    if (errorText)
        FUZZ_CHECK(result.value == kGpiogetFailure);
    else
        FUZZ_CHECK(result.reason == GpiogetReason::Read && (result.value == 0 || result.value == 1));
}

void checkSixteenLines(const uint8_t* data, std::size_t size) {
    char line[256];
    firstLine(data, size, line, sizeof line);
    GpiogetResult result = interpretGpioget16Line(line);
    bool errorText = std::strstr(line, "error") != nullptr;
    FUZZ_CHECK((result.reason == GpiogetReason::ErrorText) == errorText);
    switch (result.reason) {
        case GpiogetReason::Read:
            FUZZ_CHECK(result.scanned == 16 && result.value >= 0 && result.value <= 0xFFFF);
            break;
        case GpiogetReason::ParseError:
            FUZZ_CHECK(result.scanned >= -1 && result.scanned < 16 && result.value == kGpiogetFailure);
            break;
        case GpiogetReason::ErrorText: FUZZ_CHECK(result.value == kGpiogetFailure); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkOneLine(data, size);
    checkSixteenLines(data, size);
    return 0;
}
