// Cards that stop answering on the bus while the driver runs, and cards whose
// line request the kernel refuses at start.
#include <cerrno>
#include <cstring>
#include <memory>

#include "driver_fixture.h"
#include "line_holder.h"

TEST_F(DriverInVm, FailingCardIsRemovedAtTheFourthPassAndBackAtTheFirstGoodProbe) {
    ASSERT_NO_FATAL_FAILURE(startSettled(steadyMovedKept(1), {0, 1, 2}));
    const std::string card = "Interface=1_1 Chip=" + chipNumber(chips::card1) + " I2CBus=1 ID=1 | ";

    struct Loss {
        const char* name;
        int error;
        int levelWhileAway;  // the input that changes while the card is away
    };
    const Loss losses[] = {{.name = "EIO", .error = EIO, .levelWhileAway = 0},
                           {.name = "EREMOTEIO, as an I2C NAK gives", .error = EREMOTEIO, .levelWhileAway = 1}};
    std::size_t round = 0;
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        ++round;
        const double valueBefore = tag(1).value;

        chips::card1.failWith(loss.error);
        ASSERT_TRUE(waitForLog("[DI_CARD_REMOVED] I2CBus=1 ID=1", round));
        ASSERT_TRUE(waitForLog("[HEALTH CHANGE] " + card + "Healthy=0 FailCount=4", round));
        ASSERT_NO_FATAL_FAILURE(expectTagsLost({1, 2}));

        // While the card is away its inputs are not read at all.
        chips::card1.pull(0, loss.levelWhileAway);
        ASSERT_TRUE(waitHealthPasses(3));
        EXPECT_EQ(tag(1).value, valueBefore);
        EXPECT_EQ(logCount("[DI_CARD_REMOVED] I2CBus=1 ID=1"), round) << "reported once per loss";
        EXPECT_EQ(logCount("[HEALTH CHANGE] " + card), 2 * round - 1);

        chips::card1.failWith(0);
        ASSERT_TRUE(waitForLog("[DI_CARD_RECOVERED] I2CBus=1 ID=1", round));
        ASSERT_TRUE(waitForLog("[HEALTH CHANGE] " + card + "Healthy=1 FailCount=0", round));
        const double valueAfter = loss.levelWhileAway == 0 ? 1.0 : 0.0;
        ASSERT_TRUE(waitForValue(1, valueAfter));
        ASSERT_TRUE(waitForQuality({1, 2}, 0));

        // The unchanged input gets exactly its return to good quality.
        const auto kept = takeBuffer(2);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].quality, 0);
        // The changed one may also see the return before its first good read,
        // depending on which pass ran first; it ends good with the new level.
        const auto moved = takeBuffer(1);
        ASSERT_FALSE(moved.empty());
        EXPECT_LE(moved.size(), 2u);
        EXPECT_EQ(moved.back().value, valueAfter);
        for (const auto& record : moved) EXPECT_EQ(record.quality, 0);
    }
    EXPECT_LT(logFind("[DI_CARD_REMOVED] I2CBus=1 ID=1"), logFind("[DI_CARD_RECOVERED] I2CBus=1 ID=1"));
    // The other card never noticed.
    EXPECT_EQ(logCount("[DI_CARD_REMOVED] I2CBus=1 ID=0"), 0u);
    const auto steady = takeBuffer(0);
    ASSERT_EQ(steady.size(), 1u);
    EXPECT_EQ(steady[0].quality, 0);
}

enum class Refusal { LineHeldByAnotherProcess, CardDoesNotAnswer };

class RefusedRequest : public DriverInVm, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRequest, CardKeepsTheDefaultQualityUntilTheNextStart) {
    const VmChip& chip = chips::card0;
    std::unique_ptr<LineHolder> holder;
    int error = EIO;
    if (GetParam() == Refusal::LineHeldByAnotherProcess) {
        holder = std::make_unique<LineHolder>(chip, 1);
        ASSERT_TRUE(waitUntil([&] { return holder->holding(); }));
        error = EBUSY;
    } else {
        chip.failWith(EIO);
    }
    const Config config =
        Config().card("DI1", 1, 0).card("DI2", 1, 1).input("A", 0, "DI1").input("B", 1, "DI1").input("Other", 0, "DI2");
    start(config);

    const std::string path = "/dev/gpiochip" + chipNumber(chip);
    ASSERT_TRUE(waitForLog("[GPIO_INIT] IOCTL FAILED for " + path + " → DI card not responding or pins invalid"));
    EXPECT_EQ(logCount(std::string("[GPIO_INIT] ioctl failed: ") + std::strerror(error)), 1u);
    EXPECT_EQ(logCount("[GPIO_INIT] SUCCESS interface=1_0 "), 0u);
    ASSERT_TRUE(waitForQuality({2}, 0)) << "the other card is polled as usual";
    ASSERT_TRUE(waitHealthPasses(5));
    EXPECT_EQ(tag(0).quality, kDefaultQuality);
    EXPECT_EQ(tag(1).quality, kDefaultQuality);
    EXPECT_EQ(logCount("[DI_CARD_REMOVED] I2CBus=1 ID=0"), 0u) << "it was never there";

    // Lines are requested once per start: freeing them changes nothing now...
    holder.reset();
    chip.failWith(0);
    ASSERT_TRUE(waitHealthPasses(2));
    EXPECT_EQ(tag(0).quality, kDefaultQuality);
    EXPECT_EQ(logCount("[DI_CARD_RECOVERED] I2CBus=1 ID=0"), 0u);

    // ...and the next start gets them.
    stop();
    start(config);
    ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_0 chip=" + chipNumber(chip) + " fd="));
    ASSERT_TRUE(waitForQuality({0, 1, 2}, 0));
    EXPECT_EQ(chip.consumer(1), "dido");
}

INSTANTIATE_TEST_SUITE_P(VmKernel, RefusedRequest,
                         ::testing::Values(Refusal::LineHeldByAnotherProcess, Refusal::CardDoesNotAnswer),
                         [](const auto& info) {
                             return info.param == Refusal::LineHeldByAnotherProcess ? "LineHeldByAnotherProcess"
                                                                                    : "CardDoesNotAnswer";
                         });
