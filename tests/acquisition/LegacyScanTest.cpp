// The legacy polling loop: its set-up dump, its cycle with the read it ships
// with, and its pass with a read that answers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cinttypes>
#include <cstring>

#include "BoardDriverFixture.h"
#include "acquisition/ScanInternal.h"

namespace {

// Tags get their indexes in this order: DIC07-1 is 0, Other 1, Out 2 and After 3. The output
// stands before the last input, which is what lets the pass test see where the walk ends.
const std::string kConfig = Config()
                                .type("Legacy")
                                .card("C", 1, 0)
                                .card("DO", -1, -2)
                                .input("DIC07-1", 0, "C")
                                .input("Other", 1, "C")
                                .output("Out", 2, "C")
                                .input("After", 3, "C")
                                .xml();

class LegacyScanTest : public TagDbTest {
protected:
    void SetUp() override {
        TagDbTest::SetUp();
        // The chip label carries bus 1 and address 0x20, which the loop resolves to the card with
        // I2CBus 1 and ID 0: key "1_0" is expected to map to chip 4.
        board.addChip(4, "1-0020", 8);
    }
    vboard::TestBoard board;
    LogCapture log;
};

TEST_F(LegacyScanTest, LoopDumpsTagsThenOnlyCyclesWithItsRead) {
    g_filename = scratch.write("legacy.xml", kConfig);
    DIDOdrvrunning = true;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, serverThreadFunc, nullptr), 0);
    // The result is kept and asserted only after the join: a failing ASSERT returns at once and
    // would leave the thread running while the fixture is torn down.
    bool cycled = log.waitFor("Finished reading all gpio pins.", 3);
    DIDOdrvrunning = false;
    pthread_join(thread, nullptr);
    ASSERT_TRUE(cycled);

    EXPECT_EQ(GPIOChip.at("1_0"), 4);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_DEBUG, "All Tag Before start  \n===================="));
    TagLiveState first = readTagLive(0);
    // The line names the card but not the tag, so tags loaded in the same millisecond give equal
    // lines: between one and four may match here, while the next check wants exactly four in
    // total.
    EXPECT_GE(log.count("[TAG_VALUE] Interface=C, I2CBus=1, ID=0, Value=0.000000, Quality=64, Timestamp=" +
                        std::to_string(first.timestamp)),
              1u);
    EXPECT_EQ(log.count("[TAG_VALUE] "), 4u);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_DEBUG, "===================="));
    EXPECT_EQ(log.count("[GPIO_READ]"), 0u);
    EXPECT_EQ(log.count("[TAG] "), 0u);
    for (int index = 0; index < 4; ++index) EXPECT_EQ(readTagLive(index).quality, 64);
    EXPECT_TRUE(g_tagBuffers.empty());
    EXPECT_EQ(g_Interface.at("1_0").lineFd, 0);  // no handle is opened
}

// A stand-in read that reports fixed levels.
uint8_t fakeLevels[128];
// Copies one byte per tag of the card, so tagCount must not exceed the 128 bytes of either buffer.
// Returning 0 reports a read that succeeded.
int fakeRead(int, InterfaceInfo& card, uint8_t* levels) {
    std::memcpy(levels, fakeLevels, card.tagCount);
    return 0;
}

TEST_F(LegacyScanTest, PassWithAnsweringReadRewritesEveryPolledTag) {
    loadDriverXML(scratch.write("legacy.xml", kConfig));
    // No chip detection runs in this test, so the mapping is entered by hand; the log lines below
    // expect Chip=4 from it.
    GPIOChip["1_0"] = 4;
    // Each tag keeps its own load time; two loads may fall in different milliseconds.
    const TagLiveState loadedFirst = readTagLive(0);
    const TagLiveState loaded = readTagLive(1);
    std::memset(fakeLevels, 0, sizeof fakeLevels);
    log.clear();

    uint8_t levels[128];
    legacyPollPass(fakeRead, levels);
    for (const auto& [index, before] : {std::pair{0, loadedFirst}, std::pair{1, loaded}}) {
        TagLiveState live = readTagLive(index);
        EXPECT_EQ(live.quality, 0);
        EXPECT_EQ(live.value, 0.0);
        // The level read equals the loaded value 0, so the pass turns quality 64 into 0 but leaves
        // the load's timestamp in place.
        EXPECT_EQ(live.timestamp, before.timestamp);
    }
    EXPECT_EQ(readTagLive(3).quality, 64);  // after the output tag: not walked
    EXPECT_EQ(log.count("[GPIO_READ] Interface=1_0, Chip=4, I2CBus=1, ID=0"), 1u);
    std::vector<LogEntry> infos;
    for (const LogEntry& entry : log.entries())
        if (entry.level == KorvelLogger::LEVEL_INFO) infos.push_back(entry);
    // Of the two tags walked, only DIC07-1 logs an unchanged value at INFO; the line for Other is
    // counted below at any level.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].message,
              "[TAG] DIC07-1 Interface:C, tagIndex=0, Chip=4, I2CBus=1, ID=0, Pin=0, "
              "Value=0.000000, Quality=0x00 , Timestamp=" +
                  std::to_string(loadedFirst.timestamp));
    EXPECT_EQ(log.count("[TAG] Other Interface:C, tagIndex=1"), 1u);  // the per-tag debug line

    log.clear();
    // Only Other changes, from 0 to 1, and a change is what brings its line up to INFO with the
    // old timestamp and the difference.
    fakeLevels[1] = 1;
    legacyPollPass(fakeRead, levels);
    TagLiveState changed = readTagLive(1);
    EXPECT_EQ(changed.value, 1.0);
    // Load and change may fall in the same millisecond, so an equal stamp, logged as Diff=0, is
    // accepted too.
    EXPECT_GE(changed.timestamp, loaded.timestamp);
    std::string expectedChange =
        "[TAG] Other Interface:C, tagIndex=1, Chip=4, I2CBus=1, ID=0, Pin=1, Value=1.000000, "
        "Quality=0x00 , Timestamp=" +
        std::to_string(changed.timestamp) + ", Old Timestamp=" + std::to_string(loaded.timestamp) +
        ", Diff=" + std::to_string(changed.timestamp - loaded.timestamp);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_INFO, expectedChange));
    EXPECT_TRUE(g_tagBuffers.empty());
}

}  // namespace
