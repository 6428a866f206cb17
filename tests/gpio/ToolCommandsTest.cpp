// gpioset and gpioget commands against the virtual board, and against stand-in
// tools for output the board's tools never print.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "GpioTestSupport.h"
#include "LogCapture.h"
#include "OutputCapture.h"
#include "vboard/test_board.h"

namespace {

using KorvelLogger::LEVEL_DEBUG;
using KorvelLogger::LEVEL_ERROR;
using KorvelLogger::LEVEL_INFO;

struct ToolOutputCase {
    const char* output;
    int status;
    int value;
    std::string message;  // empty: nothing logged but the command at debug level
};

class ToolCommandsTest : public GpioTest {
protected:
    void SetUp() override {
        GpioTest::SetUp();
        board.addChip(4, "1-0020", 32);
        board.addChip(5, "1-0021", 8);
    }
    // Runs the read with a stand-in gpioget that prints the case's output.
    template <typename Read>
    void expectReadOf(const ToolOutputCase& c, Read read) {
        SCOPED_TRACE(c.output);
        ToolScripts tools;
        tools.printing("gpioget", c.output, c.status);
        log.clear();
        EXPECT_EQ(read(), c.value);
        std::vector<std::string> reported;
        for (const LogEntry& entry : log.entries()) {
            // Debug entries carry the command line and are left out. What remains must be at info
            // level, even for failed reads, and the exact comparison below also rejects surplus
            // messages.
            if (entry.level == LEVEL_DEBUG) continue;
            EXPECT_EQ(entry.level, LEVEL_INFO);
            reported.push_back(entry.message);
        }
        EXPECT_EQ(reported, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    }
    vboard::TestBoard board;
    LogCapture log;
};

TEST_F(ToolCommandsTest, GpiosetDrivesTheLevelItIsGiven) {
    gpioset_value(5, 3, 1);
    EXPECT_TRUE(board.isOutput(5, 3));
    EXPECT_EQ(board.level(5, 3), 1);
    gpioset_value(5, 3, 0);
    EXPECT_EQ(board.level(5, 3), 0);
    // A neighbouring line must stay an input, which shows that only the named pin was driven.
    EXPECT_FALSE(board.isOutput(5, 2));
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(ToolCommandsTest, GpiosetFailureNamesThePin) {
    struct Case {
        const char* what;
        int pin;
        bool toolFails;
        bool toolMissing;
        std::string message;
    };
    const Case cases[] = {
        {.what = "tool fails",
         .pin = 3,
         .toolFails = true,
         .toolMissing = false,
         .message = "Error!!Failed to Set GPio  3"},
        {.what = "tool refuses the pin",
         .pin = -1,
         .toolFails = false,
         .toolMissing = false,
         .message = "Error!!Failed to Set GPio -1"},
        {.what = "tool missing",
         .pin = 3,
         .toolFails = false,
         .toolMissing = true,
         .message = "Error!!Failed to Set GPio  3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.toolFails) board.failTool("gpioset", EIO);
        // Made for each case, but it hides the tools only when told to: an empty list leaves no
        // command to be found. Leaving the loop body brings them back for the next case.
        ToolScripts tools;
        if (c.toolMissing) tools.onlyThese({});
        log.clear();
        {
            StderrCapture toolComplaint;
            gpioset_value(5, c.pin, 1);
        }
        // The fault set with failTool belongs to the board and would outlast this case. The later
        // cases expect different causes, so it is lifted here whether it was set or not.
        board.healTool("gpioset");
        // The pin is padded to two characters, hence two spaces before 3 but one before -1.
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
        EXPECT_TRUE(log.has(LEVEL_ERROR, c.message));
    }
    EXPECT_FALSE(board.isOutput(5, 3));
}

// Output writes from several runtime threads start their tools side by side.
TEST_F(ToolCommandsTest, ConcurrentWritesAllReachTheirLines) {
    std::vector<std::thread> writers;
    // The line number is captured by value because the loop changes it while earlier threads may
    // not have started. Chip 5 has eight lines, so each thread drives its own, to levels 0, 1, 0,
    // 1 and so on.
    for (int line = 0; line < 8; ++line) writers.emplace_back([line] { gpioset_value(5, line, line % 2); });
    for (std::thread& writer : writers) writer.join();
    for (int line = 0; line < 8; ++line) EXPECT_EQ(board.level(5, line), line % 2) << line;
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(ToolCommandsTest, GpiogetReadsOneLineInverted) {
    board.setInput(4, 3, 0);
    EXPECT_EQ(gpioget_value(4, 3), 1);
    board.setInput(4, 3, 1);
    EXPECT_EQ(gpioget_value(4, 3), 0);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(ToolCommandsTest, GpiogetErrorTextFromStandardErrorFails) {
    board.failTool("gpioget", EIO);
    EXPECT_EQ(gpioget_value(4, 3), 65535);
    EXPECT_TRUE(log.has(LEVEL_INFO,
                        "gpioget error for chip 4, pin 3: gpioget: error reading GPIO values: "
                        "Input/output error"));
    // For the sixteen-line read 0xFFFF is also the mask when all its lines are at 0, so the log
    // entry is needed to recognise the failure.
    EXPECT_EQ(gpioget_value16(4, 0), 0xFFFF);
    EXPECT_TRUE(log.has(LEVEL_INFO, "gpioget error: gpioget: error reading GPIO values: Input/output error"));
}

TEST_F(ToolCommandsTest, GpiogetOutputOfAnyShape) {
    // With status 0 the text is taken as a number and inverted: 2 is not zero and gives 0, while
    // "busy" holds no number, counts as 0 and gives 1. A non-zero status outweighs the output, so
    // a leading 0 still ends in 65535.
    const ToolOutputCase cases[] = {
        {.output = "2\n", .status = 0, .value = 0, .message = ""},
        {.output = "busy\n", .status = 0, .value = 1, .message = ""},
        {.output = "0 with an error\n",
         .status = 1,
         .value = 65535,
         .message = "gpioget error for chip 4, pin 3: 0 with an error"},
        {.output = "", .status = 1, .value = 65535, .message = "gpioget returned no data for chip 4, pin 3"},
    };
    for (const ToolOutputCase& c : cases) expectReadOf(c, [] { return gpioget_value(4, 3); });
}

TEST_F(ToolCommandsTest, ReadsFailWhenGpiogetCannotBeStarted) {
    ToolScripts tools;
    tools.onlyThese({});
    StderrCapture errors;
    EXPECT_EQ(gpioget_value(4, 3), 65535);
    EXPECT_EQ(gpioget_value16(4, 0), 0xFFFF);
    // Both reads run under one capture, so the same complaint is expected twice, once for each.
    EXPECT_EQ(errors.text(), "popen failed: No such file or directory\npopen failed: No such file or directory\n");
}

TEST_F(ToolCommandsTest, Gpioget16MasksTheLinesAtZero) {
    struct Case {
        std::vector<int> lowLines;
        uint16_t mask;
    };
    const Case cases[] = {
        {.lowLines = {}, .mask = 0x0000},
        {.lowLines = {8}, .mask = 0x0001},
        {.lowLines = {23}, .mask = 0x8000},
        {.lowLines = {7, 24}, .mask = 0x0000},  // just outside the sixteen
        {.lowLines = {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}, .mask = 0xFFFF},
    };
    for (const Case& c : cases) {
        // Raises the whole chip first, so lines lowered by the previous case do not show up in
        // this mask.
        for (int line = 0; line < 32; ++line) board.setInput(4, line, 1);
        for (int line : c.lowLines) board.setInput(4, line, 0);
        EXPECT_EQ(gpioget_value16(4, 8), c.mask) << c.lowLines.size();
    }
    EXPECT_TRUE(log.has(LEVEL_DEBUG,
                        "In gpioread cmd : \"gpioget gpiochip4 8 9 10 11 12 13 14 15 16 17 18 19 20 21 "
                        "22 23 2>&1\""));
}

TEST_F(ToolCommandsTest, Gpioget16OutputOfAnyShape) {
    // Fewer than sixteen numbers is an error, reported with the count read: -1 when the output
    // ends before a value, 0 when the first word is no number. With eighteen values the first
    // sixteen count: the leading 0 sets bit 0, and the two zeros at the end are ignored.
    const ToolOutputCase cases[] = {
        {.output = "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n",
         .status = 0,
         .value = 0xFFFF,
         .message = "gpioget parse error, got 15 values: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"},
        {.output = "\n", .status = 0, .value = 0xFFFF, .message = "gpioget parse error, got -1 values: "},
        {.output = "x 1 1\n", .status = 0, .value = 0xFFFF, .message = "gpioget parse error, got 0 values: x 1 1"},
        {.output = "0 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 0 0\n", .status = 0, .value = 0x0001, .message = ""},
        {.output = "", .status = 1, .value = 0xFFFF, .message = "gpioget returned no data"},
    };
    for (const ToolOutputCase& c : cases) expectReadOf(c, [] { return int{gpioget_value16(4, 0)}; });
}

}  // namespace
