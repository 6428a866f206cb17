// Start-up and stop: from start() until the first poll pass has been seen,
// and how long stop() takes, which one scan cycle bounds.
#include <chrono>
#include <random>
#include <thread>

#include "Bench.h"
#include "PauseFloor.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "tagdb/TagDatabase.h"

namespace {

// The first poll pass of this start has run: the active input, reset to 0 by
// the configuration load, reads 1 with a time stamp of this start.
bool firstPassSeen(DIDO_Driver& driver, int64_t startWallMs) {
    ExternTagData record{};
    return driver.readTag(inputTag(0, 0), &record) == 0 && record.value == 1.0 && record.quality == 0 &&
           record.timestamp >= startWallMs;
}

}  // namespace

std::vector<Row> startStopRows(BenchBoard& board, const BenchOptions& options) {
    const int runs = options.runCount();
    const int startsPerRun = options.pick(30, 4) / runs;
    Samples startUp, stopping;
    std::vector<double> runMaxStop;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> stopPhaseUs(0, kCyclePauseMs * 1000);
    int missed = 0;
    placeObserver(options.placement);
    board.setInputActive(0, 0, true);
    PauseFloor floor(options.placement.pinned ? options.placement.driverCpus : std::vector<int>{});
    for (int run = 0; run < runs; ++run) {
        Samples runStops;
        for (int i = 0; i < startsPerRun; ++i) {
            DIDO_Driver driver;
            int64_t startWallMs = pbsgetTime();
            int64_t begin = monotonicNs();
            driver.start(board.configPath());
            int64_t deadline = begin + 10'000'000'000LL;
            bool seen = false;
            while (!(seen = firstPassSeen(driver, startWallMs)) && monotonicNs() < deadline) std::this_thread::yield();
            if (seen)
                startUp.add(static_cast<double>(monotonicNs() - begin));
            else
                ++missed;
            // Stop at a random point of the cycle, as a runtime would.
            std::this_thread::sleep_for(std::chrono::microseconds(stopPhaseUs(random)));
            int64_t stopBegin = monotonicNs();
            driver.stop();
            double stopNs = static_cast<double>(monotonicNs() - stopBegin);
            stopping.add(stopNs);
            runStops.add(stopNs);
        }
        runMaxStop.push_back(runStops.max() / kCyclePauseNs);
    }
    floor.stop();
    board.setInputActive(0, 0, false);

    std::string missedNote = missed ? formatted("; %d starts never showed a pass", missed) : "";
    Row startRow =
        referenceRow("7a", "start -> first poll pass", options.backend.name, startUp.median() / kCyclePauseNs,
                     ratioText(startUp.median() / kCyclePauseNs) + " pause",
                     formatted("p50 %s, max %s over %zu starts (config load, gpiodetect, 8 handles)%s",
                               durationText(startUp.median()).c_str(), durationText(startUp.max()).c_str(),
                               startUp.size(), missedNote.c_str()));
    if (startUp.empty()) startRow = notMeasured(startRow, "no start showed a pass");
    Row stopRow = goalRow(
        "7b", "stop latency (max per run) vs the 5 ms pause", options.backend.name, Goal{1.2, "<= 1.20x (one cycle)"},
        runMaxStop, ratioText,
        formatted("all runs: p50 %s, max %s over %zu stops at random phases", durationText(stopping.median()).c_str(),
                  durationText(stopping.max()).c_str(), stopping.size()));
    stopRow = counted(stopRow, missed ? 0 : startsPerRun, "stops");
    // One cycle is the pause as this machine delivers it (the pass itself takes
    // microseconds); the sleep loop beside the stops shows how long that was.
    double overLongestSleep = stopping.max() / floor.sleepNs().max();
    Row cycleRow = referenceRow(
        "7c", "stop latency (max) vs the longest 5 ms sleep beside it", options.backend.name, overLongestSleep,
        ratioText(overLongestSleep),
        formatted("longest of %zu sleeps %s, median %s", floor.sleepNs().size(),
                  durationText(floor.sleepNs().max()).c_str(), durationText(floor.sleepNs().median()).c_str()));
    return {startRow, stopRow, cycleRow};
}
