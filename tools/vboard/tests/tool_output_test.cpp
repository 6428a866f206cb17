// The tool stand-ins against the texts, formats and exit codes of the
// libgpiod 1.6 tools, on a board like the RTU's.
#include "control.h"
#include "run_process.h"
#include "vboard/test_board.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using vboard::TestBoard;
using vboard::testing::runProcess;

struct ToolCase {
    const char* name;
    std::function<void(TestBoard&)> setup;
    std::vector<std::string> argv;
    std::string out;
    std::string err;
    int exitCode;
    // What must hold on the board afterwards, if anything.
    std::function<void(const TestBoard&)> after;
};

void nothing(TestBoard&) {}

void line3Untouched(const TestBoard& board) {
    EXPECT_EQ(board.level(4, 3), 1);
    EXPECT_FALSE(board.isOutput(4, 3));
}

// As in the kernel, the first occurrence was driven before the second was
// refused; what matters is that nothing keeps the line.
void line3Released(const TestBoard& board) { EXPECT_FALSE(board.isRequested(4, 3)); }

std::string bin(const char* tool) { return TestBoard::binDir() + "/" + tool; }

const std::string kListing =
    "gpiochip10 [unknown] (8 lines)\n"
    "gpiochip2 [pinctrl] (32 lines)\n"
    "gpiochip4 [1-0020] (16 lines)\n"
    "gpiochip5 [1-0021] (16 lines)\n";

std::vector<ToolCase> toolCases() {
    auto line1Low = [](TestBoard& board) { board.setInput(4, 1, 0); };
    return {
        {"DetectListsInAlphasortOrder", nothing, {"gpiodetect"}, kListing, "", 0, nullptr},
        {"DetectFailsWhenOneChipIsDenied",
         [](TestBoard& b) { b.deny(5); },
         {"gpiodetect"},
         "",
         "gpiodetect: unable to access GPIO chips: Permission denied\n",
         1,
         nullptr},
        {"DetectFailsWhenFailed",
         [](TestBoard& b) { b.failTool("gpiodetect", EIO); },
         {"gpiodetect"},
         "",
         "gpiodetect: unable to access GPIO chips: Input/output error\n",
         1,
         nullptr},
        {"DetectRefusesArguments",
         nothing,
         {"gpiodetect", "4"},
         "",
         "gpiodetect: unrecognized argument: 4\n",
         1,
         nullptr},

        {"GetPrintsLevelsInArgumentOrder", line1Low, {"gpioget", "4", "2", "1", "0"}, "1 0 1\n", "", 0, nullptr},
        {"GetFindsChipByName", line1Low, {"gpioget", "gpiochip4", "1"}, "0\n", "", 0, nullptr},
        {"GetFindsChipByPath", line1Low, {"gpioget", "/dev/gpiochip4", "1"}, "0\n", "", 0, nullptr},
        {"GetFindsChipByLabel", line1Low, {"gpioget", "1-0020", "1"}, "0\n", "", 0, nullptr},
        {"GetFindsUnlabelledChipAsUnknown", nothing, {"gpioget", "unknown", "7"}, "1\n", "", 0, nullptr},
        {"GetRejectsNonNumericOffset",
         nothing,
         {"gpioget", "4", "x"},
         "",
         "gpioget: invalid GPIO offset: x\n",
         1,
         nullptr},
        {"GetFailsOnOffsetBeyondChip",
         nothing,
         {"gpioget", "4", "16"},
         "",
         "gpioget: error reading GPIO values: Invalid argument\n",
         1,
         nullptr},
        {"GetFailsOnMissingChip",
         nothing,
         {"gpioget", "9", "0"},
         "",
         "gpioget: error reading GPIO values: No such file or directory\n",
         1,
         nullptr},
        {"GetFailsOnUnknownLabel",
         nothing,
         {"gpioget", "3-0027", "0"},
         "",
         "gpioget: error reading GPIO values: No such file or directory\n",
         1,
         nullptr},
        {"GetFailsOnDeniedChip",
         [](TestBoard& b) { b.deny(4); },
         {"gpioget", "4", "0"},
         "",
         "gpioget: error reading GPIO values: Permission denied\n",
         1,
         nullptr},
        {"GetFailsOnPulledCard",
         [](TestBoard& b) { b.pull(4); },
         {"gpioget", "4", "0"},
         "",
         "gpioget: error reading GPIO values: Input/output error\n",
         1,
         nullptr},
        {"GetFailsWithTheCardsBusError",
         [](TestBoard& b) { b.pull(4, EREMOTEIO); },
         {"gpioget", "4", "0"},
         "",
         "gpioget: error reading GPIO values: Remote I/O error\n",
         1,
         nullptr},
        {"GetFailsOnSameOffsetTwice",
         nothing,
         {"gpioget", "4", "1", "1"},
         "",
         "gpioget: error reading GPIO values: Device or resource busy\n",
         1,
         nullptr},
        {"GetFailsWhenFailed",
         [](TestBoard& b) { b.failTool("gpioget", ETIMEDOUT); },
         {"gpioget", "4", "0"},
         "",
         "gpioget: error reading GPIO values: Connection timed out\n",
         1,
         nullptr},
        {"GetNeedsChip", nothing, {"gpioget"}, "", "gpioget: gpiochip must be specified\n", 1, nullptr},
        {"GetNeedsOffsets",
         nothing,
         {"gpioget", "4"},
         "",
         "gpioget: at least one GPIO line offset must be specified\n",
         1,
         nullptr},
        {"GetRejectsUnknownOption",
         nothing,
         {"gpioget", "-x", "4", "0"},
         "",
         "gpioget: invalid option -- 'x'\ngpioget: try gpioget --help\n",
         1,
         nullptr},

        {"SetDrivesAndExits",
         nothing,
         {"gpioset", "4", "3=0", "5=1"},
         "",
         "",
         0,
         [](const TestBoard& b) {
             EXPECT_EQ(b.level(4, 3), 0);
             EXPECT_TRUE(b.isOutput(4, 3));
             EXPECT_EQ(b.level(4, 5), 1);
             EXPECT_FALSE(b.isRequested(4, 3));
         }},
        {"SetRejectsValueOtherThan0Or1",
         nothing,
         {"gpioset", "4", "3=2"},
         "",
         "gpioset: value must be 0 or 1: 3=2\n",
         1,
         line3Untouched},
        {"SetRejectsMappingWithoutValue",
         nothing,
         {"gpioset", "4", "3"},
         "",
         "gpioset: invalid offset<->value mapping: 3\n",
         1,
         line3Untouched},
        {"SetRejectsMappingWithoutOffset",
         nothing,
         {"gpioset", "4", "x=0"},
         "",
         "gpioset: invalid offset<->value mapping: x=0\n",
         1,
         line3Untouched},
        {"SetRejectsSameOffsetTwice",
         nothing,
         {"gpioset", "4", "3=0", "3=0"},
         "",
         "gpioset: error setting the GPIO line values: Device or resource busy\n",
         1,
         line3Released},
        {"SetFailsOnPulledCard",
         [](TestBoard& b) { b.pull(4); },
         {"gpioset", "4", "3=0"},
         "",
         "gpioset: error setting the GPIO line values: Input/output error\n",
         1,
         line3Untouched},
        {"SetFailsWhenFailedAndDrivesNothing",
         [](TestBoard& b) { b.failTool("gpioset", ENODEV); },
         {"gpioset", "4", "3=0"},
         "",
         "gpioset: error setting the GPIO line values: No such device\n",
         1,
         line3Untouched},
        {"SetNeedsMappings",
         nothing,
         {"gpioset", "4"},
         "",
         "gpioset: at least one GPIO line offset to value mapping must be specified\n",
         1,
         nullptr},
        {"SetRefusesWaitTimeInExitMode",
         nothing,
         {"gpioset", "-s", "1", "4", "3=0"},
         "",
         "gpioset: can't specify wait time in this mode\n",
         1,
         line3Untouched},
        {"MessagesNameTheProgramAsInvoked",
         nothing,
         {bin("gpioset"), "4", "3=2"},
         "",
         bin("gpioset") + ": value must be 0 or 1: 3=2\n",
         1,
         nullptr},
    };
}

class ToolOutput : public ::testing::TestWithParam<ToolCase> {
protected:
    void SetUp() override {
        board.addChip(4, "1-0020", 16);
        board.addChip(5, "1-0021", 16);
        board.addChip(10, "", 8);
        board.addChip(2, "pinctrl", 32);
    }
    TestBoard board;
};

TEST_P(ToolOutput, MatchesTheRealTool) {
    const ToolCase& c = GetParam();
    c.setup(board);
    auto result = runProcess(c.argv);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exitCode, c.exitCode);
    if (c.after) c.after(board);
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolOutput, ::testing::ValuesIn(toolCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolOutput, GetSwitchesAnOutputBackToInput) {
    ASSERT_EQ(runProcess({"gpioset", "4", "6=0"}).exitCode, 0);
    ASSERT_TRUE(board.isOutput(4, 6));
    auto result = runProcess({"gpioget", "4", "6"});
    EXPECT_EQ(result.out, "1\n");
    EXPECT_FALSE(board.isOutput(4, 6));
}

TEST_F(ToolOutput, SetInBackgroundKeepsTheLinesAfterItsParentExits) {
    ASSERT_EQ(runProcess({"gpioset", "-b", "-m", "signal", "4", "2=0"}).exitCode, 0);
    // The daemon takes the lines over from the parent that just exited.
    auto board = vboard::Board::attach(this->board.dir());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!vboard::viewLine(*board, 4, 2).requested && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto line = vboard::viewLine(*board, 4, 2);
    ASSERT_TRUE(line.requested);
    EXPECT_EQ(line.consumer, "gpioset");
    EXPECT_EQ(runProcess({"gpioget", "4", "2"}).err, "gpioget: error reading GPIO values: Device or resource busy\n");
    ::kill(line.holderPid, SIGTERM);
}

TEST_F(ToolOutput, DetectListsNothingWithoutBoard) {
    ::unsetenv("VBOARD_DIR");
    auto result = runProcess({"gpiodetect"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
