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
    const int starts = options.pick(30, 4);
    Samples startUp, stopping;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> stopPhaseUs(0, kCyclePauseMs * 1000);
    int missed = 0;
    board.setInputActive(0, 0, true);
    PauseFloor floor;
    for (int i = 0; i < starts; ++i) {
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
        stopping.add(static_cast<double>(monotonicNs() - stopBegin));
    }
    floor.stop();
    board.setInputActive(0, 0, false);

    std::string missedNote = missed ? formatted("; %d of %d starts never showed a pass", missed, starts) : "";
    Row startRow{"7a", "start -> first poll pass", options.backend.name, startUp.median() / kCyclePauseNs,
                 ratioText(startUp.median() / kCyclePauseNs) + " pause", std::nullopt,
                 formatted("p50 %s, max %s over %zu starts (config load, gpiodetect, 8 handles)%s",
                           durationText(startUp.median()).c_str(), durationText(startUp.max()).c_str(),
                           startUp.size(), missedNote.c_str())};
    Row stopRow{"7b", "stop latency (max) vs the 5 ms pause", options.backend.name, stopping.max() / kCyclePauseNs,
                ratioText(stopping.max() / kCyclePauseNs), Goal{1.2, "<= 1.20x (one cycle)"},
                formatted("p50 %s, max %s over %zu stops at random phases", durationText(stopping.median()).c_str(),
                          durationText(stopping.max()).c_str(), stopping.size())};
    // One cycle is the pause as this machine delivers it (the pass itself takes
    // microseconds); the sleep loop beside the stops shows how long that was.
    double overLongestSleep = stopping.max() / floor.sleepNs().max();
    Row cycleRow{"7c", "stop latency (max) vs the longest 5 ms sleep beside it", options.backend.name, overLongestSleep,
                 ratioText(overLongestSleep), std::nullopt,
                 formatted("longest of %zu sleeps %s, p99 %s", floor.sleepNs().size(),
                           durationText(floor.sleepNs().max()).c_str(),
                           durationText(floor.sleepNs().percentile(99.0)).c_str())};
    return {startRow, stopRow, cycleRow};
}
