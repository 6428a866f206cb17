// The poll pass with ParallelBuses: each bus after the first read on a reader
// thread of its own, the changes recorded by the pass's own thread in card
// order. The ioctls are watched on their way to the board (the executable is
// linked with --wrap=ioctl), so the test sees which thread read each card.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "IoctlWatch.h"
#include "OpenedCardsFixture.h"
#include "acquisition/BusReaders.h"
#include "acquisition/ScanInternal.h"

namespace {

// Two cards on each of two buses, one input each, listed bus 2 first so that
// the cards' order is not the configuration's.
constexpr int kFarA = 0, kFarB = 1, kNearA = 2, kNearB = 3;
struct Card {
    int chip;
    const char* key;
};
const Card kCards[] = {{12, "2_0"}, {13, "2_1"}, {4, "1_0"}, {5, "1_1"}};

class BusReadsTest : public OpenedCardsTest {
protected:
    void SetUp() override {
        OpenedCardsTest::SetUp();
        board.addChip(4, "1-0020", 16);
        board.addChip(5, "1-0021", 16);
        board.addChip(12, "2-0020", 16);
        board.addChip(13, "2-0021", 16);
    }
    void openTwoBuses() {
        openCards(Config()
                      .logLevel(2)
                      .type("T")
                      .card("FarA", 2, 0)
                      .card("FarB", 2, 1)
                      .card("NearA", 1, 0)
                      .card("NearB", 1, 1)
                      .input("FarA0", 0, "FarA")
                      .input("FarB0", 0, "FarB")
                      .input("NearA0", 0, "NearA")
                      .input("NearB0", 0, "NearB"));
        cards = polledCards();
        ASSERT_EQ(cards.size(), 4u);
        for (const Card& card : kCards) ASSERT_GT(g_Interface.at(card.key).lineFd, 0) << card.key;
        // Settled: the first pass's records and the health pass's good quality taken.
        pollPass(cards, levels);
        healthPass();
        for (int index = 0; index < 4; ++index) take(index);
    }
    int fdOf(const char* key) const { return g_Interface.at(key).lineFd; }
    // The order in which the pass's [TAG] lines named the tags.
    std::vector<std::string> recordedTags() const {
        std::vector<std::string> names;
        for (const LogEntry& entry : log.matching("[TAG] ")) {
            const std::size_t start = entry.message.find("[TAG] ") + 6;
            names.push_back(entry.message.substr(start, entry.message.find(' ', start) - start));
        }
        return names;
    }

    PolledCards cards;
    uint8_t levels[128] = {};
};

TEST_F(BusReadsTest, EachFurtherBusIsReadOnAThreadOfItsOwnAndTheChangesAreRecordedInCardOrder) {
    ASSERT_NO_FATAL_FAILURE(openTwoBuses());
    BusReaders readers(cards);
    ASSERT_TRUE(readers.active());
    EXPECT_EQ(log.count("[SCAN] ParallelBuses: 2 buses read side by side"), 1u);
    const std::size_t tagLinesBefore = recordedTags().size();

    // Every card's input changes, as if on one pass: two passes, there and back.
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        for (const Card& card : kCards) board.setInput(card.chip, 0, level);
        pollPassByBus(cards, readers, levels);
        for (int index = 0; index < 4; ++index) {
            const std::deque<ExternTagData> records = take(index);
            ASSERT_EQ(records.size(), 1u) << index;
            EXPECT_EQ(records[0].value, level == 0 ? 1.0 : 0.0);
            EXPECT_EQ(records[0].quality, 0);
        }
    }
    // The cards' key order, as the pass without the readers records them.
    const std::vector<std::string> names = recordedTags();
    const std::vector<std::string> expected = {"NearA0", "NearB0", "FarA0", "FarB0",
                                               "NearA0", "NearB0", "FarA0", "FarB0"};
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(tagLinesBefore), names.end()), expected);

    // Bus 1, first in key order, on the pass's thread; bus 2 on one other thread.
    const std::thread::id here = std::this_thread::get_id();
    EXPECT_EQ(ioctl_watch::lastValueReaderOn(fdOf("1_0")), here);
    EXPECT_EQ(ioctl_watch::lastValueReaderOn(fdOf("1_1")), here);
    const std::thread::id reader = ioctl_watch::lastValueReaderOn(fdOf("2_0"));
    EXPECT_NE(reader, here);
    EXPECT_NE(reader, std::thread::id{});
    EXPECT_EQ(ioctl_watch::lastValueReaderOn(fdOf("2_1")), reader);

    // Nothing changed: nothing recorded, every card read once more.
    const long before = ioctl_watch::valueReadsOn(fdOf("2_1"));
    pollPassByBus(cards, readers, levels);
    EXPECT_EQ(ioctl_watch::valueReadsOn(fdOf("2_1")), before + 1);
    for (int index = 0; index < 4; ++index) EXPECT_TRUE(take(index).empty()) << index;
}

TEST_F(BusReadsTest, CardsOnOneBusNeedNoReaderThread) {
    openCards(Config().type("T").card("A", 1, 0).card("B", 1, 1).input("A0", 0, "A").input("B0", 0, "B"));
    cards = polledCards();
    ASSERT_EQ(cards.size(), 2u);
    const BusReaders readers(cards);
    EXPECT_FALSE(readers.active());
    EXPECT_EQ(log.count("[SCAN] ParallelBuses"), 0u);
}

// A card of the readers' bus that stops answering: its failed reads record
// nothing, it is removed at its fourth failed probe as without the readers,
// and from then on the poll pass leaves it to the health pass.
TEST_F(BusReadsTest, ACardThatStopsAnsweringOnTheReadersBusIsLeftToTheHealthPass) {
    ASSERT_NO_FATAL_FAILURE(openTwoBuses());
    BusReaders readers(cards);
    ASSERT_TRUE(readers.active());
    board.pull(13, ENXIO);
    for (int health = 0; health < 4; ++health) {
        for (int poll = 0; poll < 3; ++poll) pollPassByBus(cards, readers, levels);
        healthPass();
    }
    EXPECT_FALSE(g_Interface.at("2_1").healthy);
    EXPECT_EQ(log.count("[DI_CARD_REMOVED] I2CBus=2 ID=1"), 1u);
    ASSERT_EQ(take(kFarB).size(), 1u) << "the removal's record only";
    const long removedReads = ioctl_watch::valueReadsOn(fdOf("2_1"));
    const long otherReads = ioctl_watch::valueReadsOn(fdOf("2_0"));
    board.setInput(12, 0, 0);
    for (int poll = 0; poll < 5; ++poll) pollPassByBus(cards, readers, levels);
    EXPECT_EQ(ioctl_watch::valueReadsOn(fdOf("2_1")), removedReads);
    EXPECT_EQ(ioctl_watch::valueReadsOn(fdOf("2_0")), otherReads + 5);
    ASSERT_EQ(take(kFarA).size(), 1u) << "the other card of its bus still read";
    for (int index : {kNearA, kNearB}) EXPECT_TRUE(take(index).empty()) << index;
}

}  // namespace
