// Chip discovery: which GPIO chip each I2C expander card got from the kernel,
// read from gpiodetect's listing and the labels the expander driver gives its chips.
#include <mutex>

#include "Gpio.h"
#include "GpioParse.h"
#include "ToolProcess.h"

namespace {

// Each read takes at most 127 characters of a listing line; the rest of a
// longer line comes as the next piece.
constexpr int kListingLineSize = 128;

void recordChip(const std::string& key, int chip) {
    // Output writes look chips up under the same lock from the runtime's threads.
    std::lock_guard<PiMutex> table(g_tableLock);
    GPIOChip[key] = chip;
    auto configured = g_Interface.find(key);
    if (configured != g_Interface.end()) configured->second.gpioChip = chip;
}

void useListingLine(const char* line) {
    int chip, bus, address;
    if (!parseDetectLine(line, chip, bus, address) || chip < kFirstExpanderChip) return;
    std::string key = interfaceKey(bus, cardIdFromAddress(address));
    recordChip(key, chip);
    gLogger.debug("Detected DI Chip -> Key:%s  Chip:%d", key.c_str(), chip);
}

}  // namespace

void gpio_detect() {
    gpio_tool::ToolProcess tool;
    if (!tool.start({.words = {"gpiodetect"}}, gpio_tool::Output::Read)) {
        gLogger.error("Command Execution Failed..\n");
        return;
    }
    gLogger.debug("Command Execution Done Successfully..\n");
    char line[kListingLineSize];
    while (tool.readLine(line, sizeof line)) useListingLine(line);
    // The exit status says nothing the listing has not said.
    tool.finish();
}
