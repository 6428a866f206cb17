// Output writes through Debian's gpioset, seen on the line by the chip itself.
#include <cerrno>

#include "driver_fixture.h"

namespace {

// The order of the output() calls matters: kRelay and kLamp below are positions in it.
Config outputs() {
    return Config().card("DO", -1, -2).card("DO2", 1, 4).output("Relay", 5, "DO").output("Lamp", 3, "DO2");
}

constexpr int kRelay = 0;
constexpr int kLamp = 1;

}  // namespace

TEST_F(DriverInVm, OutputWritesShowOnTheLine) {
    ASSERT_EQ(chips::board0.number(), 0) << "the on-board outputs sit on gpiochip0";
    start(outputs());
    ASSERT_TRUE(waitForLog("[GPIO_INIT] Skipping XML DO interface key=1_4"));

    // The on-board line follows the value and the expander line is its inverse: Lamp 1.0 gives
    // level 0. The last entry takes Lamp from level 1 back to 0, so both changes are seen.
    const LineWrite writes[] = {
        {.what = "on-board 1", .tag = kRelay, .value = 1.0, .chip = chips::board0, .line = 5, .level = 1},
        {.what = "on-board 0", .tag = kRelay, .value = 0.0, .chip = chips::board0, .line = 5, .level = 0},
        {.what = "expander 1 drives 0", .tag = kLamp, .value = 1.0, .chip = chips::outCard, .line = 3, .level = 0},
        {.what = "expander 0 drives 1", .tag = kLamp, .value = 0.0, .chip = chips::outCard, .line = 3, .level = 1},
        {.what = "expander 1 again", .tag = kLamp, .value = 1.0, .chip = chips::outCard, .line = 3, .level = 0},
    };
    for (const LineWrite& write : writes) {
        SCOPED_TRACE(write.what);
        writeAndExpect(write);
        // gpioset has exited; the latch keeps the level, as an expander's does.
        EXPECT_EQ(write.chip.direction(write.line), 'o');
    }
    EXPECT_EQ(logCount("Error!!Failed to Set GPio"), 0u);
}

// Drives the Lamp line to 1 while the expander still answers. The failing write of 1.0 would drive
// it to 0, so a level that stays 1 proves the write never reached the chip.
TEST_F(DriverInVm, WriteToAnExpanderThatDoesNotAnswerIsReportedAndStillStored) {
    start(outputs());
    ASSERT_TRUE(waitForLog("[GPIO_INIT] Skipping XML DO interface key=1_4"));
    ExternTagData off{0.0, 0, 0};
    ASSERT_EQ(driver->writeTag(kLamp, &off), 0);
    ASSERT_EQ(chips::outCard.level(3), 1);

    // A new output request has to talk to the expander, so gpioset fails.
    chips::outCard.failWith(EIO);
    ExternTagData on{1.0, 0, 0};
    // The write returns 0 although gpioset fails; the failure shows only in the log.
    EXPECT_EQ(driver->writeTag(kLamp, &on), 0);
    EXPECT_EQ(logCount("Error!!Failed to Set GPio  3"), 1u);
    EXPECT_EQ(logCount("gpioset: error setting the GPIO line values: Input/output error"), 1u);
    EXPECT_EQ(chips::outCard.level(3), 1);
    // The tag holds the requested value, so here it differs from what the line shows.
    EXPECT_EQ(tag(kLamp).value, 1.0);
}
