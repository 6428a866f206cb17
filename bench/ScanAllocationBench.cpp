// The C library allocations of the driver's threads (malloc, calloc, realloc
// and the aligned forms, so also everything operator new does) over windows
// of idle inputs long enough to hold several health passes. The goal is none:
// an unchanged input costs a comparison and nothing else.
#include <chrono>
#include <thread>

#include "Bench.h"
#include "TaskCpu.h"
#include "ThreadWatch.h"

namespace {

constexpr int kHealthIntervalMs = 100;

}  // namespace

std::vector<Row> scanAllocationRows(RunningDriver& running, const BenchOptions& options) {
    const auto window = std::chrono::milliseconds(options.pick(1000, 350));
    std::vector<double> perWindow;
    bool lived = true;
    for (int run = 0; run < options.runCount(); ++run) {
        watchThreads(running.threads());
        std::this_thread::sleep_for(window);
        perWindow.push_back(static_cast<double>(watchedAllocations()));
        watchThreads({});
        // A thread that ended in the window allocates nothing after: no idle driver was counted.
        for (pid_t tid : running.threads())
            if (!threadCpuNs(tid)) lived = false;
    }
    Row row =
        goalRow("1b", "allocations on the driver's threads per window of idle inputs (libc count)",
                options.backend.name, Goal{0.0, "0"}, perWindow, countText,
                formatted("%zu threads (worker + scan thread), %s windows holding %lld or more health passes each",
                          running.threads().size(), durationText(static_cast<double>(window.count()) * 1e6).c_str(),
                          static_cast<long long>(window.count() / (kHealthIntervalMs + 5) - 1)));
    row = counted(row, lived ? 1 : 0, "windows");
    if (running.threads().empty()) return {notMeasured(row, "the driver's threads were not found")};
    if (!lived) return {notMeasured(row, "a driver thread exited during a window")};
    return {row};
}
