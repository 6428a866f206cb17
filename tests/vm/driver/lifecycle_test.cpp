// Starting again in one process, and a chip that goes away and comes back.
#include "driver_fixture.h"

TEST_F(DriverInVm, StartStopStartGetsItsLinesAgain) {
    const Config config = Config().card("DI1", 1, 0).input("In", 4, "DI1");
    start(config);
    ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_0 "));
    ASSERT_TRUE(waitForQuality({0}, 0));
    EXPECT_EQ(chips::card0.consumer(4), "dido");
    stop();

    start(config);
    ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_0 ", 2));
    EXPECT_EQ(logCount("[GPIO_INIT] IOCTL FAILED"), 0u);
    ASSERT_TRUE(waitForQuality({0}, 0));
    EXPECT_EQ(tag(0).value, 0.0);
    chips::card0.pull(4, 0);
    ASSERT_TRUE(waitForValue(0, 1.0));
    const auto records = takeBuffer(0);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().value, 1.0);
    EXPECT_EQ(records.back().quality, 0);
}

// Changes the chip numbering for good, so the guest script runs it last.
TEST_F(DriverInVm, UnregisteredChipIsRemovedAndFoundUnderItsNewNumberAtTheNextStart) {
    const VmChip& chip = chips::spare;
    const std::string before = chipNumber(chip);
    const Config config = Config().card("DI6", 1, 5).input("A", 0, "DI6").input("B", 1, "DI6");
    start(config);
    ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_5 chip=" + before + " fd="));
    ASSERT_TRUE(waitForQuality({0, 1}, 0));

    chip.setRegistered(false);
    ASSERT_TRUE(waitForLog("[DI_CARD_REMOVED] I2CBus=1 ID=5"));
    ASSERT_TRUE(waitForQuality({0, 1}, kDefaultQuality));

    // The driver's handle still holds the old chip, so the kernel keeps its
    // number taken and the chip comes back under another one.
    chip.setRegistered(true);
    const std::string after = chipNumber(chip);
    EXPECT_NE(after, before);
    EXPECT_GE(std::stoi(after), 4);
    // The old handle answers no more: no return until the next start.
    ASSERT_TRUE(waitHealthPasses(3));
    EXPECT_EQ(logCount("[DI_CARD_RECOVERED] I2CBus=1 ID=5"), 0u);
    EXPECT_EQ(tag(0).quality, kDefaultQuality);

    stop();
    start(config);
    ASSERT_TRUE(waitForLog("Detected DI Chip -> Key:1_5  Chip:" + after));
    ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_5 chip=" + after + " fd="));
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
}
