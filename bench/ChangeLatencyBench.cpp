// From an input's level change on the board to the change being visible to
// the runtime, through readTag and through readTagBuffer, at random phases
// of the scan cycle. The scan thread's 5 ms pause bounds it from below.
// Times count from the moment the level is surely set: where a control
// program sets it, from that program's exit, so they can only come out short
// by the program's tail after its write; its whole run is reported beside.
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "Bench.h"
#include "PauseFloor.h"
#include "Samples.h"
#include "TaskCpu.h"

namespace {

constexpr int kWatchedCard = 0;
constexpr int kWatchedLine = 0;
constexpr int64_t kChangeDeadlineNs = 1'000'000'000;

struct ChangeTimes {
    Samples readTag;
    Samples readTagBuffer;
    Samples setting;  // how long setting the level took
    int missed = 0;
};

// Watches both ways of seeing the tag until each has shown the expected value.
bool watchChange(DIDO_Driver& driver, double expected, int64_t changedAt, ChangeTimes& times) {
    const int index = inputTag(kWatchedCard, kWatchedLine);
    std::vector<ExternTagData> records;
    bool inTag = false, inBuffer = false;
    while (!(inTag && inBuffer)) {
        int64_t now = monotonicNs();
        if (now - changedAt > kChangeDeadlineNs) return false;
        ExternTagData record{};
        if (!inTag && driver.readTag(index, &record) == 0 && record.value == expected) {
            times.readTag.add(static_cast<double>(monotonicNs() - changedAt));
            inTag = true;
        }
        if (!inBuffer && driver.readTagBuffer(index, records) > 0 && records.back().value == expected) {
            times.readTagBuffer.add(static_cast<double>(monotonicNs() - changedAt));
            inBuffer = true;
        }
    }
    return true;
}

Row latencyRow(const char* id, const char* through, const Samples& samples, const ChangeTimes& times,
               const BenchOptions& options) {
    const int missed = times.missed;
    double p99 = samples.percentile(99.0) / kCyclePauseNs;
    std::string missedNote = missed ? formatted("; %d changes NEVER seen", missed) : "";
    return Row{id, formatted("input change -> %s, p99 vs 5 ms pause", through), options.backend.name,
               // A change never seen is an unbounded latency.
               missed ? INFINITY : p99,
               ratioText(p99), Goal{1.2, "<= 1.20x"},
               formatted("p50 %s (%s), p99 %s, max %s (%s) over %zu changes%s; setting a level took p50 %s, p99 %s",
                         durationText(samples.median()).c_str(), ratioText(samples.median() / kCyclePauseNs).c_str(),
                         durationText(samples.percentile(99.0)).c_str(), durationText(samples.max()).c_str(),
                         ratioText(samples.max() / kCyclePauseNs).c_str(), samples.size(), missedNote.c_str(),
                         durationText(times.setting.median()).c_str(),
                         durationText(times.setting.percentile(99.0)).c_str())};
}

}  // namespace

std::vector<Row> changeLatencyRows(RunningDriver& running, BenchBoard& board, const BenchOptions& options) {
    const int changes = options.changes > 0 ? options.changes : options.pick(1000, 100);
    ChangeTimes times;
    std::mt19937 random(42);
    // The wait after a change was seen starts just after a pass; drawn from two
    // whole cycles (pause + a sleep's usual overshoot) it puts the next change
    // at every phase of the cycle alike.
    std::uniform_int_distribution<int> phaseUs(0, 2 * (kCyclePauseMs * 1000 + 100));
    bool active = false;
    PauseFloor floor;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
        active = !active;
        int64_t setFrom = monotonicNs();
        board.setInputActive(kWatchedCard, kWatchedLine, active);
        int64_t changedAt = monotonicNs();
        times.setting.add(static_cast<double>(changedAt - setFrom));
        if (!watchChange(running.driver(), active ? 1.0 : 0.0, changedAt, times)) ++times.missed;
    }
    floor.stop();
    board.setInputActive(kWatchedCard, kWatchedLine, false);
    running.drainAll();
    const Samples& sleeps = floor.sleepNs();
    Row delivered{"3c", "a bare 5 ms sleep beside it, p99 vs 5 ms", options.backend.name, sleeps.percentile(99.0) / kCyclePauseNs,
                  ratioText(sleeps.percentile(99.0) / kCyclePauseNs), std::nullopt,
                  formatted("p50 %s, p99 %s, max %s over %zu sleeps", durationText(sleeps.median()).c_str(),
                            durationText(sleeps.percentile(99.0)).c_str(), durationText(sleeps.max()).c_str(),
                            sleeps.size())};
    return {latencyRow("3a", "readTag", times.readTag, times, options),
            latencyRow("3b", "readTagBuffer", times.readTagBuffer, times, options), delivered};
}
