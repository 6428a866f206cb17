// The worst case a field user meets: change -> readTag latency while
// CPU-bound co-runners share the one core of the driver's threads, with the
// scan thread at normal priority (3e) and at a real-time priority (3f). The
// spinning observer runs on its own CPU, as in 3a. Each run is set against a
// bare 5 ms sleep loop on the same loaded core at the scan thread's priority.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "Bench.h"
#include "PauseFloor.h"
#include "Samples.h"
#include "TaskCpu.h"

namespace {

constexpr int kWatchedTag = inputTag(0, 0);
constexpr int kCoRunners = 2;
constexpr int kScanPriority = 50;
// A change not seen within these 2 s is counted as missed, so a stuck scan thread cannot hold the
// busy loop forever.
constexpr int64_t kChangeDeadlineNs = 2'000'000'000;

// Threads that keep one CPU busy until they go.
class CoRunners {
public:
    // Each thread pins itself as its first act, so the load sits on the core given rather than
    // wherever the scheduler would put it. The threads read stopping_, which is declared ahead of
    // threads_ and so is initialised before the first one starts.
    CoRunners(int cpu, int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, cpu] {
                pinThread(0, {cpu});
                volatile uint64_t spins = 0;
                while (!stopping_.load(std::memory_order_relaxed)) spins = spins + 1;
            });
    }
    ~CoRunners() {
        // The flag must be set before the joins, or they would wait on loops that never end.
        stopping_.store(true);
        for (std::thread& thread : threads_) thread.join();
    }
    CoRunners(const CoRunners&) = delete;
    CoRunners& operator=(const CoRunners&) = delete;

private:
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

// "" when the scan thread now runs with the policy, else why not.
std::string setPolicy(pid_t tid, int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(tid, policy, &param) != 0)
        return formatted("sched_setscheduler(%s) refused: %s", policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER",
                         std::strerror(errno));
    return "";
}

struct Loaded {
    Samples latency;
    std::vector<double> runP99;       // ns
    std::vector<double> sleepRunP99;  // ns, the bare sleep loop's beside each run
    Samples sleeps;
    long fewest = 0;  // changes seen in the run that saw the fewest
    int missed = 0;
    std::string refused;  // why the sleep loop could not take the scan thread's priority
};

// Each run beside a bare sleep loop on the same loaded core at the scan
// thread's priority (`fifoPriority`, 0 for normal): what a loop doing nothing
// but the pause gets from that core is the run's reference.
Loaded measureLoaded(RunningDriver& running, BenchBoard& board, int changes, int runs, int cpu, int fifoPriority) {
    Loaded loaded;
    loaded.fewest = changes;
    std::mt19937 random(11);
    std::uniform_int_distribution<int> phaseUs(0, 2 * (kCyclePauseMs * 1000 + 100));
    bool active = false;
    for (int run = 0; run < runs; ++run) {
        PauseFloor floor({cpu}, fifoPriority);
        Samples samples;
        for (int i = 0; i < changes / runs; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
            active = !active;
            board.setInputActive(0, 0, active);
            int64_t changedAt = monotonicNs();
            bool seen = false;
            while (monotonicNs() - changedAt < kChangeDeadlineNs) {
                ExternTagData record{};
                if (running.driver().readTag(kWatchedTag, &record) == 0 && record.value == (active ? 1.0 : 0.0)) {
                    seen = true;
                    break;
                }
            }
            if (!seen) {
                ++loaded.missed;
                continue;
            }
            double latency = static_cast<double>(monotonicNs() - changedAt);
            samples.add(latency);
            loaded.latency.add(latency);
        }
        floor.stop();
        if (!floor.refused().empty()) loaded.refused = floor.refused();
        loaded.sleepRunP99.push_back(floor.sleepNs().percentile(99.0));
        loaded.sleeps.addAll(floor.sleepNs());
        loaded.fewest = std::min(loaded.fewest, static_cast<long>(samples.size()));
        loaded.runP99.push_back(loaded.missed ? INFINITY : samples.percentile(99.0));
    }
    if (active) board.setInputActive(0, 0, false);
    return loaded;
}

std::string loadedText(const Loaded& loaded, int cpu) {
    return formatted(
        "p50 %s, p99 %s, max %s (%s) over %zu changes%s; the bare sleep loop beside them p50 %s, p99 %s over %zu "
        "sleeps; the driver's threads, the sleep loop and %d busy co-runners on CPU %d",
        durationText(loaded.latency.median()).c_str(), durationText(loaded.latency.percentile(99.0)).c_str(),
        durationText(loaded.latency.max()).c_str(), ratioText(loaded.latency.max() / kCyclePauseNs).c_str(),
        loaded.latency.size(), loaded.missed ? formatted("; %d changes NEVER seen", loaded.missed).c_str() : "",
        durationText(loaded.sleeps.median()).c_str(), durationText(loaded.sleeps.percentile(99.0)).c_str(),
        loaded.sleeps.size(), kCoRunners, cpu);
}

}  // namespace

std::vector<Row> loadedLatencyRows(RunningDriver& running, BenchBoard& board, const BenchOptions& options) {
    const int changes = options.runCount() * options.pick(static_cast<int>(kP99Samples), 15);
    const int runs = options.runCount();
    const int cpu = options.placement.oneCpu();
    placeObserver(options.placement);
    for (pid_t tid : running.threads()) pinThread(tid, {cpu});
    pid_t scan = running.scanThread();
    Loaded normal, realtime;
    std::string refused = scan ? "" : "the scan thread was not found";
    {
        CoRunners coRunners(cpu, kCoRunners);
        normal = measureLoaded(running, board, changes, runs, cpu, 0);
        if (refused.empty()) refused = setPolicy(scan, SCHED_FIFO, kScanPriority);
        if (refused.empty()) {
            realtime = measureLoaded(running, board, changes, runs, cpu, kScanPriority);
            setPolicy(scan, SCHED_OTHER, 0);
            refused = realtime.refused;
        }
    }
    placeDriverThreads(options.placement, running.threads());
    running.drainAll();
    std::vector<double> normalRatios = sameRunRatios(normal.runP99, normal.sleepRunP99);
    Samples normalRuns;
    for (double ratio : normalRatios) normalRuns.add(ratio);
    Row normalRow = referenceRow(
        "3e", "input change -> readTag under CPU load, normal priority, p99 vs the sleep loop's p99",
        options.backend.name, normalRuns.median(), ratioText(normalRuns.median()), loadedText(normal, cpu));
    normalRow = counted(normalRow, normal.fewest, "changes", true);
    Row realtimeRow = goalRow(
        "3f",
        formatted("input change -> readTag under CPU load, scan thread SCHED_FIFO %d, p99 vs a FIFO sleep loop's p99",
                  kScanPriority),
        options.backend.name, Goal{1.2, "<= 1.20x"}, sameRunRatios(realtime.runP99, realtime.sleepRunP99), ratioText,
        loadedText(realtime, cpu));
    realtimeRow = counted(realtimeRow, realtime.fewest, "changes", true);
    if (!refused.empty()) realtimeRow = notMeasured(realtimeRow, refused);
    return {normalRow, realtimeRow};
}
