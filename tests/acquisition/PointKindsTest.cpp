// Per-tag inversion and the clock quality through the real worker and scan
// threads on a virtual board.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "BoardDriverFixture.h"
#include "acquisition/ScanInternal.h"
#include "tagdb/PointSettings.h"

namespace {

constexpr int kInverted = tags::In2;  // card 1_0 (chip 4), line 3, Invert="1"

Config invertConfig(const std::string& drv, const std::string& filter) {
    return standardConfig()
        .drv(drv)
        .input("In2", 3, "DI1")
        .with("Invert=\"1\"" + filter)
        .output("OutXInv", 7, "DOX")
        .with("Invert=\"1\"")
        .output("RelayInv", 6, "DO")
        .with("Invert=\"1\"");
}
constexpr int kOutXInverted = tags::In2 + 1;
constexpr int kRelayInverted = tags::In2 + 2;

struct InvertCase {
    const char* name;
    const char* drv;
    const char* filter;
};

class InvertBoardTest : public BoardDriverTest, public testing::WithParamInterface<InvertCase> {};

// The inverted line reads the opposite of its plain neighbour at every level,
// in its records too, polled or with edge events, filtered or not.
TEST_P(InvertBoardTest, AnInvertedInputIsFlippedAfterTheCardsInversion) {
    startAndSettle(invertConfig(GetParam().drv, GetParam().filter));
    ASSERT_TRUE(eventually([&] { return read(kInverted).quality == 0 && read(kInverted).value == 1.0; }));
    EXPECT_EQ(read(tags::In0).value, 0.0);  // the electrical level is high on both
    drain(kInverted);
    for (int level : {0, 1, 0, 1}) {
        board.setInput(4, 0, level);
        board.setInput(4, 3, level);
        const double plain = level == 0 ? 1.0 : 0.0;
        ASSERT_TRUE(eventually([&] { return read(tags::In0).value == plain && read(kInverted).value == 1.0 - plain; }))
            << "level " << level;
    }
    std::vector<ExternTagData> records = drain(kInverted);
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].value, i % 2 == 0 ? 0.0 : 1.0) << i;
        EXPECT_EQ(records[i].quality, 0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, InvertBoardTest,
                         testing::Values(InvertCase{"Polled", "", ""}, InvertCase{"Events", "InputEvents=\"1\"", ""},
                                         InvertCase{"PolledDebounced", "", " Debounce=\"10\""},
                                         InvertCase{"EventsDebounced", "InputEvents=\"1\"", " Debounce=\"10\""}),
                         [](const testing::TestParamInfo<InvertCase>& info) { return std::string(info.param.name); });

// A bad value is a warning naming the tag, and the setting stays off.
TEST_F(BoardDriverTest, BadInvertAndClockQualityValuesAreWarnedAboutAndLeaveTheSettingsOff) {
    startAndSettle(standardConfig().drv("ClockQuality=\"0x04\"").input("In2", 3, "DI1").with("Invert=\"yes\""));
    EXPECT_TRUE(
        log.has(KorvelLogger::LEVEL_WARN, "Invert=\"yes\" on Tag In2 is neither 1 nor 0, using 0: the mode is off"));
    EXPECT_TRUE(
        log.has(KorvelLogger::LEVEL_WARN, "ClockQuality=\"0x04\" on Drv is not a plain decimal integer, using 0"));
    board.setInput(4, 3, 0);
    ASSERT_TRUE(eventually([&] { return read(tags::In2).value == 1.0; }));
    EXPECT_EQ(g_clockQualityBits, 0);
}

struct OutputCase {
    const char* name;
    const char* drv;
};

class InvertOutputTest : public BoardDriverTest, public testing::WithParamInterface<OutputCase> {};

// An inverted output drives the opposite level of its plain neighbour on the
// same card, through gpioset and through a held line.
TEST_P(InvertOutputTest, AnInvertedOutputDrivesTheFlippedLevel) {
    startAndSettle(invertConfig(GetParam().drv, ""));
    for (double value : {1.0, 0.0}) {
        for (int index : {tags::OutX, kOutXInverted, tags::Relay, kRelayInverted}) {
            ExternTagData record{};
            record.value = value;
            ASSERT_EQ(driver.writeTag(index, &record), 0);
        }
        const int on = value != 0.0 ? 1 : 0;
        ASSERT_TRUE(eventually([&] { return board.level(6, 2) == 1 - on && board.level(0, 5) == on; }));
        EXPECT_EQ(board.level(6, 7), on) << "expander, value " << value;
        EXPECT_EQ(board.level(0, 6), 1 - on) << "on-board, value " << value;
        EXPECT_EQ(read(kOutXInverted).value, value);  // the stored value is the one written
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, InvertOutputTest,
                         testing::Values(OutputCase{"Tool", ""}, OutputCase{"Held", "HeldOutputs=\"1\""}),
                         [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// The test's clock: unsynchronised while the flag is up.
std::atomic<bool> g_testClockUnsynced{false};
bool testClockUnsynced() { return g_testClockUnsynced.load(); }

class ClockQualityBoardTest : public BoardDriverTest {
protected:
    void SetUp() override {
        BoardDriverTest::SetUp();
        g_testClockUnsynced = false;
        g_clockUnsynchronised = testClockUnsynced;
    }
    void TearDown() override {
        BoardDriverTest::TearDown();
        g_clockUnsynchronised = kernelClockUnsynchronised;
    }
};

// While the clock is unsynchronised every change and every quality change is
// stamped with the bits, logged once each way; synchronised again, the next
// records are clean. The clock's change alone makes no record: the bits belong
// to the time tags taken meanwhile.
TEST_F(ClockQualityBoardTest, RecordsTakenWhileTheClockIsUnsynchronisedCarryTheBits) {
    startAndSettle(boardConfig().drv("ClockQuality=\"4\""));
    drain(tags::In0);
    drain(tags::Card2);
    g_testClockUnsynced = true;
    ASSERT_TRUE(log.waitFor("[CLOCK] The system clock is not synchronised: records and time tags carry quality 0x04"));
    board.setInput(4, 0, 0);
    ASSERT_TRUE(eventually([&] { return read(tags::In0).value == 1.0; }));
    EXPECT_EQ(read(tags::In0).quality, 4);
    board.pull(5);
    ASSERT_TRUE(log.waitFor("[DI_CARD_REMOVED] I2CBus=1 ID=1"));
    ASSERT_TRUE(eventually([&] { return read(tags::Card2).quality == (64 | 4); }));

    g_testClockUnsynced = false;
    ASSERT_TRUE(log.waitFor("[CLOCK] The system clock is synchronised again"));
    board.setInput(4, 0, 1);
    ASSERT_TRUE(eventually([&] { return read(tags::In0).value == 0.0; }));
    board.putBack(5);
    ASSERT_TRUE(eventually([&] { return read(tags::Card2).quality == 0; }));

    std::vector<ExternTagData> in0 = drain(tags::In0);
    ASSERT_EQ(in0.size(), 2u);
    EXPECT_EQ(in0[0].quality, 4);
    EXPECT_EQ(in0[1].quality, 0);
    std::vector<ExternTagData> card2 = drain(tags::Card2);
    ASSERT_EQ(card2.size(), 2u);
    EXPECT_EQ(card2[0].quality, 64 | 4);
    EXPECT_EQ(card2[1].quality, 0);
    EXPECT_EQ(log.count("[CLOCK] The system clock is not synchronised"), 1u);
    EXPECT_EQ(log.count("[CLOCK] The system clock is synchronised again"), 1u);
}

// Without ClockQuality the clock is never asked and nothing is marked.
TEST_F(ClockQualityBoardTest, WithoutTheAttributeTheClockIsNotAsked) {
    static std::atomic<int> asked{0};
    asked = 0;
    g_clockUnsynchronised = [] {
        ++asked;
        return true;
    };
    startAndSettle(boardConfig());
    board.setInput(4, 0, 0);
    ASSERT_TRUE(eventually([&] { return read(tags::In0).value == 1.0; }));
    EXPECT_EQ(read(tags::In0).quality, 0);
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(log.count("[CLOCK]"), 0u);
}

}  // namespace
