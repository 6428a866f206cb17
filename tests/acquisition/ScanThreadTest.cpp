// The scan thread on a virtual board, through the real worker and scan threads.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "BoardDriverFixture.h"

namespace {

// Drives the driver through boardConfig() and follows input levels until they show up as tag
// values, queued records and log lines. The scan runs on its own threads, so a test changes the
// board, waits with eventually or log.waitFor until the effect shows, and only then drains the
// tag's queue and counts. Tests that count records after settling drain the queue first, because
// the settling itself leaves a record there. Restart tests compare timestamps with a time taken
// after stop to tell the two starts apart.
class ScanThreadTest : public BoardDriverTest {};

// The load leaves a tag at value 0 with a quality that is not good. Level 0 on In0 reads 1.0,
// which differs from 0, so the poll records it. Level 1 on In1 reads 0.0, which equals the stored
// value, so its only record is the change of quality made by the health pass.
TEST_F(ScanThreadTest, FirstPollInvertsLevelsAndFirstHealthPassMakesTheRestGood) {
    board.setInput(4, 0, 0);  // tag In0 reads 1; In1 stays at level 1 and reads 0
    start(boardConfig());
    // The tag count is tested first, so read(0) is not evaluated until the table holds all six
    // tags.
    ASSERT_TRUE(eventually([&] { return tagCountNow() == 6 && read(0).value == 1.0; }));
    ASSERT_TRUE(eventually([&] { return read(1).quality == 0; }));

    std::vector<ExternTagData> changed = drain(0);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].value, 1.0);
    EXPECT_EQ(changed[0].quality, 0);
    EXPECT_EQ(changed[0].timestamp, read(0).timestamp);

    std::vector<ExternTagData> settled = drain(1);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].value, 0.0);
    EXPECT_EQ(settled[0].quality, 0);
    // The first health pass runs more than 100 ms after the set-up ends.
    EXPECT_GE(settled[0].timestamp - changed[0].timestamp, 100);

    // The search text stops at "Old Timestamp=" because the earlier timestamp is not known to the
    // test; it is parsed from the rest of the line below.
    std::vector<LogEntry> lines = log.matching(
        "[TAG] In0 Interface:DI1, tagIndex=0, Chip=4, I2CBus=1, ID=0, Pin=0, "
        "Value=1.000000, Quality=0x00 , Timestamp=" +
        std::to_string(changed[0].timestamp) + ", Old Timestamp=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, KorvelLogger::LEVEL_DEBUG);
    int64_t oldTimestamp = 0;
    int diff = 0, queueSize = 0;
    std::string tail = lines[0].message.substr(lines[0].message.find("Old Timestamp="));
    // sscanf returns the number of fields it converted, so 3 proves that the whole tail has the
    // expected form.
    ASSERT_EQ(std::sscanf(tail.c_str(), "Old Timestamp=%" SCNd64 ", Diff=%d, Queue size=%d", &oldTimestamp, &diff,
                          &queueSize),
              3);
    // Diff is the new timestamp minus the old one: 1500 after 1200 would be logged as 300.
    EXPECT_EQ(diff, changed[0].timestamp - oldTimestamp);
    // The size is 1 because the line counts the record it reports, the first in this queue.
    EXPECT_EQ(queueSize, 1);
}

TEST_F(ScanThreadTest, ToggledInputGivesOneRecordPerChangeInOrder) {
    startAndSettle(boardConfig());
    // Removes the record left by settling, so that the count below covers the toggles alone.
    drain(tags::In2);
    constexpr int kToggles = 12;
    for (int n = 0; n < kToggles; ++n) {
        // The first toggle goes to level 0, since the line idles at 1 and setting 1 would change
        // nothing. So n=0 gives value 1.0, n=1 gives 0.0, and so on.
        int level = n % 2 == 0 ? 0 : 1;
        board.setInput(4, 3, level);
        // Each level must be seen before the next is set: a line that flips and flips back between
        // two polls leaves no record. Waiting with read leaves the queue untouched, so all twelve
        // records are still there to drain.
        ASSERT_TRUE(eventually([&] { return read(tags::In2).value == (level == 0 ? 1.0 : 0.0); }));
    }
    std::vector<ExternTagData> records = drain(tags::In2);
    ASSERT_EQ(records.size(), static_cast<size_t>(kToggles));
    for (int n = 0; n < kToggles; ++n) {
        EXPECT_EQ(records[n].value, n % 2 == 0 ? 1.0 : 0.0) << n;
        EXPECT_EQ(records[n].quality, 0);
        if (n) {
            EXPECT_GE(records[n].timestamp, records[n - 1].timestamp);
        }
    }
    // Without news the queue answers with the current state, once per call.
    for (int call = 0; call < 2; ++call) {
        std::vector<ExternTagData> none = drain(tags::In2);
        ASSERT_EQ(none.size(), 1u);
        EXPECT_EQ(none[0].value, read(tags::In2).value);
        EXPECT_EQ(none[0].timestamp, read(tags::In2).timestamp);
    }
}

TEST_F(ScanThreadTest, OutputInterfacesAreNeverPolledProbedOrWarnedAbout) {
    board.addChip(7, "1-0027", 8);  // detected, configured nowhere
    start(boardConfig());
    // The warning proves that a health pass has run; without this wait the checks for absent
    // messages could pass simply because nothing had happened yet.
    ASSERT_TRUE(log.waitFor("[HEALTH] Interface key NOT found in g_Interface: 1_7 (chip=7)", 5));
    // Every such warning must name chip 7, so a warning about a chip that carries only outputs
    // would fail here.
    for (const LogEntry& entry : log.matching("[HEALTH] Interface key NOT found")) {
        EXPECT_EQ(entry.level, KorvelLogger::LEVEL_WARN);
        EXPECT_EQ(entry.message, "[HEALTH] Interface key NOT found in g_Interface: 1_7 (chip=7)");
    }
    EXPECT_EQ(log.count("[DI_CARD_REMOVED]"), 0u);
    EXPECT_EQ(log.count("[HEALTH CHANGE]"), 0u);
    // The on-board output interface may appear in the log only when it is loaded and when set-up
    // skips it.
    for (const LogEntry& entry : log.matching("-1_-2")) {
        EXPECT_TRUE(entry.message == "Interface Loaded: DO -> -1_-2" ||
                    entry.message == "[GPIO_INIT] Skipping DO interface key=-1_-2")
            << entry.message;
    }
    // Unrequested lines show that the scan did not claim the outputs, which are driven by a
    // separate tool when a tag is written.
    EXPECT_FALSE(board.isRequested(0, 5));
    EXPECT_FALSE(board.isRequested(6, 2));
    EXPECT_TRUE(g_Interface.at("1_2").healthy);
    EXPECT_EQ(read(tags::OutX).quality, 64);  // output tags are not polled
    EXPECT_EQ(read(tags::Relay).quality, 64);
}

TEST_F(ScanThreadTest, PulledCardTurnsBadAndComesBack) {
    startAndSettle(boardConfig());
    for (int index : {tags::In0, tags::In1, tags::In2, tags::Card2}) drain(index);

    // Removal takes four failed probes in a row, hence FailCount=4 in the message awaited below.
    board.pull(4);
    ASSERT_TRUE(log.waitFor("[DI_CARD_REMOVED] I2CBus=1 ID=0"));
    ASSERT_TRUE(log.waitFor("[HEALTH CHANGE] Interface=1_0 Chip=4 I2CBus=1 ID=0 | Healthy=0 FailCount=4"));
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR, "[DI_CARD_REMOVED] I2CBus=1 ID=0"));
    for (int index : {tags::In0, tags::In1, tags::In2}) EXPECT_EQ(read(index).quality, 64) << index;
    EXPECT_EQ(read(tags::Card2).quality, 0);  // the other card keeps answering

    // While away, line 0 goes low; the first good read after the return records
    // it before the health pass declares the card back.
    board.setInput(4, 0, 0);
    // The level was changed before the card returns, so the first read that succeeds already finds
    // the new one.
    board.putBack(4);
    ASSERT_TRUE(log.waitFor("[DI_CARD_RECOVERED] I2CBus=1 ID=0"));
    ASSERT_TRUE(log.waitFor("[HEALTH CHANGE] Interface=1_0 Chip=4 I2CBus=1 ID=0 | Healthy=1 FailCount=0"));
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_INFO, "[DI_CARD_RECOVERED] I2CBus=1 ID=0"));
    // Still one removal after the return: the repeated failures while the card was away did not
    // report it again.
    EXPECT_EQ(log.count("[DI_CARD_REMOVED]"), 1u);

    std::vector<ExternTagData> changedTag = drain(0);
    // One record for the removal, which keeps the old value 0.0 and only turns the quality to 64,
    // and one for the return with the new value 1.0.
    ASSERT_EQ(changedTag.size(), 2u);
    EXPECT_EQ(changedTag[0].quality, 64);
    EXPECT_EQ(changedTag[0].value, 0.0);
    EXPECT_EQ(changedTag[1].quality, 0);
    EXPECT_EQ(changedTag[1].value, 1.0);

    std::vector<ExternTagData> quietTag = drain(1);
    // In1 kept its level throughout, so its two records differ in quality and not in value.
    ASSERT_EQ(quietTag.size(), 2u);
    EXPECT_EQ(quietTag[0].quality, 64);
    EXPECT_EQ(quietTag[1].quality, 0);
    EXPECT_EQ(quietTag[1].value, 0.0);
    EXPECT_GE(quietTag[1].timestamp, quietTag[0].timestamp);

    std::vector<ExternTagData> otherCard = drain(tags::Card2);
    ASSERT_EQ(otherCard.size(), 1u);  // no news
    EXPECT_EQ(otherCard[0].quality, 0);
}

TEST_F(ScanThreadTest, StopReturnsDuringSetUpAndWithoutConfiguration) {
    // Stopping right after the start catches the worker at an arbitrary point, once with a
    // loadable file and once with a path that does not exist.
    for (const std::string& path :
         {scratch.write("config.xml", boardConfig().xml()), scratch.path() + "/missing.xml"}) {
        driver.start(path);
        driver.stop();
        EXPECT_EQ(driver.status(), "Stopped");
    }
    // The loop may already have logged the same failure; clearing makes the wait below depend on
    // this start.
    log.clear();
    driver.start(scratch.path() + "/missing.xml");
    ASSERT_TRUE(log.waitFor("Failed to load XML file"));
    // A failed load does not end the running state; only stop does.
    EXPECT_EQ(driver.status(), "Running");
    driver.stop();
    EXPECT_EQ(driver.status(), "Stopped");
}

TEST_F(ScanThreadTest, SecondStartGetsTheLinesAgainAndDropsOldRecords) {
    startAndSettle(boardConfig());
    // The record of this change is deliberately left undrained, as the old record that the second
    // start has to drop.
    board.setInput(4, 0, 0);
    ASSERT_TRUE(eventually([&] { return read(0).value == 1.0; }));
    driver.stop();
    EXPECT_FALSE(board.isRequested(4, 0));
    EXPECT_EQ(g_Interface.at("1_0").lineFd, -1);
    int64_t stoppedAt = pbsgetTime();

    // Back to the idle level, so the second start has no active input and the value 1.0 could only
    // come from the first.
    board.setInput(4, 0, 1);
    startAndSettle(boardConfig());
    EXPECT_TRUE(board.isRequested(4, 0));
    EXPECT_EQ(board.consumer(4, 0), "dido");
    // The log is not cleared between the starts, so 2 means one successful request of the lines
    // for each.
    EXPECT_EQ(log.count("[GPIO_INIT] SUCCESS interface=1_0 chip=4"), 2u);
    EXPECT_EQ(log.count("IOCTL FAILED"), 0u);
    for (const ExternTagData& record : drain(0)) EXPECT_GE(record.timestamp, stoppedAt);
}

// The load resets every value to 0, so an input that stays active through a
// restart is recorded again by the new start's first pass.
TEST_F(ScanThreadTest, InputActiveThroughARestartIsRecordedAgain) {
    board.setInput(4, 0, 0);
    startAndSettle(boardConfig());
    ASSERT_TRUE(eventually([&] { return read(0).value == 1.0; }));
    driver.stop();
    int64_t stoppedAt = pbsgetTime();

    start(boardConfig());
    // The timestamp is part of the condition because the value 1.0 of the first start stays
    // readable until the new load, and would end the wait too early.
    ASSERT_TRUE(eventually([&] { return read(0).timestamp >= stoppedAt && read(0).value == 1.0; }));
    std::vector<ExternTagData> records = drain(0);
    // The first start's records were never drained, so a single record also shows that they are
    // gone.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, 1.0);
    EXPECT_EQ(records[0].quality, 0);
    EXPECT_GE(records[0].timestamp, stoppedAt);
}

}  // namespace

namespace {

// An input's value stored by any other path is put right by the next pass,
// with a record, because each pass compares the levels with the stored values.
TEST_F(ScanThreadTest, ValueStoredElsewhereIsCorrectedByTheNextPass) {
    startAndSettle(boardConfig());
    drain(0);
    ASSERT_EQ(read(0).value, 0.0);  // line 0 idles at level 1
    // Stores 1.0 while the line, at level 1, reads 0.0. The next poll sees the difference and
    // writes 0.0 back.
    writeTagValue(0, 1.0);
    ASSERT_TRUE(eventually([&] { return read(0).value == 0.0; }));
    std::vector<ExternTagData> records = drain(0);
    // Only the correction is recorded; the direct store queued nothing.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, 0.0);
    EXPECT_EQ(records[0].quality, 0);
}

}  // namespace
