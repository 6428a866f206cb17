// How often a card that stops answering is read, pass by pass, on the board.
// Every ioctl of the driver's code is counted on its way to the board (the
// executable is linked with --wrap=ioctl), so the test sees each line read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "IoctlWatch.h"
#include "OpenedCardsFixture.h"
#include "acquisition/ScanInternal.h"
#include "gpio/Gpio.h"

namespace {

// The scan thread runs a health pass after about every 20 poll passes (5 ms
// pause, 100 ms between health passes): ten of these make one second.
constexpr int kPollPassesPerHealthPass = 20;

class PulledCardReadTest : public OpenedCardsTest {
protected:
    void SetUp() override {
        OpenedCardsTest::SetUp();
        board.addChip(4, "1-0020", 16);
        board.addChip(5, "1-0021", 16);
        openCards(Config()
                      .type("T")
                      .card("A", 1, 0)
                      .card("B", 1, 1)
                      .input("Moved", 0, "A")
                      .input("Kept", 1, "A")
                      .input("Other", 0, "B"));
        cards = polledCards();
        ASSERT_EQ(cards.size(), 2u);
        pulled = &g_Interface.at("1_0");
        answering = &g_Interface.at("1_1");
        ASSERT_GT(pulled->lineFd, 0);
        ASSERT_GT(answering->lineFd, 0);
        cycles(1);
        for (int index = 0; index < 3; ++index) ASSERT_EQ(readTagLive(index).quality, 0);
        for (int index = 0; index < 3; ++index) take(index);
    }
    // Poll passes, each run of them closed by a health pass, as the scan thread runs them.
    void cycles(int healthPasses, int pollPasses = kPollPassesPerHealthPass) {
        for (int pass = 0; pass < healthPasses; ++pass) {
            for (int poll = 0; poll < pollPasses; ++poll) pollPass(cards, levels);
            healthPass();
        }
    }
    static long reads(const InterfaceInfo& card) { return ioctl_watch::valueReadsOn(card.lineFd); }

    PolledCards cards;
    InterfaceInfo* pulled = nullptr;
    InterfaceInfo* answering = nullptr;
    uint8_t levels[128] = {};
};

// A card that does not answer is polled every pass until it is declared
// removed at its fourth failed probe; from then on it is read once per health
// pass, and that read is its probe. The errno of the loss does not matter.
TEST_F(PulledCardReadTest, RemovedCardIsReadOncePerHealthPassAndComesBackWithFreshValues) {
    constexpr int kMoved = 0, kKept = 1, kOther = 2;
    const int nackErrors[] = {ENXIO, EREMOTEIO, EIO};
    int movedLevel = 1;  // the line's level; the tag reads its inverse
    size_t round = 0;
    for (int error : nackErrors) {
        SCOPED_TRACE(std::strerror(error));
        ++round;
        board.pull(4, error);
        const long readsBeforeRemoval = reads(*pulled);
        cycles(3);
        EXPECT_TRUE(pulled->healthy);
        EXPECT_EQ(log.count("[DI_CARD_REMOVED] I2CBus=1 ID=0"), round - 1);
        cycles(1);
        EXPECT_FALSE(pulled->healthy);
        EXPECT_EQ(pulled->failCount, 4);
        EXPECT_EQ(log.count("[DI_CARD_REMOVED] I2CBus=1 ID=0"), round);
        // Until its removal the card is still read by every poll pass.
        EXPECT_EQ(reads(*pulled) - readsBeforeRemoval, 4 * (kPollPassesPerHealthPass + 1));
        for (int index : {kMoved, kKept}) ASSERT_EQ(take(index).size(), 1u) << "the removal's record";

        // One second of the scan thread while the card stays away, its input changed.
        movedLevel = 1 - movedLevel;
        board.setInput(4, 0, movedLevel);
        const long pulledBefore = reads(*pulled), answeringBefore = reads(*answering);
        cycles(10);
        EXPECT_EQ(reads(*pulled) - pulledBefore, 10);
        EXPECT_EQ(reads(*answering) - answeringBefore, 10 * (kPollPassesPerHealthPass + 1));
        EXPECT_EQ(pulled->failCount, 14);
        for (int index : {kMoved, kKept}) EXPECT_TRUE(take(index).empty()) << index;

        // Back on the bus: the poll pass still leaves it to the next health
        // pass, whose one read records the new level before the card is declared back.
        board.putBack(4);
        const long readsWhileBack = reads(*pulled);
        for (int poll = 0; poll < kPollPassesPerHealthPass; ++poll) pollPass(cards, levels);
        EXPECT_EQ(reads(*pulled), readsWhileBack);
        EXPECT_EQ(readTagLive(kMoved).quality, 64);
        healthPass();
        EXPECT_EQ(reads(*pulled), readsWhileBack + 1);
        EXPECT_TRUE(pulled->healthy);
        EXPECT_EQ(log.count("[DI_CARD_RECOVERED] I2CBus=1 ID=0"), round);
        const std::deque<ExternTagData> moved = take(kMoved);
        ASSERT_EQ(moved.size(), 1u) << "the fresh level, good, is the one record of the return";
        EXPECT_EQ(moved[0].value, movedLevel == 0 ? 1.0 : 0.0);
        EXPECT_EQ(moved[0].quality, 0);
        const std::deque<ExternTagData> kept = take(kKept);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].quality, 0);

        // Healthy again: read by every poll pass.
        const long readsAfterReturn = reads(*pulled);
        cycles(1);
        EXPECT_EQ(reads(*pulled) - readsAfterReturn, kPollPassesPerHealthPass + 1);
    }
    EXPECT_TRUE(take(kOther).empty()) << "the other card never noticed";
}

}  // namespace
