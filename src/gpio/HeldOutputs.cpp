// Held output lines. A line is first requested without a direction, so that
// taking it changes nothing: a line that is an output is then switched to
// output at the level it reads, and a line that is an input stays undriven
// until its first write makes it an output at the written level. Starting the
// driver never drives an output, nor drives an undriven line at all.
#include "HeldOutputs.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "../driver/CommandFeedback.h"
#include "../driver/Interlock.h"
#include "../tagdb/LineModeSettings.h"
#include "../tagdb/PiMutex.h"
#include "../tagdb/PointSettings.h"
#include "Gpio.h"
#include "LineRequestV2.h"
#include "UniqueFd.h"

namespace {

constexpr char kHeldConsumer[] = "dido";

using LineKey = std::pair<int, int>;  // chip, offset

// One held line request, shared by every tag on the line.
struct HeldLine {
    UniqueFd fd;
    bool driven = false;  // an output; until then a write configures it as one
    // The level the line was found at or last read back (the commanded one
    // when its read-back failed): what an interlocked partner's write is
    // checked against, whatever the tag's value says.
    int level = 0;
};

enum class RouteState {
    Waiting,  // the set-up has not reached this tag's line yet
    Held,
    Tool,
};

// Where one output tag's writes go, and how its value becomes a level.
struct TagRoute {
    RouteState state = RouteState::Tool;
    HeldLine* line = nullptr;  // Held, or Waiting once taken: an entry of g_heldLines
    int chip = 0;
    int pin = 0;
    bool inverted = false;  // an expander card's output
};

// The newest write to a tag that came before its line was held, made under the
// configuration load `generation` to the tag then named `tag`.
struct WaitingWrite {
    bool waiting = false;
    double value = 0.0;
    uint64_t generation = 0;
    uint64_t order = 0;  // when it was kept, among all the waiting writes
    char tag[kTagNameSize] = {};
};

// Filled and emptied by the scan thread, read by runtime threads' writes,
// all under g_tableLock, which also keeps a request open while a write uses
// it. g_heldRoutes is indexed by tag and was made for the configuration load
// g_heldGeneration; g_waiting is indexed by tag.
std::map<LineKey, HeldLine> g_heldLines;
std::vector<TagRoute> g_heldRoutes;
uint64_t g_heldGeneration = 0;
// From announce_output_hold until hold_output_lines routes the writes. Atomic,
// so that start can raise it without taking g_tableLock under its own mutex;
// lowered and read under g_tableLock.
std::atomic<bool> g_holdAnnounced{false};
WaitingWrite g_waiting[kMaxTags];
// Under g_tableLock: the order of the last write kept, and while a waiting
// write is checked against its interlock as its line is routed, its own order
// (otherwise none): only the partners' writes kept before it count as on.
uint64_t g_waitingOrder = 0;
constexpr uint64_t kNotRouting = UINT64_MAX;
uint64_t g_routingOrder = kNotRouting;

void reportWriteFailure(int pin) { gLogger.error("Error!!Failed to Set GPio % d\n", pin); }

// 0 with the request in `held`, or a negative errno with nothing left open.
int holdLine(int chip, int pin, HeldLine& held) {
    bool output = false;
    int requested = line_v2::requestLineAsIs(chip, pin, kHeldConsumer, output);
    if (requested < 0) return requested;
    UniqueFd fd(requested);
    uint8_t level = 0;
    if (output) {
        int failed = line_v2::readLevels(fd.get(), 1, &level);
        if (!failed) failed = line_v2::configureOutput(fd.get(), level);
        if (failed) return failed;
    }
    held.fd = std::move(fd);
    held.driven = output;
    held.level = output ? level : 0;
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

// Expander outputs are driven inverted, like their inputs read; a tag with
// Invert="1" flips that once more. Under g_tableLock, which keeps the load
// from changing the tag's setting meanwhile.
int levelOf(bool inverted, int index, double value) {
    if (g_tagInvert[index]) return (value == 0.0) == inverted ? 0 : 1;
    return inverted ? (value == 0.0 ? 1 : 0) : truncateToInt(value);
}

// Sets the line and reads it back; anything but Written when either fails or
// they disagree.
HeldWrite::Outcome writeLine(HeldLine& line, HeldWrite& write) {
    // gpioset refuses any other level and drives nothing; so does a held line.
    if (write.level != 0 && write.level != 1) return HeldWrite::Outcome::BadLevel;
    const int fd = line.fd.get();
    if (int failed = line.driven ? line_v2::setLevel(fd, write.level) : line_v2::configureOutput(fd, write.level)) {
        write.error = -failed;
        return HeldWrite::Outcome::SetFailed;
    }
    line.driven = true;
    line.level = write.level;
    uint8_t readBack = 0;
    if (int failed = line_v2::readLevels(fd, 1, &readBack)) {
        write.error = -failed;
        return HeldWrite::Outcome::ReadBackFailed;
    }
    write.readBack = readBack;
    line.level = readBack;
    return readBack == write.level ? HeldWrite::Outcome::Written : HeldWrite::Outcome::Mismatch;
}

// Writes and stores; under g_tableLock.
void writeHeld(int index, const TagRoute& route, double value, HeldWrite& write) {
    write = HeldWrite{};
    std::memcpy(write.tag, Tag[index].name, sizeof write.tag);
    write.chip = route.chip;
    write.pin = route.pin;
    write.level = levelOf(route.inverted, index, value);
    write.outcome = writeLine(*route.line, write);
    write.kept = store_output_write(index, value, write.outcome == HeldWrite::Outcome::Written);
}

// Under g_tableLock: the waiting write of this hold's load, taken.
bool takeWaiting(int index, double& value) {
    WaitingWrite& waiting = g_waiting[index];
    if (!waiting.waiting || waiting.generation != g_heldGeneration) return false;
    waiting.waiting = false;
    value = waiting.value;
    return true;
}

// Under g_tableLock.
void keepWaiting(int index, double value) {
    WaitingWrite& waiting = g_waiting[index];
    waiting.waiting = true;
    waiting.value = value;
    waiting.generation = g_loadGeneration;
    waiting.order = ++g_waitingOrder;
    std::memcpy(waiting.tag, Tag[index].name, sizeof waiting.tag);
}

// Under g_tableLock, as a hold begins: a write that waited across a load of the
// configuration is made if the tag at its index is still that output; the
// others are dropped and copied to `dropped`. True when a write waits.
bool adoptWaitingWrites(int count, std::vector<std::pair<int, WaitingWrite>>& dropped) {
    bool any = false;
    for (int index = 0; index < kMaxTags; ++index) {
        WaitingWrite& waiting = g_waiting[index];
        if (!waiting.waiting || waiting.generation == g_heldGeneration) {
            any = any || waiting.waiting;
            continue;
        }
        if (index < count && isOutputType(Tag[index].type) &&
            std::strncmp(Tag[index].name, waiting.tag, sizeof waiting.tag) == 0) {
            waiting.generation = g_heldGeneration;
            any = true;
        } else {
            waiting.waiting = false;
            dropped.emplace_back(index, waiting);
        }
    }
    return any;
}

void reportDroppedWrite(int index, const WaitingWrite& waiting) {
    gLogger.warn(
        "DO Write: Tag=%s value %d not written: the configuration was loaded again before its line was held, "
        "and tag index %d is no longer that output",
        waiting.tag, truncateToInt(waiting.value), index);
}

// Under g_tableLock: the waiting write taken, unless it would turn on both of
// an interlocked pair under this load's configuration, seen as the lines are
// now (a partner may have been found on as its line was taken) and with the
// partners' writes that were kept before it, so the earlier write wins, as it
// would have had the Interlock been loaded already. A refused
// write leaves its partner's name in `partner`.
bool takeWaitingUnlessInterlocked(int index, double& value, char (&partner)[kTagNameSize]) {
    const uint64_t order = g_waiting[index].order;
    if (!takeWaiting(index, value)) return false;
    g_routingOrder = order;
    const int on = interlocked_partner_on(index, value);
    g_routingOrder = kNotRouting;
    if (on < 0) return true;
    std::memcpy(partner, Tag[on].name, sizeof partner);
    return false;
}

// The tag's writes go to its held line from now on; a write that waited for
// it is made now, before any later one can be.
void routeToLine(int index) {
    HeldWrite write;
    bool wrote = false;
    char partner[kTagNameSize] = {};
    {
        std::lock_guard<PiMutex> table(g_tableLock);
        TagRoute& route = g_heldRoutes[static_cast<std::size_t>(index)];
        route.state = RouteState::Held;
        double value = 0.0;
        if (takeWaitingUnlessInterlocked(index, value, partner)) {
            writeHeld(index, route, value, write);
            wrote = true;
        }
    }
    // The scan thread alone loads the table, so it reads the name without the lock.
    if (partner[0]) report_interlock_refusal(Tag[index].name, partner);
    if (wrote) report_held_write(write);
}

// The tag's writes use gpioset from now on. Writes that waited are made here
// first, one after another, while later ones still wait behind them, so the
// line ends at the newest value.
void routeToTool(int index) {
    for (;;) {
        int chip = 0;
        int level = 0;
        double value = 0.0;
        bool found = false;
        bool countedOn = false;
        char partner[kTagNameSize] = {};
        {
            std::lock_guard<PiMutex> table(g_tableLock);
            const bool taken = takeWaitingUnlessInterlocked(index, value, partner);
            if (!taken && !partner[0]) {
                g_heldRoutes[static_cast<std::size_t>(index)].state = RouteState::Tool;
                return;
            }
            if (taken) {
                found = tool_write_target(Tag[index], value, chip, level);
                if (found && value != 0.0) {
                    begin_on_write(index);
                    countedOn = true;
                }
            }
        }
        if (partner[0]) {
            report_interlock_refusal(Tag[index].name, partner);
            continue;
        }
        if (!found) {
            report_missing_chip(Tag[index].i2cBus, Tag[index].id);
            continue;
        }
        const bool succeeded = gpioset_value(chip, Tag[index].pin, level);
        std::lock_guard<PiMutex> table(g_tableLock);
        if (countedOn) end_on_write(index);
        if (g_heldGeneration == g_loadGeneration) store_output_write(index, value, succeeded);
    }
}

// Takes the tag's line, or leaves it to gpioset when it cannot be held; its
// writes keep waiting until routeTag, once every line is taken, so that a
// write that waited is checked against every line as it was found.
void takeTagLine(int index) {
    const TagInfo& tag = Tag[index];
    int chip = 0;
    if (!outputChipOf(tag, chip)) {
        gLogger.warn("[HELD_OUTPUT] Tag=%s Pin=%d cannot be held: no GPIO chip for interface %s; its writes fail",
                     tag.name, tag.pin, interfaceKey(tag.i2cBus, tag.id).c_str());
        return;
    }
    // The scan thread alone changes g_heldLines, so it reads it without the lock.
    LineKey key{chip, tag.pin};
    HeldLine* line = nullptr;
    if (auto shared = g_heldLines.find(key); shared != g_heldLines.end()) {
        line = &shared->second;
    } else {
        HeldLine held;
        if (int failed = holdLine(chip, tag.pin, held); failed < 0) {
            gLogger.warn("[HELD_OUTPUT] Tag=%s Chip=%d Pin=%d cannot be held (errno %d: %s); its writes use gpioset",
                         tag.name, chip, tag.pin, -failed, std::strerror(-failed));
            return;
        }
        std::lock_guard<PiMutex> table(g_tableLock);
        line = &(g_heldLines[key] = std::move(held));
    }
    std::lock_guard<PiMutex> table(g_tableLock);
    g_heldRoutes[static_cast<std::size_t>(index)] = TagRoute{RouteState::Waiting, line, chip, tag.pin, tag.i2cBus >= 0};
}

// The scan thread alone changes the routes, so it reads them without the lock.
void routeTag(int index) {
    if (g_heldRoutes[static_cast<std::size_t>(index)].line)
        routeToLine(index);
    else
        routeToTool(index);
}

}  // namespace

void announce_output_hold() { g_holdAnnounced.store(true); }

bool held_write_may_wait_for_load(int index) {
    return g_holdAnnounced.load() && g_lineModes.heldOutputs.load() && index >= 0 && index < kMaxTags;
}

void withdraw_output_hold() { g_holdAnnounced.store(false); }

void hold_output_lines() {
    const bool holding = g_lineModes.heldOutputs.load();
    const int count = tagCountNow();
    std::vector<std::pair<int, WaitingWrite>> dropped;
    bool anyWaiting = false;
    {
        std::lock_guard<PiMutex> table(g_tableLock);
        g_holdAnnounced.store(false);
        g_heldGeneration = g_loadGeneration;
        anyWaiting = adoptWaitingWrites(count, dropped);
        // Without the mode the routes matter only to the writes that waited,
        // which are then made with gpioset before any later write to their tags.
        if (holding || anyWaiting) g_heldRoutes.assign(static_cast<std::size_t>(count), TagRoute{});
        for (int index = 0; index < count && (holding || anyWaiting); ++index) {
            if (isOutputType(Tag[index].type) && (holding || g_waiting[index].waiting))
                g_heldRoutes[static_cast<std::size_t>(index)].state = RouteState::Waiting;
        }
    }
    for (const auto& [index, waiting] : dropped) reportDroppedWrite(index, waiting);
    if (!holding) {
        for (int index = 0; index < count && anyWaiting; ++index)
            if (isOutputType(Tag[index].type)) routeToTool(index);
        return;
    }
    for (int index = 0; index < count; ++index)
        if (isOutputType(Tag[index].type)) takeTagLine(index);
    for (int index = 0; index < count; ++index)
        if (isOutputType(Tag[index].type)) routeTag(index);
    gLogger.info("[HELD_OUTPUT] %d output lines held", held_output_count());
}

void release_output_lines() {
    std::lock_guard<PiMutex> table(g_tableLock);
    g_heldRoutes.clear();
    g_heldLines.clear();
}

HeldRoute write_held_output(int index, double value, HeldWrite& write) {
    // From the start until the set-up has routed the writes, every output
    // waits for its line: a gpioset now would race the request for the line,
    // and one of the two would find it busy.
    if (g_holdAnnounced.load() && g_lineModes.heldOutputs.load()) {
        keepWaiting(index, value);
        return HeldRoute::Waiting;
    }
    // A load since the lines were routed has its own tags: theirs are not these routes.
    const bool routed = g_heldGeneration == g_loadGeneration && static_cast<std::size_t>(index) < g_heldRoutes.size();
    switch (routed ? g_heldRoutes[static_cast<std::size_t>(index)].state : RouteState::Tool) {
        case RouteState::Tool: return HeldRoute::Tool;
        case RouteState::Waiting: keepWaiting(index, value); return HeldRoute::Waiting;
        case RouteState::Held: writeHeld(index, g_heldRoutes[static_cast<std::size_t>(index)], value, write); break;
    }
    return HeldRoute::Written;
}

void report_held_write(const HeldWrite& write) {
    switch (write.outcome) {
        case HeldWrite::Outcome::Written: return;
        case HeldWrite::Outcome::BadLevel: break;
        case HeldWrite::Outcome::SetFailed:
            gLogger.error("[HELD_OUTPUT] Tag=%s Chip=%d Pin=%d set failed (errno %d: %s)", write.tag, write.chip,
                          write.pin, write.error, std::strerror(write.error));
            break;
        case HeldWrite::Outcome::ReadBackFailed:
            gLogger.error("[HELD_OUTPUT] Tag=%s Chip=%d Pin=%d read-back failed (errno %d: %s)", write.tag, write.chip,
                          write.pin, write.error, std::strerror(write.error));
            break;
        case HeldWrite::Outcome::Mismatch:
            gLogger.error("[HELD_OUTPUT] Tag=%s Chip=%d Pin=%d reads %d after it was set to %d", write.tag, write.chip,
                          write.pin, write.readBack, write.level);
            break;
    }
    reportWriteFailure(write.pin);
}

bool tool_write_target(const TagInfo& tag, double value, int& chip, int& level) {
    if (!outputChipOf(tag, chip)) return false;
    level = levelOf(tag.i2cBus >= 0, static_cast<int>(&tag - Tag), value);
    return true;
}

void report_missing_chip(int i2cBus, int id) {
    gLogger.error("GPIO chip not found for %s", interfaceKey(i2cBus, id).c_str());
}

int held_output_count() {
    std::lock_guard<PiMutex> table(g_tableLock);
    return static_cast<int>(g_heldLines.size());
}

bool held_line_on(int index) {
    const bool routed = g_heldGeneration == g_loadGeneration && static_cast<std::size_t>(index) < g_heldRoutes.size();
    if (!routed) return false;
    const TagRoute& route = g_heldRoutes[static_cast<std::size_t>(index)];
    return route.line && route.line->driven && route.line->level != levelOf(route.inverted, index, 0.0);
}

bool held_output_waits_on(int index) {
    const WaitingWrite& waiting = g_waiting[index];
    return waiting.waiting && waiting.value != 0.0 && waiting.order < g_routingOrder;
}
