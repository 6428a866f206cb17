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

// One row of the table: setup prepares the board, argv is run, and both output streams and the
// exit code must match to the last character.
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

// The test calls setup without checking it, so a case that needs no preparation still has to name
// a function. The after member, in contrast, may be null.
void nothing(TestBoard&) {}

void line3Untouched(const TestBoard& board) {
    EXPECT_EQ(board.level(4, 3), 1);
    EXPECT_FALSE(board.isOutput(4, 3));
}

// As in the kernel, the first occurrence was driven before the second was
// refused; what matters is that nothing keeps the line.
void line3Released(const TestBoard& board) { EXPECT_FALSE(board.isRequested(4, 3)); }

std::string bin(const char* tool) { return TestBoard::binDir() + "/" + tool; }

// The order is that of strings, not numbers: "gpiochip10" sorts before "gpiochip2" because '1'
// comes before '2'. Chip 10 was added with an empty label, which is listed as unknown.
const std::string kListing =
    "gpiochip10 [unknown] (8 lines)\n"
    "gpiochip2 [pinctrl] (32 lines)\n"
    "gpiochip4 [1-0020] (16 lines)\n"
    "gpiochip5 [1-0021] (16 lines)\n";

// The cases rely on the chips that the fixture's SetUp adds: chip 4 has 16 lines, so offset 16 is
// the first one out of range, and number 9 stays unused for the missing chip. A change to that
// board has to be matched here and in kListing. Each name becomes part of a gtest name, so it must
// be unique and made of letters, digits and underscores.
std::vector<ToolCase> toolCases() {
    auto line1Low = [](TestBoard& board) { board.setInput(4, 1, 0); };
    return {
        {.name = "DetectListsInAlphasortOrder",
         .setup = nothing,
         .argv = {"gpiodetect"},
         .out = kListing,
         .err = "",
         .exitCode = 0,
         .after = nullptr},
        {.name = "DetectFailsWhenOneChipIsDenied",
         .setup = [](TestBoard& b) { b.deny(5); },
         .argv = {"gpiodetect"},
         .out = "",
         .err = "gpiodetect: unable to access GPIO chips: Permission denied\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "DetectFailsWhenFailed",
         .setup = [](TestBoard& b) { b.failTool("gpiodetect", EIO); },
         .argv = {"gpiodetect"},
         .out = "",
         .err = "gpiodetect: unable to access GPIO chips: Input/output error\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "DetectRefusesArguments",
         .setup = nothing,
         .argv = {"gpiodetect", "4"},
         .out = "",
         .err = "gpiodetect: unrecognized argument: 4\n",
         .exitCode = 1,
         .after = nullptr},

        {.name = "GetPrintsLevelsInArgumentOrder",
         .setup = line1Low,
         .argv = {"gpioget", "4", "2", "1", "0"},
         .out = "1 0 1\n",
         .err = "",
         .exitCode = 0,
         .after = nullptr},
        {.name = "GetFindsChipByName",
         .setup = line1Low,
         .argv = {"gpioget", "gpiochip4", "1"},
         .out = "0\n",
         .err = "",
         .exitCode = 0,
         .after = nullptr},
        {.name = "GetFindsChipByPath",
         .setup = line1Low,
         .argv = {"gpioget", "/dev/gpiochip4", "1"},
         .out = "0\n",
         .err = "",
         .exitCode = 0,
         .after = nullptr},
        {.name = "GetFindsChipByLabel",
         .setup = line1Low,
         .argv = {"gpioget", "1-0020", "1"},
         .out = "0\n",
         .err = "",
         .exitCode = 0,
         .after = nullptr},
        {.name = "GetFindsUnlabelledChipAsUnknown",
         .setup = nothing,
         .argv = {"gpioget", "unknown", "7"},
         .out = "1\n",
         .err = "",
         .exitCode = 0,
         .after = nullptr},
        {.name = "GetRejectsNonNumericOffset",
         .setup = nothing,
         .argv = {"gpioget", "4", "x"},
         .out = "",
         .err = "gpioget: invalid GPIO offset: x\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetFailsOnOffsetBeyondChip",
         .setup = nothing,
         .argv = {"gpioget", "4", "16"},
         .out = "",
         .err = "gpioget: error reading GPIO values: Invalid argument\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetFailsOnMissingChip",
         .setup = nothing,
         .argv = {"gpioget", "9", "0"},
         .out = "",
         .err = "gpioget: error reading GPIO values: No such file or directory\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetFailsOnUnknownLabel",
         .setup = nothing,
         .argv = {"gpioget", "3-0027", "0"},
         .out = "",
         .err = "gpioget: error reading GPIO values: No such file or directory\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetFailsOnDeniedChip",
         .setup = [](TestBoard& b) { b.deny(4); },
         .argv = {"gpioget", "4", "0"},
         .out = "",
         .err = "gpioget: error reading GPIO values: Permission denied\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetFailsOnPulledCard",
         .setup = [](TestBoard& b) { b.pull(4); },
         .argv = {"gpioget", "4", "0"},
         .out = "",
         .err = "gpioget: error reading GPIO values: Input/output error\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetFailsWithTheCardsBusError",
         .setup = [](TestBoard& b) { b.pull(4, EREMOTEIO); },
         .argv = {"gpioget", "4", "0"},
         .out = "",
         .err = "gpioget: error reading GPIO values: Remote I/O error\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetFailsOnSameOffsetTwice",
         .setup = nothing,
         .argv = {"gpioget", "4", "1", "1"},
         .out = "",
         .err = "gpioget: error reading GPIO values: Device or resource busy\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetFailsWhenFailed",
         .setup = [](TestBoard& b) { b.failTool("gpioget", ETIMEDOUT); },
         .argv = {"gpioget", "4", "0"},
         .out = "",
         .err = "gpioget: error reading GPIO values: Connection timed out\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetNeedsChip",
         .setup = nothing,
         .argv = {"gpioget"},
         .out = "",
         .err = "gpioget: gpiochip must be specified\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetNeedsOffsets",
         .setup = nothing,
         .argv = {"gpioget", "4"},
         .out = "",
         .err = "gpioget: at least one GPIO line offset must be specified\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "GetRejectsUnknownOption",
         .setup = nothing,
         .argv = {"gpioget", "-x", "4", "0"},
         .out = "",
         .err = "gpioget: invalid option -- 'x'\ngpioget: try gpioget --help\n",
         .exitCode = 1,
         .after = nullptr},

        {.name = "SetDrivesAndExits",
         .setup = nothing,
         .argv = {"gpioset", "4", "3=0", "5=1"},
         .out = "",
         .err = "",
         .exitCode = 0,
         .after =
             [](const TestBoard& b) {
                 EXPECT_EQ(b.level(4, 3), 0);
                 EXPECT_TRUE(b.isOutput(4, 3));
                 EXPECT_EQ(b.level(4, 5), 1);
                 // The tool has exited and its request is gone, yet the level and direction
                 // checked above stay as it left them.
                 EXPECT_FALSE(b.isRequested(4, 3));
             }},
        {.name = "SetRejectsValueOtherThan0Or1",
         .setup = nothing,
         .argv = {"gpioset", "4", "3=2"},
         .out = "",
         .err = "gpioset: value must be 0 or 1: 3=2\n",
         .exitCode = 1,
         .after = line3Untouched},
        {.name = "SetRejectsMappingWithoutValue",
         .setup = nothing,
         .argv = {"gpioset", "4", "3"},
         .out = "",
         .err = "gpioset: invalid offset<->value mapping: 3\n",
         .exitCode = 1,
         .after = line3Untouched},
        {.name = "SetRejectsMappingWithoutOffset",
         .setup = nothing,
         .argv = {"gpioset", "4", "x=0"},
         .out = "",
         .err = "gpioset: invalid offset<->value mapping: x=0\n",
         .exitCode = 1,
         .after = line3Untouched},
        {.name = "SetRejectsSameOffsetTwice",
         .setup = nothing,
         .argv = {"gpioset", "4", "3=0", "3=0"},
         .out = "",
         .err = "gpioset: error setting the GPIO line values: Device or resource busy\n",
         .exitCode = 1,
         .after = line3Released},
        {.name = "SetFailsOnPulledCard",
         .setup = [](TestBoard& b) { b.pull(4); },
         .argv = {"gpioset", "4", "3=0"},
         .out = "",
         .err = "gpioset: error setting the GPIO line values: Input/output error\n",
         .exitCode = 1,
         .after = line3Untouched},
        {.name = "SetFailsWhenFailedAndDrivesNothing",
         .setup = [](TestBoard& b) { b.failTool("gpioset", ENODEV); },
         .argv = {"gpioset", "4", "3=0"},
         .out = "",
         .err = "gpioset: error setting the GPIO line values: No such device\n",
         .exitCode = 1,
         .after = line3Untouched},
        {.name = "SetNeedsMappings",
         .setup = nothing,
         .argv = {"gpioset", "4"},
         .out = "",
         .err = "gpioset: at least one GPIO line offset to value mapping must be specified\n",
         .exitCode = 1,
         .after = nullptr},
        {.name = "SetRefusesWaitTimeInExitMode",
         .setup = nothing,
         .argv = {"gpioset", "-s", "1", "4", "3=0"},
         .out = "",
         .err = "gpioset: can't specify wait time in this mode\n",
         .exitCode = 1,
         .after = line3Untouched},
        {.name = "MessagesNameTheProgramAsInvoked",
         .setup = nothing,
         .argv = {bin("gpioset"), "4", "3=2"},
         .out = "",
         .err = bin("gpioset") + ": value must be 0 or 1: 3=2\n",
         .exitCode = 1,
         .after = nullptr},
    };
}

// Serves both the table, through TEST_P, and the separate TEST_F cases further down. Those run
// without a parameter, so neither they nor SetUp may call GetParam.
class ToolOutput : public ::testing::TestWithParam<ToolCase> {
protected:
    // The chips are added neither in numeric order nor in the order of the listing, so gpiodetect
    // cannot pass by printing them as they were registered.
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
    // The tool runs as a process of its own, so faults such as a denied chip or a pulled card must
    // be on the board before it starts.
    c.setup(board);
    auto result = runProcess(c.argv);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exitCode, c.exitCode);
    // runProcess has waited for the tool to exit, so this sees the state it left behind and not
    // one halfway through.
    if (c.after) c.after(board);
}

// The generator puts the case's name in place of an index, which gives names such as
// Tools/ToolOutput.MatchesTheRealTool/GetNeedsChip that can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Tools, ToolOutput, ::testing::ValuesIn(toolCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolOutput, GetSwitchesAnOutputBackToInput) {
    ASSERT_EQ(runProcess({"gpioset", "4", "6=0"}).exitCode, 0);
    ASSERT_TRUE(board.isOutput(4, 6));
    auto result = runProcess({"gpioget", "4", "6"});
    // Reading requests the line as an input, so the driven 0 is gone and the idle level of 1 is
    // printed.
    EXPECT_EQ(result.out, "1\n");
    EXPECT_FALSE(board.isOutput(4, 6));
}

TEST_F(ToolOutput, SetInBackgroundKeepsTheLinesAfterItsParentExits) {
    // The exit code is that of the parent, which ends while its daemon lives on. runProcess
    // returns only when both output pipes are closed, so this call also depends on the daemon
    // letting go of the stdout and stderr it inherited.
    ASSERT_EQ(runProcess({"gpioset", "-b", "-m", "signal", "4", "2=0"}).exitCode, 0);
    // The daemon takes the lines over from the parent that just exited.
    auto board = vboard::Board::attach(this->board.dir());
    // The takeover comes at some moment after the parent's exit, so the line is polled every 5 ms
    // for up to 20 seconds. A steady clock keeps the limit right even if the system time is
    // changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!vboard::viewLine(*board, 4, 2).requested && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop also ends when time runs out, so the line is looked at once more and the checks
    // below all use this one view.
    auto line = vboard::viewLine(*board, 4, 2);
    // This has to stop the test, not just record a failure: the kill at the end needs the pid of a
    // real holder, and kill with pid 0 would signal the test's own process group.
    ASSERT_TRUE(line.requested);
    EXPECT_EQ(line.consumer, "gpioset");
    // A second process is refused the line, which shows that the daemon really holds it. In signal
    // mode gpioset keeps its lines until it is told to end, hence the SIGTERM that follows.
    EXPECT_EQ(runProcess({"gpioget", "4", "2"}).err, "gpioget: error reading GPIO values: Device or resource busy\n");
    ::kill(line.holderPid, SIGTERM);
}

// SetUp has registered four chips by now, so an empty listing shows that the tool finds the board
// through VBOARD_DIR alone.
TEST_F(ToolOutput, DetectListsNothingWithoutBoard) {
    ::unsetenv("VBOARD_DIR");
    // runProcess hands the current environment to the child, so the variable removed above is
    // missing there too.
    auto result = runProcess({"gpiodetect"});
    EXPECT_EQ(result.out, "");
    // Finding no chips is not an error for gpiodetect, unlike a chip it may not open, which makes
    // it exit with 1.
    EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
