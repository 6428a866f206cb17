// Command feedback. A writer keeps its result in a small table under a
// leaf PiMutex, held for a copy of a few bytes; the scan thread takes the
// table each cycle and makes the records, so no writer becomes a producer of
// the tag database and no runtime thread waits for the scan thread's work.
#include "CommandFeedback.h"

#include <cinttypes>
#include <mutex>

#include "tagdb/OutputSafety.h"
#include "tagdb/PiMutex.h"
#include "tagdb/PointSettings.h"
#include "tagdb/TagDatabase.h"

namespace {

using Clock = std::chrono::steady_clock;

struct WriteResult {
    int index = 0;
    TagLiveState state{};  // as the write stored it: its record
    bool lineAgrees = true;
    Clock::time_point at;
    uint64_t generation = 0;  // the configuration the write was made in
};

// More writes than a runtime makes in one scan cycle; beyond it a result is
// dropped and counted, and the scan thread says so.
constexpr std::size_t kKeptResults = 1024;

// Taken after g_tableLock and nothing under it.
PiMutex g_keptLock;
WriteResult g_kept[kKeptResults];
std::size_t g_keptCount = 0;
uint64_t g_keptDropped = 0;

// The scan thread's own, without a lock.
WriteResult g_taken[kKeptResults];

// What the scan thread knows of an output: its last write's verdict and the
// wait for its Feedback input.
struct Watch {
    bool lineDisagrees = false;
    bool waiting = false;  // the input has not yet reached the commanded value
    bool late = false;     // ... and its time is up
    double commanded = 0.0;
    Clock::time_point since;
    Clock::time_point deadline;
};
Watch g_watch[kMaxTags];
uint64_t g_watchGeneration = UINT64_MAX;

bool isOn(double value) { return value != 0.0; }

// A Feedback verdict: the output's quality from its watch, keeping the
// heartbeat's SafeQuality bits, stamped now, and its record.
void recordVerdict(int index) {
    const Watch& watch = g_watch[index];
    const uint8_t bits = watch.lineDisagrees || watch.late ? g_feedbackQuality.load() : 0;
    commitTagChange(
        index, [&] { return makeChangeRecord(stampTagQuality(index, g_safeQuality.load(), bits, pbsgetTime())); },
        [](std::size_t, const ExternTagData&) {});
}

std::size_t takeKept(uint64_t& dropped) {
    std::lock_guard<PiMutex> kept(g_keptLock);
    const std::size_t count = g_keptCount;
    std::copy(g_kept, g_kept + count, g_taken);
    g_keptCount = 0;
    dropped = g_keptDropped;
    g_keptDropped = 0;
    return count;
}

void recordWrite(const WriteResult& result) {
    Watch& watch = g_watch[result.index];
    watch.lineDisagrees = !result.lineAgrees;
    if (g_outputSafety.feedbackInput[result.index] >= 0) {
        watch.waiting = true;
        watch.late = false;
        watch.commanded = result.state.value;
        watch.since = result.at;
        watch.deadline = result.at + std::chrono::milliseconds(g_outputSafety.feedbackMs[result.index]);
    }
    // The write stored its state already; its record is appended here, by the one producer.
    commitTagChange(
        result.index, [&] { return makeChangeRecord(result.state); }, [](std::size_t, const ExternTagData&) {});
}

long long msSince(Clock::time_point since, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

void checkFeedback(int index, Clock::time_point now) {
    Watch& watch = g_watch[index];
    const int input = g_outputSafety.feedbackInput[index];
    const double seen = readTagValue(input);
    if (isOn(seen) == isOn(watch.commanded)) {
        watch.waiting = false;
        if (!watch.late) return;
        watch.late = false;
        recordVerdict(index);
        gLogger.info("[FEEDBACK] Tag=%s: %s reached %d after %lld ms", Tag[index].name, Tag[input].name,
                     truncateToInt(seen), msSince(watch.since, now));
        return;
    }
    if (watch.late || now < watch.deadline) return;
    watch.late = true;
    // Marked before the warning, so that whoever reads it finds the tag marked.
    recordVerdict(index);
    gLogger.warn("[FEEDBACK] Tag=%s commanded %d, %s still %d after %d ms", Tag[index].name,
                 truncateToInt(watch.commanded), Tag[input].name, truncateToInt(seen),
                 g_outputSafety.feedbackMs[index]);
}

}  // namespace

bool store_output_write(int index, double value, bool lineAgrees) {
    if (!g_outputSafety.writeRecords[index]) {
        writeTagValue(index, value);
        return false;
    }
    // A write decides the quality afresh: the heartbeat marks its own write
    // after it, and a runtime's write ends that mark.
    const uint8_t bits = lineAgrees ? 0 : g_feedbackQuality.load();
    const WriteResult result{index, writeOutputState(index, value, 0, bits, pbsgetTime()), lineAgrees, Clock::now(),
                             g_loadGeneration};
    std::lock_guard<PiMutex> kept(g_keptLock);
    if (g_keptCount == kKeptResults)
        ++g_keptDropped;
    else
        g_kept[g_keptCount++] = result;
    return true;
}

void serve_command_feedback() {
    // The scan thread loads the table, so it reads it without the lock.
    if (!g_outputSafety.anyWriteRecords) return;
    if (g_watchGeneration != g_loadGeneration) {
        for (Watch& watch : g_watch) watch = Watch{};
        g_watchGeneration = g_loadGeneration;
    }
    uint64_t dropped = 0;
    const std::size_t count = takeKept(dropped);
    if (dropped)
        gLogger.warn("[FEEDBACK] %" PRIu64 " output writes not recorded: more than %zu came within one scan cycle",
                     dropped, kKeptResults);
    for (std::size_t at = 0; at < count; ++at)
        if (g_taken[at].generation == g_loadGeneration) recordWrite(g_taken[at]);
    const Clock::time_point now = Clock::now();
    for (int index = 0; index < tagCountNow(); ++index)
        if (g_watch[index].waiting) checkFeedback(index, now);
}

Clock::time_point command_feedback_due() {
    Clock::time_point due = Clock::time_point::max();
    if (!g_outputSafety.anyWriteRecords) return due;
    for (int index = 0; index < tagCountNow(); ++index)
        if (g_watch[index].waiting && !g_watch[index].late) due = std::min(due, g_watch[index].deadline);
    return due;
}
