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
    std::size_t opened = 0;  // cards whose line handle opened and whose reads all succeeded
    int pairs = 0;
    std::string failure;  // why the passes timed were not the idle ones
    // The filtered pass while one tag per card waits out a bounce, in rounds
    // beside the unfiltered pass over settled inputs.
    Samples waitingNs, settledNs;  // per card
    int waitingRounds = 0;         // rounds in which every card had its tag waiting
};

constexpr int kBouncingTimedLine = 1;  // one input per card, never the bouncing contact's
// A round's waiting window stays well inside the debounce time, so that no
// candidate becomes a change while it is timed.
constexpr int64_t kWaitingWindowNs = kDebounceMs * 1000000LL / 3;

// Every card the pass should read has its line handle and answers a read:
// else a pass over fewer cards, or over failing reads, is timed as cheap.
std::size_t cardsThatRead(const PolledCards& cards, uint8_t* levels) {
    std::size_t good = 0;
    for (const PolledCard& card : cards)
        if (card.inputCount > 0 && card.card->lineFd >= 0 && card.card->healthy &&
            read_gpio_fast(*card.card, levels) >= 0)
            ++good;
    return good;
}

void setTimedLines(BenchBoard& board, bool active) {
    for (int card = 0; card < kInputCards; ++card) board.setInputActive(card, kBouncingTimedLine, active);
}

int waitingTags() {
    int waiting = 0;
    for (int card = 0; card < kInputCards; ++card) waiting += inputFilterPending(inputTag(card, kBouncingTimedLine));
    return waiting;
}

// Rounds of: the timed line of every card set against its stored value and one
// filtered pass, which starts each tag's wait; filtered passes timed within
// the window; the lines set back and one filtered pass, which ends the waits
// with no change; then as many unfiltered passes over the settled inputs.
void timeWaitingPasses(BenchBoard& board, PolledCards& filtered, PolledCards& plain, uint8_t* levels, int repetitions,
                       int rounds, PassFigures& figures) {
    const double cards = static_cast<double>(std::max<std::size_t>(figures.cards, 1));
    auto timeBatch = [&](PolledCards& cardsTimed) {
        int64_t begin = monotonicNs();
        for (int i = 0; i < repetitions; ++i) pollPass(cardsTimed, levels);
        return static_cast<double>(monotonicNs() - begin) / repetitions / cards;
    };
    for (int round = 0; round < rounds; ++round) {
        setTimedLines(board, true);
        pollPass(filtered, levels);
        int64_t windowEnd = monotonicNs() + kWaitingWindowNs;
        int batches = 0;
        while (monotonicNs() < windowEnd && batches < 8) {
            figures.waitingNs.add(timeBatch(filtered));
            ++batches;
        }
        if (waitingTags() == kInputCards) ++figures.waitingRounds;
        setTimedLines(board, false);
        pollPass(filtered, levels);
        for (int i = 0; i < batches; ++i) figures.settledNs.add(timeBatch(plain));
    }
}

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
PassFigures timePasses(BenchBoard& board, const std::string& configPath, const BenchOptions& options) {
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
    PassFigures figures;
    figures.opened = cardsThatRead(filtered, levels);
    PairedTimes times = timePaired(on, off, pairs, repetitions);
    figures.opened = std::min(figures.opened, cardsThatRead(filtered, levels));
    figures.pairs = pairs;
    const int counted = options.pick(100000, 1000);
    uint64_t before = allocationsOnThisThread();
    for (int i = 0; i < counted; ++i) pollPass(filtered, levels);
    figures.allocations = static_cast<double>(allocationsOnThisThread() - before) / counted;
    figures.failure = idleFailure(takeEveryQueue());
    for (const PolledCard& card : filtered) figures.cards += card.inputCount > 0 ? 1 : 0;
    if (figures.failure.empty()) {
        timeWaitingPasses(board, filtered, plain, levels, repetitions, options.pick(200, 20), figures);
        // A wait that ended in a change, or a change the plain pass saw, was not the pass meant.
        std::size_t records = takeEveryQueue();
        if (records) appendReason(figures.failure, formatted("%zu change records appeared while tags waited", records));
    }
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
        "p90 %.0f ms%s",
        figures.operations, kBounces, figures.stampAfterFirstEdgeMs.median(),
        figures.stampAfterFirstEdgeMs.percentile(90.0), wrong.c_str());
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
        pass = timePasses(board, debounced, options);
        passRuns.push_back(pass.ratio);
        allocationRuns.push_back(pass.allocations);
        BounceFigures plainRun = bounceContact(board, board.configPath(), options);
        BounceFigures filteredRun = bounceContact(board, debounced, options);
        if (pass.cards == 0) passFailure = "no input card opened";
        if (pass.opened != static_cast<std::size_t>(kInputCards))
            passFailure = formatted("%zu of %d cards had a handle that read", pass.opened, kInputCards);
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
                                 pass.pairs, pass.cards, kInputsPerCard));
    cost = counted(cost, pass.opened == static_cast<std::size_t>(kInputCards) ? pass.pairs : 0, "pairs");
    const double waiting = pass.waitingNs.median(), settled = pass.settledNs.median();
    Row bouncing = referenceRow(
        "9f", "poll pass per card, one tag per card waiting out a bounce, Debounce on vs off settled",
        options.backend.name, waiting / settled, ratioText(waiting / settled),
        formatted("last run's medians per card: %s; %d rounds of up to 8 batches each way, every card waiting in "
                  "%d of them",
                  differenceText(waiting, settled, 0.0, durationText).c_str(), options.pick(200, 20),
                  pass.waitingRounds));
    bouncing = counted(bouncing, pass.waitingRounds, "rounds");
    if (pass.waitingRounds == 0) bouncing = notMeasured(bouncing, "no round had every card's tag waiting");
    Row allocations =
        goalRow("9b", "allocations per poll pass with Debounce on every input", options.backend.name, Goal{0.0, "0"},
                allocationRuns, countText, formatted("counted over %d passes per run", options.pick(100000, 1000)));
    Row once = goalRow(
        "9c", formatted("records per bouncing operation, Debounce %d ms", kDebounceMs), options.backend.name,
        Goal{1.0, "exactly 1"}, onceRuns, +[](double records) { return formatted("%.2f", records); },
        "all runs: " + bounceAbsolute(filtered));
    if (filtered.wrongFinalValues || filtered.recordsPerOperation < 1.0) once = faulted(once, "FAULT", "");
    Row without = referenceRow("9d", "records per bouncing operation, without Debounce", options.backend.name,
                               plain.recordsPerOperation, formatted("%.2f", plain.recordsPerOperation),
                               "all runs: " + bounceAbsolute(plain));
    // A p90: some hundred operations per run hold no p99.
    const double p90 = filtered.stampAfterFirstEdgeMs.percentile(90.0);
    Row stamp = referenceRow(
        "9e", formatted("record stamp - first edge, p90, Debounce %d ms", kDebounceMs), options.backend.name, p90,
        formatted("%.0f ms", p90),
        formatted("all runs; without Debounce p90 %.0f ms; the stamp is the first read of the level that held, after "
                  "the last bounce",
                  plain.stampAfterFirstEdgeMs.percentile(90.0)));
    allocations = counted(allocations, options.pick(100000, 1000), "passes");
    once = counted(once, options.pick(100, 20), "operations");
    if (!passFailure.empty()) {
        cost = notMeasured(cost, passFailure);
        bouncing = notMeasured(bouncing, passFailure);
        allocations = notMeasured(allocations, passFailure);
    }
    if (!bounceFailure.empty()) {
        once = notMeasured(once, bounceFailure);
        without = notMeasured(without, bounceFailure);
        stamp = notMeasured(stamp, bounceFailure);
    }
    return {cost, bouncing, allocations, once, without, stamp};
}
