// The opt-in line modes on the kernel: output lines held by the driver, and
// input cards asked for edge events.
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "driver_fixture.h"
#include "line_holder.h"

namespace {

constexpr char kHeld[] = " HeldOutputs=\"1\"";
constexpr int kRelay = 0;
constexpr int kLamp = 1;

Config heldOutputs() {
    return Config().drv(kHeld).card("DO", -1, -2).card("DO2", 1, 4).output("Relay", 5, "DO").output("Lamp", 3, "DO2");
}

void latch(const VmChip& chip, unsigned line, int level) {
    std::string command =
        "gpioset " + std::to_string(chip.number()) + " " + std::to_string(line) + "=" + std::to_string(level);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_EQ(chip.direction(line), 'o');
    ASSERT_EQ(chip.level(line), level);
}

// A gpioset first on PATH that only notes that it was started.
constexpr char kToolDir[] = "/tmp/vm-noted-tools";
constexpr char kToolCalls[] = "/tmp/vm-noted-tools/calls";
void noteToolStarts() {
    mkdir(kToolDir, 0755);
    std::remove(kToolCalls);
    std::ofstream(std::string(kToolDir) + "/gpioset") << "#!/bin/sh\necho \"$@\" >> " << kToolCalls << "\n";
    chmod((std::string(kToolDir) + "/gpioset").c_str(), 0755);
    setenv("PATH", (std::string(kToolDir) + ":" + std::getenv("PATH")).c_str(), 1);
}
bool toolStarted() { return std::ifstream(kToolCalls).good(); }

}  // namespace

TEST_F(DriverInVm, HeldOutputsKeepTheirLevelAtStartAndAreSetByTheDriverItself) {
    latch(chips::board0, 5, 1);
    latch(chips::outCard, 3, 0);
    noteToolStarts();
    start(heldOutputs());
    ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 2 output lines held"));
    EXPECT_EQ(logCount("cannot be held"), 0u);
    // Held under the driver's label, still driven at the level they had.
    EXPECT_EQ(chips::board0.consumer(5), "dido");
    EXPECT_EQ(chips::board0.direction(5), 'o');
    EXPECT_EQ(chips::board0.level(5), 1);
    EXPECT_EQ(chips::outCard.consumer(3), "dido");
    EXPECT_EQ(chips::outCard.direction(3), 'o');
    EXPECT_EQ(chips::outCard.level(3), 0);

    const LineWrite writes[] = {
        {.what = "on-board 0", .tag = kRelay, .value = 0.0, .chip = chips::board0, .line = 5, .level = 0},
        {.what = "on-board 1", .tag = kRelay, .value = 1.0, .chip = chips::board0, .line = 5, .level = 1},
        {.what = "expander 0 drives 1", .tag = kLamp, .value = 0.0, .chip = chips::outCard, .line = 3, .level = 1},
        {.what = "expander 1 drives 0", .tag = kLamp, .value = 1.0, .chip = chips::outCard, .line = 3, .level = 0},
    };
    for (const LineWrite& write : writes) {
        SCOPED_TRACE(write.what);
        writeAndExpect(write);
    }
    EXPECT_FALSE(toolStarted()) << "a held line was written with gpioset";
    EXPECT_EQ(logCount("Error!!Failed to Set GPio"), 0u);

    // Released with the scan thread, and held again by the next start.
    stop();
    EXPECT_EQ(chips::board0.consumer(5), "");
    EXPECT_EQ(chips::outCard.consumer(3), "");
    start(heldOutputs());
    ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 2 output lines held", 2));
    EXPECT_EQ(chips::board0.consumer(5), "dido");
    EXPECT_EQ(chips::board0.level(5), 1);
}

TEST_F(DriverInVm, HeldOutputReadBackFailureIsAFailedWrite) {
    start(heldOutputs());
    ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 2 output lines held"));
    // Driven once, so that the next write only sets it.
    ExternTagData first{0.0, 0, 0};
    EXPECT_EQ(driver->writeTag(kLamp, &first), 0);
    ASSERT_EQ(chips::outCard.direction(3), 'o');
    // The chip's set cannot fail; the read-back shows that the card is gone.
    chips::outCard.failWith(EIO);
    ExternTagData on{1.0, 0, 0};
    EXPECT_EQ(driver->writeTag(kLamp, &on), 0);
    EXPECT_EQ(logCount("[HELD_OUTPUT] Tag=Lamp Chip=" + chipNumber(chips::outCard) +
                       " Pin=3 read-back failed (errno 5: Input/output error)"),
              1u);
    EXPECT_EQ(logCount("Error!!Failed to Set GPio  3"), 1u);
    // Stored all the same, as after a failed gpioset.
    EXPECT_EQ(tag(kLamp).value, 1.0);

    chips::outCard.failWith(0);
    ExternTagData off{0.0, 0, 0};
    EXPECT_EQ(driver->writeTag(kLamp, &off), 0);
    EXPECT_EQ(chips::outCard.level(3), 1);
    EXPECT_EQ(logCount("Error!!Failed to Set GPio  3"), 1u);
}

// A pulled-up input driven at the level it reads would energise the relay
// while its tag reads 0.
TEST_F(DriverInVm, HeldOutputLinesThatAreInputsStayUndrivenUntilTheirFirstWrite) {
    struct Line {
        const VmChip& chip;
        unsigned line;
        int tag;
        double value;  // the first write
        int level;     // what it drives
    };
    const Line lines[] = {{chips::board0, 5, kRelay, 0.0, 0}, {chips::outCard, 3, kLamp, 1.0, 0}};
    for (const Line& l : lines) {
        l.chip.pull(l.line, 1);
        const std::string command = "gpioget " + std::to_string(l.chip.number()) + " " + std::to_string(l.line);
        ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
        ASSERT_EQ(l.chip.direction(l.line), 'i');
    }
    start(heldOutputs());
    ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 2 output lines held"));
    for (const Line& l : lines) {
        SCOPED_TRACE(l.chip.label());
        EXPECT_EQ(l.chip.consumer(l.line), "dido");
        EXPECT_EQ(l.chip.direction(l.line), 'i') << "taking the line drove it";
        EXPECT_EQ(l.chip.level(l.line), 1);
        ExternTagData record{l.value, 0, 0};
        EXPECT_EQ(driver->writeTag(l.tag, &record), 0);
        EXPECT_EQ(l.chip.direction(l.line), 'o');
        EXPECT_EQ(l.chip.level(l.line), l.level);
        EXPECT_EQ(tag(l.tag).value, l.value);
    }
    EXPECT_EQ(logCount("Error!!Failed to Set GPio"), 0u);
}

// A runtime restoring its retained outputs as soon as start returns: on the
// kernel a gpioset racing the driver's request for the line finds it busy.
TEST_F(DriverInVm, HeldOutputWritesRightAfterARestartAreNeverLost) {
    start(heldOutputs());
    ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 2 output lines held"));
    stop();
    constexpr int kCycles = 12;
    int lost = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const double value = cycle % 2;
        start(heldOutputs());
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + cycle % 3));
        ExternTagData record{value, 0, 0};
        EXPECT_EQ(driver->writeTag(kRelay, &record), 0);
        ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 2 output lines held", static_cast<std::size_t>(cycle) + 2));
        if (chips::board0.level(5) != static_cast<int>(value) || tag(kRelay).value != value) ++lost;
        stop();
    }
    EXPECT_EQ(lost, 0) << "of " << kCycles;
    EXPECT_EQ(logCount("cannot be held"), 0u);
    EXPECT_EQ(logCount("Error!!Failed to Set GPio"), 0u);
}

TEST_F(DriverInVm, BusyOutputLineFallsBackToGpiosetWithOneWarning) {
    auto holder = std::make_unique<LineHolder>(chips::outCard, 3);
    ASSERT_TRUE(waitUntil([&] { return holder->holding(); }));
    start(heldOutputs());
    ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 1 output lines held"));
    EXPECT_EQ(logCount("[HELD_OUTPUT] Tag=Lamp Chip=" + chipNumber(chips::outCard) +
                       " Pin=3 cannot be held (errno 16: Device or resource busy); its writes use gpioset"),
              1u);
    EXPECT_EQ(logCount("cannot be held"), 1u);

    // Written with gpioset: refused while the other process holds the line...
    ExternTagData on{1.0, 0, 0};
    EXPECT_EQ(driver->writeTag(kLamp, &on), 0);
    EXPECT_EQ(logCount("gpioset: error setting the GPIO line values: Device or resource busy"), 1u);
    // ... and done once it lets go, with no second warning.
    holder.reset();
    EXPECT_EQ(driver->writeTag(kLamp, &on), 0);
    EXPECT_EQ(chips::outCard.level(3), 0);
    EXPECT_EQ(chips::outCard.consumer(3), "");
    EXPECT_EQ(logCount("cannot be held"), 1u);
}

// Cuts a chip's interrupt for one test; later tests find it wired again.
class InterruptCut {
public:
    explicit InterruptCut(const VmChip& chip) : chip_(chip) { chip_.setInterrupt(false); }
    ~InterruptCut() { chip_.setInterrupt(true); }
    InterruptCut(const InterruptCut&) = delete;
    InterruptCut& operator=(const InterruptCut&) = delete;

private:
    const VmChip& chip_;
};

Config eventInputs() {
    return Config()
        .drv(" InputEvents=\"1\"")
        .card("DI1", 1, 0)
        .card("DI2", 1, 1)
        .input("In", 2, "DI1")
        .input("Other", 0, "DI2");
}

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(DriverInVm, InputEventsOnAChipWithoutAnInterruptFallBackToPolling) {
    InterruptCut cut(chips::card0);
    start(eventInputs());
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    const std::string refused = "[GPIO_INIT] Interface=1_0 chip=" + chipNumber(chips::card0) + " gives no edge events";
    // The kernel's answer for a line whose chip has no interrupt.
    EXPECT_EQ(logCount(refused + " (errno 6: No such device or address); its lines are polled"), 1u);
    EXPECT_EQ(logCount("gives no edge events"), 1u);
    EXPECT_EQ(logCount("[GPIO_INIT] SUCCESS interface=1_0 chip=" + chipNumber(chips::card0) + " fd="), 1u);
    EXPECT_EQ(logCount("[GPIO_INIT] SUCCESS interface=1_1 chip=" + chipNumber(chips::card1) + " fd="), 1u);
    EXPECT_EQ(logCount("events=1"), 1u);
    chips::card0.pull(2, 0);
    EXPECT_TRUE(waitForValue(0, 1.0));
    chips::card1.pull(0, 0);
    EXPECT_TRUE(waitForValue(1, 1.0));
}

TEST_F(DriverInVm, EventInputsRecordEveryChangeOnceInOrderWithItsEventTime) {
    start(eventInputs());
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    EXPECT_EQ(logCount("events=1"), 2u);
    EXPECT_EQ(chips::card0.consumer(2), "dido");
    takeBuffer(0);

    struct Set {
        int64_t before;
        int64_t after;
    };
    std::vector<Set> sets;
    for (int level : {0, 1, 0, 1, 0}) {
        Set set{wallMs(), 0};
        chips::card0.pull(2, level);
        set.after = wallMs();
        sets.push_back(set);
        ASSERT_TRUE(waitForValue(0, level == 0 ? 1.0 : 0.0)) << "level " << level;
    }
    // A pulse of about 1 ms: two changes, there and back.
    Set there{wallMs(), 0};
    chips::card0.pull(2, 1);
    there.after = wallMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Set back{wallMs(), 0};
    chips::card0.pull(2, 0);
    back.after = wallMs();
    sets.push_back(there);
    sets.push_back(back);
    ASSERT_TRUE(waitUntil([&] { return logCount("[TAG] In Interface") >= 7u; }));

    const auto changes = takeBuffer(0);
    ASSERT_EQ(changes.size(), sets.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(changes[i].value, i % 2 == 0 ? 1.0 : 0.0);
        // Stamped by the kernel when the interrupt came, not when it was read.
        EXPECT_GE(changes[i].timestamp, sets[i].before);
        EXPECT_LE(changes[i].timestamp, sets[i].after + 20);
    }
    EXPECT_EQ(tag(0).value, 1.0);
    EXPECT_EQ(logCount("lost"), 0u);
}

TEST_F(DriverInVm, LostInterruptIsCaughtByTheReconcileRead) {
    start(eventInputs());
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    takeBuffer(0);
    InterruptCut cut(chips::card0);
    chips::card0.pull(2, 0);
    EXPECT_TRUE(waitForValue(0, 1.0));
    const auto changes = takeBuffer(0);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].value, 1.0);
}

// An interrupt that stops after start: the reconcile read finds the change no
// event announced, one warning names the card, and the later changes of the
// card come with the next 5 ms read, not the next reconcile read.
TEST_F(DriverInVm, AnInterruptThatStopsIsWarnedOnceAndItsCardIsReadEveryCycle) {
    start(eventInputs());
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    takeBuffer(0);
    InterruptCut cut(chips::card0);
    chips::card0.pull(2, 0);
    ASSERT_TRUE(waitForValue(0, 1.0));
    const std::string warning = "[EVENTS] I2CBus=1 ID=0 Chip=" + chipNumber(chips::card0) +
                                ": an input changed with no edge event; the card's interrupt has stopped, its lines "
                                "are polled every cycle from now on";
    ASSERT_TRUE(waitForLog(warning));
    takeBuffer(0);
    const int levels[] = {1, 0, 1, 0};
    for (int level : levels) {
        chips::card0.pull(2, level);
        ASSERT_TRUE(waitForValue(0, level == 0 ? 1.0 : 0.0)) << "level " << level;
    }
    const auto changes = takeBuffer(0);
    ASSERT_EQ(changes.size(), std::size(levels));
    for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].value, i % 2 == 0 ? 0.0 : 1.0) << i;
    EXPECT_EQ(logCount("interrupt has stopped"), 1u);
    // The other card still waits for its events.
    chips::card1.pull(0, 0);
    EXPECT_TRUE(waitForValue(1, 1.0));
}

// Holds the driver's scan thread off the CPU for one scope: it is moved to
// this thread's CPU, and this thread runs there SCHED_FIFO above it.
class ScanThreadHeldOff {
public:
    ScanThreadHeldOff() : scan_(scanThreadId()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        sched_getaffinity(0, sizeof all_, &all_);
        held_ =
            scan_ > 0 && sched_setaffinity(scan_, sizeof one, &one) == 0 && sched_setaffinity(0, sizeof one, &one) == 0;
        sched_param fifo{};
        fifo.sched_priority = 10;
        held_ = held_ && sched_setscheduler(0, SCHED_FIFO, &fifo) == 0;
    }
    ~ScanThreadHeldOff() {
        sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
        sched_setaffinity(0, sizeof all_, &all_);
        if (scan_ > 0) sched_setaffinity(scan_, sizeof all_, &all_);
    }
    ScanThreadHeldOff(const ScanThreadHeldOff&) = delete;
    ScanThreadHeldOff& operator=(const ScanThreadHeldOff&) = delete;
    bool held() const { return held_; }

private:
    static pid_t scanThreadId() {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            if (name == "dido-scan") return static_cast<pid_t>(std::stol(task.path().filename().string()));
        }
        return -1;
    }

    pid_t scan_;
    cpu_set_t all_{};
    bool held_ = false;
};

TEST_F(DriverInVm, EdgesTheKernelDroppedAreReportedAndTheValueSettles) {
    start(eventInputs());
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    takeBuffer(0);
    // The kernel keeps 16 events for a request of one line and drops the
    // oldest beyond: 33 edges, written while the driver cannot read, lose 17.
    constexpr int kEdges = 33;
    {
        ScanThreadHeldOff off;
        ASSERT_TRUE(off.held()) << "could not hold the scan thread off: " << std::strerror(errno);
        for (int i = 0; i < kEdges; ++i) chips::card0.pull(2, i % 2 == 0 ? 0 : 1);
    }
    EXPECT_TRUE(waitForLog("[EVENTS] I2CBus=1 ID=0 Chip=" + chipNumber(chips::card0) +
                           " lost 17 edge events; the levels are read again"));
    // An odd number of edges ends at level 0: active.
    EXPECT_TRUE(waitForValue(0, 1.0));
    EXPECT_EQ(logCount("lost"), 1u);
}

TEST_F(DriverInVm, StopDuringTheWaitEndsTheScanThreadAndTheNextStartHasTheLinesAgain) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        start(eventInputs());
        ASSERT_TRUE(waitForLog("events=1", 2 * static_cast<std::size_t>(round)));
        ASSERT_TRUE(waitForQuality({0, 1}, 0));
        EXPECT_EQ(chips::card0.consumer(2), "dido");
        chips::card0.pull(2, round % 2 == 1 ? 0 : 1);
        EXPECT_TRUE(waitForValue(0, round % 2 == 1 ? 1.0 : 0.0));
        // Idle event cards: the scan thread waits on them when stop comes.
        auto stopFrom = std::chrono::steady_clock::now();
        stop();
        std::cout << "stop took "
                  << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - stopFrom)
                         .count()
                  << " us\n";
        EXPECT_EQ(chips::card0.consumer(2), "");
    }
}
