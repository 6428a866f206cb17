// A runtime's cycle over a full table: one readTagBuffer per tag, each into
// the vector it keeps for that tag, with no news (5d) and after a pass that
// changed 128 inputs (5e). The goal is no allocation per cycle: a runtime
// that drains 600 tags every 20 ms would otherwise allocate tens of
// thousands of times a second for nothing.
#include "Bench.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "ThreadWatch.h"
#include "tagdb/TagDatabase.h"

namespace {

constexpr int kBurstInputs = kInputCards * kInputsPerCard;

// What a poll pass that saw every input change does: one change per input,
// the live state and its record committed together.
void burstOfChanges(int round) {
    for (int index = 0; index < kBurstInputs; ++index) {
        commitTagChange(
            index,
            [&] {
                TagLiveState changed{static_cast<double>(round & 1), 0, pbsgetTime()};
                writeTagLive(index, changed);
                return makeChangeRecord(changed);
            },
            [](std::size_t, const ExternTagData&) {});
    }
}

struct Cycles {
    Samples time;
    std::vector<double> allocationsPerRun;
    bool complete = true;
};

Cycles runtimeCycles(bool burst, int cycles, int runs) {
    DIDO_Driver driver;
    std::vector<std::vector<ExternTagData>> kept(kMaxTags);
    // One cycle first, as a runtime's first, which gives every vector its room.
    for (int index = 0; index < kMaxTags; ++index) {
        kept[index].reserve(burst ? 4 : 1);
        driver.readTagBuffer(index, kept[index]);
    }
    Cycles measured;
    for (int run = 0; run < runs; ++run) {
        uint64_t allocations = 0;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            if (burst) burstOfChanges(cycle);
            uint64_t before = allocationsOnThisThread();
            int64_t begin = monotonicNs();
            for (int index = 0; index < kMaxTags; ++index) {
                int count = driver.readTagBuffer(index, kept[index]);
                if (count != 1) measured.complete = false;  // one change per input, or the current state
            }
            int64_t end = monotonicNs();
            allocations += allocationsOnThisThread() - before;
            measured.time.add(static_cast<double>(end - begin));
        }
        measured.allocationsPerRun.push_back(static_cast<double>(allocations) / cycles);
    }
    return measured;
}

Row cycleRow(const char* id, const char* what, const Cycles& cycles, int count, int runs) {
    Row row = goalRow(
        id, formatted("600-tag runtime cycle, %s: allocations per cycle", what), kNoIo, Goal{0.0, "0"},
        cycles.allocationsPerRun, countText,
        formatted("one readTagBuffer per tag into its kept vector; cycle p50 %s, p99 %s, max %s over %d "
                  "cycles; libc allocations counted on the calling thread",
                  durationText(cycles.time.median()).c_str(), durationText(cycles.time.percentile(99.0)).c_str(),
                  durationText(cycles.time.max()).c_str(), count));
    row = counted(row, cycles.complete ? count / runs : 0, "cycles");
    if (!cycles.complete) return notMeasured(row, "a take delivered other than one record");
    return row;
}

}  // namespace

std::vector<Row> runtimeCycleRows(const BenchOptions& options) {
    setTagCount(kMaxTags);
    replaceChangeQueues(kMaxTags);
    const int runs = options.runCount();
    const int cycles = runs * options.pick(static_cast<int>(kP99Samples), 50);
    Cycles idle = runtimeCycles(false, cycles / runs, runs);
    Cycles burst = runtimeCycles(true, cycles / runs, runs);
    return {cycleRow("5d", "no news", idle, cycles, runs),
            cycleRow("5e", "128 inputs changed since the last", burst, cycles, runs)};
}
