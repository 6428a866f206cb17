// Output writes and tool reads through gpioset and gpioget, one process per call.
#include <cstdio>
#include <cstring>

#include "Gpio.h"
#include "GpioParse.h"
#include "ToolProcess.h"

namespace {

enum class FirstLine { Read, NotStarted, NoData };

// Runs a read command and takes the first line of its output into a zeroed
// buffer. The tool has ended (or been killed) when this returns.
FirstLine readFirstLine(const char* command, char* line, std::size_t size) {
    gpio_tool::ToolProcess tool;
    if (!tool.start(command, gpio_tool::Output::Read)) {
        std::perror("popen failed");
        return FirstLine::NotStarted;
    }
    std::memset(line, 0, size);
    bool got = tool.readLine(line, size);
    tool.finish();
    return got ? FirstLine::Read : FirstLine::NoData;
}

}  // namespace

void gpioset_value(int chip, int pin, int level) {
    char command[104];
    std::snprintf(command, sizeof command, "gpioset gpiochip%d %d=%d", chip, pin, level);
    if (gpio_tool::runTool(command) != 0) gLogger.error("Error!!Failed to Set GPio % d\n", pin);
}

int gpioget_value(int chip, int pin) {
    char command[128];
    std::snprintf(command, sizeof command, "gpioget gpiochip%d %d 2>&1", chip, pin);
    char text[64];
    switch (readFirstLine(command, text, sizeof text)) {
        case FirstLine::NotStarted: return kGpiogetFailure;
        case FirstLine::NoData:
            gLogger.info("gpioget returned no data for chip %d, pin %d\r\n", chip, pin);
            return kGpiogetFailure;
        case FirstLine::Read: break;
    }
    GpiogetResult result = interpretGpiogetLine(text);
    if (result.reason == GpiogetReason::ErrorText)
        gLogger.info("gpioget error for chip %d, pin %d: %s\r\n", chip, pin, text);
    return result.value;
}

uint16_t gpioget_value16(int chip, int firstPin) {
    char command[256];
    // Sixteen consecutive pins; wrapping arithmetic keeps an absurd firstPin defined.
    int pin[16];
    for (int i = 0; i < 16; ++i) pin[i] = static_cast<int>(static_cast<unsigned>(firstPin) + i);
    std::snprintf(command, sizeof command, "gpioget gpiochip%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d 2>&1",
                  chip, pin[0], pin[1], pin[2], pin[3], pin[4], pin[5], pin[6], pin[7], pin[8], pin[9], pin[10],
                  pin[11], pin[12], pin[13], pin[14], pin[15]);
    gLogger.debug("In gpioread cmd : \"%s\"", command);
    char text[256];
    switch (readFirstLine(command, text, sizeof text)) {
        case FirstLine::NotStarted: return kGpiogetFailure;
        case FirstLine::NoData: gLogger.info("gpioget returned no data\r\n"); return kGpiogetFailure;
        case FirstLine::Read: break;
    }
    GpiogetResult result = interpretGpioget16Line(text);
    if (result.reason == GpiogetReason::ErrorText) gLogger.info("gpioget error: %s\r\n", text);
    if (result.reason == GpiogetReason::ParseError)
        gLogger.info("gpioget parse error, got %d values: %s\r\n", result.scanned, text);
    return static_cast<uint16_t>(result.value);
}
