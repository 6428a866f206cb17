// Inputs read through the kernel's line handles: inversion, first qualities,
// changes in order, and a card of the largest size one request takes.
#include "driver_fixture.h"

TEST_F(DriverInVm, FirstPollInvertsAndTheFirstHealthPassMakesUnchangedTagsGood) {
    chips::card0.pull(0, 0);
    chips::card0.pull(1, 1);
    startLowAndHighLine();
}

TEST_F(DriverInVm, InputChangesReachTheBufferInOrder) {
    ASSERT_NO_FATAL_FAILURE(
        startSettled(Config().card("DI1", 1, 0).input("Moving", 2, "DI1").input("Still", 3, "DI1"), {0, 1}));

    // Each level is held until the driver has seen it, so no change is missed.
    for (int level : {0, 1, 0}) {
        chips::card0.pull(2, level);
        ASSERT_TRUE(waitForValue(0, level == 0 ? 1.0 : 0.0)) << "level " << level;
    }

    expectRecords(takeBuffer(0), {1.0, 0.0, 1.0});

    // Drained: the next call yields the current state alone.
    const auto after = takeBuffer(0);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].value, 1.0);
    const auto still = takeBuffer(1);
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still[0].value, 0.0);
}

TEST_F(DriverInVm, SixtyFourLinesOnOneCardAreReadInTagOrder) {
    const VmChip& card = chips::card2;
    ASSERT_EQ(card.lineCount(), 64u);
    Config config;
    config.card("DI3", 1, 2);
    // Pins in reverse order: the handle returns levels in request order, so a
    // mix-up between tag position and line offset would show.
    std::vector<int> tags;
    for (int index = 0; index < 64; ++index) {
        const int pin = 63 - index;
        card.pull(pin, pin % 3 == 0 ? 0 : 1);
        config.input("In" + std::to_string(pin), pin, "DI3");
        tags.push_back(index);
    }
    start(config);
    ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_2 chip=" + chipNumber(card) + " fd="));
    EXPECT_EQ(logCount("pins=64"), 1u);
    ASSERT_TRUE(waitForQuality(tags, 0));
    for (int index : tags) {
        const int pin = 63 - index;
        EXPECT_EQ(tag(index).value, pin % 3 == 0 ? 1.0 : 0.0) << "pin " << pin;
    }
}
