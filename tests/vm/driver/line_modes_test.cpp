// The opt-in line modes on the kernel: output lines held by the driver, and
// input cards asked for edge events.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "driver_fixture.h"
#include "line_holder.h"

namespace {

constexpr char kHeld[] = " HeldOutputs=\"1\"";
constexpr int kRelay = 0;
constexpr int kLamp = 1;

Config heldOutputs()
{
    return Config()
        .drv(kHeld)
        .card("DO", -1, -2)
        .card("DO2", 1, 4)
        .output("Relay", 5, "DO")
        .output("Lamp", 3, "DO2");
}

void latch(const VmChip& chip, unsigned line, int level)
{
    std::string command = "gpioset " + std::to_string(chip.number()) + " " + std::to_string(line) + "=" +
                          std::to_string(level);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_EQ(chip.direction(line), 'o');
    ASSERT_EQ(chip.level(line), level);
}

// A gpioset first on PATH that only notes that it was started.
constexpr char kToolDir[] = "/tmp/vm-noted-tools";
constexpr char kToolCalls[] = "/tmp/vm-noted-tools/calls";
void noteToolStarts()
{
    mkdir(kToolDir, 0755);
    std::remove(kToolCalls);
    std::ofstream(std::string(kToolDir) + "/gpioset") << "#!/bin/sh\necho \"$@\" >> " << kToolCalls << "\n";
    chmod((std::string(kToolDir) + "/gpioset").c_str(), 0755);
    setenv("PATH", (std::string(kToolDir) + ":" + std::getenv("PATH")).c_str(), 1);
}
bool toolStarted()
{
    return std::ifstream(kToolCalls).good();
}

}  // namespace

TEST_F(DriverInVm, HeldOutputsKeepTheirLevelAtStartAndAreSetByTheDriverItself)
{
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

    struct Write {
        const char* what;
        int tag;
        double value;
        const VmChip& chip;
        unsigned line;
        int level;
    };
    const Write writes[] = {
        {"on-board 0", kRelay, 0.0, chips::board0, 5, 0},
        {"on-board 1", kRelay, 1.0, chips::board0, 5, 1},
        {"expander 0 drives 1", kLamp, 0.0, chips::outCard, 3, 1},
        {"expander 1 drives 0", kLamp, 1.0, chips::outCard, 3, 0},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.what);
        ExternTagData record{write.value, 0, 0};
        EXPECT_EQ(driver->writeTag(write.tag, &record), 0);
        EXPECT_EQ(write.chip.level(write.line), write.level);
        EXPECT_EQ(tag(write.tag).value, write.value);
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

TEST_F(DriverInVm, HeldOutputReadBackFailureIsAFailedWrite)
{
    start(heldOutputs());
    ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 2 output lines held"));
    // The chip's set cannot fail; the read-back shows that the card is gone.
    chips::outCard.failWith(EIO);
    ExternTagData on{1.0, 0, 0};
    EXPECT_EQ(driver->writeTag(kLamp, &on), 0);
    EXPECT_EQ(logCount("[HELD_OUTPUT] Chip=" + chipNumber(chips::outCard) +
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

TEST_F(DriverInVm, BusyOutputLineFallsBackToGpiosetWithOneWarning)
{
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

TEST_F(DriverInVm, InputEventsOnAChipWithoutAnInterruptFallBackToPolling)
{
    start(Config().drv(" InputEvents=\"1\"").card("DI1", 1, 0).input("In", 2, "DI1"));
    ASSERT_TRUE(waitForQuality({0}, 0));
    const std::string refused = "[GPIO_INIT] Interface=1_0 chip=" + chipNumber(chips::card0) + " gives no edge events";
    ASSERT_EQ(logCount(refused), 1u);
    // The kernel's answer for a line whose chip has no interrupt.
    EXPECT_EQ(logCount(refused + " (errno 6: No such device or address); its lines are polled"), 1u);
    EXPECT_EQ(logCount("[GPIO_INIT] SUCCESS interface=1_0"), 1u);
    chips::card0.pull(2, 0);
    EXPECT_TRUE(waitForValue(0, 1.0));
}
