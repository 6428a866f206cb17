// Held output lines. A line is first requested without a direction, so that
// reading it does not change it, and then switched to output at the level it
// read: starting the driver never drives an output through another level.
#include "HeldOutputs.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "../tagdb/LineModeSettings.h"
#include "../tagdb/PiMutex.h"
#include "Gpio.h"
#include "LineRequestV2.h"
#include "UniqueFd.h"

namespace {

constexpr char kHeldConsumer[] = "dido";

using LineKey = std::pair<int, int>;  // chip, offset

// Where one output tag's writes go: its held line, and how its value becomes a level.
struct HeldRoute {
    int fd = -1;  // the held request; -1: the tag's writes use gpioset
    int chip = 0;
    int pin = 0;
    bool inverted = false;  // an expander card's output
};

// Filled and emptied by the scan thread, read by runtime threads' writes,
// both under g_tableLock, which also keeps a request open while a write uses
// it. Each entry of g_heldLines owns its line request; a second tag on the
// same line shares it. g_heldRoutes is indexed by tag and was made for the
// configuration load g_heldGeneration.
std::map<LineKey, UniqueFd> g_heldLines;
std::vector<HeldRoute> g_heldRoutes;
uint64_t g_heldGeneration = 0;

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

void routeTag(int index, int fd, int chip) {
    const TagInfo& tag = Tag[index];
    g_heldRoutes[static_cast<std::size_t>(index)] = HeldRoute{fd, chip, tag.pin, tag.i2cBus >= 0};
}

void holdTagLine(int index) {
    const TagInfo& tag = Tag[index];
    int chip = 0;
    if (!outputChipOf(tag, chip)) {
        gLogger.warn("[HELD_OUTPUT] Tag=%s Pin=%d has no chip; its writes use gpioset", tag.name, tag.pin);
        return;
    }
    LineKey key{chip, tag.pin};
    {
        std::lock_guard<PiMutex> table(g_tableLock);
        auto shared = g_heldLines.find(key);
        if (shared != g_heldLines.end()) {
            routeTag(index, shared->second.get(), chip);
            return;
        }
    }
    UniqueFd held;
    if (int failed = holdLine(chip, tag.pin, held); failed < 0) {
        gLogger.warn("[HELD_OUTPUT] Tag=%s Chip=%d Pin=%d cannot be held (errno %d: %s); its writes use gpioset",
                     tag.name, chip, tag.pin, -failed, std::strerror(-failed));
        return;
    }
    std::lock_guard<PiMutex> table(g_tableLock);
    routeTag(index, held.get(), chip);
    g_heldLines[key] = std::move(held);
}

// Sets the line and reads it back; anything but Written when either fails or
// they disagree.
HeldWrite::Outcome writeLine(const HeldRoute& route, HeldWrite& write) {
    // gpioset refuses any other level and drives nothing; so does a held line.
    if (write.level != 0 && write.level != 1) return HeldWrite::Outcome::BadLevel;
    if (int failed = line_v2::setLevel(route.fd, write.level)) {
        write.error = -failed;
        return HeldWrite::Outcome::SetFailed;
    }
    uint8_t readBack = 0;
    if (int failed = line_v2::readLevels(route.fd, 1, &readBack)) {
        write.error = -failed;
        return HeldWrite::Outcome::ReadBackFailed;
    }
    write.readBack = readBack;
    return readBack == write.level ? HeldWrite::Outcome::Written : HeldWrite::Outcome::Mismatch;
}

}  // namespace

void hold_output_lines() {
    if (!g_lineModes.heldOutputs.load()) return;
    int count = tagCountNow();
    {
        std::lock_guard<PiMutex> table(g_tableLock);
        g_heldRoutes.assign(static_cast<std::size_t>(count), HeldRoute{});
        g_heldGeneration = g_loadGeneration;
    }
    for (int index = 0; index < count; ++index) {
        if (isOutputType(Tag[index].type)) holdTagLine(index);
    }
    gLogger.info("[HELD_OUTPUT] %d output lines held", held_output_count());
}

void release_output_lines() {
    std::lock_guard<PiMutex> table(g_tableLock);
    g_heldRoutes.clear();
    g_heldLines.clear();
}

bool write_held_output(int index, double value, HeldWrite& write) {
    // A load since the lines were held has its own tags: theirs are not these routes.
    if (static_cast<std::size_t>(index) >= g_heldRoutes.size() || g_heldGeneration != g_loadGeneration) return false;
    const HeldRoute& route = g_heldRoutes[static_cast<std::size_t>(index)];
    if (route.fd < 0) return false;
    write = HeldWrite{};
    write.chip = route.chip;
    write.pin = route.pin;
    // Expander outputs are driven inverted, like their inputs read.
    write.level = route.inverted ? (value == 0.0 ? 1 : 0) : truncateToInt(value);
    write.outcome = writeLine(route, write);
    return true;
}

void report_held_write(const HeldWrite& write) {
    switch (write.outcome) {
        case HeldWrite::Outcome::Written: return;
        case HeldWrite::Outcome::BadLevel: break;
        case HeldWrite::Outcome::SetFailed:
            gLogger.error("[HELD_OUTPUT] Chip=%d Pin=%d set failed (errno %d: %s)", write.chip, write.pin, write.error,
                          std::strerror(write.error));
            break;
        case HeldWrite::Outcome::ReadBackFailed:
            gLogger.error("[HELD_OUTPUT] Chip=%d Pin=%d read-back failed (errno %d: %s)", write.chip, write.pin,
                          write.error, std::strerror(write.error));
            break;
        case HeldWrite::Outcome::Mismatch:
            gLogger.error("[HELD_OUTPUT] Chip=%d Pin=%d reads %d after it was set to %d", write.chip, write.pin,
                          write.readBack, write.level);
            break;
    }
    reportWriteFailure(write.pin);
}

int held_output_count() {
    std::lock_guard<PiMutex> table(g_tableLock);
    return static_cast<int>(g_heldLines.size());
}
