// Held output lines. A line is first requested without a direction, so that
// reading it does not change it, and then switched to output at the level it
// read: starting the driver never drives an output through another level.
#include "HeldOutputs.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "../tagdb/LineModeSettings.h"
#include "../tagdb/PiMutex.h"
#include "Gpio.h"
#include "LineRequestV2.h"
#include "UniqueFd.h"

namespace {

constexpr char kHeldConsumer[] = "dido";

using LineKey = std::pair<int, int>;  // chip, offset

// Runtime threads write while the scan thread may hold or release the lines;
// a write holds the mutex only for its two ioctls.
PiMutex g_heldMutex;
// Filled and emptied by the scan thread, looked up by runtime threads' writes,
// both under g_heldMutex; each entry owns its line request.
std::map<LineKey, UniqueFd> g_heldLines;
// The map's size, so that a write without the mode never takes the mutex.
// Stored under g_heldMutex, loaded by any thread without it.
std::atomic<int> g_heldCount{0};

void reportWriteFailure(int pin) { gLogger.error("Error!!Failed to Set GPio % d\n", pin); }

// 0 with the request in `held`, or a negative errno with nothing left open.
int holdLine(int chip, int pin, UniqueFd& held) {
    int requested = line_v2::requestLineAsIs(chip, pin, kHeldConsumer);
    if (requested < 0) return requested;
    UniqueFd fd(requested);
    uint8_t level = 0;
    int failed = line_v2::readLevels(fd.get(), 1, &level);
    if (!failed) failed = line_v2::configureOutput(fd.get(), level);
    if (failed) return failed;
    held = std::move(fd);
    return 0;
}

// The chip an output write of this tag goes to, as the write path finds it.
bool outputChipOf(const TagInfo& tag, int& chip) {
    if (tag.i2cBus < 0) {
        chip = 0;
        return true;
    }
    auto found = GPIOChip.find(interfaceKey(tag.i2cBus, tag.id));
    if (found == GPIOChip.end()) return false;
    chip = found->second;
    return true;
}

void holdTagLine(const TagInfo& tag) {
    int chip = 0;
    if (!outputChipOf(tag, chip)) {
        gLogger.warn("[HELD_OUTPUT] Tag=%s Pin=%d has no chip; its writes use gpioset", tag.name, tag.pin);
        return;
    }
    LineKey key{chip, tag.pin};
    {
        std::lock_guard<PiMutex> guard(g_heldMutex);
        if (g_heldLines.count(key)) return;  // a second tag on the same line shares its request
    }
    UniqueFd held;
    if (int failed = holdLine(chip, tag.pin, held); failed < 0) {
        gLogger.warn("[HELD_OUTPUT] Tag=%s Chip=%d Pin=%d cannot be held (errno %d: %s); its writes use gpioset",
                     tag.name, chip, tag.pin, -failed, std::strerror(-failed));
        return;
    }
    std::lock_guard<PiMutex> guard(g_heldMutex);
    g_heldLines[key] = std::move(held);
    g_heldCount.store(static_cast<int>(g_heldLines.size()));
}

// Sets the line and reads it back; false when either fails or they disagree.
bool writeHeld(int fd, int chip, int pin, int level) {
    int failed = line_v2::setLevel(fd, level);
    if (failed) {
        gLogger.error("[HELD_OUTPUT] Chip=%d Pin=%d set failed (errno %d: %s)", chip, pin, -failed,
                      std::strerror(-failed));
        return false;
    }
    uint8_t readBack = 0;
    failed = line_v2::readLevels(fd, 1, &readBack);
    if (failed) {
        gLogger.error("[HELD_OUTPUT] Chip=%d Pin=%d read-back failed (errno %d: %s)", chip, pin, -failed,
                      std::strerror(-failed));
        return false;
    }
    if (readBack != level) {
        gLogger.error("[HELD_OUTPUT] Chip=%d Pin=%d reads %d after it was set to %d", chip, pin, readBack, level);
        return false;
    }
    return true;
}

}  // namespace

void hold_output_lines() {
    if (!g_lineModes.heldOutputs.load()) return;
    int count = tagCountNow();
    for (int index = 0; index < count; ++index) {
        if (isOutputType(Tag[index].type)) holdTagLine(Tag[index]);
    }
    gLogger.info("[HELD_OUTPUT] %d output lines held", held_output_count());
}

void release_output_lines() {
    if (g_heldCount.load() == 0) return;  // only the scan thread that held them gives them back
    std::lock_guard<PiMutex> guard(g_heldMutex);
    g_heldLines.clear();
    g_heldCount.store(0);
}

void set_output_level(int chip, int pin, int level) {
    if (g_heldCount.load() > 0) {
        std::lock_guard<PiMutex> guard(g_heldMutex);
        auto held = g_heldLines.find(LineKey{chip, pin});
        if (held != g_heldLines.end()) {
            // gpioset refuses any other level and drives nothing; so does a held line.
            if ((level != 0 && level != 1) || !writeHeld(held->second.get(), chip, pin, level)) reportWriteFailure(pin);
            return;
        }
    }
    gpioset_value(chip, pin, level);
}

int held_output_count() {
    std::lock_guard<PiMutex> guard(g_heldMutex);
    return static_cast<int>(g_heldLines.size());
}
