// Output safety's costs on the virtual board: what the heartbeat adds to a
// runtime call, and a pulse's width on a held line timed by the driver beside
// the same pulse timed by a runtime thread that writes 1, sleeps and writes 0.
//
//   dido_bench_outputs [--quick] [--verbose] [--runs=N]
//                      [--observer-cpu=N] [--driver-cpus=N,...] [--no-pin]
//
// readTag is timed in batches (a clock read costs about ten calls), with the
// heartbeat thread looking and without it in alternating rounds. A pulse's
// width is taken on the board, between the two line sets the driver's ioctls
// make (this program wraps ioctl); the driver's pulses and the sleeping
// threads' run at once on lines of their own, so that the machine's state
// falls on both alike.
#include <linux/gpio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Bench.h"
#include "RunFrame.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "driver/DIDO_Driver.h"
#include "driver/Pulses.h"
#include "driver/SafeState.h"
#include "tagdb/OutputSafety.h"
#include "tagdb/TagDatabase.h"

namespace {

// Each line set of a held line, as the driver's ioctl returns: its request's
// descriptor, the level set and when. Filled while g_recording is raised.
struct LineSet {
    int fd;
    int level;
    int64_t ns;
};
constexpr std::size_t kMostSets = 1 << 16;
LineSet g_sets[kMostSets];
std::atomic<std::size_t> g_setCount{0};
std::atomic<bool> g_recording{false};

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const int result = __real_ioctl(fd, request, arg);
    if (result == 0 && request == GPIO_V2_LINE_SET_VALUES_IOCTL && g_recording.load(std::memory_order_relaxed)) {
        const int64_t at = monotonicNs();
        const std::size_t slot = g_setCount.fetch_add(1);
        if (slot < kMostSets)
            g_sets[slot] = {fd, static_cast<int>(static_cast<const gpio_v2_line_values*>(arg)->bits & 1), at};
    }
    return result;
}

namespace {

constexpr int kPulsedLines = 5;  // driver-timed outputs, and as many sleep-timed ones
constexpr int kFirstPin = 20;    // on-board chip 0, clear of the benchmark's own output
constexpr int kPulseGapMs = 2;
constexpr double kToleranceUs = 1000.0;

Row failedIf(Row row, const std::string& reason) { return reason.empty() ? row : notMeasured(row, reason); }

// ---- the heartbeat's cost to readTag ----------------------------------------

constexpr int kReadTag = 0;

// ns per call over one batch; `failures` counts calls that did not return 0.
double timeReadTags(DIDO_Driver& driver, int calls, long& failures) {
    ExternTagData record{};
    int failed = 0;
    const int64_t begin = monotonicNs();
    for (int i = 0; i < calls; ++i) failed += driver.readTag(kReadTag, &record) != 0;
    const int64_t end = monotonicNs();
    failures += failed;
    return static_cast<double>(end - begin) / calls;
}

double timeLiveCopies(int calls) {
    double sum = 0.0;
    const int64_t begin = monotonicNs();
    for (int i = 0; i < calls; ++i) {
        TagLiveState live = readTagLive(kReadTag);
        sum += live.value;
    }
    const int64_t end = monotonicNs();
    // Keeps the copies from being left out.
    if (sum < -1.0) std::puts("");
    return static_cast<double>(end - begin) / calls;
}

struct HeartbeatFigures {
    Samples on, off, live;        // ns per call, every batch of every run
    std::vector<double> onRatio;  // per run: median on / median off
    std::vector<double> liveRatio;
    long batchesPerRun = 0;
    long failures = 0;
    int batchCalls = 0;
};

void measureHeartbeat(const BenchOptions& options, HeartbeatFigures& figures) {
    DIDO_Driver driver;  // never started: readTag on the loaded tables
    const int rounds = options.pick(40, 6);
    const int batchesPerRound = 25;
    // About 20 us a batch.
    figures.batchCalls = 8000;
    const int previous = g_heartbeatMs.load();
    for (int run = 0; run < options.runCount(); ++run) {
        Samples on, off, live;
        for (int round = 0; round < rounds; ++round) {
            // Long enough never to fire: only its looks every 5 ms are measured.
            auto timeOn = [&] {
                g_heartbeatMs.store(3600000);
                start_heartbeat();
                for (int batch = 0; batch < batchesPerRound; ++batch)
                    on.add(timeReadTags(driver, figures.batchCalls, figures.failures));
                stop_heartbeat();
                g_heartbeatMs.store(previous);
            };
            auto timeOff = [&] {
                for (int batch = 0; batch < batchesPerRound; ++batch) {
                    off.add(timeReadTags(driver, figures.batchCalls, figures.failures));
                    live.add(timeLiveCopies(figures.batchCalls));
                }
            };
            if (round % 2 == 0) {
                timeOn();
                timeOff();
            } else {
                timeOff();
                timeOn();
            }
        }
        figures.onRatio.push_back(on.median() / off.median());
        figures.liveRatio.push_back(off.median() / live.median());
        figures.on.addAll(on);
        figures.off.addAll(off);
        figures.live.addAll(live);
        figures.batchesPerRun = static_cast<long>(on.size());
    }
}

std::vector<Row> heartbeatRows(const HeartbeatFigures& figures) {
    const std::string failure =
        figures.failures ? formatted("%ld readTag calls did not return 0", figures.failures) : std::string();
    Row cost =
        goalRow("12a", "readTag with the heartbeat thread looking vs without it", kNoIo, Goal{1.10, "<= 1.10x"},
                figures.onRatio, ratioText,
                formatted("all runs, medians per call %s vs %s, difference %s; batches of %d calls, the "
                          "heartbeat on and off in alternating rounds",
                          durationText(figures.on.median()).c_str(), durationText(figures.off.median()).c_str(),
                          signedPercentText(figures.on.median() - figures.off.median(), figures.off.median()).c_str(),
                          figures.batchCalls));
    cost = failedIf(counted(cost, figures.batchesPerRun, "batches"), failure);
    Samples liveRuns;
    for (double ratio : figures.liveRatio) liveRuns.add(ratio);
    Row call = referenceRow(
        "12b", "readTag (index check, the call's mark, the copy) vs the live state's copy alone", kNoIo,
        liveRuns.median(), ratioText(liveRuns.median()),
        formatted("all runs, medians per call %s vs %s: the mark is one relaxed store, made with or without a "
                  "heartbeat",
                  durationText(figures.off.median()).c_str(), durationText(figures.live.median()).c_str()));
    call = failedIf(counted(call, figures.batchesPerRun, "batches"), failure);
    return {cost, call};
}

// ---- a pulse's width ---------------------------------------------------------

std::string pulseConfig(int pulseMs) {
    std::string xml =
        "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\" HeldOutputs=\"1\"/>"
        "<settings><interface Name=\"DO\" I2CBus=\"-1\" ID=\"-2\"/></settings><Tags>";
    for (int line = 0; line < 2 * kPulsedLines; ++line) {
        const bool pulsed = line < kPulsedLines;
        xml += formatted("<Tag Name=\"%s%d\" Type=\"DO\" Pin=\"%d\" interface=\"DO\"%s/>", pulsed ? "Pulsed" : "Slept",
                         line, kFirstPin + line, pulsed ? formatted(" PulseMs=\"%d\"", pulseMs).c_str() : "");
    }
    return xml + "</Tags></Options>\n";
}

struct PulseFigures {
    int pulseMs = 0;
    Samples byDriver, bySleep;  // |width - PulseMs| in us, every run
    std::vector<double> p99Ratio, maxRatio;
    long fewestPerRun = -1;  // pulses measured on each side, the fewest of any run
    int outsideDriver = 0, outsideSleep = 0;
    std::string failure;
};

// The descriptor of each output's held line, found by writing it 0 alone
// (which also makes it an output, so that every later write is one set).
bool findLines(DIDO_Driver& driver, std::vector<int>& fds) {
    fds.assign(2 * kPulsedLines, -1);
    ExternTagData off{0.0, 0, 0};
    for (int tag = 0; tag < 2 * kPulsedLines; ++tag) {
        for (int tries = 0; tries < 2000 && fds[tag] < 0; ++tries) {
            // The first write of an undriven line configures it; the second is a set.
            driver.writeTag(tag, &off);
            g_setCount = 0;
            g_recording = true;
            driver.writeTag(tag, &off);
            g_recording = false;
            if (g_setCount.load() == 1)
                fds[tag] = g_sets[0].fd;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fds[tag] < 0) return false;
    }
    return true;
}

// Widths' errors in us of the pulses on `fd`, in order; false when a set is
// missing (a 1 without its 0, or one more than `expected` pulses).
bool widthErrors(int fd, int pulseMs, int expected, Samples& errors, int& outside) {
    int pulses = 0;
    int64_t rose = -1;
    const std::size_t count = std::min(g_setCount.load(), kMostSets);
    for (std::size_t i = 0; i < count; ++i) {
        const LineSet& set = g_sets[i];
        if (set.fd != fd) continue;
        if (set.level == 1) {
            if (rose >= 0) return false;
            rose = set.ns;
            continue;
        }
        if (rose < 0) return false;
        const double error = std::fabs(static_cast<double>(set.ns - rose) / 1000.0 - pulseMs * 1000.0);
        errors.add(error);
        if (error > kToleranceUs) ++outside;
        rose = -1;
        ++pulses;
    }
    return rose < 0 && pulses == expected && g_setCount.load() <= kMostSets;
}

void measurePulseRun(DIDO_Driver& driver, const std::vector<int>& fds, int pulsesPerLine, PulseFigures& figures) {
    g_setCount = 0;
    g_recording = true;
    std::vector<std::thread> threads;
    for (int line = 0; line < kPulsedLines; ++line) {
        // Started a little apart, so that the lines' steps do not all fall together.
        threads.emplace_back([&driver, line, pulsesPerLine] {
            std::this_thread::sleep_for(std::chrono::microseconds(700 * line));
            ExternTagData on{1.0, 0, 0};
            for (int pulse = 0; pulse < pulsesPerLine; ++pulse) {
                driver.writeTag(line, &on);
                while (output_is_pulsing(line)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(kPulseGapMs));
            }
        });
        threads.emplace_back([&driver, line, pulsesPerLine, ms = figures.pulseMs] {
            std::this_thread::sleep_for(std::chrono::microseconds(700 * line + 350));
            const int tag = kPulsedLines + line;
            ExternTagData on{1.0, 0, 0}, off{0.0, 0, 0};
            for (int pulse = 0; pulse < pulsesPerLine; ++pulse) {
                driver.writeTag(tag, &on);
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                driver.writeTag(tag, &off);
                std::this_thread::sleep_for(std::chrono::milliseconds(kPulseGapMs));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    g_recording = false;
    Samples byDriver, bySleep;
    for (int line = 0; line < kPulsedLines; ++line) {
        if (!widthErrors(fds[line], figures.pulseMs, pulsesPerLine, byDriver, figures.outsideDriver) ||
            !widthErrors(fds[kPulsedLines + line], figures.pulseMs, pulsesPerLine, bySleep, figures.outsideSleep)) {
            figures.failure = "a pulse's line set was not seen (a 1 without its 0, or a pulse too many)";
            return;
        }
    }
    figures.p99Ratio.push_back(byDriver.percentile(99) / bySleep.percentile(99));
    figures.maxRatio.push_back(byDriver.max() / bySleep.max());
    const long measured = static_cast<long>(std::min(byDriver.size(), bySleep.size()));
    figures.fewestPerRun = figures.fewestPerRun < 0 ? measured : std::min(figures.fewestPerRun, measured);
    figures.byDriver.addAll(byDriver);
    figures.bySleep.addAll(bySleep);
}

void measurePulses(const BenchBoard& board, const BenchOptions& options, PulseFigures& figures, int pulsesPerLine) {
    const std::string path = board.configPath() + formatted(".pulse%d.xml", figures.pulseMs);
    std::ofstream(path) << pulseConfig(figures.pulseMs);
    DIDO_Driver driver;
    driver.start(path);
    std::vector<int> fds;
    if (!findLines(driver, fds)) {
        figures.failure = "the outputs' lines were never held";
    } else {
        for (int run = 0; run < options.runCount() && figures.failure.empty(); ++run)
            measurePulseRun(driver, fds, pulsesPerLine, figures);
    }
    driver.stop();
}

std::string errorsText(const Samples& errors, bool withP99) {
    return withP99 ? formatted("p50 %s, p99 %s, max %s", durationText(errors.median() * 1000).c_str(),
                               durationText(errors.percentile(99) * 1000).c_str(),
                               durationText(errors.max() * 1000).c_str())
                   : formatted("p50 %s, max %s", durationText(errors.median() * 1000).c_str(),
                               durationText(errors.max() * 1000).c_str());
}

std::string pulseAbsolute(const PulseFigures& figures, bool withP99) {
    return formatted(
        "all runs, |width - %d ms|: driver's pulse thread %s; a runtime thread's write, sleep_for, "
        "write %s; outside +-1 ms: %d of %zu by the driver, %d of %zu by the sleeping thread; %d lines "
        "each way at once",
        figures.pulseMs, errorsText(figures.byDriver, withP99).c_str(), errorsText(figures.bySleep, withP99).c_str(),
        figures.outsideDriver, figures.byDriver.size(), figures.outsideSleep, figures.bySleep.size(), kPulsedLines);
}

std::vector<Row> pulseRows(const BenchOptions& options, const PulseFigures& short_, const PulseFigures& long_) {
    Row accurate = goalRow(
        "12c",
        formatted("held PulseMs=%d: width error p99, the driver's pulse vs a runtime thread's sleep", short_.pulseMs),
        options.backend.name, Goal{1.20, "<= 1.20x"}, short_.p99Ratio, ratioText, pulseAbsolute(short_, true));
    accurate = failedIf(counted(accurate, short_.fewestPerRun, "pulses", true), short_.failure);
    Samples maxRatios;
    for (double ratio : long_.maxRatio) maxRatios.add(ratio);
    Row wide = referenceRow(
        "12d",
        formatted("held PulseMs=%d: width error max, the driver's pulse vs a runtime thread's sleep", long_.pulseMs),
        options.backend.name, maxRatios.median(), ratioText(maxRatios.median()), pulseAbsolute(long_, false));
    wide = failedIf(counted(wide, long_.fewestPerRun, "pulses"), long_.failure);
    return {accurate, wide};
}

std::vector<Row> outputRows(BenchBoard& board, const BenchOptions& options) {
    // The pulses' threads, the driver's among them, start from here and stay on the driver's CPUs.
    if (options.placement.pinned) pinThread(0, options.placement.driverCpus);
    PulseFigures short_, long_;
    short_.pulseMs = 20;
    long_.pulseMs = 200;
    // Five lines each way: 1000 pulses of 20 ms a run on each side, for a p99.
    measurePulses(board, options, short_, options.pick(200, 20));
    measurePulses(board, options, long_, options.pick(20, 2));
    placeObserver(options.placement);
    // The last start's tables stay loaded: readTag finds its tag.
    HeartbeatFigures heartbeat;
    measureHeartbeat(options, heartbeat);
    std::vector<Row> rows = heartbeatRows(heartbeat);
    for (const Row& row : pulseRows(options, short_, long_)) rows.push_back(row);
    return rows;
}

bool parseArguments(int argc, char** argv, BenchOptions& options, bool& verbose) {
    // The pulses' widths are taken on the board's own line sets.
    return parseSharedArguments(argc, argv, options, verbose) && !options.backend.kernel;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    bool verbose = false;
    if (!parseArguments(argc, argv, options, verbose)) {
        std::fprintf(usageStream(argc, argv),
                     "usage: dido_bench_outputs [--quick] [--verbose] [--runs=N]\n"
                     "                          [--observer-cpu=N] [--driver-cpus=N,...] [--no-pin]\n");
        return 2;
    }
    return runTable("dido_bench_outputs", "DI/DO driver output safety", options, verbose, outputRows);
}
