// Debounce and chatter across the moments where a card's inputs are learnt:
// its first read after a start and its return after a removal, and the edges
// of an event card between two reads. The passes are driven directly on the
// virtual board, polled and with edge events alike, and every tag's records
// are checked for time order.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "OpenedCardsFixture.h"
#include "acquisition/EventWait.h"
#include "acquisition/InputFilter.h"
#include "acquisition/ScanInternal.h"

namespace {

enum class Mode { Poll, Events };
const char* nameOf(Mode mode) { return mode == Mode::Poll ? "polled" : "edge events"; }
constexpr Mode kModes[] = {Mode::Poll, Mode::Events};

// Card C on chip 4. A is debounced, B chatter-counted, P and Q unfiltered.
constexpr int kA = 0, kB = 1, kP = 2, kQ = 3;
constexpr int kDebounceMs = 20;
constexpr int kChatterWindowMs = 300;
constexpr uint8_t kRemoved = 64;
constexpr uint8_t kBlocked = 32;

struct Stored {
    double value;
    uint8_t quality;
};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class FilterPassesTest : public OpenedCardsTest {
protected:
    void SetUp() override {
        OpenedCardsTest::SetUp();
        board.addChip(4, "1-0020", 16);
    }
    void TearDown() override {
        expectTimeOrder();
        OpenedCardsTest::TearDown();
    }

    // A start in the mode: loaded, handles opened, filters prepared. The
    // lines keep the levels the test set; `restart` gives the handles back first.
    void start(Mode mode) {
        release_gpio_handles();
        mode_ = mode;
        Config config;
        if (mode == Mode::Events) config.drv("InputEvents=\"1\"");
        config.card("C", 1, 0)
            .input("A", 0, "C")
            .with("Debounce=\"" + std::to_string(kDebounceMs) + "\"")
            .input("B", 1, "C")
            .with("ChatterCount=\"2\" ChatterWindow=\"" + std::to_string(kChatterWindowMs) + "\"")
            .input("P", 2, "C")
            .input("Q", 3, "C");
        openCards(config);
        polled = polledCards();
        events = takeEventCards(polled);
        ASSERT_EQ(events.size(), mode == Mode::Events ? 1u : 0u);
        ASSERT_EQ(polled.size(), mode == Mode::Events ? 0u : 1u);
    }
    InterfaceInfo& card() { return g_Interface.at("1_0"); }
    // What the scan loop does between health passes: a poll pass, or the read
    // that an event (or a waiting filter) triggers.
    void readCard() {
        if (mode_ == Mode::Poll)
            pollPass(polled, levels);
        else
            serviceEventCard(events[0], levels);
    }
    // A health pass; an event card's reconcile read just before is its probe.
    void healthCheck() {
        if (mode_ == Mode::Poll) {
            healthPass();
            return;
        }
        bool answered = serviceEventCard(events[0], levels);
        healthPass(CardReads{CardRead{events[0].card, answered}});
    }
    void removeCard() {
        board.pull(4);
        for (int probe = 0; probe < 4; ++probe) healthCheck();
        ASSERT_FALSE(card().healthy);
    }
    // Sets a line and reads the card: one change seen.
    void change(int line, int level) {
        board.setInput(4, line, level);
        readCard();
    }
    // The tag's records since the last look; all of them are kept for the time-order check.
    std::vector<ExternTagData> records(int index) {
        std::vector<ExternTagData> got;
        for (const ExternTagData& record : take(index)) got.push_back(record);
        history_[index].insert(history_[index].end(), got.begin(), got.end());
        return got;
    }
    void takeAll() {
        for (int index : {kA, kB, kP, kQ}) records(index);
    }
    void expectRecords(int index, const std::vector<Stored>& expected, int64_t from, int64_t to,
                       const std::string& what) {
        std::vector<ExternTagData> got = records(index);
        ASSERT_EQ(got.size(), expected.size()) << what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].value, expected[i].value) << what << ", record " << i;
            EXPECT_EQ(got[i].quality, expected[i].quality) << what << ", record " << i;
            EXPECT_GE(got[i].timestamp, from) << what << ", record " << i;
            EXPECT_LE(got[i].timestamp, to) << what << ", record " << i;
        }
    }
    // Per tag, a record's time tag is never earlier than the one before.
    void expectTimeOrder() {
        for (const auto& [index, list] : history_) {
            for (std::size_t i = 1; i < list.size(); ++i)
                EXPECT_GE(list[i].timestamp, list[i - 1].timestamp) << "tag " << index << ", record " << i;
        }
    }

    Mode mode_ = Mode::Poll;
    PolledCards polled;
    EventCards events;
    uint8_t levels[kMaxTagsPerInterface] = {};
    std::map<int, std::vector<ExternTagData>> history_;
};

// An input resting at the level that reads 1 (a normally closed contact) is
// good at the first read, stamped there, and that read is no change: the
// health pass that follows has nothing to tell, and chatter counts only the
// changes after it. A restart learns the levels again.
TEST_F(FilterPassesTest, TheFirstReadIsTheInitialStateNotAChange) {
    for (Mode mode : kModes) {
        for (const char* round : {"start", "restart"}) {
            SCOPED_TRACE(std::string(nameOf(mode)) + ", " + round);
            for (int line : {0, 1, 2}) board.setInput(4, line, 0);  // A, B and P read 1
            board.setInput(4, 3, 1);                                // Q reads 0
            start(mode);
            const int64_t firstReadFrom = pbsgetTime();
            readCard();
            const int64_t firstReadTo = pbsgetTime();
            for (int index : {kA, kB, kP})
                expectRecords(index, {{1.0, 0}}, firstReadFrom, firstReadTo, "the first read, at once");
            EXPECT_TRUE(records(kQ).empty()) << "Q keeps the default quality until the health pass";
            // A health pass well within the debounce, then more reads.
            sleepMs(3);
            healthCheck();
            sleepMs(kDebounceMs + 5);
            readCard();
            EXPECT_TRUE(records(kA).empty()) << "no change after the first read";
            EXPECT_TRUE(records(kB).empty());
            EXPECT_EQ(records(kQ).size(), 1u) << "the health pass's good quality";
            // ChatterCount 2: the third change within the window blocks, not the second.
            change(1, 1);
            change(1, 0);
            EXPECT_EQ(readTagLive(kB).quality, 0) << "two changes";
            change(1, 1);
            EXPECT_EQ(readTagLive(kB).quality, kBlocked) << "the third change";
            takeAll();
            sleepMs(kChatterWindowMs + 10);
            readCard();  // released, before the restart
            EXPECT_EQ(readTagLive(kB).quality, 0);
            takeAll();
        }
    }
}

// A card that comes back: one record per input, at the level read when it
// answered, stamped there; an input that changed while it was away is not
// first told good at its old level. An edge queued as the card stopped
// answering is no pulse after its return.
TEST_F(FilterPassesTest, ACardBackFromRemovalGivesOneRecordPerInputAtTheLevelRead) {
    for (Mode mode : kModes) {
        SCOPED_TRACE(nameOf(mode));
        for (int line : {0, 1, 2, 3}) board.setInput(4, line, 1);  // all read 0
        start(mode);
        readCard();
        healthCheck();
        takeAll();

        board.setInput(4, 3, 0);  // an edge queued just before the card stops answering
        const int64_t removedFrom = pbsgetTime();
        removeCard();
        for (int index : {kA, kB, kP, kQ}) {
            std::vector<ExternTagData> removed = records(index);
            ASSERT_EQ(removed.size(), 1u) << index;
            EXPECT_EQ(removed[0].quality, kRemoved) << index;
            EXPECT_GE(removed[0].timestamp, removedFrom) << index;
        }
        // While away: A and P change and stay, Q goes back.
        board.setInput(4, 0, 0);
        board.setInput(4, 2, 0);
        board.setInput(4, 3, 1);
        sleepMs(5);
        board.putBack(4);
        const int64_t backFrom = pbsgetTime();
        healthCheck();
        ASSERT_TRUE(card().healthy);
        // Reads beyond the debounce: nothing more is owed.
        for (int read = 0; read < 3; ++read) {
            sleepMs(kDebounceMs / 2);
            readCard();
        }
        const int64_t backTo = pbsgetTime();
        expectRecords(kA, {{1.0, 0}}, backFrom, backTo, "A changed while away");
        expectRecords(kB, {{0.0, 0}}, backFrom, backTo, "B unchanged");
        expectRecords(kP, {{1.0, 0}}, backFrom, backTo, "P changed while away");
        expectRecords(kQ, {{0.0, 0}}, backFrom, backTo, "Q's edge before the removal");
        board.setInput(4, 0, 1);
        board.setInput(4, 2, 1);
    }
}

// The quiet time that releases a blocked tag counts only what the driver saw:
// a card away for longer than the window brings its tag back blocked, and a
// whole window after its return releases it.
TEST_F(FilterPassesTest, ABlockedTagStaysBlockedAfterAnAbsenceUntilAWindowOfObservedQuiet) {
    for (Mode mode : kModes) {
        SCOPED_TRACE(nameOf(mode));
        board.setInput(4, 1, 1);
        start(mode);
        readCard();
        healthCheck();
        change(1, 0);
        change(1, 1);
        change(1, 0);
        ASSERT_EQ(readTagLive(kB).quality, kBlocked);
        removeCard();
        sleepMs(kChatterWindowMs + 50);
        board.putBack(4);
        const int64_t backFrom = pbsgetTime();
        healthCheck();
        readCard();
        EXPECT_EQ(readTagLive(kB).quality, kBlocked) << "still blocked just after the return";
        EXPECT_EQ(log.count("released"), 0u);
        sleepMs(kChatterWindowMs + 10);
        readCard();
        EXPECT_EQ(readTagLive(kB).quality, 0);
        std::vector<ExternTagData> released = records(kB);
        ASSERT_FALSE(released.empty());
        EXPECT_EQ(released.back().quality, 0);
        EXPECT_GE(released.back().timestamp, backFrom + kChatterWindowMs);
        log.clear();
        board.setInput(4, 1, 1);
    }
}

uint64_t msToNs(int64_t ms) { return static_cast<uint64_t>(ms) * 1000000ULL; }

std::string describe(double value, uint8_t quality, int64_t ms) {
    return std::to_string(static_cast<int>(value)) + "/" + std::to_string(quality) + "@" + std::to_string(ms) + " ";
}

// Debounce on an event card runs on the edges: every edge between two reads
// counts, each stamped as the kernel stamped it. The edges are raised with
// chosen stamps, all before the one read that takes them, and that read comes
// when the last candidate has held longer than the debounce.
TEST_F(FilterPassesTest, AnEventCardDebouncesOnTheEdgesBetweenTwoReads) {
    struct Case {
        const char* what;
        std::vector<int> edgesMs;  // line 0 from idle: the first edge makes A read 1
        std::vector<Stored> recorded;
        std::vector<int> stampsMs;
    };
    const Case cases[] = {
        {.what = "edges at 0, 9, 18: accepted once, at the last",
         .edgesMs = {0, 9, 18},
         .recorded = {{1.0, 0}},
         .stampsMs = {18}},
        {.what = "a 50 ms pulse: two records at its edges",
         .edgesMs = {0, 50},
         .recorded = {{1.0, 0}, {0.0, 0}},
         .stampsMs = {0, 50}},
        {.what = "a 10 ms pulse: none", .edgesMs = {0, 10}, .recorded = {}, .stampsMs = {}},
        {.what = "bounces around a 30 ms level: the level, at its edge",
         .edgesMs = {0, 3, 6, 36, 39},
         .recorded = {{1.0, 0}},
         .stampsMs = {6}},
        {.what = "held, then bounces back and forth", .edgesMs = {0, 25, 28}, .recorded = {{1.0, 0}}, .stampsMs = {0}},
    };
    board.setInput(4, 0, 1);
    start(Mode::Events);
    readCard();
    healthCheck();
    takeAll();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t base = pbsgetTime() + 2;
        int level = 1;
        for (int at : c.edgesMs) {
            level = 1 - level;
            board.setInputEdgeHeld(4, 0, level);
            board.raiseHeldEdge(4, 0, msToNs(base + at));
        }
        while (pbsgetTime() < base + c.edgesMs.back() + kDebounceMs + 5) sleepMs(2);
        readCard();
        // value/quality@ms after the first edge, one per record
        std::string expected, got;
        for (std::size_t i = 0; i < c.recorded.size(); ++i)
            expected += describe(c.recorded[i].value, c.recorded[i].quality, c.stampsMs[i]);
        for (const ExternTagData& record : records(kA))
            got += describe(record.value, record.quality, record.timestamp - base);
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(inputFilterPending(kA)) << "nothing left to wait out";
        // Back to idle for the next case.
        if (level == 0) {
            board.setInput(4, 0, 1);
            sleepMs(kDebounceMs + 5);
            readCard();
            records(kA);
            EXPECT_EQ(readTagValue(kA), 0.0);
        }
    }
}

// When the kernel dropped edges, their count tells nothing: the filtered line
// is debounced from the read that found its level, and nothing else is made
// of the edges that were kept.
// An edge can be stamped between an event card's return read and the health
// pass that records the return, and its event is read only after that record:
// it is recorded no earlier than the record ahead of it, so that the tag's
// records stay in time order.
TEST_F(FilterPassesTest, AnEdgeStampedBeforeACardsReturnRecordIsRecordedNoEarlierThanIt) {
    board.setInput(4, 2, 1);  // P reads 0
    start(Mode::Events);
    readCard();
    healthCheck();
    removeCard();
    takeAll();
    board.putBack(4);
    const int64_t readFrom = pbsgetTime();
    const bool answered = serviceEventCard(events[0], levels);  // the return read
    sleepMs(5);
    healthPass(CardReads{CardRead{events[0].card, answered}});  // the return's records, stamped now
    ASSERT_TRUE(card().healthy);
    const std::vector<ExternTagData> back = records(kP);
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].quality, 0);
    board.setInputEdgeHeld(4, 2, 0);
    board.raiseHeldEdge(4, 2, msToNs(readFrom + 1));  // after the read, before the record
    readCard();
    const std::vector<ExternTagData> changed = records(kP);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].value, 1.0);
    EXPECT_EQ(changed[0].timestamp, back[0].timestamp);
}

TEST_F(FilterPassesTest, AnEventCardThatLostEdgesDebouncesFromTheReadThatFoundTheLevel) {
    board.setInput(4, 0, 1);
    start(Mode::Events);
    readCard();
    healthCheck();
    takeAll();
    // Four lines queue 64 events; 81 edges lose 17 and end at the level that reads 1.
    for (int edge = 0; edge < 81; ++edge) board.setInput(4, 0, edge % 2 == 0 ? 0 : 1);
    const int64_t readFrom = pbsgetTime();
    readCard();
    EXPECT_EQ(log.count("[EVENTS] I2CBus=1 ID=0 Chip=4 lost 17 edge events; the levels are read again"), 1u);
    EXPECT_TRUE(records(kA).empty()) << "a candidate from the read";
    sleepMs(kDebounceMs + 5);
    readCard();
    expectRecords(kA, {{1.0, 0}}, readFrom, readFrom + kDebounceMs, "accepted, stamped at the read that found it");
}

}  // namespace
