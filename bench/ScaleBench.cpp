// How the poll pass and the idle driver grow with the installation: 1 to 32
// cards and 100 to 600 input tags, on a virtual board of 32 cards of its own.
//
//   dido_bench_scale [--quick] [--verbose] [--runs=N]
//                    [--observer-cpu=N] [--driver-cpus=N,...] [--no-pin]
//
// Each size is timed as row 1 times the pass (the scan thread's set-up on
// this thread, no scan thread, passes in batches over unchanged inputs), the
// sizes in turn, run after run; its idle CPU is taken as row 2 takes it (the
// driver's threads alone on one core, a bare 5 ms sleep loop in a window of
// its own after each). A least-squares fit over the sizes splits a pass into
// a fixed part, a part per card and a part per tag. The last rows time the
// pass over 600 double points and over 600 pulse counters against 600 plain
// inputs on 32 cards, the three kinds in turn in every run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "Bench.h"
#include "RunFrame.h"
#include "PauseFloor.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "acquisition/ScanInternal.h"
#include "gpio/Gpio.h"
#include "tagdb/TagDatabase.h"

namespace {

constexpr int kScaleBus = 3;
// One handle holds at most 64 lines: a size whose tags do not fit is capped.
constexpr int kLinesPerHandle = 64;
constexpr int kMostCards = 32;

struct Size {
    int cards, tags;
};

// 1, 8, 16 and 32 cards with 100 and 600 tags, each capped at what its cards'
// handles hold (a single card: 64; eight cards: 512).
std::vector<Size> sizes() {
    std::vector<Size> all;
    for (int cards : {1, 8, 16, 32})
        for (int tags : {100, 600}) {
            Size size{cards, std::min(tags, cards * kLinesPerHandle)};
            if (all.empty() || all.back().cards != size.cards || all.back().tags != size.tags) all.push_back(size);
        }
    return all;
}

// Tag k on card k % cards, at the next free line of that card.
std::string scaleConfig(const Size& size) {
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\"/><settings>";
    for (int card = 0; card < size.cards; ++card)
        xml += "<interface Name=\"S" + std::to_string(card) + "\" I2CBus=\"" + std::to_string(kScaleBus) + "\" ID=\"" +
               std::to_string(card) + "\"/>";
    xml += "</settings><Tags>";
    for (int tag = 0; tag < size.tags; ++tag)
        xml += "<Tag Name=\"T" + std::to_string(tag) + "\" Type=\"DI\" Pin=\"" + std::to_string(tag / size.cards) +
               "\" interface=\"S" + std::to_string(tag % size.cards) + "\"/>";
    return xml + "</Tags></Options>";
}

// The kinds of input the last rows compare, 600 of each on 32 cards.
enum class InputKind { plain, doublePoint, counter };
constexpr Size kKindSize{32, 600};

// Tag k on card k % 32; a double point takes two lines, its Pin2 beside Pin.
std::string kindConfig(InputKind kind) {
    const Size& size = kKindSize;
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\"/><settings>";
    for (int card = 0; card < size.cards; ++card)
        xml += "<interface Name=\"S" + std::to_string(card) + "\" I2CBus=\"" + std::to_string(kScaleBus) + "\" ID=\"" +
               std::to_string(card) + "\"/>";
    xml += "</settings><Tags>";
    for (int tag = 0; tag < size.tags; ++tag) {
        const int line = tag / size.cards;
        std::string pins = "Pin=\"" + std::to_string(line) + "\"";
        if (kind == InputKind::doublePoint)
            pins = "Pin=\"" + std::to_string(2 * line) + "\" Pin2=\"" + std::to_string(2 * line + 1) + "\"";
        if (kind == InputKind::counter) pins += " Count=\"both\"";
        xml += "<Tag Name=\"T" + std::to_string(tag) + "\" Type=\"DI\" " + pins + " interface=\"S" +
               std::to_string(tag % size.cards) + "\"/>";
    }
    return xml + "</Tags></Options>";
}

struct SizeFigures {
    Size size{};
    Samples runPassNs;                           // one median per pass per run
    double passNs = NAN;                         // the median of the runs'
    long batches = 0;                            // per run
    double driverShare = NAN, sleepShare = NAN;  // CPU per wall second, medians of the windows
    std::string failure;
};

// Every card has its handle and answers a read, and every tag is on a card.
std::string cardsFailure(const PolledCards& cards, const Size& size, uint8_t* levels) {
    int good = 0, inputs = 0;
    for (const PolledCard& card : cards) {
        inputs += card.inputCount;
        if (card.inputCount > 0 && card.card->lineFd >= 0 && card.card->healthy &&
            read_gpio_fast(*card.card, levels) >= 0)
            ++good;
    }
    std::string failure;
    if (good != size.cards) appendReason(failure, formatted("%d of %d cards had a handle that read", good, size.cards));
    if (inputs != size.tags) appendReason(failure, formatted("%d of %d tags on a card", inputs, size.tags));
    return failure;
}

// Returns this run's pass time; NAN when it was not measured.
double timePass(const std::string& config, const BenchOptions& options, SizeFigures& figures) {
    double runPass = NAN;
    loadDriverXML(config);
    replaceChangeQueues(tagCountNow());
    gpio_detect();
    init_gpio_handles();
    PolledCards cards = polledCards();
    uint8_t levels[kLevelArraySize];
    pollPass(cards, levels);  // the first pass records the initial levels
    takeEveryQueue();
    figures.failure = cardsFailure(cards, figures.size, levels);
    if (figures.failure.empty()) {
        // Batches of some 20 us, whatever the size: a clock read stays small beside them.
        int64_t once = monotonicNs();
        for (int i = 0; i < 16; ++i) pollPass(cards, levels);
        const double onceNs = static_cast<double>(monotonicNs() - once) / 16.0;
        const int repetitions = std::clamp(static_cast<int>(20000.0 / std::max(onceNs, 1.0)), 1, 10000);
        Samples batches;
        for (int batch = 0; batch < options.pick(400, 40); ++batch) {
            int64_t begin = monotonicNs();
            for (int i = 0; i < repetitions; ++i) pollPass(cards, levels);
            batches.add(static_cast<double>(monotonicNs() - begin) / repetitions);
        }
        runPass = batches.median();
        figures.runPassNs.add(runPass);
        figures.batches = static_cast<long>(batches.size());
        appendReason(figures.failure, cardsFailure(cards, figures.size, levels));
        if (std::size_t records = takeEveryQueue())
            appendReason(figures.failure, formatted("%zu change records appeared", records));
    }
    release_gpio_handles();
    return runPass;
}

bool sizeInputsGood(DIDO_Driver& driver) {
    for (int index = 0; index < tagCountNow(); ++index) {
        ExternTagData record{};
        if (driver.readTag(index, &record) != 0 || record.quality != 0) return false;
    }
    return tagCountNow() > 0;
}

// The started driver's two threads on one core over idle windows, each
// followed by a window of the bare sleep loop on the same core.
void measureIdle(const std::string& config, const BenchOptions& options, SizeFigures& figures) {
    const int core = options.placement.oneCpu();
    const auto window = std::chrono::milliseconds(options.pick(2000, 200));
    Samples driverShares, sleepShares;
    for (int run = 0; run < options.runCount() && figures.failure.empty(); ++run) {
        {
            std::vector<pid_t> before = threadIds();
            DIDO_Driver driver;
            driver.start(config);
            std::vector<pid_t> threads;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (threads.size() < 2 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                threads = threadsAdded(before, threadIds());
            }
            // This start's own tags past its first health pass.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (threads.size() != 2 || !waitFor(sizeInputsGood, driver, 20000)) {
                figures.failure = "the driver never reported every input good";
                driver.stop();
                break;
            }
            for (pid_t tid : threads) pinThread(tid, {core});
            std::optional<int64_t> from = threadsCpuNs(threads);
            int64_t wallFrom = monotonicNs();
            std::this_thread::sleep_for(window);
            std::optional<int64_t> to = threadsCpuNs(threads);
            int64_t wall = monotonicNs() - wallFrom;
            driver.stop();
            if (!from || !to) {
                figures.failure = "a driver thread exited during a window";
                break;
            }
            driverShares.add(static_cast<double>(*to - *from) / static_cast<double>(wall));
        }
        PauseFloor floor({core});
        std::this_thread::sleep_for(window);
        floor.stop();
        sleepShares.add(floor.cpuShare());
    }
    takeEveryQueue();
    figures.driverShare = driverShares.median();
    figures.sleepShare = sleepShares.median();
}

// Least squares of pass time = fixed + perCard * cards + perTag * tags.
struct Fit {
    double fixed = NAN, perCard = NAN, perTag = NAN;
};

Fit fitPasses(const std::vector<SizeFigures>& measured) {
    double m[3][4] = {};
    int used = 0;
    for (const SizeFigures& size : measured) {
        if (!size.failure.empty() || std::isnan(size.passNs)) continue;
        const double x[3] = {1.0, static_cast<double>(size.size.cards), static_cast<double>(size.size.tags)};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += x[r] * x[c];
            m[r][3] += x[r] * size.passNs;
        }
        ++used;
    }
    Fit fit;
    if (used < 3) return fit;
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
        std::swap(m[col], m[pivot]);
        if (std::fabs(m[col][col]) < 1e-12) return fit;
        for (int r = 0; r < 3; ++r) {
            if (r == col) continue;
            const double factor = m[r][col] / m[col][col];
            for (int c = col; c < 4; ++c) m[r][c] -= factor * m[col][c];
        }
    }
    fit.fixed = m[0][3] / m[0][0];
    fit.perCard = m[1][3] / m[1][1];
    fit.perTag = m[2][3] / m[2][2];
    return fit;
}

Row sizeRow(char letter, const SizeFigures& figures, const BenchOptions& options) {
    const Size& size = figures.size;
    Row row = referenceRow(
        formatted("11%c", letter),
        formatted("%d cards x %d tags: poll pass; idle CPU vs sleep loop", size.cards, size.tags), options.backend.name,
        figures.passNs, durationText(figures.passNs) + " /pass",
        formatted("%s per card, %s per tag (median of %zu runs, %s .. %s); idle driver %s of a core, the sleep "
                  "loop %s (%s)",
                  durationText(figures.passNs / size.cards).c_str(), durationText(figures.passNs / size.tags).c_str(),
                  figures.runPassNs.size(), durationText(figures.runPassNs.percentile(0)).c_str(),
                  durationText(figures.runPassNs.max()).c_str(), percentText(figures.driverShare).c_str(),
                  percentText(figures.sleepShare).c_str(),
                  ratioText(figures.driverShare / figures.sleepShare).c_str()));
    row = counted(row, figures.batches, "batches");
    if (!figures.failure.empty()) row = notMeasured(row, figures.failure);
    return row;
}

// 600 double points and 600 counters against 600 plain inputs: each kind's
// pass timed as a size's is, the kinds in turn run after run, and each
// compared with the plain inputs' pass of the same run.
std::vector<Row> kindRows(const std::string& path, const BenchOptions& options, char letter) {
    const InputKind kinds[] = {InputKind::plain, InputKind::doublePoint, InputKind::counter};
    SizeFigures measured[3];
    Samples ratios[3];
    for (int run = 0; run < options.runCount(); ++run) {
        double runPass[3] = {NAN, NAN, NAN};
        for (int kind = 0; kind < 3; ++kind) {
            SizeFigures& figures = measured[kind];
            figures.size = kKindSize;
            if (!figures.failure.empty()) continue;
            std::ofstream(path) << kindConfig(kinds[kind]);
            runPass[kind] = timePass(path, options, figures);
        }
        for (int kind = 1; kind < 3; ++kind)
            if (!std::isnan(runPass[0]) && !std::isnan(runPass[kind])) ratios[kind].add(runPass[kind] / runPass[0]);
    }
    const char* names[] = {"plain inputs", "double points (Pin2)", "pulse counters (Count)"};
    std::vector<Row> rows;
    for (int kind = 0; kind < 3; ++kind) {
        SizeFigures& figures = measured[kind];
        figures.passNs = figures.runPassNs.median();
        const std::string measure = formatted("32 cards x 600 %s: poll pass over unchanged inputs", names[kind]);
        std::string detail = formatted("%s per tag (median of %zu runs, %s .. %s)",
                                       durationText(figures.passNs / kKindSize.tags).c_str(), figures.runPassNs.size(),
                                       durationText(figures.runPassNs.percentile(0)).c_str(),
                                       durationText(figures.runPassNs.max()).c_str());
        if (kind > 0)
            detail += formatted("; %s the plain inputs' pass of the same run (median of %zu runs)",
                                ratioText(ratios[kind].median()).c_str(), ratios[kind].size());
        Row row = referenceRow(formatted("11%c", letter++), measure, options.backend.name, figures.passNs,
                               durationText(figures.passNs) + " /pass", detail);
        row = counted(row, figures.batches, "batches");
        if (!figures.failure.empty()) row = notMeasured(row, figures.failure);
        rows.push_back(row);
    }
    return rows;
}

std::vector<Row> scaleRows(BenchBoard& board, const BenchOptions& options) {
    if (!board.addInputCards(kScaleBus, kMostCards, kLinesPerHandle))
        return {notMeasured(
            referenceRow("11", "poll pass and idle CPU by cards and tags", options.backend.name, NAN, "-", ""),
            "the scale rows add cards to the virtual board, which this backend has not")};
    const std::string path = board.configPath() + ".scale.xml";
    std::vector<SizeFigures> measured;
    for (const Size& size : sizes()) {
        measured.emplace_back();
        measured.back().size = size;
    }
    // The passes of every size in turn, run after run, so that a change of
    // the machine's state falls on all sizes alike.
    for (int run = 0; run < options.runCount(); ++run)
        for (SizeFigures& figures : measured) {
            if (!figures.failure.empty()) continue;
            std::ofstream(path) << scaleConfig(figures.size);
            timePass(path, options, figures);
        }
    for (SizeFigures& figures : measured) {
        figures.passNs = figures.runPassNs.median();
        std::ofstream(path) << scaleConfig(figures.size);
        if (figures.failure.empty()) measureIdle(path, options, figures);
    }
    std::vector<Row> rows;
    char letter = 'a';
    for (const SizeFigures& figures : measured) rows.push_back(sizeRow(letter++, figures, options));
    Fit fit = fitPasses(measured);
    Row fitRow = referenceRow(
        formatted("11%c", letter), "poll pass split by least squares: per card, per tag, fixed", options.backend.name,
        fit.perCard, durationText(fit.perCard) + " /card",
        formatted("pass = %s + %s per card + %s per tag, over the %zu sizes above", durationText(fit.fixed).c_str(),
                  durationText(fit.perCard).c_str(), durationText(fit.perTag).c_str(), measured.size()));
    if (std::isnan(fit.perCard)) fitRow = notMeasured(fitRow, "fewer than three sizes were measured");
    rows.push_back(fitRow);
    for (Row& row : kindRows(path, options, static_cast<char>(letter + 1))) rows.push_back(row);
    return rows;
}

bool parseArguments(int argc, char** argv, BenchOptions& options, bool& verbose) {
    // The cards are the board's own; the kernel's chips are not so many.
    return parseSharedArguments(argc, argv, options, verbose) && !options.backend.kernel;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    options.backend.emptyBoard = true;
    bool verbose = false;
    if (!parseArguments(argc, argv, options, verbose)) {
        std::fprintf(usageStream(argc, argv),
                     "usage: dido_bench_scale [--quick] [--verbose] [--runs=N]\n"
                     "                        [--observer-cpu=N] [--driver-cpus=N,...] [--no-pin]\n");
        return 2;
    }
    return runTable("dido_bench_scale", "DI/DO driver by size", options, verbose, scaleRows);
}
