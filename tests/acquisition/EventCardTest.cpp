// Input cards with edge events, on the virtual board: first the reads that an
// event triggers, driven directly, then the scan thread that waits for them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "BoardDriverFixture.h"
#include "acquisition/Acquisition.h"
#include "acquisition/EventWait.h"
#include "gpio/Gpio.h"

namespace {

const char kEvents[] = "<Drv LogLevel=\"2\" type=\"DIDO_Driver\" DefaultQuality=\"64\" InputEvents=\"1\"/>";

int64_t nowMs() {
    return pbsgetTime();
}

// One card of three inputs on chip 4, its handle opened as the set-up does.
class EventCardTest : public TagDbTest {
protected:
    void SetUp() override {
        TagDbTest::SetUp();
        board.addChip(4, "1-0020", 16);
    }
    void TearDown() override {
        release_gpio_handles();
        TagDbTest::TearDown();
    }
    EventCard& openCard() {
        loadDriverXML(scratch.write("c.xml", std::string("<Options>") + kEvents +
                                                 "<settings><interface Name=\"C\" I2CBus=\"1\" ID=\"0\"/>"
                                                 "</settings><Tags>"
                                                 "<Tag Name=\"A\" Type=\"DI\" Pin=\"0\" interface=\"C\"/>"
                                                 "<Tag Name=\"B\" Type=\"DI\" Pin=\"1\" interface=\"C\"/>"
                                                 "<Tag Name=\"D\" Type=\"DI\" Pin=\"2\" interface=\"C\"/>"
                                                 "</Tags></Options>"));
        replaceChangeQueues(tagCountNow());
        gpio_detect();
        init_gpio_handles();
        PolledCards polled = polledCards();
        cards = takeEventCards(polled);
        EXPECT_TRUE(polled.empty());
        EXPECT_EQ(cards.size(), 1u);
        serviceEventCard(cards.at(0), levels);  // the first read
        for (int index = 0; index < 3; ++index) take(index);
        return cards.at(0);
    }
    std::deque<ExternTagData> take(int index) {
        std::deque<ExternTagData> taken;
        TagLiveState current;
        takeChangeQueue(index, taken, current);
        return taken;
    }

    vboard::TestBoard board;
    LogCapture log;
    EventCards cards;
    uint8_t levels[kMaxTagsPerInterface];
};

TEST_F(EventCardTest, ChangeIsStampedWithItsEventNotWithTheRead) {
    EventCard& card = openCard();
    ASSERT_TRUE(card.card->eventLines);
    int64_t before = nowMs();
    board.setInput(4, 1, 0);
    int64_t after = nowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int64_t readFrom = nowMs();
    serviceEventCard(card, levels);

    std::deque<ExternTagData> changes = take(1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].value, 1.0);
    EXPECT_GE(changes[0].timestamp, before);
    EXPECT_LE(changes[0].timestamp, after);
    EXPECT_LT(changes[0].timestamp, readFrom);
    EXPECT_TRUE(take(0).empty());
    EXPECT_TRUE(take(2).empty());
}

TEST_F(EventCardTest, PulseBetweenReadsIsTwoChangesAndTheValueIsTheLevelRead) {
    EventCard& card = openCard();
    struct Case {
        const char* what;
        std::vector<int> levelsSet;  // on line 0, which starts at 1 (tag value 0)
        std::vector<double> recorded;
        double value;
    };
    const Case cases[] = {
        {"a pulse", {0, 1}, {1.0, 0.0}, 0.0},
        {"two pulses: one there and back, first and last edge", {0, 1, 0, 1}, {1.0, 0.0}, 0.0},
        {"a change and a pulse: one change", {0, 1, 0}, {1.0}, 1.0},
        {"back from the last case by a pulse", {1, 0, 1}, {0.0}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int64_t> stamps;
        for (int level : c.levelsSet) {
            board.setInput(4, 0, level);
            stamps.push_back(nowMs());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        serviceEventCard(card, levels);
        std::deque<ExternTagData> changes = take(0);
        ASSERT_EQ(changes.size(), c.recorded.size());
        for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].value, c.recorded[i]) << i;
        // The first at the first edge; a pulse's return at the last edge.
        EXPECT_LE(changes.front().timestamp, stamps.front());
        EXPECT_GE(changes.front().timestamp, stamps.front() - 3);
        if (changes.size() == 2) {
            EXPECT_LE(changes.back().timestamp, stamps.back());
            EXPECT_GE(changes.back().timestamp, stamps.back() - 3);
        }
        EXPECT_EQ(readTagValue(0), c.value);
    }
}

TEST_F(EventCardTest, LostEventsAreReportedAndTheValueSettles) {
    EventCard& card = openCard();
    // A request of three lines queues 16 events a line, rounded up to a power
    // of two as the kernel's fifo is: 64; beyond, the oldest are dropped.
    constexpr int kEdges = 81;
    for (int i = 0; i < kEdges; ++i) board.setInput(4, 2, i % 2 == 0 ? 0 : 1);
    serviceEventCard(card, levels);
    EXPECT_EQ(log.count("[EVENTS] I2CBus=1 ID=0 Chip=4 lost 17 edge events; the levels are read again"), 1u);
    EXPECT_EQ(readTagValue(2), 1.0);  // an odd count of edges ends at level 0: active
    EXPECT_EQ(take(2).size(), 1u);
    // Nothing is lost afterwards.
    board.setInput(4, 2, 1);
    serviceEventCard(card, levels);
    EXPECT_EQ(log.count("lost"), 1u);
    EXPECT_EQ(readTagValue(2), 0.0);
}

}  // namespace
