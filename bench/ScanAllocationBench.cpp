// The C library allocations of the driver's threads (malloc, calloc, realloc
// and the aligned forms, so also everything operator new does) over windows
// of idle inputs long enough to hold several health passes. The goal is none:
// an unchanged input costs a comparison and nothing else.
#include <chrono>
#include <thread>

#include "Bench.h"
#include "ThreadWatch.h"

namespace {

constexpr int kHealthIntervalMs = 100;

}  // namespace

std::vector<Row> scanAllocationRows(RunningDriver& running, const BenchOptions& options) {
    const auto window = std::chrono::milliseconds(options.pick(1000, 350));
    std::vector<double> perWindow;
    for (int run = 0; run < options.runCount(); ++run) {
        watchThreads(running.threads());
        std::this_thread::sleep_for(window);
        perWindow.push_back(static_cast<double>(watchedAllocations()));
        watchThreads({});
    }
    Row row =
        goalRow("1b", "allocations on the driver's threads per window of idle inputs (libc count)",
                options.backend.name, Goal{0.0, "0"}, perWindow, countText,
                formatted("%zu threads (worker + scan thread), %s windows holding %lld or more health passes each",
                          running.threads().size(), durationText(static_cast<double>(window.count()) * 1e6).c_str(),
                          static_cast<long long>(window.count() / (kHealthIntervalMs + 5) - 1)));
    if (running.threads().empty()) return {notMeasured(row, "the driver's threads were not found")};
    return {row};
}
