// Output writes and tool reads through gpioset and gpioget, one process per call.
#include <cstdio>
#include <cstring>
#include <string>

#include "Gpio.h"
#include "GpioParse.h"
#include "ToolProcess.h"

namespace {

using gpio_tool::ToolCommand;

enum class FirstLine { Read, NotStarted, NoData };

std::string chipWord(int chip) { return "gpiochip" + std::to_string(chip); }

// Runs a read command and takes the first line of its output into a zeroed
// buffer. The tool has ended (or been killed) when this returns.
FirstLine readFirstLine(const ToolCommand& command, char* line, std::size_t size) {
    gpio_tool::ToolProcess tool;
    if (!tool.start(command, gpio_tool::Output::Read)) {
        // The text integrators know from the days the tools ran through popen, kept as it is.
        std::perror("popen failed");
        return FirstLine::NotStarted;
    }
    std::memset(line, 0, size);
    bool got = tool.readLine(line, size);
    tool.finish();
    return got ? FirstLine::Read : FirstLine::NoData;
}

}  // namespace

bool gpioset_value(int chip, int pin, int level) {
    const ToolCommand command{.words = {"gpioset", chipWord(chip), std::to_string(pin) + "=" + std::to_string(level)}};
    if (gpio_tool::runTool(command) == 0) return true;
    gLogger.error("Error!!Failed to Set GPio % d\n", pin);
    return false;
}

int gpioget_value(int chip, int pin) {
    const ToolCommand command{.words = {"gpioget", chipWord(chip), std::to_string(pin)}, .mergeStderr = true};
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
    ToolCommand command{.words = {"gpioget", chipWord(chip)}, .mergeStderr = true};
    // Sixteen consecutive pins; wrapping arithmetic keeps an absurd firstPin defined.
    for (unsigned i = 0; i < 16; ++i)
        command.words.push_back(std::to_string(static_cast<int>(static_cast<unsigned>(firstPin) + i)));
    gLogger.debug("In gpioread cmd : \"%s\"", command.text().c_str());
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
