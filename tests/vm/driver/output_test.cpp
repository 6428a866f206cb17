// Output writes through Debian's gpioset, seen on the line by the chip itself.
#include <cerrno>

#include "driver_fixture.h"

namespace {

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

    struct Write {
        const char* what;
        int tag;
        double value;
        const VmChip& chip;
        unsigned line;
        int level;
    };
    const Write writes[] = {
        {"on-board 1", kRelay, 1.0, chips::board0, 5, 1},
        {"on-board 0", kRelay, 0.0, chips::board0, 5, 0},
        {"expander 1 drives 0", kLamp, 1.0, chips::outCard, 3, 0},
        {"expander 0 drives 1", kLamp, 0.0, chips::outCard, 3, 1},
        {"expander 1 again", kLamp, 1.0, chips::outCard, 3, 0},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.what);
        ExternTagData record{write.value, 0, 0};
        EXPECT_EQ(driver->writeTag(write.tag, &record), 0);
        // gpioset has exited; the latch keeps the level, as an expander's does.
        EXPECT_EQ(write.chip.direction(write.line), 'o');
        EXPECT_EQ(write.chip.level(write.line), write.level);
        EXPECT_EQ(tag(write.tag).value, write.value);
    }
    EXPECT_EQ(logCount("Error!!Failed to Set GPio"), 0u);
}

TEST_F(DriverInVm, WriteToAnExpanderThatDoesNotAnswerIsReportedAndStillStored) {
    start(outputs());
    ASSERT_TRUE(waitForLog("[GPIO_INIT] Skipping XML DO interface key=1_4"));
    ExternTagData off{0.0, 0, 0};
    ASSERT_EQ(driver->writeTag(kLamp, &off), 0);
    ASSERT_EQ(chips::outCard.level(3), 1);

    // A new output request has to talk to the expander, so gpioset fails.
    chips::outCard.failWith(EIO);
    ExternTagData on{1.0, 0, 0};
    EXPECT_EQ(driver->writeTag(kLamp, &on), 0);
    EXPECT_EQ(logCount("Error!!Failed to Set GPio  3"), 1u);
    EXPECT_EQ(logCount("gpioset: error setting the GPIO line values: Input/output error"), 1u);
    EXPECT_EQ(chips::outCard.level(3), 1);
    EXPECT_EQ(tag(kLamp).value, 1.0);
}
