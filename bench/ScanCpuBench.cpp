// CPU time per wall second: the scan thread polling eight idle cards, next to
// a thread that only sleeps the same 5 ms pause, and next to the same cards
// read the way a user would otherwise read them, through the gpioget tool or a
// one-shot ioctl read, with the same pause per pass.
//
// The driver and the sleep loop run in windows of their own, repeated: a
// reference thread beside the driver changes where the scheduler puts the
// scan thread and so the scan thread's figure. By default both run on one
// core of the driver's CPUs, whose busy time the kernel's per-CPU counters
// give as well (--reference-beside runs the sleep loop in the driver's
// window instead, on the driver's CPUs, as earlier tables did).
#include <chrono>
#include <optional>
#include <cstdio>
#include <thread>

#include "Bench.h"
#include "PauseFloor.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "gpio/Gpio.h"

namespace {

// The scan thread's 8 reads and its health passes on top of the pause that a
// bare sleep loop pays too; measured 1.1x to 1.3x on the board and the kernel.
constexpr double kScanCpuOverSleepLimit = 1.5;

struct CpuWindow {
    int64_t cpuNs = 0;
    int64_t wallNs = 0;
    double share() const { return wallNs > 0 ? static_cast<double>(cpuNs) / static_cast<double>(wallNs) : 0.0; }
};

// Busy time of one CPU as the kernel counts it in /proc/stat (everything but
// idle and iowait, in clock ticks, so with a tick's resolution).
int64_t cpuBusyNs(int cpu) {
    std::FILE* stat = std::fopen("/proc/stat", "re");
    if (!stat) return -1;
    char name[16];
    std::snprintf(name, sizeof name, "cpu%d", cpu);
    char line[512];
    int64_t busy = -1;
    while (std::fgets(line, sizeof line, stat)) {
        unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
        char label[16];
        if (std::sscanf(line, "%15s %llu %llu %llu %llu %llu %llu %llu %llu", label, &user, &nice, &system, &idle,
                        &iowait, &irq, &softirq, &steal) == 9 &&
            std::string(label) == name) {
            long ticksPerSecond = sysconf(_SC_CLK_TCK);
            busy = static_cast<int64_t>((user + nice + system + irq + softirq + steal) *
                                        (1000000000ULL / static_cast<unsigned long long>(ticksPerSecond)));
            break;
        }
    }
    std::fclose(stat);
    return busy;
}

struct CoreWindow {
    CpuWindow threads;         // the measured threads' own CPU time
    double coreBusy = 0.0;     // the core's busy share in the same window
    bool threadsLived = true;  // every measured thread was there at the window's end
};

template <typename During>
CoreWindow measureWindow(int cpu, std::chrono::milliseconds window, const std::vector<pid_t>& threads,
                         During&& during) {
    CoreWindow measured;
    int64_t busyBefore = cpuBusyNs(cpu);
    std::optional<int64_t> cpuBefore = threadsCpuNs(threads);
    int64_t begin = monotonicNs();
    during(window);
    measured.threads.wallNs = monotonicNs() - begin;
    std::optional<int64_t> cpuAfter = threadsCpuNs(threads);
    measured.threadsLived = cpuBefore && cpuAfter;
    measured.threads.cpuNs = measured.threadsLived ? *cpuAfter - *cpuBefore : 0;
    int64_t busyAfter = cpuBusyNs(cpu);
    measured.coreBusy =
        busyBefore < 0 ? NAN
                       : static_cast<double>(busyAfter - busyBefore) / static_cast<double>(measured.threads.wallNs);
    return measured;
}

void sleepFor(std::chrono::milliseconds window) { std::this_thread::sleep_for(window); }

// Reads every input card once; returns how many reads failed.
using CardReads = int (*)(std::vector<InterfaceInfo>& cards);

int readWithTool(std::vector<InterfaceInfo>& cards) {
    int failed = 0;
    for (InterfaceInfo& card : cards)
        if (gpioget_value16(card.gpioChip, 0) == 0xFFFF) ++failed;
    return failed;
}

int readOneShot(std::vector<InterfaceInfo>& cards) {
    int failed = 0;
    for (InterfaceInfo& card : cards)
        if (gpioget_value_ioctl(card.gpioChip, card).empty()) ++failed;
    return failed;
}

// Polls like the scan thread on a thread of its own, whose CPU clock and
// whose tool processes are its whole cost.
CpuWindow pollAlternative(CardReads reads, std::vector<InterfaceInfo> cards, std::chrono::milliseconds window,
                          const std::vector<int>& cpus, int& failures) {
    CpuWindow measured;
    std::thread poller([&] {
        pinThread(0, cpus);
        int64_t childrenBefore = waitedChildrenCpuNs();
        int64_t cpuBefore = callingThreadCpuNs();
        int64_t begin = monotonicNs();
        int64_t end = begin + std::chrono::duration_cast<std::chrono::nanoseconds>(window).count();
        while (monotonicNs() < end) {
            failures += reads(cards);
            std::this_thread::sleep_for(std::chrono::milliseconds(kCyclePauseMs));
        }
        measured.wallNs = monotonicNs() - begin;
        measured.cpuNs = (callingThreadCpuNs() - cpuBefore) + (waitedChildrenCpuNs() - childrenBefore);
    });
    poller.join();
    return measured;
}

std::vector<InterfaceInfo> loadedInputCards() {
    std::vector<InterfaceInfo> cards;
    for (const auto& [key, chip] : GPIOChip) {
        auto found = g_Interface.find(key);
        if (found == g_Interface.end() || key == kDoInterfaceKey || cardHasOutputTag(found->second)) continue;
        cards.push_back(found->second);
    }
    return cards;
}

Row alternativeRow(const char* id, const char* what, CardReads reads, const BenchOptions& options, double driverShare) {
    auto window = std::chrono::milliseconds(options.pick(10000, 1000));
    std::vector<InterfaceInfo> cards = loadedInputCards();
    int failures = 0;
    CpuWindow measured = pollAlternative(reads, cards, window, {options.placement.oneCpu()}, failures);
    double ratio = measured.share() / driverShare;
    Row row = referenceRow(
        id, formatted("%s vs the scan thread", what), options.backend.name, ratio, ratioText(ratio),
        formatted("%s of a core (thread + tool processes) in %s, %zu cards", percentText(measured.share()).c_str(),
                  durationText(static_cast<double>(measured.wallNs)).c_str(), cards.size()));
    if (cards.empty()) return notMeasured(row, "no input card loaded");
    if (failures) return notMeasured(row, formatted("%d card reads failed", failures));
    return row;
}

}  // namespace

std::vector<Row> scanCpuRows(const BenchBoard& board, const BenchOptions& options) {
    const auto window = std::chrono::milliseconds(options.pick(4000, 400));
    const int core = options.placement.oneCpu();
    const std::vector<int> coreOnly{core};
    // One figure of each side per run, the driver's window and the sleep
    // loop's in turn, so that a change of the machine's state between runs
    // falls on both.
    std::vector<double> driverShares, sleepShareRuns;
    Samples sleepShares, driverCore, sleepCore, emptyCore;
    std::size_t threadCount = 0;
    std::string failure;
    for (int run = 0; run < options.runCount() && failure.empty(); ++run) {
        {
            RunningDriver running(board);
            if (!running.settled()) {
                failure = "the driver never reported every input good";
                break;
            }
            threadCount = running.threads().size();
            if (options.referenceBeside) {
                placeDriverThreads(options.placement, running.threads());
                PauseFloor floor(options.placement.driverCpus);
                CoreWindow measured = measureWindow(core, window, running.threads(), sleepFor);
                floor.stop();
                if (!measured.threadsLived) failure = "a driver thread exited during a window";
                driverShares.push_back(measured.threads.share());
                sleepShares.add(floor.cpuShare());
                sleepShareRuns.push_back(floor.cpuShare());
                continue;
            }
            for (pid_t tid : running.threads()) pinThread(tid, coreOnly);
            CoreWindow measured = measureWindow(core, window, running.threads(), sleepFor);
            if (!measured.threadsLived) failure = "a driver thread exited during a window";
            driverShares.push_back(measured.threads.share());
            driverCore.add(measured.coreBusy);
        }
        CoreWindow reference = measureWindow(core, window, {}, [&](std::chrono::milliseconds length) {
            PauseFloor floor(coreOnly);
            std::this_thread::sleep_for(length);
            floor.stop();
            sleepShares.add(floor.cpuShare());
            sleepShareRuns.push_back(floor.cpuShare());
        });
        sleepCore.add(reference.coreBusy);
        emptyCore.add(measureWindow(core, window, {}, sleepFor).coreBusy);
    }
    const std::string where = options.referenceBeside ? "the sleep loop beside them on the driver's CPUs"
                                                      : formatted(
                                                            "alone on CPU %d, the sleep loop's window after each "
                                                            "driver's",
                                                            core);
    Row overFloor =
        goalRow("2a",
                options.referenceBeside ? "scan thread CPU, 8 idle cards, vs a bare 5 ms sleep loop beside it"
                                        : "scan thread CPU, 8 idle cards, vs a bare 5 ms sleep loop, windows in turn",
                options.backend.name, Goal{kScanCpuOverSleepLimit, "<= 1.50x"},
                sameRunRatios(driverShares, sleepShareRuns), ratioText,
                formatted("worker + scan thread (%zu threads), %s windows, %s", threadCount,
                          durationText(static_cast<double>(window.count()) * 1e6).c_str(), where.c_str()));
    overFloor = counted(overFloor, failure.empty() ? 1 : 0, "windows");
    if (!failure.empty() || driverShares.empty()) return {notMeasured(overFloor, failure)};
    Samples driverRuns;
    for (double share : driverShares) driverRuns.add(share);
    Row share = referenceRow(
        "2b", "scan thread CPU per wall second (and the sleep loop's)", options.backend.name, driverRuns.median(),
        percentText(driverRuns.median()),
        formatted("median of %zu windows: driver %s (%s .. %s), the sleep loop %s (%s .. %s)", driverRuns.size(),
                  percentText(driverRuns.median()).c_str(), percentText(driverRuns.percentile(0)).c_str(),
                  percentText(driverRuns.max()).c_str(), percentText(sleepShares.median()).c_str(),
                  percentText(sleepShares.percentile(0)).c_str(), percentText(sleepShares.max()).c_str()));
    share = counted(share, 1, "windows");
    if (options.referenceBeside) return {overFloor, share};
    Row coreRow = referenceRow(
        "2e", formatted("busy time of CPU %d (/proc/stat): driver vs sleep loop vs nothing of ours", core),
        options.backend.name, driverCore.median(), percentText(driverCore.median()),
        formatted("medians over %zu windows each: driver %s, sleep loop %s, nothing of ours %s (tick resolution; "
                  "other processes of the machine may run there too)",
                  driverCore.size(), percentText(driverCore.median()).c_str(), percentText(sleepCore.median()).c_str(),
                  percentText(emptyCore.median()).c_str()));
    return {overFloor, share, coreRow};
}

std::vector<Row> alternativeReadRows(const BenchOptions& options, double driverShare) {
    return {alternativeRow("2c", "gpioget_value16 per card", readWithTool, options, driverShare),
            alternativeRow("2d", "gpioget_value_ioctl per card", readOneShot, options, driverShare)};
}
