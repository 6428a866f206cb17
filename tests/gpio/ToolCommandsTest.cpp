// gpioset and gpioget commands against the virtual board, and against stand-in
// tools for output the board's tools never print.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "GpioTestSupport.h"
#include "LogCapture.h"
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
        {"tool fails", 3, true, false, "Error!!Failed to Set GPio  3"},
        {"tool refuses the pin", -1, false, false, "Error!!Failed to Set GPio -1"},
        {"tool missing", 3, false, true, "Error!!Failed to Set GPio  3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.toolFails) board.failTool("gpioset", EIO);
        ToolScripts tools;
        if (c.toolMissing) tools.onlyThese({});
        log.clear();
        testing::internal::CaptureStderr();  // the tool's own complaint
        gpioset_value(5, c.pin, 1);
        testing::internal::GetCapturedStderr();
        board.healTool("gpioset");
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
        EXPECT_TRUE(log.has(LEVEL_ERROR, c.message));
    }
    EXPECT_FALSE(board.isOutput(5, 3));
}

// Output writes from several runtime threads start their tools side by side.
TEST_F(ToolCommandsTest, ConcurrentWritesAllReachTheirLines) {
    std::vector<std::thread> writers;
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
    EXPECT_EQ(gpioget_value16(4, 0), 0xFFFF);
    EXPECT_TRUE(log.has(LEVEL_INFO, "gpioget error: gpioget: error reading GPIO values: Input/output error"));
}

TEST_F(ToolCommandsTest, GpiogetOutputOfAnyShape) {
    const ToolOutputCase cases[] = {
        {"2\n", 0, 0, ""},
        {"busy\n", 0, 1, ""},
        {"0 with an error\n", 1, 65535, "gpioget error for chip 4, pin 3: 0 with an error"},
        {"", 1, 65535, "gpioget returned no data for chip 4, pin 3"},
    };
    for (const ToolOutputCase& c : cases) expectReadOf(c, [] { return gpioget_value(4, 3); });
}

TEST_F(ToolCommandsTest, ReadsFailWhenGpiogetCannotBeStarted) {
    ToolScripts tools;
    tools.onlyThese({});
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpioget_value(4, 3), 65535);
    EXPECT_EQ(gpioget_value16(4, 0), 0xFFFF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "popen failed: No such file or directory\npopen failed: No such file or directory\n");
}

TEST_F(ToolCommandsTest, Gpioget16MasksTheLinesAtZero) {
    struct Case {
        std::vector<int> lowLines;
        uint16_t mask;
    };
    const Case cases[] = {
        {{}, 0x0000},
        {{8}, 0x0001},
        {{23}, 0x8000},
        {{7, 24}, 0x0000},  // just outside the sixteen
        {{8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}, 0xFFFF},
    };
    for (const Case& c : cases) {
        for (int line = 0; line < 32; ++line) board.setInput(4, line, 1);
        for (int line : c.lowLines) board.setInput(4, line, 0);
        EXPECT_EQ(gpioget_value16(4, 8), c.mask) << c.lowLines.size();
    }
    EXPECT_TRUE(log.has(LEVEL_DEBUG,
                        "In gpioread cmd : \"gpioget gpiochip4 8 9 10 11 12 13 14 15 16 17 18 19 20 21 "
                        "22 23 2>&1\""));
}

TEST_F(ToolCommandsTest, Gpioget16OutputOfAnyShape) {
    const ToolOutputCase cases[] = {
        {"1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n", 0, 0xFFFF,
         "gpioget parse error, got 15 values: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"},
        {"\n", 0, 0xFFFF, "gpioget parse error, got -1 values: "},
        {"x 1 1\n", 0, 0xFFFF, "gpioget parse error, got 0 values: x 1 1"},
        {"0 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 0 0\n", 0, 0x0001, ""},
        {"", 1, 0xFFFF, "gpioget returned no data"},
    };
    for (const ToolOutputCase& c : cases) expectReadOf(c, [] { return int{gpioget_value16(4, 0)}; });
}

}  // namespace
