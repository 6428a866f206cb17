// The opt-in line modes against polling and against their bare minimum, in
// one run: input changes delivered by edge events, their time tags, short
// pulses, the idle cost, card reads, and output writes on held lines.
//
//   dido_bench_events [--quick] [--verbose] [--runs=N]
//                     [--observer-cpu=N] [--driver-cpus=N,...] [--no-pin]
//                     [--backend=kernel (--ctl=PROGRAM | --set-file=PATH) [--backend-name=TEXT]]
//
// Each run measures the bare reader, gpiomon and a driver in the line modes in
// turn, in rounds of changes (no two of them can hold the line at once), then
// that driver once more for the other rows, then one in poll mode; goal rows are judged on the median of the runs
// (--runs, 3, or 2 in a quick run) and show their spread, as in dido_bench, whose placement and backend options these
// are too. The observer that spins on readTag runs on a CPU of its own, the driver's threads and the bare reader on the
// others.
//
// Card reads are counted by wrapping read_gpio_fast at link time, which is why
// these rows are a program of their own: the main table's figures stay free of
// the counter.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "Bench.h"
#include "KorvelLoggerSink.h"
#include "RunFrame.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "ThreadWatch.h"
#include "gpio/Gpio.h"
#include "gpio/LineRequestV2.h"

extern char** environ;

// Every card read of the scan thread and the health pass that reaches a line
// request: a card without one (the output card) costs no bus transfer.
std::atomic<long> g_cardReads{0};
extern "C" int __real__Z14read_gpio_fastR13InterfaceInfoPh(InterfaceInfo& card, uint8_t* levels);
extern "C" int __wrap__Z14read_gpio_fastR13InterfaceInfoPh(InterfaceInfo& card, uint8_t* levels) {
    if (card.lineFd >= 1) g_cardReads.fetch_add(1, std::memory_order_relaxed);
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

// A driver started with one configuration, past its first health pass, its
// threads on the driver's CPUs.
class ModeDriver {
public:
    ModeDriver(const std::string& config, const Placement& placement) {
        std::vector<pid_t> before = threadIds();
        driver_.start(config);
        // The last start's tags still read good: wait for this start's scan
        // thread, its load and its first health pass first.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (threads_.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            threads_ = threadsAdded(before, threadIds());
        }
        placeDriverThreads(placement, threads_);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        settled_ = threads_.size() == 2 && waitFor(allInputsGood, driver_, 20000);
        std::vector<ExternTagData> records;
        for (int index = 0; index <= kOnBoardOutputTag; ++index) driver_.readTagBuffer(index, records);
    }
    ~ModeDriver() { driver_.stop(); }
    DIDO_Driver& driver() { return driver_; }
    bool settled() const { return settled_; }
    // Nothing once a thread is gone: a thread that ended has no idle CPU to show.
    std::optional<int64_t> cpuNs() const {
        int64_t total = 0;
        for (pid_t tid : threads_) {
            std::optional<int64_t> used = threadCpuNs(tid);
            if (!used) return std::nullopt;
            total += *used;
        }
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

// Changes of the watched input at random phases of the cycle (waits drawn from
// two whole cycles), the same sequence for every side measured.
class Toggler {
public:
    explicit Toggler(BenchBoard& board) : board_(board) {}
    ~Toggler() {
        // Back to idle for what follows; a board that cannot be set has already said so.
        try {
            if (active_) board_.setInputActive(0, 0, false);
        } catch (const std::exception&) {}
    }
    // Waits the next phase, then changes the input; returns when it changed.
    // `setMs` gets the wall clock's millisecond just before the change.
    int64_t toggle(int64_t* setMs = nullptr) {
        std::this_thread::sleep_for(std::chrono::microseconds(phaseUs_(random_)));
        active_ = !active_;
        if (setMs) *setMs = realtimeMs();
        board_.setInputActive(0, 0, active_);
        return monotonicNs();
    }
    bool active() const { return active_; }

private:
    BenchBoard& board_;
    std::mt19937 random_{7};
    std::uniform_int_distribution<int> phaseUs_{0, 2 * (kCyclePauseMs * 1000 + 100)};
    bool active_ = false;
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
    Toggler toggler(board);
    for (int i = 0; i < changes; ++i) {
        int64_t setMs = 0;
        int64_t changedAt = toggler.toggle(&setMs);
        ExternTagData record{};
        if (!waitForValue(driver, toggler.active() ? 1.0 : 0.0, changedAt, record)) {
            ++figures.missed;
            continue;
        }
        figures.latencyNs.add(static_cast<double>(monotonicNs() - changedAt));
        figures.stampMs.add(static_cast<double>(record.timestamp - setMs));
    }
    return figures;
}

// A reader of its own blocked on a v2 request of the same line with edge
// events, reading the level after each event as the driver does; on the
// driver's CPUs, as the scan thread would be.
class BareEventReader {
public:
    explicit BareEventReader(const Placement& placement) {
        int32_t offset = 0;
        fd_ = line_v2::requestEventInputs(inputChip(0), &offset, 1, "bench");
        if (fd_ < 0) return;
        thread_ = std::thread([this, placement] {
            if (placement.pinned) pinThread(0, placement.driverCpus);
            run();
        });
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

struct BareFigures {
    Samples latencyNs;
    int missed = 0;
    bool requested = false;
};

BareFigures timeBareChanges(BenchBoard& board, const Placement& placement, int changes) {
    BareFigures figures;
    BareEventReader reader(placement);
    figures.requested = reader.ok();
    if (!reader.ok()) return figures;
    Toggler toggler(board);
    for (int i = 0; i < changes; ++i) {
        int64_t changedAt = toggler.toggle();
        // Active-low wiring: an active input reads 0.
        int expected = toggler.active() ? 0 : 1;
        bool seen = false;
        while (!seen && monotonicNs() - changedAt < kDeadlineNs) seen = reader.level() == expected;
        if (seen)
            figures.latencyNs.add(static_cast<double>(monotonicNs() - changedAt));
        else
            ++figures.missed;
    }
    return figures;
}

// This process's environment, and on the virtual board (VBOARD_DIR set) the
// board's preload library first, as `vboard run` gives a tool: the bench's own
// interposer is linked in and does not reach a child.
std::vector<std::string> peerEnvironment() {
    std::vector<std::string> environment;
    std::string preload;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0)
            preload = *entry + 11;
        else
            environment.emplace_back(*entry);
    }
    if (std::getenv("VBOARD_DIR")) preload = DIDO_BENCH_BOARD_PRELOAD + (preload.empty() ? "" : ":" + preload);
    if (!preload.empty()) environment.push_back("LD_PRELOAD=" + preload);
    return environment;
}

// The peer a user would otherwise run: the gpiod tools' own edge monitor,
// `gpiomon -b gpiochipN 0`, on the same line, its process on the driver's
// CPUs; the observer spins on its standard output as it spins on readTag, and
// a change is seen when its line arrives.
class GpiomonReader {
public:
    explicit GpiomonReader(const Placement& placement) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        static std::string chip = "gpiochip" + std::to_string(inputChip(0));
        char name[] = "gpiomon", lineBuffered[] = "-b", line[] = "0";
        char* argv[] = {name, lineBuffered, chip.data(), line, nullptr};
        std::vector<std::string> environment = peerEnvironment();
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        bool spawned = posix_spawnp(&pid_, name, &actions, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd_ = out[0];
        if (!spawned) {
            pid_ = -1;
            failure_ = "gpiomon could not be started";
            return;
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        if (placement.pinned) pinThread(pid_, placement.driverCpus);
    }
    ~GpiomonReader() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    GpiomonReader(const GpiomonReader&) = delete;
    GpiomonReader& operator=(const GpiomonReader&) = delete;
    const std::string& failure() const { return failure_; }
    void fail(std::string why) { failure_ = std::move(why); }
    // Spins until one more line has arrived; false once the deadline passed
    // or the tool ended.
    bool nextLine(int64_t deadlineNs) {
        while (monotonicNs() < deadlineNs) {
            if (pending_ > 0) {
                --pending_;
                return true;
            }
            char text[256];
            ssize_t got = read(fd_, text, sizeof text);
            if (got == 0) {
                failure_ = "gpiomon ended (it may not know this chip, or -b)";
                return false;
            }
            for (ssize_t i = 0; i < got; ++i) pending_ += text[i] == '\n' ? 1 : 0;
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int pending_ = 0;
    std::string failure_;
};

struct PeerFigures {
    Samples latencyNs;
    std::string failure;
};

void timeGpiomonChanges(BenchBoard& board, const Placement& placement, int changes, PeerFigures& figures) {
    if (!figures.failure.empty()) return;
    GpiomonReader monitor(placement);
    Toggler toggler(board);
    // Its first line says that it holds the line and watches it: a start
    // under emulation takes tens of milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (monitor.failure().empty()) {
        toggler.toggle();
        if (!monitor.nextLine(monotonicNs() + 5 * kDeadlineNs) && monitor.failure().empty())
            monitor.fail("gpiomon reported no change within 5 s");
    }
    for (int i = 0; i < changes && monitor.failure().empty(); ++i) {
        int64_t changedAt = toggler.toggle();
        if (monitor.nextLine(changedAt + kDeadlineNs))
            figures.latencyNs.add(static_cast<double>(monotonicNs() - changedAt));
        else if (monitor.failure().empty())
            monitor.fail("gpiomon NEVER reported a change");
    }
    figures.failure = monitor.failure();
}

struct PulseFigures {
    int pulses = 0;
    int recordedPulses = 0;  // pulses with a change there and back whose rise is stamped inside the pulse's slot
    int phantoms = 0;        // further pairs in a slot: changes that never happened
    long lostEdges = 0;      // edge events the line's event buffer dropped, as the driver's warnings count them
    double missed() const {
        return pulses ? static_cast<double>(pulses - recordedPulses) / static_cast<double>(pulses) : NAN;
    }
    double recorded() const { return pulses ? static_cast<double>(recordedPulses) / static_cast<double>(pulses) : NAN; }
};

// Each pulse owns the slot from the millisecond before its rise to the next
// pulse's: a pair of records (there and back) counts for the pulse whose slot
// holds the rise's time tag. Matched by time so, a change that never happened
// cannot make up for a pulse that was missed, as a plain count of pairs would.
void matchPulses(const std::vector<int64_t>& riseMs, const std::vector<ExternTagData>& changes, PulseFigures& figures) {
    std::vector<int> pairsInSlot(riseMs.size(), 0);
    const ExternTagData* rise = nullptr;
    for (const ExternTagData& change : changes) {
        if (change.value != 0.0) {
            rise = &change;
            continue;
        }
        if (!rise) continue;
        auto after = std::upper_bound(riseMs.begin(), riseMs.end(), rise->timestamp + 1);
        std::size_t slot = after == riseMs.begin() ? 0 : static_cast<std::size_t>(after - riseMs.begin() - 1);
        ++pairsInSlot[slot];
        rise = nullptr;
    }
    for (int pairs : pairsInSlot) {
        if (pairs > 0) ++figures.recordedPulses;
        figures.phantoms += std::max(0, pairs - 1);
    }
}

// Edges dropped by a full event buffer (the scan thread was held up for more
// events than it holds), from the driver's own warnings: a pulse lost so is
// told apart from one the driver missed.
class LostEdgeCount {
public:
    LostEdgeCount() {
        KorvelLogger::setSink([this](KorvelLogger::Level, const std::string&, const std::string& message) {
            std::size_t at = message.find(" lost ");
            if (at != std::string::npos && message.find("edge events") != std::string::npos)
                lost_.fetch_add(std::strtol(message.c_str() + at + 6, nullptr, 10));
        });
    }
    ~LostEdgeCount() { KorvelLogger::setSink({}); }
    long lost() const { return lost_.load(); }

private:
    std::atomic<long> lost_{0};
};

// Pulses of 1 ms at random gaps, and how many were recorded as both edges.
PulseFigures timePulses(DIDO_Driver& driver, BenchBoard& board, int pulses) {
    LostEdgeCount lostEdges;
    std::vector<ExternTagData> records;
    driver.readTagBuffer(kWatchedTag, records);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> gapUs(3000, 12000);
    PulseFigures figures;
    figures.pulses = pulses;
    std::vector<int64_t> riseMs;
    std::vector<ExternTagData> changes;
    double last = 0.0;
    auto take = [&] {
        driver.readTagBuffer(kWatchedTag, records);
        for (const ExternTagData& record : records) {
            // Only the records of changes: the no-news record repeats the current value.
            if (record.value == last) continue;
            changes.push_back(record);
            last = record.value;
        }
    };
    for (int i = 0; i < pulses; ++i) {
        riseMs.push_back(realtimeMs());
        board.setInputActive(0, 0, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        board.setInputActive(0, 0, false);
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
        if (i % 100 == 99) take();
    }
    // A health pass later, every change the driver will ever see is recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    take();
    matchPulses(riseMs, changes, figures);
    figures.lostEdges = lostEdges.lost();
    return figures;
}

struct IdleFigures {
    double cpuShare = NAN;
    double readsPerSecond = NAN;
    bool threadsLived = false;  // both driver threads were there at the window's end
};

IdleFigures measureIdle(const ModeDriver& running, int windowMs) {
    std::optional<int64_t> cpuFrom = running.cpuNs();
    long readsFrom = g_cardReads.load();
    int64_t wallFrom = monotonicNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
    int64_t wallNs = monotonicNs() - wallFrom;
    std::optional<int64_t> cpuTo = running.cpuNs();
    IdleFigures figures;
    figures.threadsLived = cpuFrom && cpuTo;
    figures.cpuShare =
        figures.threadsLived ? static_cast<double>(*cpuTo - *cpuFrom) / static_cast<double>(wallNs) : NAN;
    figures.readsPerSecond = static_cast<double>(g_cardReads.load() - readsFrom) * 1e9 / static_cast<double>(wallNs);
    return figures;
}

struct WriteFigures {
    Samples held, pair, set, spawn;  // ns per write, each sample a batch of kWriteBatch
    Samples heldMinusPair;           // batch by batch
    uint64_t allocations = 0;
    long writes = 0;    // held writes timed
    long checked = 0;   // held writes whose line was read back after them
    int notDriven = 0;  // of those, writes after which the line did not carry the level
    int failedSpawns = 0;
    bool referenceLine = false;  // the spare line for the bare ioctls could be requested
    bool levelsRead = false;     // the backend can read an output line's level
    double noise() const { return heldMinusPair.median() - heldMinusPair.percentile(25.0); }
};

// A held write takes some 100 ns on the board, a few clock reads: each sample
// times a batch of writes, and the figure is per write.
constexpr int kWriteBatch = 16;

bool timedSpawn(Samples& times) {
    static std::string chip = "gpiochip" + std::to_string(kOutputCardChip);
    static std::string pin = std::to_string(kSpareOutputPin) + "=0";
    char name[] = "gpioset";
    char* argv[] = {name, chip.data(), pin.data(), nullptr};
    int64_t begin = monotonicNs();
    pid_t pid = -1;
    int status = -1;
    if (posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid) return false;
    times.add(static_cast<double>(monotonicNs() - begin));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A held writeTag against the least the mode can do, the bare SET + GET pair
// on a line of the same chip, in interleaved batches (A B, then B A); a bare
// SET alone beside them. Every write sets the level opposite to the last.
// writeTag returns 0 whatever happened, so the line is read back: after each
// timed batch (the batch's last level), and after each of as many writes
// again, untimed, one by one.
WriteFigures timeWrites(DIDO_Driver& driver, const BenchBoard& board, int writes) {
    WriteFigures figures;
    figures.levelsRead = board.readsLevels();
    for (int i = 0; i < writes / 4 + 1; ++i)
        if (!timedSpawn(figures.spawn)) ++figures.failedSpawns;
    int bare = line_v2::requestLineAsIs(kOutputCardChip, kSpareOutputPin, "bench");
    if (bare >= 0 && line_v2::configureOutput(bare, 1) < 0) {
        close(bare);
        bare = -1;
    }
    figures.referenceLine = bare >= 0;
    if (bare < 0) return figures;
    auto write = [&](double value) {
        ExternTagData record{value, 0, 0};
        driver.writeTag(kExpanderOutputTag, &record);
    };
    // Expander outputs are driven inverted.
    auto check = [&](double value) {
        if (!figures.levelsRead) return;
        ++figures.checked;
        if (board.level(kOutputCardChip, kOutputCardPin) != (value == 0.0 ? 1 : 0)) ++figures.notDriven;
    };
    for (int i = 0; i < writes; ++i) {
        const double value = i % 2 == 0 ? 1.0 : 0.0;
        write(value);
        check(value);
    }
    for (int batch = 0; batch < std::max(1, writes / kWriteBatch); ++batch) {
        auto held = [&] {
            uint64_t allocated = allocationsOnThisThread();
            int64_t begin = monotonicNs();
            for (int i = 0; i < kWriteBatch; ++i) write(i % 2 == 0 ? 1.0 : 0.0);
            double ns = static_cast<double>(monotonicNs() - begin) / kWriteBatch;
            figures.allocations += allocationsOnThisThread() - allocated;
            figures.writes += kWriteBatch;
            check(kWriteBatch % 2 == 0 ? 0.0 : 1.0);
            return ns;
        };
        auto pair = [&] {
            uint8_t readBack = 0;
            int64_t begin = monotonicNs();
            for (int i = 0; i < kWriteBatch; ++i) {
                line_v2::setLevel(bare, i % 2);
                line_v2::readLevels(bare, 1, &readBack);
            }
            return static_cast<double>(monotonicNs() - begin) / kWriteBatch;
        };
        double heldNs = 0, pairNs = 0;
        if (batch % 4 < 2) {
            heldNs = held();
            pairNs = pair();
        } else {
            pairNs = pair();
            heldNs = held();
        }
        figures.held.add(heldNs);
        figures.pair.add(pairNs);
        figures.heldMinusPair.add(heldNs - pairNs);
        int64_t begin = monotonicNs();
        for (int i = 0; i < kWriteBatch; ++i) line_v2::setLevel(bare, i % 2);
        figures.set.add(static_cast<double>(monotonicNs() - begin) / kWriteBatch);
    }
    close(bare);
    return figures;
}

struct ModeFigures {
    ChangeFigures changes;
    PulseFigures pulses;
    IdleFigures idle;
    WriteFigures writes;
    bool settled = false;
};

struct Sizes {
    int changes, pulses, idleMs, writes;
    int rounds;  // the event mode's changes and the bare reader's, in this many rounds each, in turn
};

ModeFigures measureMode(BenchBoard& board, const BenchOptions& options, const std::string& config, bool held,
                        const Sizes& sizes, int changes) {
    ModeFigures figures;
    ModeDriver running(config, options.placement);
    figures.settled = running.settled();
    if (!figures.settled) return figures;
    figures.idle = measureIdle(running, sizes.idleMs);
    figures.changes = timeChanges(running.driver(), board, changes);
    figures.pulses = timePulses(running.driver(), board, sizes.pulses);
    if (held) figures.writes = timeWrites(running.driver(), board, sizes.writes);
    return figures;
}

// One figure per run for each row, and the last run's samples pooled with the others'.
struct RunFigures {
    std::vector<double> changeRatio, stampP99, pulsesMissed, idleCpu, idleReads, writeRatio;
    BareFigures bare;
    ChangeFigures event, polled;
    PulseFigures eventPulses, pollPulses;
    WriteFigures writes;
    Samples eventCpu, pollCpu, eventReads, pollReads;
    std::string eventFailure, pollFailure, bareFailure, writeFailure, idleFailure, gpiomonFailure;
    PeerFigures gpiomon;
    std::vector<double> gpiomonRatio;  // per run, event mode's p99 over gpiomon's
    long fewestGpiomon = -1;
    // Samples behind each row in the run that had the fewest.
    long fewestChanges = -1, fewestPulses = -1, fewestBatches = -1;
    void fewest(long& least, long count) { least = least < 0 ? count : std::min(least, count); }
};

void pool(ChangeFigures& into, const ChangeFigures& run) {
    into.latencyNs.addAll(run.latencyNs);
    into.stampMs.addAll(run.stampMs);
    into.missed += run.missed;
}

void pool(WriteFigures& into, const WriteFigures& run) {
    into.held.addAll(run.held);
    into.pair.addAll(run.pair);
    into.set.addAll(run.set);
    into.spawn.addAll(run.spawn);
    into.heldMinusPair.addAll(run.heldMinusPair);
    into.allocations += run.allocations;
    into.writes += run.writes;
    into.checked += run.checked;
    into.levelsRead = run.levelsRead;
    into.notDriven += run.notDriven;
    into.failedSpawns += run.failedSpawns;
}

// The bare reader and the driver in event mode hold the same line, which one
// request at a time may: they take turns, a round of changes each, the driver
// started afresh for each of its rounds, so that a change of the machine's
// state during the run falls on both sides.
void alternateChanges(BenchBoard& board, const BenchOptions& options, const std::string& eventConfig,
                      const Sizes& sizes, BareFigures& bare, PeerFigures& gpiomon, ChangeFigures& event,
                      bool& settled) {
    const int perRound = std::max(1, sizes.changes / sizes.rounds);
    for (int round = 0; round < sizes.rounds && settled; ++round) {
        BareFigures bareRound = timeBareChanges(board, options.placement, perRound);
        bare.requested = round == 0 ? bareRound.requested : bare.requested && bareRound.requested;
        bare.missed += bareRound.missed;
        bare.latencyNs.addAll(bareRound.latencyNs);
        timeGpiomonChanges(board, options.placement, perRound, gpiomon);
        ModeDriver running(eventConfig, options.placement);
        settled = running.settled();
        if (settled) pool(event, timeChanges(running.driver(), board, perRound));
    }
}

void measureRun(BenchBoard& board, const BenchOptions& options, const Sizes& sizes, RunFigures& all) {
    const std::string eventConfig = configWith(board, "InputEvents=\"1\" HeldOutputs=\"1\"", "events");
    BareFigures bare;
    PeerFigures gpiomon;
    ChangeFigures eventChanges;
    bool eventSettled = true;
    alternateChanges(board, options, eventConfig, sizes, bare, gpiomon, eventChanges, eventSettled);
    if (!gpiomon.failure.empty()) all.gpiomonFailure = gpiomon.failure;
    all.gpiomon.latencyNs.addAll(gpiomon.latencyNs);
    all.fewest(all.fewestGpiomon, static_cast<long>(gpiomon.latencyNs.size()));
    all.gpiomonRatio.push_back(eventChanges.latencyNs.percentile(99) / gpiomon.latencyNs.percentile(99));
    if (!bare.requested) all.bareFailure = "the bare reader's v2 request with edge events failed";
    if (bare.missed) all.bareFailure = formatted("the bare reader NEVER saw %d changes", bare.missed);
    all.bare.latencyNs.addAll(bare.latencyNs);

    ModeFigures event = measureMode(board, options, eventConfig, true, sizes, 0);
    event.settled = event.settled && eventSettled;
    event.changes = eventChanges;
    ModeFigures polled = measureMode(board, options, board.configPath(), false, sizes, sizes.changes);
    if (!event.settled) all.eventFailure = "the driver in the line modes never reported every input good";
    if (!polled.settled) all.pollFailure = "the driver in poll mode never reported every input good";
    if (event.settled && !event.writes.referenceLine)
        all.writeFailure = "the spare output line for the bare ioctls could not be requested";
    if (event.settled && !event.writes.levelsRead)
        all.writeFailure = "the output line's level cannot be read back on this backend (--levels-file)";
    if ((event.settled && !event.idle.threadsLived) || (polled.settled && !polled.idle.threadsLived))
        all.idleFailure = "a driver thread exited during an idle window";
    all.fewest(all.fewestChanges,
               std::min(static_cast<long>(event.changes.latencyNs.size()), static_cast<long>(bare.latencyNs.size())));
    all.fewest(all.fewestPulses, event.pulses.pulses);
    all.fewest(all.fewestBatches, static_cast<long>(event.writes.held.size()));

    double eventP99 = event.changes.latencyNs.percentile(99);
    // A change the driver never saw fails the goal; no figure of the reference, no ratio.
    all.changeRatio.push_back(event.changes.missed ? INFINITY : eventP99 / bare.latencyNs.percentile(99));
    all.stampP99.push_back(event.changes.missed ? INFINITY : event.changes.stampMs.percentile(99));
    all.pulsesMissed.push_back(event.pulses.missed());
    all.idleCpu.push_back(event.idle.cpuShare / polled.idle.cpuShare);
    all.idleReads.push_back(event.idle.readsPerSecond / polled.idle.readsPerSecond);
    all.writeRatio.push_back(event.writes.notDriven ? INFINITY
                                                    : event.writes.held.median() / event.writes.pair.median());
    pool(all.event, event.changes);
    pool(all.polled, polled.changes);
    pool(all.writes, event.writes);
    all.eventPulses.pulses += event.pulses.pulses;
    all.eventPulses.recordedPulses += event.pulses.recordedPulses;
    all.eventPulses.lostEdges += event.pulses.lostEdges;
    all.eventPulses.phantoms += event.pulses.phantoms;
    all.pollPulses.pulses += polled.pulses.pulses;
    all.pollPulses.recordedPulses += polled.pulses.recordedPulses;
    all.eventCpu.add(event.idle.cpuShare);
    all.pollCpu.add(polled.idle.cpuShare);
    all.eventReads.add(event.idle.readsPerSecond);
    all.pollReads.add(polled.idle.readsPerSecond);
}

std::string missedNote(int missed) { return missed ? formatted("; %d changes NEVER seen", missed) : ""; }

std::string latencyText(const Samples& latency) {
    return durationText(latency.median()) + " / " + durationText(latency.percentile(99));
}

std::string spreadText(const Samples& values, std::string (*text)(double)) {
    return text(values.percentile(0)) + " .. " + text(values.max());
}

// A fault of the driver fails the goal and says so in the figure.
void markFault(Row& row, const std::string& fault) { row = faulted(row, "FAULT", fault); }

Row failedIf(Row row, const std::string& reason) { return reason.empty() ? row : notMeasured(row, reason); }

std::string firstOf(std::initializer_list<const std::string*> reasons) {
    for (const std::string* reason : reasons)
        if (!reason->empty()) return *reason;
    return "";
}

std::vector<Row> eventRows(BenchBoard& board, const BenchOptions& options) {
    const std::string& backend = options.backend.name;
    const Sizes sizes{static_cast<int>(options.pick(kP99Samples, 60L)), options.pick(1000, 100),
                      options.pick(3000, 500), options.pick(2000, 160), options.pick(5, 2)};
    const int runs = options.runCount();
    placeObserver(options.placement);
    RunFigures all;
    for (int run = 0; run < runs; ++run) measureRun(board, options, sizes, all);

    std::vector<Row> rows;
    Row change = goalRow(
        "10a", "event mode: input change -> readTag p99 vs a bare reader blocked on a v2 request", backend,
        Goal{1.2, "<= 1.20x"}, all.changeRatio, ratioText,
        formatted("all runs, p50 / p99: event mode %s%s, bare reader %s; poll mode %s; %d changes per run",
                  latencyText(all.event.latencyNs).c_str(), missedNote(all.event.missed).c_str(),
                  latencyText(all.bare.latencyNs).c_str(), latencyText(all.polled.latencyNs).c_str(), sizes.changes));
    change = counted(change, all.fewestChanges, "changes", true);
    if (all.event.missed) markFault(change, formatted("%d changes NEVER seen in event mode", all.event.missed));
    rows.push_back(failedIf(change, firstOf({&all.eventFailure, &all.bareFailure})));

    Samples peerRatios;
    for (double ratio : all.gpiomonRatio) peerRatios.add(ratio);
    Row peer = referenceRow(
        "10h", "event mode: input change -> readTag p99 vs gpiomon's line for it, same line and CPUs", backend,
        peerRatios.median(), ratioText(peerRatios.median()),
        formatted(
            "all runs, p50 / p99: event mode %s, gpiomon %s, poll mode %s; p50 event mode vs gpiomon: %s; "
            "median of the runs' p99 ratios (%s)",
            latencyText(all.event.latencyNs).c_str(), latencyText(all.gpiomon.latencyNs).c_str(),
            latencyText(all.polled.latencyNs).c_str(),
            differenceText(all.event.latencyNs.median(), all.gpiomon.latencyNs.median(), 0.0, durationText).c_str(),
            spreadText(peerRatios, ratioText).c_str()));
    peer = counted(peer, all.fewestGpiomon, "changes", true);
    rows.push_back(failedIf(peer, firstOf({&all.eventFailure, &all.gpiomonFailure})));

    auto milliseconds = +[](double ms) { return formatted("%.0f ms", ms); };
    Row stamp =
        goalRow("10b", "event mode: record time tag - moment the level was set, p99 (ms)", backend,
                Goal{1.0, "<= 1 ms"}, all.stampP99, milliseconds,
                formatted("all runs: p50 %.0f ms, max %.0f ms over %zu changes; poll mode p50 %.0f ms, p99 "
                          "%.0f ms, max %.0f ms",
                          all.event.stampMs.median(), all.event.stampMs.max(), all.event.stampMs.size(),
                          all.polled.stampMs.median(), all.polled.stampMs.percentile(99), all.polled.stampMs.max()));
    stamp = counted(stamp, all.fewestChanges, "changes", true);
    if (all.event.missed) markFault(stamp, formatted("%d changes NEVER seen in event mode", all.event.missed));
    rows.push_back(failedIf(stamp, all.eventFailure));

    rows.push_back(failedIf(
        counted(
            goalRow(
                "10c", formatted("event mode: %d pulses of 1 ms -> not recorded with both edges", sizes.pulses),
                backend, Goal{0.0, "0 %"}, all.pulsesMissed, percentText,
                formatted(
                    "all runs: recorded %s of %d, %d pulses recorded that never happened (matched by time tag), %ld "
                    "edges dropped by a "
                    "full event buffer (the driver's warnings); poll mode recorded %s",
                    percentText(all.eventPulses.recorded()).c_str(), all.eventPulses.pulses, all.eventPulses.phantoms,
                    all.eventPulses.lostEdges, percentText(all.pollPulses.recorded()).c_str())),
            all.fewestPulses, "pulses"),
        all.eventFailure));

    Samples cpuRatios;
    for (double ratio : all.idleCpu) cpuRatios.add(ratio);
    rows.push_back(failedIf(
        referenceRow("10d", "idle scan-thread CPU, event mode vs poll mode", backend, cpuRatios.median(),
                     ratioText(cpuRatios.median()),
                     formatted("medians of %d runs: %s vs %s of a CPU (%s vs %s) over %d ms idle each", runs,
                               percentText(all.eventCpu.median()).c_str(), percentText(all.pollCpu.median()).c_str(),
                               spreadText(all.eventCpu, percentText).c_str(),
                               spreadText(all.pollCpu, percentText).c_str(), sizes.idleMs)),
        firstOf({&all.eventFailure, &all.pollFailure, &all.idleFailure})));

    auto perSecond = +[](double reads) { return formatted("%.1f", reads); };
    rows.push_back(failedIf(counted(goalRow("10e", "card reads per idle second, 8 cards, event mode vs poll mode",
                                            backend, Goal{0.1, "<= 0.10x"}, all.idleReads, ratioText,
                                            formatted("medians of %d runs: %.1f vs %.1f reads a second (%s vs %s)",
                                                      runs, all.eventReads.median(), all.pollReads.median(),
                                                      spreadText(all.eventReads, perSecond).c_str(),
                                                      spreadText(all.pollReads, perSecond).c_str())),
                                    1, "windows"),
                            firstOf({&all.eventFailure, &all.pollFailure, &all.idleFailure})));

    const WriteFigures& writes = all.writes;
    double heldNs = writes.held.median(), pairNs = writes.pair.median();
    Row write = goalRow(
        "10f", "held writeTag (set + read-back) vs a bare SET_VALUES + GET_VALUES pair", backend, Goal{1.5, "<= 1.50x"},
        all.writeRatio, ratioText,
        formatted("all runs, paired medians per write %s (the write path beyond its two ioctls), batches of %d; a "
                  "bare SET_VALUES alone %s; %.2f allocations per write; one caller can make %.0f writes a second; "
                  "%d writes per run each way, each setting the opposite level, and as many again one by one; %ld "
                  "writes read back on the line",
                  differenceText(heldNs, pairNs, writes.noise(), durationText).c_str(), kWriteBatch,
                  durationText(writes.set.median()).c_str(),
                  writes.writes ? static_cast<double>(writes.allocations) / static_cast<double>(writes.writes) : NAN,
                  1e9 / heldNs, sizes.writes, writes.checked));
    write = counted(write, writes.notDriven ? 0 : all.fewestBatches, "batches");
    if (writes.notDriven) markFault(write, formatted("%d writes did NOT drive the line", writes.notDriven));
    rows.push_back(failedIf(write, firstOf({&all.eventFailure, &all.writeFailure})));

    double spawnNs = writes.spawn.median();
    // The other way round, so that the figure says how many held writes one spawn costs.
    Row spawn = referenceRow(
        "10g", "a gpioset spawn vs a held writeTag", backend, spawnNs / heldNs, ratioText(spawnNs / heldNs),
        formatted("median spawn %s over %zu spawns, held writeTag %s; writes a second from one caller: %.0f by "
                  "gpioset, %.0f held, %.0f by a bare SET + GET pair",
                  durationText(spawnNs).c_str(), writes.spawn.size(), durationText(heldNs).c_str(), 1e9 / spawnNs,
                  1e9 / heldNs, 1e9 / pairNs));
    spawn = counted(spawn, static_cast<long>(writes.spawn.size()) / runs, "spawns");
    std::string spawnFailure =
        writes.failedSpawns ? formatted("%d gpioset spawns failed", writes.failedSpawns) : std::string();
    rows.push_back(failedIf(spawn, firstOf({&all.eventFailure, &all.writeFailure, &spawnFailure})));
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    bool verbose = false;
    if (!parseSharedArguments(argc, argv, options, verbose)) {
        std::fprintf(usageStream(argc, argv),
                     "usage: dido_bench_events [--quick] [--verbose] [--runs=N]\n"
                     "                         [--observer-cpu=N] [--driver-cpus=N,...] [--no-pin]\n"
                     "                         [--backend=kernel (--ctl=PROGRAM | --set-file=PATH) "
                     "[--backend-name=TEXT]]\n");
        return 2;
    }
    return runTable("dido_bench_events", "DI/DO driver line modes", options, verbose, eventRows);
}
