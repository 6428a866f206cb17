// Double points (Pin2) through the real worker and scan threads on a virtual
// board: the combined state of two contacts, Intermediate's hold, the faulty
// quality, a pulled card and a Pin2 that cannot be used.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BoardDriverFixture.h"

namespace {

constexpr int kBreaker = tags::In2;  // card 1_0 (chip 4): on contact line 3, off contact line 4
constexpr int kOnLine = 3;
constexpr int kOffLine = 4;
constexpr int kIntermediateMs = 150;
constexpr double kOn = 2, kOff = 1, kIntermediate = 0, kFaulty = 3;

Config breakerConfig(const std::string& drv, const std::string& attributes) {
    return standardConfig().drv(drv).input("Breaker", kOnLine, "DI1").with("Pin2=\"4\"" + attributes);
}

struct DoublePointCase {
    const char* name;
    const char* drv;
    const char* attributes;
    bool holdsIntermediate;
};

class DoublePointBoardTest : public BoardDriverTest, public testing::WithParamInterface<DoublePointCase> {
protected:
    // A closed contact pulls its line low; the card's inversion reads it as 1.
    void setContact(int line, bool closed) { board.setInput(4, line, closed ? 0 : 1); }
    void settleAt(double value) {
        ASSERT_TRUE(eventually([&] { return read(kBreaker).value == value; })) << "value " << value;
    }
    static void hold(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Every transition of a breaker: travel through a short intermediate state,
// a faulty state and an intermediate state that both outlast Intermediate.
// Without Intermediate every state is reported; with it the short travel is
// not, and the end state is stamped at the edge that reached it.
TEST_P(DoublePointBoardTest, EachTransitionIsReportedWithItsValueQualityAndTimeTag) {
    startAndSettle(breakerConfig(GetParam().drv, GetParam().attributes));
    // Both lines idle high: neither contact closed.
    settleAt(kIntermediate);
    setContact(kOffLine, true);
    settleAt(kOff);
    ASSERT_TRUE(eventually([&] { return read(kBreaker).quality == 0; }));
    drain(kBreaker);

    // Off to on through 20 ms of travel.
    setContact(kOffLine, false);
    hold(20);
    const int64_t closedAt = pbsgetTime();
    setContact(kOnLine, true);
    settleAt(kOn);
    // Faulty (both closed), held past Intermediate, then off again.
    const int64_t faultyAt = pbsgetTime();
    setContact(kOffLine, true);
    settleAt(kFaulty);
    hold(kIntermediateMs + 100);
    setContact(kOnLine, false);
    settleAt(kOff);
    // Intermediate (neither), held past Intermediate, then off.
    const int64_t openedAt = pbsgetTime();
    setContact(kOffLine, false);
    hold(kIntermediateMs + 100);
    setContact(kOffLine, true);
    settleAt(kOff);

    std::vector<double> expected = {kIntermediate, kOn, kFaulty, kOff, kIntermediate, kOff};
    if (GetParam().holdsIntermediate) expected.erase(expected.begin());
    std::vector<ExternTagData> records = drain(kBreaker);
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].value, expected[i]) << i;
        EXPECT_EQ(records[i].quality, records[i].value == kFaulty ? 0x02 : 0) << i;
        if (i > 0) {
            EXPECT_GE(records[i].timestamp, records[i - 1].timestamp) << i;
        }
    }
    const std::size_t on = GetParam().holdsIntermediate ? 0 : 1;
    EXPECT_GE(records[on].timestamp, closedAt);
    EXPECT_LT(records[on].timestamp, faultyAt + 1);
    // A state held past Intermediate has the time tag of the edge that began it.
    EXPECT_GE(records[on + 1].timestamp, faultyAt);
    EXPECT_LT(records[on + 1].timestamp, faultyAt + kIntermediateMs);
    EXPECT_GE(records[on + 3].timestamp, openedAt);
    EXPECT_LT(records[on + 3].timestamp, openedAt + kIntermediateMs);
}

constexpr char kEvents[] = "InputEvents=\"1\"";
constexpr char kHeld[] = " Intermediate=\"150\"";

INSTANTIATE_TEST_SUITE_P(Modes, DoublePointBoardTest,
                         testing::Values(DoublePointCase{"Polled", "", "", false},
                                         DoublePointCase{"Events", kEvents, "", false},
                                         DoublePointCase{"PolledIntermediate", "", kHeld, true},
                                         DoublePointCase{"EventsIntermediate", kEvents, kHeld, true}),
                         [](const testing::TestParamInfo<DoublePointCase>& info) {
                             return std::string(info.param.name);
                         });

class DoublePointModesTest : public DoublePointBoardTest {};

// A contact that bounces as it closes gives one change of the combined state
// once Debounce has passed; the plain inputs on the same card are unaffected.
TEST_P(DoublePointModesTest, ABouncingContactIsDebouncedAsTheCombinedState) {
    startAndSettle(breakerConfig(GetParam().drv, " Debounce=\"40\""));
    setContact(kOffLine, true);
    settleAt(kOff);
    drain(kBreaker);
    setContact(kOffLine, false);
    setContact(kOffLine, true);
    setContact(kOffLine, false);
    setContact(kOnLine, true);
    setContact(kOnLine, false);
    setContact(kOnLine, true);
    board.setInput(4, 0, 0);
    settleAt(kOn);
    ASSERT_TRUE(eventually([&] { return read(tags::In0).value == 1.0; }));
    hold(60);
    std::vector<ExternTagData> records = drain(kBreaker);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, kOn);
}

// A pulled card marks the faulty double point removed with its faulty bit
// kept, and the card's return leaves the faulty bit on while it is faulty.
TEST_P(DoublePointModesTest, APulledCardKeepsTheFaultyBitThroughRemovalAndReturn) {
    startAndSettle(breakerConfig(GetParam().drv, ""));
    setContact(kOnLine, true);
    setContact(kOffLine, true);
    settleAt(kFaulty);
    drain(kBreaker);
    board.pull(4);
    ASSERT_TRUE(log.waitFor("[DI_CARD_REMOVED] I2CBus=1 ID=0"));
    board.putBack(4);
    ASSERT_TRUE(log.waitFor("[DI_CARD_RECOVERED] I2CBus=1 ID=0"));
    ASSERT_TRUE(eventually([&] { return read(tags::In0).quality == 0; }));
    EXPECT_TRUE(eventually([&] { return read(kBreaker).quality == 0x02; }));
    std::vector<ExternTagData> records = drain(kBreaker);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].quality, 64 | 0x02);
    EXPECT_EQ(records[1].quality, 0x02);
    for (const ExternTagData& record : records) EXPECT_EQ(record.value, kFaulty);
    setContact(kOffLine, false);
    settleAt(kOn);
    EXPECT_EQ(read(kBreaker).quality, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DoublePointModesTest,
                         testing::Values(DoublePointCase{"Polled", "", "", false},
                                         DoublePointCase{"Events", kEvents, "", false}),
                         [](const testing::TestParamInfo<DoublePointCase>& info) {
                             return std::string(info.param.name);
                         });

// DoublePointQuality chooses the faulty bits.
TEST_F(BoardDriverTest, DoublePointQualityChoosesTheFaultyBits) {
    startAndSettle(breakerConfig("DoublePointQuality=\"16\"", ""));
    board.setInput(4, kOnLine, 0);
    board.setInput(4, kOffLine, 0);
    ASSERT_TRUE(eventually([&] { return read(kBreaker).value == kFaulty; }));
    EXPECT_EQ(read(kBreaker).quality, 16);
}

struct BadPin2Case {
    const char* name;
    Config config;
    const char* warning;
};

class BadPin2Test : public BoardDriverTest, public testing::WithParamInterface<BadPin2Case> {};

// A Pin2 that cannot be used is a warning, and the tag is a plain input on Pin.
TEST_P(BadPin2Test, IsWarnedAboutAndTheTagStaysAPlainInput) {
    startAndSettle(GetParam().config);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_WARN, GetParam().warning)) << GetParam().warning;
    board.setInput(4, kOnLine, 0);
    ASSERT_TRUE(eventually([&] { return read(kBreaker).value == 1.0; }));
    board.setInput(4, kOnLine, 1);
    ASSERT_TRUE(eventually([&] { return read(kBreaker).value == 0.0; }));
    // The card's other inputs are read as before.
    board.setInput(4, 0, 0);
    ASSERT_TRUE(eventually([&] { return read(tags::In0).value == 1.0; }));
}

Config withPin2(const std::string& pin2) {
    return standardConfig().input("Breaker", kOnLine, "DI1").with("Pin2=\"" + pin2 + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPin2Test,
    testing::Values(
        BadPin2Case{"AnotherTagsLine", withPin2("1"),
                    "Pin2=\"1\" on Tag Breaker is a line that tag In1 uses; the tag is a plain input on Pin 3"},
        BadPin2Case{"ItsOwnLine", withPin2("3"),
                    "Pin2=\"3\" on Tag Breaker is a line that tag Breaker uses; the tag is a plain input on Pin 3"},
        BadPin2Case{"BeyondTheChip", withPin2("16"),
                    "[GPIO_INIT] Interface=1_0: Pin2=\"16\" on Tag Breaker is beyond the chip's 16 lines; the tag is "
                    "a plain input on Pin 3"},
        BadPin2Case{"NotANumber", withPin2("four"),
                    "Pin2=\"four\" on Tag Breaker is not a plain decimal integer, using -1"},
        BadPin2Case{"IntermediateWithoutPin2",
                    standardConfig().input("Breaker", kOnLine, "DI1").with("Intermediate=\"100\""),
                    "Intermediate=\"100\" on Tag Breaker is for a double point and the tag has no Pin2; ignored"}),
    [](const testing::TestParamInfo<BadPin2Case>& info) { return std::string(info.param.name); });

}  // namespace
