// An interlocked pair of outputs written on and off by two threads at once,
// held and with gpioset: the board never shows both lines on. Held, the board
// is looked at after every ioctl of any thread, so no state of the lines is
// missed; with gpioset the lines change in the tool's own processes, where no
// hook of this one runs, so a thread of the test looks at the board's shared
// state over and over instead, many times within each tool's run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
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

struct Route {
    const char* name;
    bool held;
    int rounds;
    // Between rounds, as a runtime writes once per cycle: a gpioset write takes
    // a process's run, so a writer that went straight on would be on almost
    // throughout and the other side would never find it off.
    std::chrono::microseconds pause;
};

TEST_F(InterlockStressTest, TwoThreadsWritingAnInterlockedPairNeverHaveBothOn) {
    for (const Route route : {Route{"held", true, 300, std::chrono::microseconds(0)},
                              Route{"gpioset", false, 300, std::chrono::microseconds(500)}}) {
        SCOPED_TRACE(route.name);
        g_bothOn = 0;
        g_looks = 0;
        Config config = boardConfig().output("Trip", 6, "DO").output("Close", 7, "DO").with("Interlock=\"Trip\"");
        if (route.held) config.drv("HeldOutputs=\"1\"");
        const size_t holds = log.count("[HELD_OUTPUT] 4 output lines held");
        const size_t refusals = log.count("[INTERLOCK] DO Write");
        startAndSettle(config);
        if (route.held) {
            ASSERT_TRUE(log.waitFor("[HELD_OUTPUT] 4 output lines held", holds + 1));
        }
        g_watched = &board;
        std::atomic<bool> writing{true};
        std::thread looker;
        if (route.held) {
            ioctl_watch::afterEach(lookAtThePair);
        } else {
            // Not yielding: on a loaded core a yield gives each other thread
            // its whole slice, and the looks thin out to a few per tool run.
            looker = std::thread([&] {
                while (writing.load()) lookAtThePair();
            });
        }
        std::atomic<long> onWritesMade[2] = {0, 0};
        std::atomic<long> onWritesRefused{0};
        // Past its rounds, each side goes on until both got through once and
        // one was refused: on a loaded machine one writer can be held off its
        // CPU while on for all of the other's rounds, or never be preempted
        // between its two writes.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto contended = [&] {
            return onWritesMade[0].load() > 0 && onWritesMade[1].load() > 0 && onWritesRefused.load() > 0;
        };
        auto writer = [&](int tag, std::atomic<long>& made) {
            for (int round = 0; round < route.rounds || (!contended() && std::chrono::steady_clock::now() < giveUp);
                 ++round) {
                ExternTagData on{1.0, 0, 0}, off{0.0, 0, 0};
                driver.writeTag(tag, &on);
                (read(tag).value == 1.0 ? made : onWritesRefused).fetch_add(1);
                driver.writeTag(tag, &off);
                if (route.pause.count() > 0) std::this_thread::sleep_for(route.pause);
            }
        };
        std::thread trip(writer, config.index("Trip"), std::ref(onWritesMade[0]));
        std::thread close(writer, config.index("Close"), std::ref(onWritesMade[1]));
        trip.join();
        close.join();
        writing = false;
        if (looker.joinable()) looker.join();
        ioctl_watch::afterEach(nullptr);
        g_watched = nullptr;
        EXPECT_EQ(g_bothOn.load(), 0);
        // Held: one look per ioctl, two or more per write. With gpioset: the
        // looker ran throughout, many looks per tool run.
        EXPECT_GT(g_looks.load(), 4 * route.rounds);
        RecordProperty(std::string(route.name) + "_looks", std::to_string(g_looks.load()));
        // Both sides got through: the pair was contended, not one side starved.
        EXPECT_GT(onWritesMade[0].load(), 0);
        EXPECT_GT(onWritesMade[1].load(), 0);
        EXPECT_GT(log.count("[INTERLOCK] DO Write"), refusals);
        driver.stop();
    }
}

}  // namespace
