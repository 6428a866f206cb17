// From an input's level change on the board to the change being visible to
// the runtime, at random phases of the scan cycle. The scan thread's 5 ms
// pause bounds it from below.
//
// 3a: an observer spins on readTag. It takes a whole CPU, so it runs on a CPU
// of its own and the driver's threads on the others (Placement); sharing a
// CPU with it, the scan thread waits for a CPU after its pause, and that
// wait, not the driver, made earlier tables' p99. Beside it, 3d gives the
// scan thread's own cycle lengths, from its sleeps.
// 3b: the queue as a runtime uses it: several changes, each seen first
// through readTag by an observer that sleeps between looks, then one take;
// every change must come out once, in order, and its record's time stamp
// says when the pass saw it.
// Times count from the moment the level is surely set: where a control
// program sets it, from that program's exit, so they can only come out short
// by the program's tail after its write; its whole run is reported beside.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "Bench.h"
#include "PauseFloor.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "ThreadWatch.h"

namespace {

constexpr int kWatchedCard = 0;
constexpr int kWatchedLine = 0;
constexpr int kWatchedTag = inputTag(kWatchedCard, kWatchedLine);
constexpr int64_t kChangeDeadlineNs = 1'000'000'000;
constexpr int kChangesPerTake = 8;
// p99 at most 1.2 times what a bare sleep of the same pause lasts at p99 in
// the same run: the cycle the machine allows, the pass and a margin.
constexpr double kLatencyLimit = 1.2;

int64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Spins on readTag until the tag shows the value; the time from changedAt, or -1.
int64_t spinUntilSeen(DIDO_Driver& driver, double expected, int64_t changedAt) {
    for (;;) {
        ExternTagData record{};
        int64_t now = monotonicNs();
        if (driver.readTag(kWatchedTag, &record) == 0 && record.value == expected) return now - changedAt;
        if (now - changedAt > kChangeDeadlineNs) return -1;
    }
}

// Looks every 250 us without spinning; the time from changedAt by which the
// tag showed the value (an upper bound), or -1 when the deadline passed.
int64_t sleepUntilSeen(DIDO_Driver& driver, double expected, int64_t changedAt) {
    for (;;) {
        int64_t now = monotonicNs();
        if (now - changedAt > kChangeDeadlineNs) return -1;
        ExternTagData record{};
        if (driver.readTag(kWatchedTag, &record) == 0 && record.value == expected) return now - changedAt;
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
}

struct Setter {
    explicit Setter(BenchBoard& watchedBoard) : board(watchedBoard) {}
    BenchBoard& board;
    Samples setting;  // how long setting a level took
    bool active = false;
    std::mt19937 random{42};
    // The wait after a change was seen starts just after a pass; drawn from two
    // whole cycles (pause + a sleep's usual overshoot) it puts the next change
    // at every phase of the cycle alike.
    std::uniform_int_distribution<int> phaseUs{0, 2 * (kCyclePauseMs * 1000 + 100)};
    // Toggles the watched input after a random phase; returns when it was set.
    int64_t toggle(int64_t* setAtWallNs = nullptr) {
        std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
        active = !active;
        int64_t from = monotonicNs();
        int64_t fromWall = realtimeNs();
        board.setInputActive(kWatchedCard, kWatchedLine, active);
        int64_t changedAt = monotonicNs();
        setting.add(static_cast<double>(changedAt - from));
        if (setAtWallNs) *setAtWallNs = fromWall;
        return changedAt;
    }
    double expected() const { return active ? 1.0 : 0.0; }
};

std::string latencyText(const Samples& samples, int missed) {
    std::string missedNote = missed ? formatted("; %d changes NEVER seen", missed) : "";
    return formatted("all runs: p50 %s (%s), p99 %s, max %s (%s) over %zu changes%s",
                     durationText(samples.median()).c_str(), ratioText(samples.median() / kCyclePauseNs).c_str(),
                     durationText(samples.percentile(99.0)).c_str(), durationText(samples.max()).c_str(),
                     ratioText(samples.max() / kCyclePauseNs).c_str(), samples.size(), missedNote.c_str());
}

std::string settingText(const Samples& setting) {
    return formatted("setting a level took p50 %s, p99 %s", durationText(setting.median()).c_str(),
                     durationText(setting.percentile(99.0)).c_str());
}

// The scan thread's cycles from its sleeps: from one return from the pause to
// the next, and how late each return came.
Row cycleRow(const std::vector<Sleep>& sleeps, const BenchOptions& options) {
    Samples cycles, late;
    int lateOverMs = 0;
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        double overshoot = static_cast<double>(sleeps[i].endedNs - sleeps[i].beganNs - sleeps[i].askedNs);
        late.add(overshoot);
        if (overshoot > 1e6) ++lateOverMs;
        if (i > 0) cycles.add(static_cast<double>(sleeps[i].endedNs - sleeps[i - 1].endedNs));
    }
    Row row = referenceRow(
        "3d", "the scan thread's own cycle length during 3a, p99 vs 5 ms", options.backend.name,
        cycles.percentile(99.0) / kCyclePauseNs, ratioText(cycles.percentile(99.0) / kCyclePauseNs),
        formatted("cycle p50 %s, p99 %s, max %s over %zu cycles; its pause ran late by p50 %s, p99 %s, max %s; "
                  "%d of %zu wake-ups over 1 ms late",
                  durationText(cycles.median()).c_str(), durationText(cycles.percentile(99.0)).c_str(),
                  durationText(cycles.max()).c_str(), cycles.size(), durationText(late.median()).c_str(),
                  durationText(late.percentile(99.0)).c_str(), durationText(late.max()).c_str(), lateOverMs,
                  late.size()));
    if (cycles.empty()) return notMeasured(row, "no sleep of the scan thread was seen");
    return row;
}

// The least a change can wait here: a change at a random phase waits for the
// rest of the cycle, and a cycle is the pause as long as this machine lets a
// sleep of the same priority on the same CPUs last. Its p99 is each run's
// reference.
double sleepP99(const PauseFloor& floor) { return floor.sleepNs().percentile(99.0); }

std::string againstSleepText(const std::vector<double>& sleepP99s) {
    Samples runs;
    for (double p99 : sleepP99s) runs.add(p99);
    return formatted("the bare sleep loop beside each run: p99 %s (%s .. %s)", durationText(runs.median()).c_str(),
                     durationText(runs.percentile(0)).c_str(), durationText(runs.max()).c_str());
}

std::vector<double> p99s(const std::vector<Samples>& runs) {
    std::vector<double> figures;
    for (const Samples& run : runs) figures.push_back(run.percentile(99.0));
    return figures;
}

long fewest(const std::vector<Samples>& runs) {
    long least = runs.empty() ? 0 : static_cast<long>(runs.front().size());
    for (const Samples& run : runs) least = std::min(least, static_cast<long>(run.size()));
    return least;
}

std::vector<Row> readTagRows(RunningDriver& running, Setter& setter, const BenchOptions& options, int changes) {
    pid_t scan = running.scanThread();
    watchThreads({scan});
    const std::vector<int> floorCpus = options.placement.pinned ? options.placement.driverCpus : std::vector<int>{};
    Samples all, sleepsBeside;
    std::vector<Samples> runs;
    std::vector<double> runSleepP99;
    int missed = 0;
    const int runCount = options.runCount();
    for (int run = 0; run < runCount; ++run) {
        PauseFloor floor(floorCpus);
        Samples samples;
        for (int i = 0; i < changes / runCount; ++i) {
            int64_t changedAt = setter.toggle();
            int64_t latency = spinUntilSeen(running.driver(), setter.expected(), changedAt);
            if (latency < 0) {
                ++missed;
                continue;
            }
            samples.add(static_cast<double>(latency));
            all.add(static_cast<double>(latency));
        }
        floor.stop();
        sleepsBeside.addAll(floor.sleepNs());
        runSleepP99.push_back(sleepP99(floor));
        runs.push_back(samples);
    }
    std::vector<Sleep> sleeps = watchedSleeps();
    watchThreads({});
    std::vector<double> ratios = sameRunRatios(p99s(runs), runSleepP99);
    // A change never seen is an unbounded latency.
    if (missed)
        for (double& ratio : ratios) ratio = INFINITY;
    Row latency =
        goalRow("3a", "input change -> readTag (spinning observer), p99 vs the bare sleep loop's p99",
                options.backend.name, Goal{kLatencyLimit, "<= 1.20x"}, ratios, ratioText,
                latencyText(all, missed) + "; " + againstSleepText(runSleepP99) + "; " + settingText(setter.setting));
    latency = counted(latency, fewest(runs), "changes", true);
    if (scan == 0) latency = notMeasured(latency, "the scan thread was not found");
    Row bare = referenceRow(
        "3c", "a bare 5 ms sleep beside it, p99 vs 5 ms", options.backend.name,
        sleepsBeside.percentile(99.0) / kCyclePauseNs, ratioText(sleepsBeside.percentile(99.0) / kCyclePauseNs),
        formatted("p50 %s, p99 %s, max %s over %zu sleeps on the driver's CPUs",
                  durationText(sleepsBeside.median()).c_str(), durationText(sleepsBeside.percentile(99.0)).c_str(),
                  durationText(sleepsBeside.max()).c_str(), sleepsBeside.size()));
    bare = counted(bare, static_cast<long>(sleepsBeside.size() / static_cast<std::size_t>(runCount)), "sleeps", true);
    return {latency, bare, cycleRow(sleeps, options)};
}

Row queueRow(RunningDriver& running, Setter& setter, const BenchOptions& options, int changes) {
    Samples all;
    std::vector<Samples> runs;
    std::vector<double> runSleepP99;
    std::string fault;
    std::vector<ExternTagData> records;
    const int runCount = options.runCount();
    const int takesPerRun = std::max(1, changes / runCount / kChangesPerTake);
    const std::vector<int> floorCpus = options.placement.pinned ? options.placement.driverCpus : std::vector<int>{};
    running.drainAll();
    for (int run = 0; run < runCount && fault.empty(); ++run) {
        PauseFloor floor(floorCpus);
        Samples samples;
        for (int take = 0; take < takesPerRun && fault.empty(); ++take) {
            int64_t setAt[kChangesPerTake], seenWithin[kChangesPerTake];
            double values[kChangesPerTake];
            for (int i = 0; i < kChangesPerTake; ++i) {
                int64_t changedAt = setter.toggle(&setAt[i]);
                values[i] = setter.expected();
                seenWithin[i] = sleepUntilSeen(running.driver(), values[i], changedAt);
                if (seenWithin[i] < 0) fault = "a change was NEVER seen";
            }
            int count = running.driver().readTagBuffer(kWatchedTag, records);
            if (count != kChangesPerTake) {
                fault = formatted("a take of %d changes delivered %d records", kChangesPerTake, count);
                break;
            }
            for (int i = 0; i < kChangesPerTake; ++i) {
                if (records[i].value != values[i]) fault = "a take delivered the changes OUT OF ORDER";
                // Two upper bounds of when the pass recorded the change: its stamp
                // drops the part below a millisecond, so before stamp + 1 ms; and
                // before the sleeping observer saw it. The tighter one counts.
                int64_t byStamp = (records[i].timestamp + 1) * 1000000 - setAt[i];
                double latency = static_cast<double>(std::min(byStamp, seenWithin[i]));
                samples.add(latency);
                all.add(latency);
            }
        }
        floor.stop();
        runSleepP99.push_back(sleepP99(floor));
        runs.push_back(samples);
    }
    Row row = goalRow(
        "3b",
        formatted("input change -> readTagBuffer record, %d changes per take, p99 vs the bare sleep loop's p99",
                  kChangesPerTake),
        options.backend.name, Goal{kLatencyLimit, "<= 1.20x"}, sameRunRatios(p99s(runs), runSleepP99), ratioText,
        latencyText(all, 0) +
            " (upper bounds: the lower of record stamp + 1 ms and the sleeping observer's first sight, "
            "each from the set time; every record delivered once, in order); " +
            againstSleepText(runSleepP99));
    row = counted(row, fewest(runs), "changes", true);
    // A lost or reordered change fails the goal, it is not a measuring fault.
    if (!fault.empty()) row = faulted(row, "FAULT", fault);
    return row;
}

}  // namespace

std::vector<Row> changeLatencyRows(RunningDriver& running, BenchBoard& board, const BenchOptions& options) {
    // A p99 needs kP99Samples changes in every run.
    const int changes =
        options.changes > 0 ? options.changes : options.runCount() * options.pick(static_cast<int>(kP99Samples), 45);
    placeObserver(options.placement);
    placeDriverThreads(options.placement, running.threads());
    Setter setter(board);
    std::vector<Row> rows = readTagRows(running, setter, options, changes);
    rows.insert(rows.begin() + 1, queueRow(running, setter, options, changes));
    if (setter.active) setter.toggle();
    running.drainAll();
    return rows;
}
