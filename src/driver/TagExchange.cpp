// Tag exchange with the runtime: current values, drained change queues and
// output writes. No driver lock is taken; see the tag database for the scheme.
#include <chrono>
#include <cstring>
#include <deque>

#include "../acquisition/ScanInternal.h"
#include "CommandFeedback.h"
#include "DIDO_Driver.h"
#include "Interlock.h"
#include "Pulses.h"
#include "SafeState.h"
#include "gpio/Gpio.h"
#include "gpio/HeldOutputs.h"
#include "tagdb/OutputSafety.h"

namespace {

// Why an output write was refused; logged once the table lock is released, so
// that no other write waits behind a log line on a stalled stream.
enum class Refusal { None, IndexOutsideTable, NotAnOutput, NoChip, Interlocked };

// What an output write needs of the tag, read under the table lock so that a
// concurrent configuration load cannot change it half-way. Plain data: a
// write allocates nothing.
struct OutputTarget {
    bool found = false;
    Refusal refusal = Refusal::None;
    int tagCount = 0;                   // IndexOutsideTable: the table's size then
    HeldRoute route = HeldRoute::Tool;  // Written: set and stored on its held line under the table lock
    int chip = 0;
    int level = 0;
    int pin = 0;
    int i2cBus = 0;
    int id = 0;
    uint64_t generation = 0;  // the configuration load the target was read from
    bool countedOn = false;   // Tool: counted as a write on under way until stored
    bool kept = false;        // its result was kept for the scan thread's record
    char name[kTagNameSize] = {};
    char partner[kTagNameSize] = {};  // Interlocked: the partner that is on
    HeldWrite heldWrite;
    PulsePlan pulse;
};

// A held line's two ioctls are short, so a held write is made and stored in
// this one pass under the table lock, and a write that waits for its line to
// be held is kept here; a tool write only resolves its target here.
OutputTarget resolveOutput(int index, double value, bool planPulse) {
    OutputTarget target;
    std::lock_guard<PiMutex> table(g_tableLock);
    target.generation = g_loadGeneration;
    if (!isValidTagIndex(index)) {
        target.refusal = Refusal::IndexOutsideTable;
        target.tagCount = tagCountNow();
        return target;
    }
    const TagInfo& tag = Tag[index];
    std::memcpy(target.name, tag.name, sizeof target.name);
    if (!isOutputType(tag.type)) {
        target.refusal = Refusal::NotAnOutput;
        return target;
    }
    target.pin = tag.pin;
    target.i2cBus = tag.i2cBus;
    target.id = tag.id;
    if (int partner = interlocked_partner_on(index, value); partner >= 0) {
        target.refusal = Refusal::Interlocked;
        std::memcpy(target.partner, Tag[partner].name, sizeof target.partner);
        return target;
    }
    if (planPulse && value != 0.0 && g_outputSafety.pulseMs[index] > 0)
        target.pulse = {g_outputSafety.pulseMs[index], g_outputSafety.pulseCount[index],
                        std::chrono::steady_clock::now()};
    target.route = write_held_output(index, value, target.heldWrite);
    if (target.route == HeldRoute::Written) {
        target.chip = target.heldWrite.chip;
        target.kept = target.heldWrite.kept;
    }
    target.found = target.route != HeldRoute::Tool || tool_write_target(tag, value, target.chip, target.level);
    if (!target.found) target.refusal = Refusal::NoChip;
    if (target.found && target.route == HeldRoute::Tool && value != 0.0) {
        begin_on_write(index);
        target.countedOn = true;
    }
    return target;
}

void reportRefusal(int index, const OutputTarget& target) {
    switch (target.refusal) {
        case Refusal::None: return;
        case Refusal::IndexOutsideTable:
            gLogger.error("Tag index %d is outside the tag table (0 to %d)", index, target.tagCount - 1);
            return;
        case Refusal::NotAnOutput: gLogger.error("Tag %s is not DO type", target.name); return;
        case Refusal::NoChip: report_missing_chip(target.i2cBus, target.id); return;
        case Refusal::Interlocked: report_interlock_refusal(target.name, target.partner); return;
    }
}

// The tool runs outside the table lock, so a start may load another
// configuration meanwhile; the value is stored only into the tag it was
// written for.
// Without a read-back, the tool's exit is the write's result.
bool storeWrittenValue(int index, double value, OutputTarget& target, bool toolSucceeded) {
    std::lock_guard<PiMutex> table(g_tableLock);
    if (target.countedOn) end_on_write(index);
    if (g_loadGeneration != target.generation) return false;
    target.kept = store_output_write(index, value, toolSucceeded);
    return true;
}

}  // namespace

bool write_output(int index, double value, OutputWriteResult* result) {
    OutputTarget target = resolveOutput(index, value, result && result->pulse);
    if (!target.found) {
        reportRefusal(index, target);
        if (result) result->outsideTable = target.refusal == Refusal::IndexOutsideTable;
        return false;
    }
    if (result && result->pulse) *result->pulse = target.pulse;
    bool stored = true;
    switch (target.route) {
        case HeldRoute::Written: report_held_write(target.heldWrite); break;
        case HeldRoute::Tool: {
            const bool succeeded = gpioset_value(target.chip, target.pin, target.level);
            stored = storeWrittenValue(index, value, target, succeeded);
            break;
        }
        case HeldRoute::Waiting:
            gLogger.debug("DO Write: Tag=%s Bus=%d ID=%d Pin=%d Value=%d waits for its line to be held", target.name,
                          target.i2cBus, target.id, target.pin, truncateToInt(value));
            return true;
    }
    // An event wait would otherwise record the result only at its next edge or health pass.
    if (target.kept) wakeScanThread();
    gLogger.debug("DO Write: Tag=%s Bus=%d ID=%d Chip=%d Pin=%d Value=%d", target.name, target.i2cBus, target.id,
                  target.chip, target.pin, truncateToInt(value));
    if (!stored)
        gLogger.warn("DO Write: Tag=%s value %d not stored: the configuration was loaded again while it was written",
                     target.name, truncateToInt(value));
    return true;
}

double DigitalInputOutput_TagRead(int index) {
    noteRuntimeCall();
    if (!isValidTagIndex(index)) {
        gLogger.error("Tag index %d is outside the tag table (0 to %d)", index, tagCountNow() - 1);
        return 0.0;
    }
    return readTagValue(index);
}

namespace {

// An index of the table, or one a load under way may be filling while the
// outputs' hold is announced: the write then finds its tag under the table
// lock, once the load is done, and waits for its line.
bool writableIndex(int index) { return isValidTagIndex(index) || held_write_may_wait_for_load(index); }

// A runtime's write; false when its index is outside the table.
bool runtimeWrite(int index, double value) {
    // A write of 0 ends a pulse first, so that no step of it comes after.
    if (value == 0.0) end_pulse(index);
    PulsePlan pulse;
    OutputWriteResult result;
    result.pulse = &pulse;
    if (!write_output(index, value, &result)) return !result.outsideTable;
    leave_safe_state(index);
    after_runtime_write(index, value, pulse);
    return true;
}

}  // namespace

void DigitalInputOutput_TagWrite(int index, double value) {
    noteRuntimeCall();
    runtimeWrite(index, value);
}

int DIDO_Driver::readTag(int index, ExternTagData* record) {
    noteRuntimeCall();
    if (!record || !isValidTagIndex(index)) return -1;
    TagLiveState live = readTagLive(index);
    record->value = live.value;
    record->quality = live.quality;
    record->timestamp = live.timestamp;
    return 0;
}

int DIDO_Driver::readTagBuffer(int index, std::vector<ExternTagData>& records) {
    noteRuntimeCall();
    records.clear();
    if (!isValidTagIndex(index)) return -1;
    // The queue is swapped with this thread's spare, which keeps its storage
    // between calls: a fresh deque allocates even when empty, and a runtime
    // that drains every tag each cycle would pay that on every call. Emptied
    // first, so that records left by a call that threw are never handed back.
    thread_local std::deque<ExternTagData> taken;
    taken.clear();
    TagLiveState current;
    // A tag whose queue does not exist yet (a start is still loading) reads as a
    // tag without news. The current state is read with the take, so it is never
    // newer than a record still to come.
    if (!takeChangeQueue(index, taken, current) || taken.empty()) {
        records.push_back(makeChangeRecord(current));
        return 1;
    }
    records.reserve(taken.size());
    records.insert(records.end(), taken.begin(), taken.end());
    taken.clear();
    return static_cast<int>(records.size());
}

int DIDO_Driver::writeTag(int index, ExternTagData* record) {
    noteRuntimeCall();
    if (!record || !writableIndex(index)) return -1;
    return runtimeWrite(index, record->value) ? 0 : -1;
}

int DIDO_Driver::writeTagBuffer(int index, const std::vector<ExternTagData>& records) {
    noteRuntimeCall();
    if (!writableIndex(index) || records.empty()) return -1;
    return runtimeWrite(index, records.front().value) ? 0 : -1;
}
