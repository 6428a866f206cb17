// An interlocked pair of held outputs written on and off by two threads at
// once: after every ioctl of any thread, the board never shows both lines on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BoardDriverFixture.h"
#include "IoctlWatch.h"

namespace {

const vboard::TestBoard* g_watched = nullptr;
std::atomic<long> g_bothOn{0};
std::atomic<long> g_looks{0};

// Trip is chip 0 line 6, Close line 7.
void lookAtThePair() {
    const vboard::TestBoard* board = g_watched;
    if (!board) return;
    g_looks.fetch_add(1);
    if (board->level(0, 6) == 1 && board->level(0, 7) == 1 && board->isOutput(0, 6) && board->isOutput(0, 7))
        g_bothOn.fetch_add(1);
}

class InterlockStressTest : public BoardDriverTest {
protected:
    void TearDown() override {
        ioctl_watch::afterEach(nullptr);
        g_watched = nullptr;
        BoardDriverTest::TearDown();
    }
};

TEST_F(InterlockStressTest, TwoThreadsWritingAnInterlockedPairNeverHaveBothOn) {
    const Config config = boardConfig()
                              .drv("HeldOutputs=\"1\"")
                              .output("Trip", 6, "DO")
                              .output("Close", 7, "DO")
                              .with("Interlock=\"Trip\"");
    startAndSettle(config);
    ASSERT_TRUE(log.waitFor("[HELD_OUTPUT] 4 output lines held"));
    g_watched = &board;
    ioctl_watch::afterEach(lookAtThePair);
    constexpr int kRounds = 300;
    std::atomic<long> onWritesMade[2] = {0, 0};
    auto writer = [&](int tag, std::atomic<long>& made) {
        for (int round = 0; round < kRounds; ++round) {
            ExternTagData on{1.0, 0, 0}, off{0.0, 0, 0};
            driver.writeTag(tag, &on);
            if (read(tag).value == 1.0) made.fetch_add(1);
            driver.writeTag(tag, &off);
        }
    };
    std::thread trip(writer, config.index("Trip"), std::ref(onWritesMade[0]));
    std::thread close(writer, config.index("Close"), std::ref(onWritesMade[1]));
    trip.join();
    close.join();
    ioctl_watch::afterEach(nullptr);
    EXPECT_EQ(g_bothOn.load(), 0);
    EXPECT_GT(g_looks.load(), 4 * kRounds);
    // Both sides got through: the pair was contended, not one side starved.
    EXPECT_GT(onWritesMade[0].load(), 0);
    EXPECT_GT(onWritesMade[1].load(), 0);
    EXPECT_GT(log.count("[INTERLOCK] DO Write"), 0u);
}

}  // namespace
