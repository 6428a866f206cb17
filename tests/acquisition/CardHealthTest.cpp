// The card health monitor, probe by probe, on a card with a real line handle.
#include <gtest/gtest.h>

#include <climits>

#include "OpenedCardsFixture.h"
#include "acquisition/ScanInternal.h"
#include "gpio/Gpio.h"

namespace {

// Drives check_interface_health one probe at a time on the test's own thread, so the fail count,
// the healthy flag, the log, the live tag state and the change queues can be checked after any
// single probe. A test opens a three-input card, usually runs one good probe and takes its records
// to start from good tags and empty queues, then pulls chip 4 to make probes fail and puts it back
// to let them succeed.
class CardHealthTest : public OpenedCardsTest {
protected:
    void SetUp() override {
        OpenedCardsTest::SetUp();
        // The chip has to be on the board before openCards runs, or the card would have no line
        // handle to probe.
        board.addChip(4, "1-0020", 16);
    }
    // Loads one card with three inputs, sizes the queues and opens its handle.
    InterfaceInfo& openCard(int defaultQuality = 64) {
        openCards(Config()
                      .type("T")
                      .defaultQuality(defaultQuality)
                      .card("C", 1, 0)
                      .input("A", 0, "C")
                      .input("B", 1, "C")
                      .input("D", 2, "C"));
        // The key is bus and ID as interfaceKey builds them. The reference holds until the
        // registry is cleared, so a test that resets the database must open the card again.
        InterfaceInfo& card = g_Interface.at("1_0");
        EXPECT_GT(card.lineFd, 0);
        EXPECT_TRUE(card.healthy);
        return card;
    }
    size_t queued(int index) const { return g_tagBuffers[index].size(); }
};

TEST_F(CardHealthTest, FirstGoodProbeMakesLoadedTagsGood) {
    InterfaceInfo& card = openCard();
    log.clear();
    check_interface_health(card);
    EXPECT_TRUE(log.entries().empty());  // the card was healthy already
    // The load leaves the tags at the default quality 64; the probe clears it to 0 and queues one
    // record per tag.
    for (int index = 0; index < 3; ++index) {
        EXPECT_EQ(readTagLive(index).quality, 0);
        std::deque<ExternTagData> records = take(index);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].quality, 0);
    }
    check_interface_health(card);  // nothing left to change
    for (int index = 0; index < 3; ++index) EXPECT_EQ(queued(index), 0u);
}

TEST_F(CardHealthTest, ThreeFailuresThenAGoodProbeLeaveNoTrace) {
    InterfaceInfo& card = openCard();
    check_interface_health(card);
    for (int index = 0; index < 3; ++index) take(index);
    TagLiveState before = readTagLive(0);
    log.clear();

    board.pull(4);
    for (int probe = 1; probe <= 3; ++probe) {
        check_interface_health(card);
        EXPECT_EQ(card.failCount, probe);
        EXPECT_TRUE(card.healthy);
    }
    board.putBack(4);
    check_interface_health(card);
    EXPECT_EQ(card.failCount, 0);
    EXPECT_TRUE(card.healthy);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(queued(0), 0u);
    // An unchanged timestamp shows that the quality was not switched away and back between the
    // probes.
    EXPECT_EQ(readTagLive(0).timestamp, before.timestamp);
}

TEST_F(CardHealthTest, FourthFailureRemovesAndFirstGoodProbeRecovers) {
    InterfaceInfo& card = openCard();
    check_interface_health(card);
    for (int index = 0; index < 3; ++index) take(index);
    log.clear();

    board.pull(4);
    // Three failures are tolerated; the fourth takes the count past the limit and removes the
    // card.
    for (int probe = 0; probe < 4; ++probe) check_interface_health(card);
    EXPECT_FALSE(card.healthy);
    EXPECT_EQ(card.failCount, 4);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[DI_CARD_REMOVED] I2CBus=1 ID=0"});
    for (int index = 0; index < 3; ++index) {
        TagLiveState live = readTagLive(index);
        EXPECT_EQ(live.quality, 64);
        std::deque<ExternTagData> records = take(index);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].quality, 64);
        EXPECT_EQ(records[0].value, live.value);
        EXPECT_EQ(records[0].timestamp, live.timestamp);
    }

    // Failures five and six still count, but an already removed card is neither logged nor
    // recorded again.
    check_interface_health(card);
    check_interface_health(card);
    EXPECT_EQ(card.failCount, 6);
    EXPECT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(queued(0), 0u);

    board.putBack(4);
    check_interface_health(card);
    EXPECT_TRUE(card.healthy);
    EXPECT_EQ(card.failCount, 0);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_INFO, "[DI_CARD_RECOVERED] I2CBus=1 ID=0"));
    for (int index = 0; index < 3; ++index) {
        std::deque<ExternTagData> records = take(index);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].quality, 0);
    }
}

// Only the low byte of the default quality reaches the tag: 256 is 0x100 and adds nothing, while
// 0x1C0 adds 0xC0, turning 0x01 into 0xC1.
TEST_F(CardHealthTest, RemovalOrsTheDefaultQualityBits) {
    struct Case {
        int defaultQuality;
        uint8_t before;
        uint8_t after;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {.defaultQuality = 64, .before = 0x00, .after = 0x40, .recorded = true},
        {.defaultQuality = 64, .before = 0x01, .after = 0x41, .recorded = true},
        {.defaultQuality = 64, .before = 0x40, .after = 0x40, .recorded = false},
        {.defaultQuality = 256, .before = 0x00, .after = 0x00, .recorded = false},
        {.defaultQuality = 0x1C0, .before = 0x01, .after = 0xC1, .recorded = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.defaultQuality);
        // Handles go first, because the reset empties the registry that holds their descriptors.
        release_gpio_handles();
        resetTagDatabase();
        InterfaceInfo& card = openCard(c.defaultQuality);
        // Writes the live state without queuing a record, so a queued one can only come from the
        // removal. Timestamp 5 is far from the real clock and reveals any new stamp.
        writeTagLive(0, TagLiveState{1.0, c.before, 5});
        log.clear();
        board.pull(4);
        for (int probe = 0; probe < 4; ++probe) check_interface_health(card);
        board.putBack(4);
        EXPECT_FALSE(card.healthy);
        EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR, "[DI_CARD_REMOVED] I2CBus=1 ID=0"));
        TagLiveState live = readTagLive(0);
        EXPECT_EQ(live.quality, c.after);
        EXPECT_EQ(live.value, 1.0);
        EXPECT_EQ(queued(0), c.recorded ? 1u : 0u);
        if (!c.recorded) {
            EXPECT_EQ(live.timestamp, 5);
        }
    }
}

TEST_F(CardHealthTest, RemovalIntoFullQueueDropsOldest) {
    InterfaceInfo& card = openCard();
    check_interface_health(card);  // tags good, so that the removal changes them
    take(0);
    // Fills the queue to its limit with timestamps 0 to 9999. The removal's record is one too
    // many, so timestamp 0 is dropped and 1 becomes the front.
    for (int n = 0; n < 10000; ++n) appendChangeRecord(0, makeChangeRecord(TagLiveState{0, 0, n}));
    board.pull(4);
    for (int probe = 0; probe < 4; ++probe) check_interface_health(card);
    std::deque<ExternTagData> records = take(0);
    ASSERT_EQ(records.size(), 10000u);
    EXPECT_EQ(records.front().timestamp, 1);
    EXPECT_EQ(records.back().quality, 64);
}

TEST_F(CardHealthTest, CardWithoutHandleNeverReportsAndCountsWithoutOverflow) {
    InterfaceInfo& card = openCard();
    release_gpio_handles();
    // Starting out unhealthy, the card passes the failure limit without a change of state to
    // report: 1 plus ten failed probes gives 11.
    card.healthy = false;
    card.failCount = 1;
    log.clear();
    for (int probe = 0; probe < 10; ++probe) check_interface_health(card);
    EXPECT_EQ(card.failCount, 11);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(readTagLive(0).quality, 64);
    EXPECT_EQ(queued(0), 0u);

    // The first probe reaches INT_MAX and the second must stay there, since overflowing a signed
    // int is undefined.
    card.failCount = INT_MAX - 1;
    check_interface_health(card);
    check_interface_health(card);
    EXPECT_EQ(card.failCount, INT_MAX);
    EXPECT_FALSE(card.healthy);
}

}  // namespace
