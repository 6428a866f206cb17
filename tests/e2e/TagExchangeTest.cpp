// Reading, draining and writing tags through the plug-in's interface.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "OutputCapture.h"
#include "PluginFixture.h"

namespace {

// Works on a settled driver and moves tag values in both directions: board levels come out through
// reads and drained buffers, and written values go to output lines and into the tag table. Each
// write is checked in three places, the line on the board, the stored tag and the log, because
// they can differ: a fraction is stored in full but logged truncated, and a write that the tool
// refuses is still stored.
class TagExchangeTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        startSettled();
    }
    std::vector<ExternTagData> drain(int index) {
        std::vector<ExternTagData> records;
        driver->readTagBuffer(index, records);
        return records;
    }
    // The odd quality and timestamp are markers: a write must take only the value, so neither may
    // turn up in the tag afterwards.
    int write(int index, double value) {
        ExternTagData record{value, 0x55, 12345};
        return driver->writeTag(index, &record);
    }
};

TEST_F(TagExchangeTest, RejectedArguments) {
    ExternTagData record{};
    // The table holds six tags, 0 to 5, so 6 is the first index past its end.
    for (int index : {-1, 6, 600, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(driver->readTag(index, &record), -1);
        EXPECT_EQ(driver->writeTag(index, &record), -1);
        // Filled beforehand so that the check for an empty vector proves the failing call clears
        // it.
        std::vector<ExternTagData> records(3, ExternTagData{1, 2, 3});
        EXPECT_EQ(driver->readTagBuffer(index, records), -1);
        EXPECT_TRUE(records.empty());
        EXPECT_EQ(driver->writeTagBuffer(index, {record}), -1);
    }
    EXPECT_EQ(driver->readTag(0, nullptr), -1);
    EXPECT_EQ(driver->writeTag(tags::Relay, nullptr), -1);
    // Index 4 is a valid output, so the refusal here comes from the empty list.
    EXPECT_EQ(driver->writeTagBuffer(4, {}), -1);
    EXPECT_EQ(log.count("DO Write"), 0u);
}

TEST_F(TagExchangeTest, BufferWithoutNewsIsTheCurrentState) {
    drain(tags::In0);
    for (int call = 0; call < 2; ++call) {
        std::vector<ExternTagData> records = drain(tags::In0);
        ASSERT_EQ(records.size(), 1u);
        ExternTagData current = read(tags::In0);
        EXPECT_EQ(records[0].value, current.value);
        EXPECT_EQ(records[0].quality, current.quality);
        EXPECT_EQ(records[0].timestamp, current.timestamp);
    }
}

TEST_F(TagExchangeTest, ThreeChangesComeOldestFirstThenTheCurrentState) {
    drain(tags::In1);
    for (int level : {0, 1, 0}) {
        board.setInput(4, 1, level);
        ASSERT_TRUE(eventually([&] { return read(tags::In1).value == (level == 0 ? 1.0 : 0.0); }));
    }
    std::vector<ExternTagData> records = drain(tags::In1);
    // Three and not four: the current state is not added behind real records. The next drain,
    // which finds no news, returns it.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].value, 1.0);
    EXPECT_EQ(records[1].value, 0.0);
    EXPECT_EQ(records[2].value, 1.0);
    // Equal timestamps are allowed, since two changes can fall within the same millisecond.
    EXPECT_LE(records[0].timestamp, records[2].timestamp);
    EXPECT_EQ(drain(tags::In1).size(), 1u);
    EXPECT_EQ(plugin().tagRead(tags::In1), 1.0);
}

TEST_F(TagExchangeTest, OutputWriteStoresTheValueAndKeepsQualityAndTimestamp) {
    ExternTagData before = read(tags::OutX);
    EXPECT_EQ(write(tags::OutX, 0.5), 0);
    ExternTagData after = read(tags::OutX);
    EXPECT_EQ(after.value, 0.5);
    EXPECT_EQ(after.quality, before.quality);
    EXPECT_EQ(after.timestamp, before.timestamp);
    // The log shows the value cut to a whole number, so 0.5 appears as 0 although the tag keeps
    // 0.5.
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_DEBUG, "DO Write: Tag=OutX Bus=1 ID=2 Chip=6 Pin=2 Value=0"));
    EXPECT_EQ(drain(tags::OutX).size(), 1u);  // no record for an output write
}

// Any value other than zero drives the line to 0, and zero drives it to 1. The test is on the
// double itself: 0.5 counts as on although it would truncate to 0, and NaN counts as on because it
// is not equal to zero.
TEST_F(TagExchangeTest, ExpanderOutputsAreDrivenInverted) {
    struct Case {
        double value;
        int level;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each write flips the line, so every case shows that it drove it.
    const std::vector<Case> cases = {{.value = 0, .level = 1},   {.value = 1, .level = 0},  {.value = 0, .level = 1},
                                     {.value = 0.5, .level = 0}, {.value = 0, .level = 1},  {.value = -3, .level = 0},
                                     {.value = 0, .level = 1},   {.value = nan, .level = 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(write(tags::OutX, c.value), 0);
        EXPECT_TRUE(board.isOutput(6, 2));
        EXPECT_EQ(board.level(6, 2), c.level);
        double stored = read(tags::OutX).value;
        // NaN is unequal even to itself, so it needs isnan in place of the comparison.
        EXPECT_TRUE(std::isnan(c.value) ? std::isnan(stored) : stored == c.value);
    }
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_DEBUG, "DO Write: Tag=OutX Bus=1 ID=2 Chip=6 Pin=2 Value=-3"));
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_DEBUG, "DO Write: Tag=OutX Bus=1 ID=2 Chip=6 Pin=2 Value=0"));
}

// Here the double is first cut towards zero and limited to the range of int, and the result is
// used as the level without inversion. So -0.5 becomes 0 and is accepted, 2.7 becomes 2 and is
// refused, and 1e12 becomes 2147483647.
TEST_F(TagExchangeTest, OnBoardOutputsTakeTheTruncatedValue) {
    struct Case {
        double value;
        int level;  // -1: the tool refuses the level
        const char* debugValue;
    };
    const std::vector<Case> cases = {
        {.value = 1, .level = 1, .debugValue = "1"},
        {.value = 0, .level = 0, .debugValue = "0"},
        {.value = 2.7, .level = -1, .debugValue = "2"},
        {.value = -0.5, .level = 0, .debugValue = "0"},
        {.value = 1e12, .level = -1, .debugValue = "2147483647"},
        {.value = -1e12, .level = -1, .debugValue = "-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case has to find its own messages, and the accepted ones must not see an error left
        // by an earlier refusal.
        log.clear();
        std::string toolErrors;
        {
            // The inner scope ends the capture before the checks, so that their own output is not
            // swallowed.
            StderrCapture errors;
            // The call returns 0 even when the tool refuses the level; the failure shows only in
            // the log.
            EXPECT_EQ(write(tags::Relay, c.value), 0);
            toolErrors = errors.text();
        }
        if (c.level >= 0) {
            EXPECT_EQ(board.level(0, 5), c.level);
            EXPECT_EQ(log.count("Error!!Failed to Set GPio"), 0u);
        } else {
            // The level reaches the tool unchanged, which refuses it.
            EXPECT_NE(toolErrors.find(std::string("5=") + c.debugValue), std::string::npos) << toolErrors;
            EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR, "Error!!Failed to Set GPio  5"));
        }
        EXPECT_TRUE(log.has(KorvelLogger::LEVEL_DEBUG,
                            std::string("DO Write: Tag=Relay Bus=-1 ID=-2 Chip=0 Pin=5 Value=") + c.debugValue));
        // The tag keeps the value as written, such as 2.7, whether or not the line took it.
        EXPECT_EQ(read(tags::Relay).value, c.value);
    }
}

TEST_F(TagExchangeTest, BufferWriteUsesTheFirstRecordOnly) {
    // The records disagree on purpose: if the second were applied as well, the line would end at
    // 0.
    EXPECT_EQ(driver->writeTagBuffer(4, {ExternTagData{1, 0, 0}, ExternTagData{0, 0, 0}}), 0);
    EXPECT_EQ(board.level(0, 5), 1);
    EXPECT_EQ(read(tags::Relay).value, 1.0);
    EXPECT_EQ(log.count("DO Write: Tag=Relay"), 1u);
}

// All three writes return 0 but stop at different points. An input tag and an output without a
// chip are turned away before anything is stored or logged as a write. A failure of the tool comes
// later, so the value is stored and the write is logged.
TEST_F(TagExchangeTest, WritesThatCannotReachALine) {
    ExternTagData input = read(tags::In0);
    EXPECT_EQ(write(tags::In0, 1), 0);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR, "Tag In0 is not DO type"));
    EXPECT_EQ(read(tags::In0).value, input.value);
    EXPECT_FALSE(board.isOutput(4, 0));

    EXPECT_EQ(write(tags::Lost, 1), 0);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR, "GPIO chip not found for 3_9"));
    EXPECT_EQ(read(tags::Lost).value, 0.0);
    EXPECT_EQ(log.count("DO Write"), 0u);

    board.failTool("gpioset", EIO);
    EXPECT_EQ(write(tags::OutX, 1), 0);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR, "Error!!Failed to Set GPio  2"));
    EXPECT_EQ(read(tags::OutX).value, 1.0);  // stored all the same
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_DEBUG, "DO Write: Tag=OutX Bus=1 ID=2 Chip=6 Pin=2 Value=1"));
}

TEST_F(TagExchangeTest, SingleValueFunctionsStayInsideTheTable) {
    plugin().tagWrite(tags::Relay, 1);
    EXPECT_EQ(plugin().tagRead(tags::Relay), 1.0);
    for (int index : {-1, 6, 599, 600, 100000}) {
        log.clear();
        EXPECT_EQ(plugin().tagRead(index), 0.0);
        plugin().tagWrite(index, 1);
        plugin().tagWrite(index, 0);  // a write of 0 also ends a pulse: of no tag outside the table
        EXPECT_EQ(log.count("is outside the tag table"), 3u) << index;
        EXPECT_EQ(log.count("DO Write"), 0u);
    }
}

}  // namespace
