// Debounce and chatter blocking through the real worker and scan threads on a
// virtual board.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "BoardDriverFixture.h"

namespace {

constexpr int kDebounced = 6;  // line 4 of card 1_0 (chip 4)
constexpr int kChattery = 7;   // line 5 of card 1_0
constexpr int kDebounceMs = 300;

Config filterConfig(int chatterWindowMs) {
    return boardConfig()
        .input("Debounced", 4, "DI1")
        .with("Debounce=\"" + std::to_string(kDebounceMs) + "\"")
        .input("Chattery", 5, "DI1")
        .with("ChatterCount=\"3\" ChatterWindow=\"" + std::to_string(chatterWindowMs) + "\"");
}

class FilterBoardTest : public BoardDriverTest {
protected:
    void startFiltered(int chatterWindowMs) {
        startAndSettle(filterConfig(chatterWindowMs));
        ASSERT_TRUE(eventually([&] { return read(kDebounced).quality == 0 && read(kChattery).quality == 0; }));
        drain(kDebounced);
        drain(kChattery);
    }
    // Four changes, each waited for: the fourth within the window blocks the tag.
    void chatterUntilBlocked() {
        for (int n = 0; n < 4; ++n) {
            int level = n % 2 == 0 ? 0 : 1;
            board.setInput(4, 5, level);
            if (n < 3) {
                ASSERT_TRUE(eventually([&] { return read(kChattery).value == (level == 0 ? 1.0 : 0.0); }));
            }
        }
        ASSERT_TRUE(eventually([&] { return read(kChattery).quality == 32; }));
    }
    // Changes while blocked, none of them stored; the last leaves the line
    // active, unlike the block's value, so the release stores 1. Returns the
    // time just before the last change.
    int64_t chatterOnWhileBlocked() {
        for (int level : {0, 1}) {
            board.setInput(4, 5, level);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        int64_t lastChangeAt = pbsgetTime();
        board.setInput(4, 5, 0);
        return lastChangeAt;
    }
};

TEST_F(FilterBoardTest, BouncesAreDroppedAndAHeldChangeIsStampedAtItsFirstRead) {
    startFiltered(1000);
    drain(tags::In0);
    const int64_t settledStamp = read(kDebounced).timestamp;
    // Each level holds for several poll cycles, far shorter than the debounce.
    // The unfiltered line 0 of the card bounces alongside: its records show
    // that the poll saw every bounce.
    for (int bounce = 0; bounce < 5; ++bounce) {
        for (int level : {0, 1}) {
            board.setInput(4, 4, level);
            board.setInput(4, 0, level);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kDebounceMs + 100));
    EXPECT_EQ(drain(tags::In0).size(), 10u);
    std::vector<ExternTagData> none = drain(kDebounced);
    ASSERT_EQ(none.size(), 1u);  // the "no news" answer
    EXPECT_EQ(none[0].value, 0.0);
    EXPECT_EQ(none[0].timestamp, settledStamp);
    EXPECT_EQ(log.count("[TAG] Debounced "), 0u);

    const int64_t setAt = pbsgetTime();
    board.setInput(4, 4, 0);
    ASSERT_TRUE(eventually([&] { return read(kDebounced).value == 1.0; }));
    const int64_t seenAt = pbsgetTime();
    std::vector<ExternTagData> records = drain(kDebounced);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, 1.0);
    EXPECT_EQ(records[0].quality, 0);
    EXPECT_GE(records[0].timestamp, setAt);
    EXPECT_LE(records[0].timestamp, seenAt - kDebounceMs);  // the first read, not the acceptance
    EXPECT_EQ(log.count("[TAG] Debounced Interface:DI1, tagIndex=6, Chip=4, I2CBus=1, ID=0, Pin=4, Value=1.000000, "
                        "Quality=0x00 , Timestamp=" +
                        std::to_string(records[0].timestamp)),
              1u);
    // The unfiltered inputs of the same card are stored as they are read.
    board.setInput(4, 0, 0);
    ASSERT_TRUE(eventually([&] { return read(0).value == 1.0; }));
}

// The card is declared removed only after the debounce has run out: a
// candidate kept through the removal would be accepted at the first read
// after the card is back, stamped before the removal.
TEST_F(FilterBoardTest, ACandidateDoesNotOutliveItsCardsRemoval) {
    startFiltered(1000);
    drain(tags::In0);
    const int64_t setAt = pbsgetTime();
    board.setInput(4, 4, 0);
    board.setInput(4, 0, 0);
    // One read takes both lines: the read that saw line 0 saw line 4 too.
    ASSERT_TRUE(eventually([&] { return read(tags::In0).value == 1.0; }));
    board.pull(4);
    ASSERT_TRUE(log.waitFor("[DI_CARD_REMOVED] I2CBus=1 ID=0"));
    ASSERT_GT(pbsgetTime() - setAt, kDebounceMs);
    const int64_t backAt = pbsgetTime();
    board.putBack(4);
    ASSERT_TRUE(log.waitFor("[DI_CARD_RECOVERED] I2CBus=1 ID=0"));
    ASSERT_TRUE(eventually([&] { return read(kDebounced).value == 1.0; }));

    std::vector<ExternTagData> records = drain(kDebounced);
    ASSERT_FALSE(records.empty());
    EXPECT_GE(records.back().timestamp, backAt) << "accepted from a read before the removal";
    // The read that finds the card back is the input's state at once: one
    // record, at the level held since.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].quality, 64);  // removed, still at the accepted value
    EXPECT_EQ(records[0].value, 0.0);
    EXPECT_EQ(records[1].quality, 0);  // back, at the level read
    EXPECT_EQ(records[1].value, 1.0);
}

TEST_F(FilterBoardTest, ChatterBlocksWithOneFlaggedRecordAndAQuietWindowReleases) {
    constexpr int kWindowMs = 1500;
    startFiltered(kWindowMs);
    chatterUntilBlocked();
    ASSERT_TRUE(
        log.waitFor("[TAG] Chattery tagIndex=7 chatter: more than 3 changes within 1500 ms, blocked at value 0"));
    const int64_t lastChangeAt = chatterOnWhileBlocked();
    EXPECT_EQ(read(kChattery).value, 0.0);
    EXPECT_EQ(read(kChattery).quality, 32);

    ASSERT_TRUE(eventually([&] { return read(kChattery).quality == 0; }));
    // The release is logged just after it is stored, so its line may still be on its way.
    ASSERT_TRUE(log.waitFor("[TAG] Chattery tagIndex=7 chatter: quiet for 1500 ms, released at value 1"));
    EXPECT_TRUE(
        log.has(KorvelLogger::LEVEL_INFO, "[TAG] Chattery tagIndex=7 chatter: quiet for 1500 ms, released at value 1"));
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_WARN,
                        "[TAG] Chattery tagIndex=7 chatter: more than 3 changes within 1500 ms, blocked at value 0"));
    std::vector<ExternTagData> records = drain(kChattery);
    ASSERT_EQ(records.size(), 5u);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(records[n].value, n % 2 == 0 ? 1.0 : 0.0) << n;
        EXPECT_EQ(records[n].quality, 0) << n;
    }
    EXPECT_EQ(records[3].value, 0.0);
    EXPECT_EQ(records[3].quality, 32);
    EXPECT_EQ(records[4].value, 1.0);
    EXPECT_EQ(records[4].quality, 0);
    EXPECT_GE(records[4].timestamp, lastChangeAt + kWindowMs);
}

TEST_F(FilterBoardTest, ACardPulledWhileATagIsBlockedKeepsTheFlagUntilTheRelease) {
    startFiltered(2500);
    chatterUntilBlocked();
    drain(kChattery);
    board.pull(4);
    ASSERT_TRUE(log.waitFor("[DI_CARD_REMOVED] I2CBus=1 ID=0"));
    board.putBack(4);
    ASSERT_TRUE(log.waitFor("[DI_CARD_RECOVERED] I2CBus=1 ID=0"));
    // The good probe walks the card's tags in order: the chattering one comes after tag 0.
    ASSERT_TRUE(eventually([&] { return read(0).quality == 0; }));
    EXPECT_TRUE(eventually([&] { return read(kChattery).quality == 32; }));  // the good probe left the chatter bits
    ASSERT_TRUE(log.waitFor("[TAG] Chattery tagIndex=7 chatter: quiet for 2500 ms, released at value 0"));

    std::vector<ExternTagData> records = drain(kChattery);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].quality, 32 | 64);  // removed
    EXPECT_EQ(records[1].quality, 32);       // back, still blocked
    EXPECT_EQ(records[2].quality, 0);        // released
    for (const ExternTagData& record : records) EXPECT_EQ(record.value, 0.0);
}

}  // namespace

// A debounced input resting at the level that reads 1 is good at 1 from the
// scan thread's first read of its card, in one record, polled and with edge
// events, at a start and at a restart: the first card check after the start
// has nothing to add, and no record of the old value comes first.
TEST_F(FilterBoardTest, AnInputRestingActiveIsOneGoodRecordFromTheFirstRead) {
    for (const char* mode : {"", "InputEvents=\"1\""}) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(*mode ? "edge events" : "polled") + (round ? ", restart" : ", start"));
            board.setInput(4, 4, 0);
            const int64_t startedAt = pbsgetTime();
            startAndSettle(filterConfig(1000).drv(mode));
            ASSERT_TRUE(eventually([&] { return read(kDebounced).quality == 0; }));
            const ExternTagData good = read(kDebounced);
            EXPECT_EQ(good.value, 1.0) << "good at 1 at once, not at 0 first";
            std::this_thread::sleep_for(std::chrono::milliseconds(kDebounceMs + 50));
            std::vector<ExternTagData> records = drain(kDebounced);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].value, 1.0);
            EXPECT_EQ(records[0].quality, 0);
            EXPECT_GE(records[0].timestamp, startedAt);
            driver.stop();
            board.setInput(4, 4, 1);
        }
    }
}
