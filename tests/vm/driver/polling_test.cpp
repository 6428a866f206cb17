// Inputs read through the kernel's line handles: inversion, first qualities,
// changes in order, and a card of the largest size one request takes.
#include "driver_fixture.h"

TEST_F(DriverInVm, FirstPollInvertsAndTheFirstHealthPassMakesUnchangedTagsGood) {
    chips::card0.pull(0, 0);
    chips::card0.pull(1, 1);
    start(Config().card("DI1", 1, 0).input("LineLow", 0, "DI1").input("LineHigh", 1, "DI1"));
    ASSERT_TRUE(waitForQuality({0, 1}, 0));

    // The line at 0 changed the tag at the first poll: one record, good.
    const auto low = takeBuffer(0);
    ASSERT_EQ(low.size(), 1u);
    EXPECT_EQ(low[0].value, 1.0);
    EXPECT_EQ(low[0].quality, 0);
    // The line at 1 left the value at 0; only the health pass gave it quality 0.
    const auto high = takeBuffer(1);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(high[0].value, 0.0);
    EXPECT_EQ(high[0].quality, 0);
    EXPECT_LE(low[0].timestamp, high[0].timestamp);
}

TEST_F(DriverInVm, InputChangesReachTheBufferInOrder) {
    start(Config().card("DI1", 1, 0).input("Moving", 2, "DI1").input("Still", 3, "DI1"));
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    takeBuffer(0);
    takeBuffer(1);

    // Each level is held until the driver has seen it, so no change is missed.
    for (int level : {0, 1, 0}) {
        chips::card0.pull(2, level);
        ASSERT_TRUE(waitForValue(0, level == 0 ? 1.0 : 0.0)) << "level " << level;
    }

    const auto changes = takeBuffer(0);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].value, 1.0);
    EXPECT_EQ(changes[1].value, 0.0);
    EXPECT_EQ(changes[2].value, 1.0);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].quality, 0) << i;
        if (i > 0) {
            EXPECT_LE(changes[i - 1].timestamp, changes[i].timestamp) << i;
        }
    }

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
