// Pulse counters (Count) on a virtual board: first the passes driven directly,
// polled and with edge events, then the real driver across a restart and a
// run of meter pulses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BoardDriverFixture.h"
#include "OpenedCardsFixture.h"
#include "acquisition/EventWait.h"
#include "acquisition/PulseCounters.h"
#include "acquisition/RetainedCounts.h"
#include "acquisition/ScanInternal.h"

namespace {

constexpr int kMeter = 0;  // line 0 of chip 4
constexpr int kPlain = 1;  // line 1, a plain input beside it
constexpr char kEvents[] = "InputEvents=\"1\"";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::vector<double> valuesOf(const std::deque<ExternTagData>& records) {
    std::vector<double> values;
    for (const ExternTagData& record : records) values.push_back(record.value);
    return values;
}

// Idle, the meter's contact is open: the line is high and, after the card's
// inversion, the tag's level is 0. A pulse closes it (level 1) and opens it.
class CounterPassesTest : public OpenedCardsTest {
protected:
    void SetUp() override {
        OpenedCardsTest::SetUp();
        board.addChip(4, "1-0020", 16);
    }
    bool events() const { return eventMode; }
    // A logged line of this level that contains the text.
    bool logged(KorvelLogger::Level level, const std::string& text) const {
        for (const LogEntry& entry : log.matching(text))
            if (entry.level == level) return true;
        return false;
    }

    void open(const std::string& meter, const std::string& drv = "") {
        openCards(Config()
                      .drv(drv + (events() ? std::string(" ") + kEvents : ""))
                      .card("C", 1, 0)
                      .input("Meter", kMeter, "C")
                      .with(meter)
                      .input("Plain", kPlain, "C"));
        polled = polledCards();
        if (events()) {
            cards = takeEventCards(polled);
            ASSERT_EQ(cards.size(), 1u);
        }
        readNow();  // the first read
    }
    void readNow() {
        if (events())
            serviceEventCard(cards.at(0), levels);
        else
            pollPass(polled, levels);
    }
    // Polled, each level is read; with events the edges wait for one read
    // after all of them, as pulses shorter than a read do.
    void setContact(bool closed) {
        board.setInput(4, kMeter, closed ? 0 : 1);
        if (!events()) readNow();
    }
    void pulses(int count) {
        for (int i = 0; i < count; ++i) {
            setContact(true);
            setContact(false);
        }
    }
    void healthPasses(int count) {
        for (int i = 0; i < count; ++i) healthPass();
    }

    bool eventMode = false;
    PolledCards polled;
    EventCards cards;
    uint8_t levels[kMaxTagsPerInterface];
};

// Polled (false) or with edge events (true).
class CounterModes : public CounterPassesTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CounterPassesTest::SetUp();
        eventMode = GetParam();
    }
};

struct CountCase {
    const char* name;
    const char* attributes;
    std::vector<bool> contact;  // the contact's states after the idle start, in turn
    std::vector<double> recorded;
};

class CountCasesTest : public CounterModes {};

// Each Count kind, CountRecord and Invert, over the same contact moves; the
// first record is the count 0, whatever the line's level.
TEST_P(CountCasesTest, EachKindCountsItsEdgesAndRecordsPerCountRecord) {
    const CountCase cases[] = {
        {"rising", "Count=\"rising\"", {true, false, true, false, true}, {0, 1, 2, 3}},
        {"falling", "Count=\"falling\"", {true, false, true, false, true}, {0, 1, 2}},
        {"both", "Count=\"both\"", {true, false, true, false, true}, {0, 1, 2, 3, 4, 5}},
        {"every 2", "Count=\"both\" CountRecord=\"2\"", {true, false, true, false, true}, {0, 2, 4}},
        // Inverted, the idle contact reads 1: its closing is a falling edge.
        {"inverted", "Count=\"rising\" Invert=\"1\"", {true, false, true, false, true}, {0, 1, 2}},
    };
    for (const CountCase& each : cases) {
        SCOPED_TRACE(each.name);
        open(each.attributes);
        for (bool closed : each.contact) setContact(closed);
        readNow();
        EXPECT_EQ(valuesOf(take(0)), each.recorded);
        EXPECT_EQ(readTagValue(0), each.recorded.back());
        EXPECT_TRUE(take(1).size() <= 1u);  // the plain input beside it is untouched
        release_gpio_handles();
        board.setInput(4, kMeter, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CountCasesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Events" : "Polled"; });

class CounterModesTest : public CounterModes {};

// A line active at the first read is its level, not an edge: the count starts
// at 0 with good quality, and the plain input still reads its level.
TEST_P(CounterModesTest, TheFirstReadRecordsTheCountNotTheLevel) {
    board.setInput(4, kMeter, 0);
    open("Count=\"both\"");
    std::deque<ExternTagData> first = take(0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].value, 0.0);
    EXPECT_EQ(first[0].quality, 0);
    setContact(false);
    readNow();
    EXPECT_EQ(valuesOf(take(0)), std::vector<double>{1});
}

// Bounces shorter than Debounce are not edges: each contact closing and
// opening with bounces counts once.
TEST_P(CounterModesTest, BouncesWithinDebounceAreNotCounted) {
    open("Count=\"rising\" Debounce=\"20\"");
    take(0);
    for (int pulse = 0; pulse < 3; ++pulse) {
        for (bool closed : {true, false, true, false, true}) setContact(closed);
        sleepMs(30);
        readNow();
        for (bool closed : {false, true, false}) setContact(closed);
        sleepMs(30);
        readNow();
    }
    EXPECT_EQ(valuesOf(take(0)), (std::vector<double>{1, 2, 3}));
}

// CountPeriod alone: one record per period in which the count changed,
// stamped at the period's end, none while it stays.
TEST_P(CounterModesTest, CountPeriodRecordsAChangedCountOncePerPeriod) {
    open("Count=\"both\" CountPeriod=\"50\"");
    const int64_t start = take(0).at(0).timestamp;
    pulses(2);
    readNow();
    EXPECT_TRUE(take(0).empty()) << "no record per edge";
    serviceCountersAt(start + 10);
    EXPECT_TRUE(take(0).empty()) << "the period has not ended";
    serviceCountersAt(start + 60);
    std::deque<ExternTagData> periodic = take(0);
    ASSERT_EQ(periodic.size(), 1u);
    EXPECT_EQ(periodic[0].value, 4.0);
    EXPECT_EQ(periodic[0].timestamp, start + 60);
    serviceCountersAt(start + 200);
    EXPECT_TRUE(take(0).empty()) << "an unchanged count makes no record";
    // A wall clock stepped back restarts the period from there.
    pulses(1);
    readNow();
    serviceCountersAt(start - 1000);
    EXPECT_TRUE(take(0).empty());
    serviceCountersAt(start - 1000 + 60);
    EXPECT_EQ(valuesOf(take(0)), std::vector<double>{6});
}

// A pulled card marks the counter as any input of it; its count is kept, the
// pulses while it is away are not seen, and counting goes on at its return.
TEST_P(CounterModesTest, APulledCardKeepsTheCountAndCountsOnAtItsReturn) {
    open("Count=\"rising\"");
    pulses(2);
    readNow();
    take(0);
    board.pull(4);
    healthPasses(4);
    if (events()) readNow();  // the event loop's reads of a removed card, as its reconcile pass makes them
    EXPECT_EQ(readTagLive(0).quality, 64);
    EXPECT_EQ(readTagValue(0), 2.0);
    board.putBack(4);
    board.setInput(4, kMeter, 0);  // closed while away: the return's level, not an edge
    healthPasses(1);
    EXPECT_EQ(readTagLive(0).quality, 0);
    if (events()) readNow();
    setContact(false);
    pulses(1);
    readNow();
    std::deque<ExternTagData> records = take(0);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].quality, 64);
    EXPECT_EQ(records[1].quality, 0);
    EXPECT_EQ(records[1].value, 2.0);
    EXPECT_EQ(records[2].value, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CounterModesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Events" : "Polled"; });

using CounterEventsTest = CounterPassesTest;

// Edges the kernel dropped cannot be counted: the counter says so in its
// quality, with one warning, and keeps the bit while it counts on.
TEST_F(CounterEventsTest, LostEdgesSetTheLostBitWithAWarningAndItStays) {
    // CountLostQuality chooses the bits; with none the warning still comes.
    for (const auto& [drv, bits] : {std::pair{"", 0x01}, {"CountLostQuality=\"0\"", 0x00}}) {
        SCOPED_TRACE(drv);
        openCards(Config()
                      .drv(std::string(kEvents) + " " + drv)
                      .card("C", 1, 0)
                      .input("Meter", kMeter, "C")
                      .with("Count=\"both\"")
                      .input("Plain", kPlain, "C"));
        polled = polledCards();
        cards = takeEventCards(polled);
        serviceEventCard(cards.at(0), levels);
        take(0);
        // Two lines queue 32 events; 41 edges lose 9.
        for (int i = 0; i < 41; ++i) board.setInput(4, kMeter, i % 2 == 0 ? 0 : 1);
        serviceEventCard(cards.at(0), levels);
        char warning[160];
        std::snprintf(warning, sizeof warning,
                      "[COUNT] Tag Meter: 9 edge events of its card were lost; its count misses edges and carries "
                      "quality bits 0x%02x until the driver's next start",
                      bits);
        EXPECT_EQ(log.count(warning), 1u);
        std::deque<ExternTagData> records = take(0);
        ASSERT_FALSE(records.empty());
        for (const ExternTagData& record : records) EXPECT_EQ(record.quality, bits);
        EXPECT_LT(readTagValue(0), 41.0);
        // Later edges count on, still marked; no second warning.
        const double before = readTagValue(0);
        board.setInput(4, kMeter, 1);
        serviceEventCard(cards.at(0), levels);
        EXPECT_EQ(readTagValue(0), before + 1);
        EXPECT_EQ(readTagLive(0).quality, bits);
        EXPECT_EQ(log.count("[COUNT] Tag Meter:"), 1u);
        // A good probe leaves the bit on.
        healthPass();
        EXPECT_EQ(readTagLive(0).quality, bits);
        cards.clear();
        release_gpio_handles();
        log.clear();
    }
}

// With events, a pulse far shorter than a read is two edges; every one is
// counted, however many fall between two reads.
TEST_F(CounterEventsTest, EveryStampedEdgeBetweenTwoReadsIsCounted) {
    openCards(Config().drv(kEvents).card("C", 1, 0).input("Meter", kMeter, "C").with("Count=\"both\""));
    polled = polledCards();
    cards = takeEventCards(polled);
    serviceEventCard(cards.at(0), levels);
    take(0);
    for (int edges : {2, 6, 10}) {
        const double before = readTagValue(0);
        for (int i = 0; i < edges; ++i) board.setInput(4, kMeter, i % 2 == 0 ? 0 : 1);
        serviceEventCard(cards.at(0), levels);
        EXPECT_EQ(readTagValue(0), before + edges) << edges << " edges";
    }
}

// Retain and StateDir, the passes driven directly across loads.
class RetainedCountTest : public CounterPassesTest {
protected:
    void SetUp() override {
        CounterPassesTest::SetUp();
        stateDir = scratch.path() + "/state";
        std::filesystem::create_directory(stateDir);
    }
    void openRetained(const std::string& drv) {
        openCards(Config()
                      .drv(drv)
                      .card("C", 1, 0)
                      .input("Meter", kMeter, "C")
                      .with("Count=\"rising\" Retain=\"1\"")
                      .input("Plain", kPlain, "C"));
        polled = polledCards();
        pollPass(polled, levels);
    }
    void restart(const std::string& drv) {
        saveRetainedCounts();
        release_gpio_handles();
        openRetained(drv);
    }
    std::string file() const { return stateDir + "/count-Meter"; }
    std::string stateDir;
};

TEST_F(RetainedCountTest, TheCountIsKeptAcrossARestartInAPrivateFile) {
    const std::string drv = "StateDir=\"" + stateDir + "\"";
    openRetained(drv);
    EXPECT_TRUE(logged(KorvelLogger::LEVEL_INFO, "[COUNT] Tag Meter: no kept count in " + file()));
    for (int i = 0; i < 3; ++i) {
        board.setInput(4, kMeter, 0);
        pollPass(polled, levels);
        board.setInput(4, kMeter, 1);
        pollPass(polled, levels);
    }
    restart(drv);
    struct stat info {};
    ASSERT_EQ(stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
    EXPECT_TRUE(logged(KorvelLogger::LEVEL_INFO, "[COUNT] Tag Meter: count 3 kept in " + file()));
    std::deque<ExternTagData> first = take(0);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().value, 3.0);
    EXPECT_EQ(first.back().quality, 0);
    board.setInput(4, kMeter, 0);
    pollPass(polled, levels);
    EXPECT_EQ(readTagValue(0), 4.0);
}

// Two retained counters of one name would overwrite each other's file: the
// first keeps its count, the second is told and keeps nothing.
TEST_F(RetainedCountTest, ASecondCounterOfTheSameNameKeepsNothing) {
    openCards(Config()
                  .drv("StateDir=\"" + stateDir + "\"")
                  .card("C", 1, 0)
                  .input("Meter", kMeter, "C")
                  .with("Count=\"rising\" Retain=\"1\"")
                  .input("Meter", kPlain, "C")
                  .with("Count=\"rising\" Retain=\"1\""));
    polled = polledCards();
    pollPass(polled, levels);
    EXPECT_TRUE(logged(KorvelLogger::LEVEL_WARN,
                       "[COUNT] Tag Meter (tag 1): tag 0 of the same name keeps its count in "
                       "count-Meter; this one's count is not kept"));
    board.setInput(4, kPlain, 0);
    pollPass(polled, levels);
    board.setInput(4, kPlain, 1);
    pollPass(polled, levels);
    ASSERT_EQ(readTagValue(1), 1.0);
    saveRetainedCounts();
    uint64_t count = 99;
    std::string why;
    EXPECT_NE(readRetainedCount(file(), count, why), RetainedRead::good) << "the second's count is not the first's";
}

// While counting, the file follows at most once a second.
TEST_F(RetainedCountTest, TheFileIsWrittenAtMostOnceASecond) {
    openRetained("StateDir=\"" + stateDir + "\"");
    auto pulse = [&] {
        board.setInput(4, kMeter, 0);
        pollPass(polled, levels);
        board.setInput(4, kMeter, 1);
        pollPass(polled, levels);
    };
    auto kept = [&] {
        uint64_t count = 0;
        std::string why;
        return readRetainedCount(file(), count, why) == RetainedRead::good ? static_cast<int64_t>(count) : -1;
    };
    const int64_t now = pbsgetTime();
    pulse();
    serviceCountersAt(now);
    EXPECT_EQ(kept(), 1);
    pulse();
    serviceCountersAt(now + 500);
    EXPECT_EQ(kept(), 1) << "not twice within a second";
    serviceCountersAt(now + 1000);
    EXPECT_EQ(kept(), 2);
}

// A torn or edited file loses the count: it is said, naming the file, and the
// count starts at 0 with the lost bit.
TEST_F(RetainedCountTest, ATornOrEditedFileStartsAtZeroWithTheLostBit) {
    const std::string drv = "StateDir=\"" + stateDir + "\"";
    for (const char* contents : {"", "dido-count 1 12", "dido-count 1 12 0000000000000000\n", "garbage\n"}) {
        SCOPED_TRACE(contents);
        std::ofstream(file(), std::ios::trunc) << contents;
        openRetained(drv);
        EXPECT_TRUE(logged(KorvelLogger::LEVEL_ERROR, "[COUNT] Tag Meter: the kept count in " + file()));
        EXPECT_TRUE(logged(KorvelLogger::LEVEL_ERROR, "counting from 0 with quality bits 0x01"));
        std::deque<ExternTagData> first = take(0);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].value, 0.0);
        EXPECT_EQ(first[0].quality, 0x01);
        release_gpio_handles();
        log.clear();
    }
}

// Retain without a usable StateDir keeps nothing, said at load; a counter
// without Retain says nothing of it.
TEST_F(RetainedCountTest, WithoutAUsableStateDirNothingIsKeptAndTheLoadSaysSo) {
    const std::string notADirectory = scratch.write("plain-file", "x");
    const struct {
        std::string drv;
        std::string warning;
    } cases[] = {
        {"", "[COUNT] counters with Retain=\"1\" start at 0: Drv has no usable StateDir"},
        {"StateDir=\"state\"", "[COUNT] StateDir=\"state\" on Drv is not an absolute path, using none"},
        {"StateDir=\"" + notADirectory + "\"", "[COUNT] StateDir=\"" + notADirectory + "\" on Drv is not a directory"},
        {"StateDir=\"" + stateDir + "/missing\"", "cannot be used (No such file or directory)"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.drv);
        openRetained(each.drv);
        EXPECT_TRUE(logged(KorvelLogger::LEVEL_WARN, each.warning));
        board.setInput(4, kMeter, 0);
        pollPass(polled, levels);
        saveRetainedCounts();
        EXPECT_TRUE(std::filesystem::is_empty(stateDir));
        release_gpio_handles();
        board.setInput(4, kMeter, 1);
        log.clear();
    }
    openCards(Config().card("C", 1, 0).input("Meter", kMeter, "C").with("Count=\"rising\""));
    EXPECT_EQ(log.count("StateDir"), 0u);
}

// A tag's name never leaves the directory nor names a hidden file.
TEST(RetainedCountFile, TheNameEscapesEveryUnsafeByte) {
    EXPECT_EQ(retainedCountFileName("Meter_1-a"), "count-Meter_1-a");
    EXPECT_EQ(retainedCountFileName("../x"), "count-%2E%2E%2Fx");
    EXPECT_EQ(retainedCountFileName("a b%\xC3\xA9"), "count-a%20b%25%C3%A9");
}

// Through the real driver: stop writes the count, the next start reads it.
TEST_F(BoardDriverTest, ARetainedCountSurvivesAStopAndStart) {
    const std::string stateDir = scratch.path();
    const Config config =
        boardConfig().drv("StateDir=\"" + stateDir + "\"").withOn("In2", "Count=\"rising\" Retain=\"1\"");
    startAndSettle(config);
    for (int i = 0; i < 4; ++i) {
        board.setInput(4, 3, 0);
        ASSERT_TRUE(eventually([&] { return read(tags::In2).value == i + 1; }));
        board.setInput(4, 3, 1);
        sleepMs(15);
    }
    driver.stop();
    startAndSettle(config);
    ASSERT_TRUE(eventually([&] { return read(tags::In2).value == 4.0 && read(tags::In2).quality == 0; }));
}

// 20 ms pulses at 25 a second, counted with edge events by the running
// driver: every one of them.
TEST_F(BoardDriverTest, EveryMeterPulseIsCountedWithEvents) {
    constexpr int kPulses = 100;
    startAndSettle(boardConfig().drv(kEvents).withOn("In2", "Count=\"rising\""));
    ASSERT_TRUE(eventually([&] { return read(tags::In2).quality == 0; }));
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kPulses; ++i) {
        board.setInput(4, 3, 0);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        board.setInput(4, 3, 1);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    EXPECT_TRUE(eventually([&] { return read(tags::In2).value == kPulses; })) << read(tags::In2).value;
    EXPECT_EQ(drain(tags::In2).size(), static_cast<std::size_t>(kPulses + 1));
}

}  // namespace
