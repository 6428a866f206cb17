// Input cards with edge events, on the virtual board: first the reads that an
// event triggers, driven directly, then the scan thread that waits for them.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <thread>

#include "BoardDriverFixture.h"
#include "OpenedCardsFixture.h"
#include "acquisition/ScanInternal.h"
#include "acquisition/EventWait.h"
#include "gpio/Gpio.h"

namespace {

const char kEvents[] = "InputEvents=\"1\"";

int64_t nowMs() { return pbsgetTime(); }

uint64_t realtimeNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// One card of three inputs on chip 4, its handle opened as the set-up does.
class EventCardTest : public OpenedCardsTest {
protected:
    void SetUp() override {
        OpenedCardsTest::SetUp();
        board.addChip(4, "1-0020", 16);
    }
    EventCard& openCard() {
        openCards(Config().drv(kEvents).card("C", 1, 0).input("A", 0, "C").input("B", 1, "C").input("D", 2, "C"));
        PolledCards polled = polledCards();
        cards = takeEventCards(polled);
        EXPECT_TRUE(polled.empty());
        EXPECT_EQ(cards.size(), 1u);
        serviceEventCard(cards.at(0), levels);  // the first read
        for (int index = 0; index < 3; ++index) take(index);
        return cards.at(0);
    }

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
        {.what = "a pulse", .levelsSet = {0, 1}, .recorded = {1.0, 0.0}, .value = 0.0},
        {.what = "two pulses: one there and back, first and last edge",
         .levelsSet = {0, 1, 0, 1},
         .recorded = {1.0, 0.0},
         .value = 0.0},
        {.what = "a change and a pulse: one change", .levelsSet = {0, 1, 0}, .recorded = {1.0}, .value = 1.0},
        {.what = "back from the last case by a pulse", .levelsSet = {1, 0, 1}, .recorded = {0.0}, .value = 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct Set {
            int64_t before, after;
        };
        std::vector<Set> sets;
        for (int level : c.levelsSet) {
            int64_t before = nowMs();
            board.setInput(4, 0, level);
            sets.push_back({before, nowMs()});
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        serviceEventCard(card, levels);
        std::deque<ExternTagData> changes = take(0);
        ASSERT_EQ(changes.size(), c.recorded.size());
        for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].value, c.recorded[i]) << i;
        // The first at the first edge; a pulse's return at the last edge.
        EXPECT_GE(changes.front().timestamp, sets.front().before);
        EXPECT_LE(changes.front().timestamp, sets.front().after);
        if (changes.size() == 2) {
            EXPECT_GE(changes.back().timestamp, sets.back().before);
            EXPECT_LE(changes.back().timestamp, sets.back().after);
        }
        EXPECT_EQ(readTagValue(0), c.value);
    }
}

// A read can find a level whose edge event is queued only after it: that
// read records the change, and the late event must not read as a pulse.
TEST_F(EventCardTest, AnEdgeQueuedAfterTheReadThatFoundItsLevelIsThatChange) {
    EventCard& card = openCard();
    struct Case {
        const char* what;
        std::vector<int> edgesNow;  // set on line 0 with their events, 3 ms apart
        int heldLevel;              // then set with its event held back until after a read
        std::vector<double> recorded;
    };
    const Case cases[] = {
        {.what = "a change", .edgesNow = {}, .heldLevel = 0, .recorded = {1.0}},
        {.what = "a pulse's return", .edgesNow = {1}, .heldLevel = 0, .recorded = {0.0, 1.0}},
        {.what = "a change after a pulse", .edgesNow = {1, 0}, .heldLevel = 1, .recorded = {0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int level : c.edgesNow) {
            board.setInput(4, 0, level);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        // Stamped while the read ran, queued only after its look at the queue.
        board.setInputEdgeHeld(4, 0, c.heldLevel);
        uint64_t stampedNs = 0;
        board.afterNextRead([&] { stampedNs = realtimeNs(); });
        serviceEventCard(card, levels);
        board.raiseHeldEdge(4, 0, stampedNs);
        serviceEventCard(card, levels);
        std::deque<ExternTagData> changes = take(0);
        ASSERT_EQ(changes.size(), c.recorded.size());
        for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].value, c.recorded[i]) << i;
        EXPECT_EQ(readTagValue(0), c.recorded.back());
    }
    // The next real pulse, well after the late edge, is still recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    board.setInput(4, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    board.setInput(4, 0, 1);
    serviceEventCard(card, levels);
    std::deque<ExternTagData> pulse = take(0);
    ASSERT_EQ(pulse.size(), 2u);
    EXPECT_EQ(pulse[0].value, 1.0);
    EXPECT_EQ(pulse[1].value, 0.0);
}

// An edge stamped after a read began is taken with that read's look at the
// queue: counted once when the read found its level, and when it did not, the
// card is read again at once, though no descriptor will say so any more.
TEST_F(EventCardTest, AnEdgeStampedWhileTheReadRanIsCountedOnceAndReadAtOnce) {
    EventCard& card = openCard();
    board.setInputEdgeHeld(4, 0, 0);
    board.afterNextRead([&] { board.raiseHeldEdge(4, 0); });
    serviceEventCard(card, levels);
    serviceEventCard(card, levels);
    std::deque<ExternTagData> once = take(0);
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once[0].value, 1.0);

    PolledCards none;
    DIDOdrvrunning.store(true);
    int64_t before = nowMs();
    // The loop's first read samples line 1 just before it changes.
    board.afterNextRead([&] { board.setInput(4, 1, 0); });
    // With a health interval of a minute, only a read at once finds it soon.
    std::thread loop([&] { runEventLoop(none, cards, std::chrono::milliseconds(5), 60000, levels); });
    bool seen = eventually([] { return readTagValue(1) == 1.0; }, std::chrono::seconds(10));
    DIDOdrvrunning.store(false);
    wakeScanThread();
    loop.join();
    ASSERT_TRUE(seen);
    std::deque<ExternTagData> change = take(1);
    ASSERT_EQ(change.size(), 1u);
    EXPECT_GE(change[0].timestamp, before);
}

// An expander can report a short pulse as one edge. Its next change, past the
// time a late edge is waited for, is a real one and keeps its own edge's time tag.
TEST_F(EventCardTest, APulseReportedAsOneEdgeLeavesTheNextChangeItsTimeTag) {
    EventCard& card = openCard();
    board.setInputEdgeHeld(4, 1, 0);
    board.raiseHeldEdge(4, 1);
    board.setInputEdgeHeld(4, 1, 1);
    serviceEventCard(card, levels);
    std::deque<ExternTagData> pulse = take(1);
    ASSERT_EQ(pulse.size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    int64_t before = nowMs();
    board.setInput(4, 1, 0);
    int64_t after = nowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    serviceEventCard(card, levels);
    std::deque<ExternTagData> change = take(1);
    ASSERT_EQ(change.size(), 1u);
    EXPECT_EQ(change[0].value, 1.0);
    EXPECT_GE(change[0].timestamp, before);
    EXPECT_LE(change[0].timestamp, after);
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

// Reads in a row that each find edges dropped are one episode: one warning at
// its first read, and the total once it ends.
TEST_F(EventCardTest, EdgesLostOverSeveralReadsAreWarnedOnceWithTheirTotalAtTheEnd) {
    EventCard& card = openCard();
    // 64 events fit the request's buffer: 81 edges lose 17 each time.
    constexpr int kEdges = 81;
    for (int read = 0; read < 3; ++read) {
        // From the level the last round left: every set is an edge.
        for (int i = 0; i < kEdges; ++i) board.setInput(4, 2, (i + read) % 2 == 0 ? 0 : 1);
        serviceEventCard(card, levels);
    }
    EXPECT_EQ(log.count("lost"), 1u) << "one warning while the episode lasts";
    EXPECT_EQ(log.count("[EVENTS] I2CBus=1 ID=0 Chip=4 lost 17 edge events; the levels are read again"), 1u);
    board.setInput(4, 2, 1);
    serviceEventCard(card, levels);
    EXPECT_EQ(log.count("[EVENTS] I2CBus=1 ID=0 Chip=4 lost 51 edge events in all over 3 reads; none since"), 1u);
    serviceEventCard(card, levels);
    EXPECT_EQ(log.count("lost"), 2u);
    EXPECT_EQ(readTagValue(2), 0.0);
}

// A chip unregistered under its request: the event read fails with ENODEV,
// and the card is waited on no more, with one warning.
TEST_F(EventCardTest, AnEventReadThatFailsWithEnodevEndsTheWaitOnTheCard) {
    EventCard& card = openCard();
    board.removeChip(4);
    for (int read = 0; read < 2; ++read) EXPECT_FALSE(serviceEventCard(card, levels, EventsQueued::Yes));
    EXPECT_TRUE(card.hungUp);
    EXPECT_EQ(log.count("[EVENTS] I2CBus=1 ID=0 Chip=4: reading its events fails with ENODEV; its events are not "
                        "waited for any more, its health probes read it"),
              1u);
}

// A read that finds a change no event announced: once the edge is overdue,
// the card's interrupt counts as stopped, with one warning, and the card is
// read every cycle. A late edge, or a change made while the card did not
// answer, is no such sign.
TEST_F(EventCardTest, AChangeWhoseEventNeverComesMarksTheInterruptStopped) {
    struct Case {
        const char* what;
        std::function<void(vboard::TestBoard&, EventCard&, uint8_t*)> change;
        bool stopped;
    };
    const Case cases[] = {
        {.what = "the interrupt stops",
         .change =
             [](vboard::TestBoard& b, EventCard& card, uint8_t* levels) {
                 b.setNoIrq(4);
                 b.setInput(4, 0, 0);
                 serviceEventCard(card, levels);
             },
         .stopped = true},
        {.what = "an edge queued after the read that found its level",
         .change =
             [](vboard::TestBoard& b, EventCard& card, uint8_t* levels) {
                 b.setInputEdgeHeld(4, 0, 0);
                 uint64_t stampedNs = 0;
                 b.afterNextRead([&] { stampedNs = realtimeNs(); });
                 serviceEventCard(card, levels);
                 b.raiseHeldEdge(4, 0, stampedNs);
             },
         .stopped = false},
        {.what = "a change while the card did not answer",
         .change =
             [](vboard::TestBoard& b, EventCard& card, uint8_t* levels) {
                 b.pull(4);
                 serviceEventCard(card, levels);
                 b.setInput(4, 0, 0);
                 b.putBack(4);
                 serviceEventCard(card, levels);
             },
         .stopped = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventCard& card = openCard();
        c.change(board, card, levels);
        ASSERT_EQ(readTagValue(0), 1.0);
        EXPECT_FALSE(card.delivery.interruptStopped) << "not before the edge is overdue";
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        serviceEventCard(card, levels);
        serviceEventCard(card, levels);
        EXPECT_EQ(card.delivery.interruptStopped, c.stopped);
        EXPECT_EQ(log.count("[EVENTS] I2CBus=1 ID=0 Chip=4: an input changed with no edge event; the card's interrupt "
                            "has stopped, its lines are polled every cycle from now on"),
                  c.stopped ? 1u : 0u);
        std::deque<ExternTagData> records = take(0);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().value, 1.0);
        board.setNoIrq(4, false);
        board.setInput(4, 0, 1);
        release_gpio_handles();
        log.clear();
    }
}

TEST_F(EventCardTest, StopWakesTheWaitLongBeforeTheNextHealthPass) {
    openCard();
    PolledCards none;
    DIDOdrvrunning.store(true);
    // With a health interval of a minute, only the wake can end the wait soon.
    std::thread loop([&] { runEventLoop(none, cards, std::chrono::milliseconds(5), 60000, levels); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    board.setInput(4, 0, 0);
    ASSERT_TRUE(eventually([] { return readTagValue(0) == 1.0; }));
    auto stopFrom = std::chrono::steady_clock::now();
    DIDOdrvrunning.store(false);
    wakeScanThread();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopFrom, std::chrono::seconds(30));
}

// The scan thread with event cards: 1_0 takes events, 1_1 has no interrupt.
class EventScanTest : public BoardDriverTest {
protected:
    Config config() { return boardConfig().drv(kEvents); }
};

TEST_F(EventScanTest, ChipWithoutInterruptIsPolledAndTheOtherGetsEvents) {
    board.setNoIrq(5);
    startAndSettle(config());
    EXPECT_EQ(log.count("[GPIO_INIT] Interface=1_1 chip=5 gives no edge events (errno 6: No such device or address); "
                        "its lines are polled"),
              1u);
    EXPECT_EQ(log.count("gives no edge events"), 1u);
    EXPECT_EQ(log.count("[GPIO_INIT] SUCCESS interface=1_0 chip=4 fd="), 1u);
    EXPECT_EQ(log.count("events=1"), 1u);
    EXPECT_EQ(board.consumer(4, 0), "dido");
    board.setInput(5, 0, 0);
    EXPECT_TRUE(eventually([&] { return read(tags::Card2).value == 1.0; }));
    board.setInput(4, 1, 0);
    EXPECT_TRUE(eventually([&] { return read(1).value == 1.0; }));
}

TEST_F(EventScanTest, EveryChangeOnceInOrderWithItsEventTimeAndPulsesAsTwoChanges) {
    startAndSettle(config());
    drain(tags::In2);
    struct Set {
        int64_t before, after;
    };
    std::vector<Set> sets;
    auto set = [&](int level) {
        Set at{nowMs(), 0};
        board.setInput(4, 3, level);
        at.after = nowMs();
        sets.push_back(at);
    };
    for (int n = 0; n < 8; ++n) {
        set(n % 2 == 0 ? 0 : 1);
        ASSERT_TRUE(eventually([&] { return read(tags::In2).value == (n % 2 == 0 ? 1.0 : 0.0); }));
    }
    // Pulses of 1 ms, each read before the next one comes: pulses that fall
    // between the same two reads of a card are one pulse to the driver, so a
    // scan thread held up on a loaded machine must not merge them here.
    for (int n = 0; n < 5; ++n) {
        set(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        set(1);
        ASSERT_TRUE(eventually([&] { return log.count("[TAG] In2 Interface") >= sets.size(); }));
    }
    ASSERT_TRUE(eventually([&] { return log.count("[TAG] In2 Interface") >= sets.size(); }));
    std::vector<ExternTagData> records = drain(tags::In2);
    ASSERT_EQ(records.size(), sets.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].value, i % 2 == 0 ? 1.0 : 0.0);
        EXPECT_GE(records[i].timestamp, sets[i].before);
        EXPECT_LE(records[i].timestamp, sets[i].after);
    }
    EXPECT_EQ(read(tags::In2).value, 0.0);
}

TEST_F(EventScanTest, RestartRequestsTheLinesAgainAndEventsStillArrive) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        startAndSettle(config());
        EXPECT_EQ(log.count("events=1"), 2u * static_cast<size_t>(round + 1));
        EXPECT_EQ(board.consumer(4, 0), "dido");
        board.setInput(4, 0, round % 2 == 0 ? 0 : 1);
        EXPECT_TRUE(eventually([&] { return read(0).value == (round % 2 == 0 ? 1.0 : 0.0); }));
        driver.stop();
        EXPECT_FALSE(board.isRequested(4, 0));
    }
}

TEST_F(EventScanTest, DebounceAppliesToEventStampedChanges) {
    // Tag 6: line 4 of card 1_0, an event card, debounced for 200 ms.
    constexpr int kDebounced = 6;
    startAndSettle(config().input("Debounced", 4, "DI1").with("Debounce=\"200\""));
    ASSERT_TRUE(eventually([&] { return read(kDebounced).quality == 0; }));
    drain(kDebounced);
    // A 20 ms pulse is shorter than the debounce: nothing is recorded.
    board.setInput(4, 4, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    board.setInput(4, 4, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<ExternTagData> none = drain(kDebounced);
    ASSERT_EQ(none.size(), 1u);  // the no-news record
    EXPECT_EQ(none[0].value, 0.0);
    // A held change is taken once the debounce has passed, stamped at its edge,
    // although the idle card is not read again before the next health pass.
    int64_t before = nowMs();
    board.setInput(4, 4, 0);
    int64_t after = nowMs();
    ASSERT_TRUE(eventually([&] { return read(kDebounced).value == 1.0; }));
    EXPECT_GE(nowMs() - before, 200);
    std::vector<ExternTagData> taken = drain(kDebounced);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].value, 1.0);
    EXPECT_GE(taken[0].timestamp, before);
    EXPECT_LE(taken[0].timestamp, after);
}

}  // namespace
