// What the input filters cost and what they buy: the poll pass with Debounce
// on every input next to the same pass with the filters off, and a bouncing
// contact's records per operation with and without Debounce, through the
// running driver on the virtual board.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "AllocationCounter.h"
#include "Bench.h"
#include "Paired.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "acquisition/InputFilter.h"
#include "acquisition/ScanInternal.h"
#include "gpio/Gpio.h"

namespace {

constexpr int kDebounceMs = 10;
constexpr int kBounces = 5;
constexpr auto kBounceTime = std::chrono::milliseconds(1);
// Long enough after the last bounce for the debounce and two cycles.
constexpr auto kHold = std::chrono::milliseconds(kDebounceMs + 30);
constexpr int kBouncingCard = 0;
constexpr int kBouncingLine = 0;

// The benchmark's configuration with Debounce on every input (set on Drv).
std::string debouncedConfig(const BenchBoard& board) {
    std::ifstream in(board.configPath());
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    std::size_t drv = xml.find("<Drv ");
    if (drv == std::string::npos) throw std::runtime_error("the benchmark configuration has no <Drv>");
    xml.insert(drv + 5, "Debounce=\"" + std::to_string(kDebounceMs) + "\" ");
    std::string path = board.configPath() + ".debounced.xml";
    std::ofstream(path) << xml;
    return path;
}

struct PassFigures {
    double ratio = NAN;  // the paired medians, with Debounce over without
    double onNs = NAN;   // per card
    double offNs = NAN;
    double noiseNs = NAN;  // per card
    double allocations = NAN;
    std::size_t cards = 0;
    std::string failure;  // why the passes timed were not the idle ones
};

// The timed passes must meet unchanged, settled inputs: no record and no
// candidate or block anywhere, or the pass timed was not the idle one.
std::string idleFailure(std::size_t records) {
    int pending = 0;
    for (int index = 0; index < tagCountNow(); ++index) pending += inputFilterPending(index) ? 1 : 0;
    std::string failure;
    if (records) appendReason(failure, formatted("%zu change records appeared", records));
    if (pending) appendReason(failure, formatted("%d tags waited out a filter", pending));
    return failure;
}

// Both passes over the same cards and handles, in interleaved pairs as every
// paired row times them: the off pass is the debounced configuration's cards
// with the filter road closed, exactly what a configuration without the
// attributes runs.
PassFigures timePasses(const std::string& configPath, const BenchOptions& options) {
    loadDriverXML(configPath);
    replaceChangeQueues(tagCountNow());
    gpio_detect();
    init_gpio_handles();
    PolledCards filtered = polledCards();
    PolledCards plain = filtered;
    for (PolledCard& card : plain) card.filtered = false;
    uint8_t levels[kLevelArraySize];
    // The first pass after set-up, like the scan thread's; whatever it queued is taken.
    pollPass(filtered, levels);
    takeEveryQueue();

    auto on = [&] { pollPass(filtered, levels); };
    auto off = [&] { pollPass(plain, levels); };
    const int pairs = options.pick(2000, 200);
    const int repetitions = repetitionsFor(off, 20000.0);
    timePaired(on, off, pairs / 10, repetitions);  // warm both before timing
    PairedTimes times = timePaired(on, off, pairs, repetitions);
    const int counted = options.pick(100000, 1000);
    uint64_t before = allocationsOnThisThread();
    for (int i = 0; i < counted; ++i) pollPass(filtered, levels);
    PassFigures figures;
    figures.allocations = static_cast<double>(allocationsOnThisThread() - before) / counted;
    figures.failure = idleFailure(takeEveryQueue());
    for (const PolledCard& card : filtered) figures.cards += card.inputCount > 0 ? 1 : 0;
    const double cards = static_cast<double>(std::max<std::size_t>(figures.cards, 1));
    figures.ratio = times.a.median() / times.b.median();
    figures.onNs = times.a.median() / cards;
    figures.offNs = times.b.median() / cards;
    figures.noiseNs = times.noise() / cards;
    release_gpio_handles();
    return figures;
}

struct BounceFigures {
    double recordsPerOperation = NAN;
    Samples stampAfterFirstEdgeMs;  // first record of each operation
    int operations = 0;
    int wrongFinalValues = 0;  // the last record of an operation is not the contact's new state
    int disturbed = 0;         // operations with a bounce held up past the debounce time
};

bool inputsGood(DIDO_Driver& driver) {
    for (int index = 0; index < kExpanderOutputTag; ++index) {
        ExternTagData record{};
        if (driver.readTag(index, &record) != 0 || record.quality != 0) return false;
    }
    return true;
}

// Busy-waits: a sleep of 1 ms on a loaded machine may last ten, and a bounce
// that long is a change by any definition.
void spinFor(std::chrono::nanoseconds time) {
    const int64_t end = monotonicNs() + time.count();
    while (monotonicNs() < end) {}
}

// One operation of the contact: the first edge, five bounces of 1 ms open and
// 1 ms closed, then the contact holds. True when every bounce stayed shorter
// than the debounce time, as meant.
bool operate(BenchBoard& board, bool active) {
    bool asMeant = true;
    board.setInputActive(kBouncingCard, kBouncingLine, active);
    for (int bounce = 0; bounce < kBounces; ++bounce) {
        spinFor(kBounceTime);
        const int64_t openedAt = monotonicNs();
        board.setInputActive(kBouncingCard, kBouncingLine, !active);
        spinFor(kBounceTime);
        board.setInputActive(kBouncingCard, kBouncingLine, active);
        asMeant = asMeant && monotonicNs() - openedAt < kDebounceMs * 1000000LL;
    }
    std::this_thread::sleep_for(kHold);
    return asMeant;
}

BounceFigures bounceContact(BenchBoard& board, const std::string& configPath, const BenchOptions& options) {
    BounceFigures figures;
    DIDO_Driver driver;
    driver.start(configPath);
    if (!waitFor(inputsGood, driver, 10000)) return figures;
    const int index = inputTag(kBouncingCard, kBouncingLine);
    std::vector<ExternTagData> records;
    driver.readTagBuffer(index, records);
    ExternTagData before{};
    driver.readTag(index, &before);

    figures.operations = options.pick(100, 20);
    long total = 0;
    for (int operation = 0; operation < figures.operations; ++operation) {
        const bool active = operation % 2 == 0;
        const int64_t firstEdgeMs = pbsgetTime();
        if (!operate(board, active)) ++figures.disturbed;
        // A scan thread held up by a busy machine delivers late, not never.
        const double expected = active ? 1.0 : 0.0;
        for (int waited = 0; waited < 1000; ++waited) {
            ExternTagData now{};
            if (driver.readTag(index, &now) == 0 && now.value == expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        driver.readTagBuffer(index, records);
        // A single record equal to the tag's state with an older stamp is the "no news" answer.
        bool news = !(records.size() == 1 && records[0].timestamp < firstEdgeMs);
        if (!news) records.clear();
        total += static_cast<long>(records.size());
        if (!records.empty())
            figures.stampAfterFirstEdgeMs.add(static_cast<double>(records[0].timestamp - firstEdgeMs));
        if (records.empty() || records.back().value != expected) ++figures.wrongFinalValues;
    }
    driver.stop();
    board.setInputActive(kBouncingCard, kBouncingLine, false);
    figures.recordsPerOperation = static_cast<double>(total) / figures.operations;
    return figures;
}

std::string bounceAbsolute(const BounceFigures& figures) {
    std::string wrong = figures.wrongFinalValues
                            ? formatted("; %d operations NOT ending in the new state", figures.wrongFinalValues)
                            : "";
    if (figures.disturbed)
        wrong += formatted("; %d operations had a bounce held up past %d ms", figures.disturbed, kDebounceMs);
    return formatted(
        "%d operations of %d bounces of 1 ms; first record's stamp after the first edge: p50 %.0f ms, "
        "p99 %.0f ms%s",
        figures.operations, kBounces, figures.stampAfterFirstEdgeMs.median(),
        figures.stampAfterFirstEdgeMs.percentile(99.0), wrong.c_str());
}

}  // namespace

std::vector<Row> filterRows(BenchBoard& board, const BenchOptions& options) {
    const std::string debounced = debouncedConfig(board);
    std::vector<double> passRuns, allocationRuns, onceRuns;
    PassFigures pass;
    BounceFigures plain, filtered;
    plain.recordsPerOperation = filtered.recordsPerOperation = 0.0;
    double plainRecords = 0.0, filteredRecords = 0.0;
    std::string passFailure, bounceFailure;
    for (int run = 0; run < options.runCount(); ++run) {
        pass = timePasses(debounced, options);
        passRuns.push_back(pass.ratio);
        allocationRuns.push_back(pass.allocations);
        BounceFigures plainRun = bounceContact(board, board.configPath(), options);
        BounceFigures filteredRun = bounceContact(board, debounced, options);
        if (pass.cards == 0) passFailure = "no input card opened";
        if (!pass.failure.empty()) passFailure = pass.failure;
        if (plainRun.operations == 0 || filteredRun.operations == 0)
            bounceFailure = "the driver never reported every input good";
        // Fewer records than operations means an operation lost: a fault, not a figure under the goal.
        onceRuns.push_back(filteredRun.recordsPerOperation < 1.0 ? INFINITY : filteredRun.recordsPerOperation);
        for (auto [into, from, records] :
             {std::tuple{&plain, &plainRun, &plainRecords}, std::tuple{&filtered, &filteredRun, &filteredRecords}}) {
            into->stampAfterFirstEdgeMs.addAll(from->stampAfterFirstEdgeMs);
            into->operations += from->operations;
            into->wrongFinalValues += from->wrongFinalValues;
            into->disturbed += from->disturbed;
            *records += from->recordsPerOperation * from->operations;
        }
    }
    plain.recordsPerOperation = plain.operations ? plainRecords / plain.operations : NAN;
    filtered.recordsPerOperation = filtered.operations ? filteredRecords / filtered.operations : NAN;

    Row cost = goalRow("9a", "poll pass per card, Debounce on every input vs off", options.backend.name,
                       Goal{1.1, "<= 1.10x"}, passRuns, ratioText,
                       formatted("last run's paired medians per card, Debounce %d ms vs off: %s; %d pairs, %zu "
                                 "cards x %d unchanged inputs",
                                 kDebounceMs, differenceText(pass.onNs, pass.offNs, pass.noiseNs, durationText).c_str(),
                                 options.pick(2000, 200), pass.cards, kInputsPerCard));
    Row allocations =
        goalRow("9b", "allocations per poll pass with Debounce on every input", options.backend.name, Goal{0.0, "0"},
                allocationRuns, countText, formatted("counted over %d passes per run", options.pick(100000, 1000)));
    Row once = goalRow(
        "9c", formatted("records per bouncing operation, Debounce %d ms", kDebounceMs), options.backend.name,
        Goal{1.0, "exactly 1"}, onceRuns, +[](double records) { return formatted("%.2f", records); },
        "all runs: " + bounceAbsolute(filtered));
    if (filtered.wrongFinalValues || filtered.recordsPerOperation < 1.0) {
        once.figure = INFINITY;
        once.figureText = "FAULT";
    }
    Row without = referenceRow("9d", "records per bouncing operation, without Debounce", options.backend.name,
                               plain.recordsPerOperation, formatted("%.2f", plain.recordsPerOperation),
                               "all runs: " + bounceAbsolute(plain));
    const double p99 = filtered.stampAfterFirstEdgeMs.percentile(99.0);
    Row stamp = referenceRow(
        "9e", formatted("record stamp - first edge, p99, Debounce %d ms", kDebounceMs), options.backend.name, p99,
        formatted("%.0f ms", p99),
        formatted("all runs; without Debounce p99 %.0f ms; the stamp is the first read of the level that held, after "
                  "the last bounce",
                  plain.stampAfterFirstEdgeMs.percentile(99.0)));
    if (!passFailure.empty()) {
        cost = notMeasured(cost, passFailure);
        allocations = notMeasured(allocations, passFailure);
    }
    if (!bounceFailure.empty()) {
        once = notMeasured(once, bounceFailure);
        without = notMeasured(without, bounceFailure);
        stamp = notMeasured(stamp, bounceFailure);
    }
    return {cost, allocations, once, without, stamp};
}
