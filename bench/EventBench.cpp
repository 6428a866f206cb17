// The opt-in line modes against polling and against their bare minimum, in
// one run: input changes delivered by edge events, their time tags, short
// pulses, the idle cost, card reads, and output writes on held lines.
//
//   dido_bench_events [--quick] [--verbose]
//                     [--backend=kernel (--ctl=PROGRAM | --set-file=PATH) [--backend-name=TEXT]]
//
// Card reads are counted by wrapping read_gpio_fast at link time, which is why
// these rows are a program of their own: the main table's figures stay free of
// the counter.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "Bench.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "gpio/Gpio.h"
#include "gpio/LineRequestV2.h"

extern char** environ;

// Every card read of the scan thread and the health pass.
std::atomic<long> g_cardReads{0};
extern "C" int __real__Z14read_gpio_fastR13InterfaceInfoPh(InterfaceInfo& card, uint8_t* levels);
extern "C" int __wrap__Z14read_gpio_fastR13InterfaceInfoPh(InterfaceInfo& card, uint8_t* levels) {
    g_cardReads.fetch_add(1, std::memory_order_relaxed);
    return __real__Z14read_gpio_fastR13InterfaceInfoPh(card, levels);
}

namespace {

constexpr int kWatchedTag = inputTag(0, 0);
constexpr int kSpareOutputPin = kOutputCardPin + 1;  // a free line of the output card for the bare ioctl
constexpr int64_t kDeadlineNs = 1'000'000'000;

int64_t realtimeMs() { return pbsgetTime(); }

std::string configWith(const BenchBoard& board, const char* attributes, const char* name) {
    std::ifstream in(board.configPath());
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    xml.replace(xml.find("<Drv "), 5, std::string("<Drv ") + attributes + " ");
    std::string path = board.configPath() + "." + name;
    std::ofstream(path) << xml;
    return path;
}

bool allInputsGood(DIDO_Driver& driver) {
    for (int index = 0; index < kExpanderOutputTag; ++index) {
        ExternTagData record{};
        if (driver.readTag(index, &record) != 0 || record.quality != 0) return false;
    }
    return true;
}

// A driver started with one configuration, past its first health pass.
class ModeDriver {
public:
    explicit ModeDriver(const std::string& config) {
        std::vector<pid_t> before = threadIds();
        driver_.start(config);
        // The last start's tags still read good: wait for this start's scan
        // thread, its load and its first health pass first.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (threads_.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            threads_ = threadsAdded(before, threadIds());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        settled_ = threads_.size() == 2 && waitFor(allInputsGood, driver_, 20000);
        std::vector<ExternTagData> records;
        for (int index = 0; index <= kOnBoardOutputTag; ++index) driver_.readTagBuffer(index, records);
    }
    ~ModeDriver() { driver_.stop(); }
    DIDO_Driver& driver() { return driver_; }
    bool settled() const { return settled_; }
    int64_t cpuNs() const {
        int64_t total = 0;
        for (pid_t tid : threads_) total += threadCpuNs(tid).value_or(0);
        return total;
    }

private:
    DIDO_Driver driver_;
    std::vector<pid_t> threads_;
    bool settled_ = false;
};

struct ChangeFigures {
    Samples latencyNs;  // level set -> readTag shows it
    Samples stampMs;    // record time tag - the moment the level was set
    int missed = 0;
};

// Sees the change through readTag, as a runtime polling the tag would.
bool waitForValue(DIDO_Driver& driver, double expected, int64_t changedAt, ExternTagData& record) {
    while (monotonicNs() - changedAt < kDeadlineNs) {
        if (driver.readTag(kWatchedTag, &record) == 0 && record.value == expected) return true;
    }
    return false;
}

ChangeFigures timeChanges(DIDO_Driver& driver, BenchBoard& board, int changes) {
    ChangeFigures figures;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phaseUs(0, 2 * (kCyclePauseMs * 1000 + 100));
    bool active = false;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
        active = !active;
        int64_t setMs = realtimeMs();
        board.setInputActive(0, 0, active);
        int64_t changedAt = monotonicNs();
        ExternTagData record{};
        if (!waitForValue(driver, active ? 1.0 : 0.0, changedAt, record)) {
            ++figures.missed;
            continue;
        }
        figures.latencyNs.add(static_cast<double>(monotonicNs() - changedAt));
        figures.stampMs.add(static_cast<double>(record.timestamp - setMs));
    }
    board.setInputActive(0, 0, false);
    return figures;
}

// A reader of its own blocked on a v2 request of the same line with edge
// events, reading the level after each event as the driver does.
class BareEventReader {
public:
    BareEventReader() {
        int32_t offset = 0;
        fd_ = line_v2::requestEventInputs(inputChip(0), &offset, 1, "bench");
        if (fd_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~BareEventReader() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int level() const { return level_.load(std::memory_order_acquire); }

private:
    void run() {
        gpio_v2_line_event events[16];
        while (!stop_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            line_v2::readEvents(fd_, events, 16);
            uint8_t value = 0;
            if (line_v2::readLevels(fd_, 1, &value) == 0) level_.store(value, std::memory_order_release);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> level_{1};
    std::thread thread_;
};

Samples timeBareChanges(BenchBoard& board, int changes, int& missed) {
    Samples latency;
    BareEventReader reader;
    if (!reader.ok()) {
        missed = changes;
        return latency;
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phaseUs(0, 2 * (kCyclePauseMs * 1000 + 100));
    bool active = false;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
        active = !active;
        board.setInputActive(0, 0, active);
        int64_t changedAt = monotonicNs();
        int expected = active ? 0 : 1;
        bool seen = false;
        while (monotonicNs() - changedAt < kDeadlineNs) {
            if (reader.level() == expected) {
                seen = true;
                break;
            }
        }
        if (seen)
            latency.add(static_cast<double>(monotonicNs() - changedAt));
        else
            ++missed;
    }
    board.setInputActive(0, 0, false);
    return latency;
}

struct PulseFigures {
    int pulses = 0;
    int pairs = 0;  // records there and back; more than pulses means changes that never happened
    double missed() const { return pulses ? static_cast<double>(std::max(0, pulses - pairs)) / pulses : NAN; }
    double recorded() const { return pulses ? static_cast<double>(std::min(pairs, pulses)) / pulses : NAN; }
};

// Pulses of 1 ms at random gaps, and how many were recorded as both edges.
PulseFigures timePulses(DIDO_Driver& driver, BenchBoard& board, int pulses) {
    std::vector<ExternTagData> records;
    driver.readTagBuffer(kWatchedTag, records);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> gapUs(3000, 12000);
    PulseFigures figures;
    figures.pulses = pulses;
    double last = 0.0;
    auto count = [&] {
        driver.readTagBuffer(kWatchedTag, records);
        for (const ExternTagData& record : records) {
            // Only the records of changes: the no-news record repeats the current value.
            if (record.value == last) continue;
            if (record.value == 0.0) ++figures.pairs;
            last = record.value;
        }
    };
    for (int i = 0; i < pulses; ++i) {
        board.setInputActive(0, 0, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        board.setInputActive(0, 0, false);
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
        if (i % 100 == 99) count();
    }
    // A health pass later, every change the driver will ever see is recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    count();
    return figures;
}

struct IdleFigures {
    double cpuShare = 0.0;
    double readsPerSecond = 0.0;
};

IdleFigures measureIdle(const ModeDriver& running, int windowMs) {
    int64_t cpuFrom = running.cpuNs();
    long readsFrom = g_cardReads.load();
    int64_t wallFrom = monotonicNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
    int64_t wallNs = monotonicNs() - wallFrom;
    IdleFigures figures;
    figures.cpuShare = static_cast<double>(running.cpuNs() - cpuFrom) / static_cast<double>(wallNs);
    figures.readsPerSecond = static_cast<double>(g_cardReads.load() - readsFrom) * 1e9 / static_cast<double>(wallNs);
    return figures;
}

struct WriteFigures {
    Samples held, bare, bareWithReadBack, spawn;
    bool driven = false;
};

int64_t timedSpawn() {
    static std::string chip = "gpiochip" + std::to_string(kOutputCardChip);
    static std::string pin = std::to_string(kSpareOutputPin) + "=0";
    char name[] = "gpioset";
    char* argv[] = {name, chip.data(), pin.data(), nullptr};
    int64_t begin = monotonicNs();
    pid_t pid = -1;
    if (posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return monotonicNs() - begin;
}

WriteFigures timeWrites(DIDO_Driver& driver, const BenchBoard& board, bool onBoard, int rounds) {
    WriteFigures figures;
    for (int i = 0; i < rounds / 4 + 1; ++i) figures.spawn.add(static_cast<double>(timedSpawn()));
    int bare = line_v2::requestLineAsIs(kOutputCardChip, kSpareOutputPin, "bench");
    if (bare >= 0 && line_v2::configureOutput(bare, 1) < 0) {
        close(bare);
        bare = -1;
    }
    for (int i = 0; i < rounds; ++i) {
        const double value = i % 2 == 0 ? 1.0 : 0.0;
        ExternTagData record{value, 0, 0};
        int64_t begin = monotonicNs();
        driver.writeTag(kExpanderOutputTag, &record);
        figures.held.add(static_cast<double>(monotonicNs() - begin));
        if (bare < 0) continue;
        begin = monotonicNs();
        line_v2::setLevel(bare, i % 2);
        figures.bare.add(static_cast<double>(monotonicNs() - begin));
        uint8_t level = 0;
        begin = monotonicNs();
        line_v2::setLevel(bare, i % 2);
        line_v2::readLevels(bare, 1, &level);
        figures.bareWithReadBack.add(static_cast<double>(monotonicNs() - begin));
    }
    if (bare >= 0) close(bare);
    ExternTagData on{1.0, 0, 0};
    driver.writeTag(kExpanderOutputTag, &on);
    figures.driven = !onBoard || board.level(kOutputCardChip, kOutputCardPin) == 0;
    return figures;
}

std::string missedNote(int missed) { return missed ? formatted("; %d changes NEVER seen", missed) : ""; }

std::vector<Row> eventRows(BenchBoard& board, const BenchOptions& options) {
    const std::string& backend = options.backend.name;
    const int changes = options.pick(1000, 100);
    const int pulses = options.pick(1000, 100);
    const int idleMs = options.pick(3000, 500);
    const int writes = options.pick(2000, 100);

    int bareMissed = 0;
    Samples bare = timeBareChanges(board, changes, bareMissed);

    ChangeFigures event, polled;
    PulseFigures eventPulses, pollPulses;
    IdleFigures eventIdle, pollIdle;
    WriteFigures held;
    {
        ModeDriver running(configWith(board, "InputEvents=\"1\" HeldOutputs=\"1\"", "events"));
        if (!running.settled()) throw std::runtime_error("the driver in event mode never reported every input good");
        eventIdle = measureIdle(running, idleMs);
        event = timeChanges(running.driver(), board, changes);
        eventPulses = timePulses(running.driver(), board, pulses);
        held = timeWrites(running.driver(), board, !options.backend.kernel, writes);
    }
    {
        ModeDriver running(board.configPath());
        if (!running.settled()) throw std::runtime_error("the driver in poll mode never reported every input good");
        pollIdle = measureIdle(running, idleMs);
        polled = timeChanges(running.driver(), board, changes);
        pollPulses = timePulses(running.driver(), board, pulses);
    }

    std::vector<Row> rows;
    double eventP99 = event.latencyNs.percentile(99), bareP99 = bare.percentile(99);
    rows.push_back(Row{
        "10a", "event mode: input change -> readTag p99 vs a bare reader blocked on a v2 request", backend,
        event.missed || bareMissed ? INFINITY : eventP99 / bareP99, ratioText(eventP99 / bareP99),
        Goal{1.2, "<= 1.20x"},
        formatted("p50/p99 event mode %s / %s%s, bare reader %s / %s%s; poll mode %s / %s",
                  durationText(event.latencyNs.median()).c_str(), durationText(eventP99).c_str(),
                  missedNote(event.missed).c_str(), durationText(bare.median()).c_str(), durationText(bareP99).c_str(),
                  missedNote(bareMissed).c_str(), durationText(polled.latencyNs.median()).c_str(),
                  durationText(polled.latencyNs.percentile(99)).c_str())});
    double stampP99 = event.stampMs.percentile(99);
    rows.push_back(Row{"10b", "event mode: record time tag - moment the level was set, p99 (ms)", backend, stampP99,
                       formatted("%.0f ms", stampP99), Goal{1.0, "<= 1 ms"},
                       formatted("p50 %.0f ms, max %.0f ms over %zu changes; poll mode p50 %.0f ms, p99 %.0f ms, max "
                                 "%.0f ms",
                                 event.stampMs.median(), event.stampMs.max(), event.stampMs.size(),
                                 polled.stampMs.median(), polled.stampMs.percentile(99), polled.stampMs.max())});
    rows.push_back(
        Row{"10c", formatted("event mode: %d pulses of 1 ms -> not recorded with both edges", pulses), backend,
            eventPulses.missed(), percentText(eventPulses.missed()), Goal{0.0, "0 %"},
            formatted("recorded %s, %d pulses recorded that never happened; poll mode recorded %s",
                      percentText(eventPulses.recorded()).c_str(), std::max(0, eventPulses.pairs - eventPulses.pulses),
                      percentText(pollPulses.recorded()).c_str())});
    rows.push_back(Row{"10d", "idle scan-thread CPU, event mode vs poll mode", backend,
                       eventIdle.cpuShare / pollIdle.cpuShare, ratioText(eventIdle.cpuShare / pollIdle.cpuShare),
                       std::nullopt,
                       formatted("%s vs %s of a CPU over %d ms idle", percentText(eventIdle.cpuShare).c_str(),
                                 percentText(pollIdle.cpuShare).c_str(), idleMs)});
    rows.push_back(Row{"10e", "card reads per idle second, 8 cards, event mode vs poll mode", backend,
                       eventIdle.readsPerSecond / pollIdle.readsPerSecond,
                       ratioText(eventIdle.readsPerSecond / pollIdle.readsPerSecond), Goal{0.1, "<= 0.10x"},
                       formatted("%.1f vs %.1f reads a second", eventIdle.readsPerSecond, pollIdle.readsPerSecond)});
    double heldNs = held.held.median(), bareNs = held.bare.median(), spawnNs = held.spawn.median();
    std::string drivenNote = held.driven ? "" : "; the output line was NOT driven";
    rows.push_back(
        Row{"10f", "held writeTag (set + read-back) vs a bare SET_VALUES ioctl", backend,
            held.driven ? heldNs / bareNs : INFINITY, ratioText(heldNs / bareNs), Goal{1.5, "<= 1.50x"},
            formatted("median %s vs %s, p99 %s / %s, %d writes; a bare SET_VALUES + GET_VALUES pair %s%s",
                      durationText(heldNs).c_str(), durationText(bareNs).c_str(),
                      durationText(held.held.percentile(99)).c_str(), durationText(held.bare.percentile(99)).c_str(),
                      writes, durationText(held.bareWithReadBack.median()).c_str(), drivenNote.c_str())});
    rows.push_back(Row{"10g", "held writeTag vs a gpioset spawn", backend, heldNs / spawnNs,
                       ratioText(heldNs / spawnNs), std::nullopt,
                       formatted("median spawn %s over %zu spawns", durationText(spawnNs).c_str(), held.spawn.size())});
    return rows;
}

const char* valueOf(const char* argument, const char* name) {
    std::size_t length = std::strlen(name);
    return std::strncmp(argument, name, length) == 0 && argument[length] == '=' ? argument + length + 1 : nullptr;
}

bool parseArguments(int argc, char** argv, BenchOptions& options, bool& verbose) {
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        if (std::strcmp(argv[i], "--quick") == 0)
            options.quick = true;
        else if (std::strcmp(argv[i], "--verbose") == 0)
            verbose = true;
        else if ((value = valueOf(argv[i], "--backend")) && std::strcmp(value, "kernel") == 0)
            options.backend.kernel = true;
        else if ((value = valueOf(argv[i], "--backend-name"))) {
            options.backend.name = value;
            named = true;
        } else if ((value = valueOf(argv[i], "--ctl")))
            options.backend.controlCommand = value;
        else if ((value = valueOf(argv[i], "--set-file")))
            options.backend.setFile = value;
        else
            return false;
    }
    if (options.backend.kernel && !named) options.backend.name = "kernel";
    return !options.backend.kernel || options.backend.drivesInputs();
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    bool verbose = false;
    if (!parseArguments(argc, argv, options, verbose)) {
        std::fprintf(stderr,
                     "usage: dido_bench_events [--quick] [--verbose] [--backend=kernel (--ctl=PROGRAM | "
                     "--set-file=PATH) [--backend-name=TEXT]]\n");
        return 2;
    }
    std::FILE* table = stdout;
    if (!verbose) {
        // The driver's lifecycle lines and log go to /dev/null; the table to the real stdout.
        table = fdopen(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0), "w");
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::fflush(stdout);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    try {
        BenchBoard board(options.backend);
        std::vector<Row> rows = eventRows(board, options);
        std::fprintf(table, "DI/DO driver line modes, %s run, backend %s\n\n", options.quick ? "quick (smoke)" : "full",
                     options.backend.name.c_str());
        printTable(table, rows);
        std::fflush(table);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(table, "dido_bench_events: %s\n", error.what());
        return 1;
    }
}
