// The poll pass over unchanged inputs next to its limit, the bare
// GET_LINE_VALUES ioctl on the same handles, and the allocations it makes.
// The scan thread's set-up runs on this thread and no scan thread runs, so a
// pass is timed without the pause around it.
#include <benchmark/benchmark.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

#include "AllocationCounter.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "Bench.h"
#include "acquisition/Acquisition.h"
#include "gpio/Gpio.h"

namespace {

constexpr int kLevelArraySize = 128;

// Keeps the median of every benchmark's repetitions and prints nothing.
class MedianCollector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) errors_[run.run_name.function_name] = run.error_message;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                mediansNs_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    std::string errors() const {
        std::string text;
        for (const auto& [name, message] : errors_) text += "; " + name + " failed: " + message;
        return text;
    }
    double medianNs(const std::string& name) const {
        auto found = mediansNs_.find(name);
        return found == mediansNs_.end() ? NAN : found->second;
    }

private:
    std::map<std::string, double> mediansNs_;
    std::map<std::string, std::string> errors_;
};

void setUpLikeTheScanThread(const std::string& configPath) {
    loadDriverXML(configPath);
    replaceChangeQueues(tagCountNow());
    gpio_detect();
    init_gpio_handles();
}

std::vector<InterfaceInfo*> openInputCards() {
    std::vector<InterfaceInfo*> cards;
    for (const auto& [key, chip] : GPIOChip) {
        auto found = g_Interface.find(key);
        if (found != g_Interface.end() && found->second.lineFd > 0) cards.push_back(&found->second);
    }
    return cards;
}

std::size_t queuedRecords() {
    std::size_t total = 0;
    for (int index = 0; index < tagCountNow(); ++index) {
        std::deque<ExternTagData> taken;
        TagLiveState current;
        if (takeChangeQueue(index, taken, current)) total += taken.size();
    }
    return total;
}

void driverPollPass(benchmark::State& state) {
    uint8_t levels[kLevelArraySize];
    PolledCards cards = polledCards();
    for (auto _ : state) {
        pollPass(cards, levels);
        benchmark::ClobberMemory();
    }
}

// The card reads alone, without the pass's walk and comparisons.
void cardReads(benchmark::State& state, const std::vector<InterfaceInfo*>& cards) {
    uint8_t levels[kLevelArraySize];
    for (auto _ : state) {
        for (InterfaceInfo* card : cards) benchmark::DoNotOptimize(read_gpio_fast(*card, levels));
        benchmark::ClobberMemory();
    }
}

std::vector<int> handlesOf(const std::vector<InterfaceInfo*>& cards) {
    std::vector<int> handles;
    for (const InterfaceInfo* card : cards) handles.push_back(card->lineFd);
    return handles;
}

// The limit: one values ioctl per card and nothing else.
void bareReads(const std::vector<int>& handles) {
    for (int fd : handles) {
        gpiohandle_data data;
        int result = ioctl(fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(data);
    }
}

void bareIoctlLoop(benchmark::State& state, const std::vector<int>& handles) {
    for (auto _ : state) bareReads(handles);
}

void registerTimed(const char* name, std::function<void(benchmark::State&)> body, const BenchOptions& options) {
    benchmark::RegisterBenchmark(name, [body](benchmark::State& state) { body(state); })
        ->MinTime(options.pick(0.3, 0.02))
        ->Repetitions(options.pick(9, 3))
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kNanosecond);
}

struct AfterPause {
    Samples pass;
    Samples bare;
};

// The pass and the bare reads as the scan thread meets them: each after the
// pause, with whatever the caches lost meanwhile; the two alternate.
AfterPause timesAfterPause(const std::vector<int>& handles, int rounds) {
    uint8_t levels[kLevelArraySize];
    PolledCards cards = polledCards();
    AfterPause times;
    auto timedAfterPause = [](Samples& samples, auto&& work) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kCyclePauseMs));
        int64_t begin = monotonicNs();
        work();
        samples.add(static_cast<double>(monotonicNs() - begin));
    };
    for (int i = 0; i < rounds; ++i) {
        timedAfterPause(times.pass, [&] { pollPass(cards, levels); });
        timedAfterPause(times.bare, [&] { bareReads(handles); });
    }
    return times;
}

double allocationsPerPass(int passes) {
    uint8_t levels[kLevelArraySize];
    PolledCards cards = polledCards();
    uint64_t before = allocationsOnThisThread();
    for (int i = 0; i < passes; ++i) pollPass(cards, levels);
    return static_cast<double>(allocationsOnThisThread() - before) / passes;
}

}  // namespace

std::vector<Row> pollPassRows(const BenchBoard& board, const BenchOptions& options) {
    setUpLikeTheScanThread(board.configPath());
    std::vector<InterfaceInfo*> cards = openInputCards();
    uint8_t levels[kLevelArraySize];
    // The first pass after set-up, like the scan thread's; whatever it queued is
    // taken, so that any record found later comes from the timed passes.
    PolledCards firstPass = polledCards();
    pollPass(firstPass, levels);
    queuedRecords();

    registerTimed("poll_pass", driverPollPass, options);
    registerTimed("card_reads", [cards](benchmark::State& state) { cardReads(state, cards); }, options);
    std::vector<int> handles = handlesOf(cards);
    registerTimed("bare_ioctl", [handles](benchmark::State& state) { bareIoctlLoop(state, handles); }, options);
    MedianCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::ClearRegisteredBenchmarks();

    const int pausedRounds = options.pick(400, 40);
    AfterPause afterPause = timesAfterPause(handles, pausedRounds);
    const int countedPasses = options.pick(100000, 1000);
    double allocations = allocationsPerPass(countedPasses);
    // Unchanged inputs must have stayed unchanged, or the pass timed was not the idle one.
    std::size_t records = queuedRecords();
    release_gpio_handles();

    const double cardCount = static_cast<double>(cards.size());
    double passNs = collector.medianNs("poll_pass") / cardCount;
    double readNs = collector.medianNs("card_reads") / cardCount;
    double bareNs = collector.medianNs("bare_ioctl") / cardCount;
    bool allOpen = cards.size() == static_cast<std::size_t>(kInputCards);
    std::string faults = allOpen ? "" : formatted("; only %zu of %d cards opened", cards.size(), kInputCards);
    if (records) faults += formatted("; %zu change records appeared", records);
    faults += collector.errors();
    double ratio = faults.empty() ? passNs / bareNs : NAN;
    Row pass{"1a", "poll pass per input card vs bare GET_LINE_VALUES ioctl", options.backend.name, ratio, ratioText(passNs / bareNs),
             Goal{1.2, "<= 1.20x"},
             formatted("median poll pass %s/card, bare ioctl %s/card; %d cards x %d unchanged inputs%s",
                       durationText(passNs).c_str(), durationText(bareNs).c_str(), kInputCards, kInputsPerCard,
                       faults.c_str())};
    Row read{"1c", "of which the card read (read_gpio_fast) vs bare ioctl", options.backend.name, readNs / bareNs,
             ratioText(readNs / bareNs), std::nullopt,
             formatted("median read_gpio_fast %s/card; the walk and comparisons: %s/card", durationText(readNs).c_str(),
                       durationText(passNs - readNs).c_str())};
    Row allocated{"1b", "allocations per unchanged poll pass (operator new count)", options.backend.name, allocations,
                  formatted("%.3g", allocations), Goal{0.0, "0"},
                  formatted("counted over %d passes of %d cards", countedPasses, kInputCards)};
    double coldRatio = afterPause.pass.median() / afterPause.bare.median();
    Row cold{"1d", "poll pass vs bare ioctl, each after a 5 ms pause", options.backend.name, coldRatio,
             ratioText(coldRatio), std::nullopt,
             formatted("median poll pass %s/card (p99 %s), bare ioctl %s/card (p99 %s); %d rounds",
                       durationText(afterPause.pass.median() / cardCount).c_str(),
                       durationText(afterPause.pass.percentile(99.0) / cardCount).c_str(),
                       durationText(afterPause.bare.median() / cardCount).c_str(),
                       durationText(afterPause.bare.percentile(99.0) / cardCount).c_str(), pausedRounds)};
    return {pass, allocated, read, cold};
}
