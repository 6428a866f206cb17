// Chatter blocking of an input on an event card, its reads driven directly:
// the changes counted are the event-stamped ones, a pulse between two reads
// counting as two, and the block and its release carry the edges' times.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "OpenedCardsFixture.h"
#include "acquisition/EventWait.h"
#include "acquisition/ScanInternal.h"

namespace {

constexpr int kChattery = 0;  // line 0 of the card; idle at 1, which reads as value 0
constexpr int kPlain = 1;     // line 1, unfiltered
constexpr int kWindowMs = 400;
constexpr uint8_t kChatterBlocked = 32;  // the default quality of a tag blocked for chatter

class EventChatterTest : public OpenedCardsTest {
protected:
    void SetUp() override {
        OpenedCardsTest::SetUp();
        board.addChip(4, "1-0020", 16);
        openCards(Config()
                      .drv("InputEvents=\"1\"")
                      .card("C", 1, 0)
                      .input("Chattery", 0, "C")
                      .with("ChatterCount=\"3\" ChatterWindow=\"" + std::to_string(kWindowMs) + "\"")
                      .input("Plain", 1, "C"));
        PolledCards polled = polledCards();
        cards = takeEventCards(polled);
        ASSERT_EQ(cards.size(), 1u);
        ASSERT_TRUE(cards[0].filtered);
        serviceEventCard(cards[0], levels);  // the first read
        take(kChattery);
        take(kPlain);
    }
    // Sets the line and returns the moment just before, for the edge's time tag.
    int64_t set(int line, int level) {
        int64_t before = pbsgetTime();
        board.setInput(4, line, level);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return before;
    }
    void read() { ASSERT_TRUE(serviceEventCard(cards[0], levels)); }

    EventCards cards;
    uint8_t levels[kMaxTagsPerInterface] = {};
};

TEST_F(EventChatterTest, FourthChangeWithinTheWindowBlocksAtItsEdgeAndAQuietWindowReleases) {
    // A change, a pulse between two reads (two changes, there and back), and a
    // change: four within the window, the fourth blocks. Tag values are the
    // lines' inverse.
    std::vector<int64_t> edges;
    edges.push_back(set(0, 0));
    read();
    edges.push_back(set(0, 1));
    edges.push_back(set(0, 0));
    read();
    edges.push_back(set(0, 1));
    const int64_t lastEdgeRead = pbsgetTime();
    read();
    EXPECT_EQ(log.count("[TAG] Chattery tagIndex=0 chatter: more than 3 changes within 400 ms, blocked at value 0"),
              1u);
    EXPECT_EQ(readTagLive(kChattery).quality, kChatterBlocked);

    // Blocked: a change is not stored, and the unfiltered line is.
    const int64_t blockedChange = set(0, 0);
    set(1, 0);
    read();
    EXPECT_EQ(readTagValue(kChattery), 0.0);
    EXPECT_EQ(readTagValue(kPlain), 1.0);
    ASSERT_EQ(take(kPlain).size(), 1u);
    EXPECT_EQ(log.count("released"), 0u);

    // A read a whole window after the last edge releases it at the level read.
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs + 50));
    read();
    EXPECT_EQ(log.count("[TAG] Chattery tagIndex=0 chatter: quiet for 400 ms, released at value 1"), 1u);

    std::deque<ExternTagData> records = take(kChattery);
    ASSERT_EQ(records.size(), 5u);
    struct Expected {
        double value;
        uint8_t quality;
    };
    const Expected expected[] = {{1.0, 0}, {0.0, 0}, {1.0, 0}, {0.0, kChatterBlocked}, {1.0, 0}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].value, expected[i].value);
        EXPECT_EQ(records[i].quality, expected[i].quality);
    }
    // The four changes and the block carry their edges' times, the release its read's.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(records[i].timestamp, edges[i]);
        EXPECT_LE(records[i].timestamp, i + 1 < 4 ? edges[i + 1] : lastEdgeRead);
    }
    EXPECT_GE(records[4].timestamp, blockedChange + kWindowMs);
}

}  // namespace
