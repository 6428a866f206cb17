// The poll pass over unchanged inputs next to the bare GET_LINE_VALUES ioctl
// on the same handles. The scan thread's set-up runs on this thread and no
// scan thread runs, so a pass is timed without the pause around it. The two
// are timed in interleaved pairs, and the driver's cost is stated as what a
// pass adds per card over the bare reads, with the spread of the pairs.
#include <linux/gpio.h>
#include <sys/ioctl.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "Bench.h"
#include "Paired.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "acquisition/ScanInternal.h"
#include "gpio/Gpio.h"

namespace {

// The goal: a pass adds at most this share of the bare reads' own time.
constexpr double kOverheadLimit = 0.20;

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

std::vector<int> handlesOf(const std::vector<InterfaceInfo*>& cards) {
    std::vector<int> handles;
    for (const InterfaceInfo* card : cards) handles.push_back(card->lineFd);
    return handles;
}

// The least a pass can do: one values ioctl per card and nothing else.
int bareReads(const std::vector<int>& handles) {
    int failed = 0;
    for (int fd : handles) {
        gpiohandle_data data;
        if (ioctl(fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) ++failed;
        asm volatile("" : : "r"(&data) : "memory");
    }
    return failed;
}

// The same work as the pass written inline: the ioctl, the inversion of each
// line and the comparison with the levels kept from the last pass.
struct SameWorkReads {
    std::vector<int> handles;
    std::vector<std::array<uint8_t, kInputsPerCard>> kept;
    int operator()() {
        int changed = 0;
        for (std::size_t card = 0; card < handles.size(); ++card) {
            gpiohandle_data data;
            if (ioctl(handles[card], GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) continue;
            for (int line = 0; line < kInputsPerCard; ++line) {
                uint8_t level = data.values[line] ? 0 : 1;
                if (level != kept[card][line]) {
                    kept[card][line] = level;
                    ++changed;
                }
            }
        }
        return changed;
    }
};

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

std::string perCard(double ns) { return durationText(ns) + "/card"; }

double medianOf(const std::vector<double>& values) {
    Samples samples;
    for (double value : values) samples.add(value);
    return samples.median();
}

}  // namespace

std::vector<Row> pollPassRows(const BenchBoard& board, const BenchOptions& options) {
    placeObserver(options.placement);
    setUpLikeTheScanThread(board.configPath());
    std::vector<InterfaceInfo*> cards = openInputCards();
    std::vector<int> handles = handlesOf(cards);
    uint8_t levels[kLevelArraySize];
    PolledCards polled = polledCards();
    // The first pass after set-up, like the scan thread's; whatever it queued is
    // taken, so that any record found later comes from the timed passes.
    pollPass(polled, levels);
    takeEveryQueue();

    SameWorkReads sameWork{handles, std::vector<std::array<uint8_t, kInputsPerCard>>(handles.size())};
    sameWork();
    int failedReads = 0;
    auto pass = [&] { pollPass(polled, levels); };
    auto reference = options.sameWorkReference ? std::function<void()>([&] { sameWork(); })
                                               : std::function<void()>([&] { failedReads += bareReads(handles); });
    auto cardReads = [&] {
        for (InterfaceInfo* card : cards) read_gpio_fast(*card, levels);
    };
    const double cardCount = static_cast<double>(std::max<std::size_t>(cards.size(), 1));
    const int pairs = options.pick(2000, 200);
    const int repetitions = repetitionsFor(reference, 20000.0);
    std::vector<double> overheadRuns;
    Samples overheadNs;
    PairedTimes last;
    for (int run = 0; run < options.runCount(); ++run) {
        last = timePaired(pass, reference, pairs, repetitions);
        // With its sign: a median difference within the pairs' noise is still the finding.
        overheadRuns.push_back(last.aMinusB.median() / last.b.median());
        overheadNs.add(last.aMinusB.median() / cardCount);
    }
    PairedTimes readVsBare = timePaired(cardReads, reference, pairs, repetitions);
    const int pausedRounds = options.pick(static_cast<int>(kP99Samples), 40);  // for the p99s beside the medians
    AfterPause afterPause = timesAfterPause(handles, pausedRounds);
    // Unchanged inputs must have stayed unchanged, or the pass timed was not the idle one.
    std::size_t records = takeEveryQueue();
    release_gpio_handles();

    std::string failure;
    if (cards.size() != static_cast<std::size_t>(kInputCards))
        appendReason(failure, formatted("only %zu of %d cards opened", cards.size(), kInputCards));
    if (records) appendReason(failure, formatted("%zu change records appeared", records));
    if (failedReads) appendReason(failure, formatted("%d bare reads failed", failedReads));

    const char* referenceName = options.sameWorkReference ? "a same-work inline loop" : "bare GET_LINE_VALUES ioctl";
    std::string measure = formatted("poll pass per input card: overhead over %s", referenceName);
    std::string absolute = formatted(
        "last run's paired medians: %s; pairs' differences p25 %s, p75 %s; %d pairs x %d passes of %d cards x %d "
        "unchanged inputs",
        differenceText(last.a.median() / cardCount, last.b.median() / cardCount, last.noise() / cardCount, perCard)
            .c_str(),
        perCard(last.aMinusB.percentile(25.0) / cardCount).c_str(),
        perCard(last.aMinusB.percentile(75.0) / cardCount).c_str(), pairs, repetitions, kInputCards, kInputsPerCard);
    // On the board the reference is an in-process call of some 20 to 50 ns
    // whose own repetitions spread as much as the pass costs over it: a
    // reference line there. The goal is judged on the kernel's ioctl.
    Row overhead = options.backend.kernel
                       ? goalRow("1a", measure, options.backend.name, Goal{kOverheadLimit, "<= 20 % of the reference"},
                                 overheadRuns, percentText, absolute)
                       : referenceRow("1a", measure, options.backend.name, medianOf(overheadRuns),
                                      percentText(medianOf(overheadRuns)), absolute);
    // Stated as what a pass adds per card; judged as a share of the reference.
    overhead.figureText = perCard(overheadNs.median()) + " (" + overhead.figureText + ")";
    overhead = counted(overhead, failure.empty() ? pairs : 0, "pairs");
    if (!failure.empty()) overhead = notMeasured(overhead, failure);

    Row read = referenceRow("1c", formatted("of which the card read (read_gpio_fast) vs %s", referenceName),
                            options.backend.name, readVsBare.a.median() / readVsBare.b.median(),
                            ratioText(readVsBare.a.median() / readVsBare.b.median()),
                            "paired medians " +
                                differenceText(readVsBare.a.median() / cardCount, readVsBare.b.median() / cardCount,
                                               readVsBare.noise() / cardCount, perCard) +
                                "; the pass's walk and comparisons over the reads: " +
                                differenceText(last.a.median() / cardCount, readVsBare.a.median() / cardCount,
                                               last.noise() / cardCount, perCard));
    double coldRatio = afterPause.pass.median() / afterPause.bare.median();
    Row cold = referenceRow(
        "1d", "poll pass vs bare ioctl, each after a 5 ms pause", options.backend.name, coldRatio, ratioText(coldRatio),
        formatted("median poll pass %s/card (p99 %s), bare ioctl %s/card (p99 %s); %d rounds",
                  durationText(afterPause.pass.median() / cardCount).c_str(),
                  durationText(afterPause.pass.percentile(99.0) / cardCount).c_str(),
                  durationText(afterPause.bare.median() / cardCount).c_str(),
                  durationText(afterPause.bare.percentile(99.0) / cardCount).c_str(), pausedRounds));
    if (!failure.empty()) {
        read = notMeasured(read, failure);
        cold = notMeasured(cold, failure);
    }
    return {overhead, read, cold};
}
