// Held output lines seen through every ioctl the driver makes: starting the
// driver drives no line through another level, and a write is one set and one
// read-back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "BoardDriverFixture.h"
#include "IoctlWatch.h"

namespace {

// The two held outputs of the standard cards: on-board chip 0 pin 5, and pin 2
// of the expander output card on chip 6.
struct LineState {
    bool output;
    int level;
    bool operator==(const LineState&) const = default;
};

std::mutex g_statesMutex;
const vboard::TestBoard* g_board = nullptr;
std::vector<LineState> g_relayStates, g_outXStates;

void keepChange(std::vector<LineState>& states, LineState now) {
    if (states.empty() || !(states.back() == now)) states.push_back(now);
}

// After every ioctl of any thread: the lines' direction and level, when they changed.
void lookAtTheLines() {
    std::lock_guard<std::mutex> guard(g_statesMutex);
    if (!g_board) return;
    keepChange(g_relayStates, LineState{g_board->isOutput(0, 5), g_board->level(0, 5)});
    keepChange(g_outXStates, LineState{g_board->isOutput(6, 2), g_board->level(6, 2)});
}

class HeldOutputsIoctlTest : public BoardDriverTest {
protected:
    void TearDown() override {
        ioctl_watch::afterEach(nullptr);
        BoardDriverTest::TearDown();
    }
    void startHeld() {
        startAndSettle(boardConfig().drv("HeldOutputs=\"1\""));
        ASSERT_TRUE(log.waitFor("[HELD_OUTPUT] 2 output lines held"));
    }
};

TEST_F(HeldOutputsIoctlTest, StartingTheDriverNeverDrivesAHeldLineThroughAnotherLevel) {
    // Each held line in turn an output at either level and an input at
    // either level (a stop leaves a held line an output, as the kernel does).
    struct Case {
        int relayLevel;  // set by gpioset first, so the line is an output at it
        int outXLevel;
        bool outXInput;  // made an input by gpioget first
    };
    const Case cases[] = {{.relayLevel = 1, .outXLevel = 0, .outXInput = true},
                          {.relayLevel = 0, .outXLevel = 1, .outXInput = true},
                          {.relayLevel = 1, .outXLevel = 1, .outXInput = false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.relayLevel << c.outXLevel << c.outXInput);
        ASSERT_EQ(std::system(("gpioset gpiochip0 5=" + std::to_string(c.relayLevel)).c_str()), 0);
        if (c.outXInput) {
            ASSERT_EQ(std::system("gpioget gpiochip6 2 >/dev/null"), 0);
            board.setInput(6, 2, c.outXLevel);
        } else {
            ASSERT_EQ(std::system(("gpioset gpiochip6 2=" + std::to_string(c.outXLevel)).c_str()), 0);
        }
        const LineState outXBefore{!c.outXInput, c.outXLevel};
        ASSERT_EQ((LineState{board.isOutput(0, 5), board.level(0, 5)}), (LineState{true, c.relayLevel}));
        ASSERT_EQ((LineState{board.isOutput(6, 2), board.level(6, 2)}), outXBefore);
        {
            std::lock_guard<std::mutex> guard(g_statesMutex);
            g_relayStates.clear();
            g_outXStates.clear();
            g_board = &board;
        }
        lookAtTheLines();
        ioctl_watch::afterEach(lookAtTheLines);
        startHeld();
        driver.stop();
        ioctl_watch::afterEach(nullptr);
        std::lock_guard<std::mutex> guard(g_statesMutex);
        g_board = nullptr;
        EXPECT_EQ(g_relayStates, (std::vector<LineState>{{true, c.relayLevel}}));
        // An input stays an undriven input: taking it drives nothing.
        EXPECT_EQ(g_outXStates, (std::vector<LineState>{outXBefore}));
    }
}

TEST_F(HeldOutputsIoctlTest, AWriteIsOneSetAndOneReadBack) {
    // Every write below must go through the held lines: the tool would fail.
    board.failTool("gpioset", EIO);
    startHeld();
    struct Case {
        const char* what;
        int tag;
        double value;
        long ioctls;      // a set (or the first write's configure) and a read-back, or none
        long configures;  // the first write to a line that was an input makes it an output
    };
    const Case cases[] = {
        {.what = "on-board 0, first write", .tag = tags::Relay, .value = 0.0, .ioctls = 2, .configures = 1},
        {.what = "on-board 1", .tag = tags::Relay, .value = 1.0, .ioctls = 2, .configures = 0},
        {.what = "expander 1, first write", .tag = tags::OutX, .value = 1.0, .ioctls = 2, .configures = 1},
        {.what = "expander 0", .tag = tags::OutX, .value = 0.0, .ioctls = 2, .configures = 0},
        {.what = "the same level again", .tag = tags::OutX, .value = 0.0, .ioctls = 2, .configures = 0},
        {.what = "on-board 2: refused, nothing driven", .tag = tags::Relay, .value = 2.0, .ioctls = 0, .configures = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ioctl_watch::Counts before = ioctl_watch::thisThread();
        ExternTagData record{c.value, 0, 0};
        ASSERT_EQ(driver.writeTag(c.tag, &record), 0);
        const ioctl_watch::Counts after = ioctl_watch::thisThread();
        EXPECT_EQ(after.all - before.all, c.ioctls);
        EXPECT_EQ(after.setConfig - before.setConfig, c.configures);
        EXPECT_EQ(after.setValues - before.setValues, c.ioctls / 2 - c.configures);
        EXPECT_EQ(after.getValues - before.getValues, c.ioctls / 2);
    }
    EXPECT_EQ(board.level(0, 5), 1);
    EXPECT_EQ(board.level(6, 2), 1);
}

}  // namespace
