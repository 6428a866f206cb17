// The vboard control command, and what it and the tools see of each other
// through the shared board.
#include "run_process.h"
#include "vboard/test_board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vboard::TestBoard;
using vboard::testing::ProcessResult;
using vboard::testing::runProcess;

// Each test starts with a board that holds gpiochip4, labelled 1-0020, with 16 lines. The commands
// run as processes of their own and find the board through VBOARD_DIR, so whatever one sees of
// another has passed through the shared board.
class ControlCommand : public ::testing::Test {
protected:
    void SetUp() override { board.addChip(4, "1-0020", 16); }

    // Takes the arguments by value because it puts the program name in front. Tests that expect a
    // failure use the whole result.
    static ProcessResult vboard(std::vector<std::string> args) {
        args.insert(args.begin(), "vboard");
        return runProcess(args);
    }
    // For commands that must succeed. A failure is recorded with the command's stderr, but the
    // test goes on with whatever was printed.
    static std::string out(const std::vector<std::string>& args) {
        auto result = vboard(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    TestBoard board;
};

TEST_F(ControlCommand, InputSetByControlIsSeenByReader) {
    out({"set", "4", "3", "0"});
    EXPECT_EQ(runProcess({"gpioget", "4", "2", "3"}).out, "1 0\n");
    out({"set", "gpiochip4", "3", "1"});
    EXPECT_EQ(runProcess({"gpioget", "4", "3"}).out, "1\n");
}

TEST_F(ControlCommand, OutputSetByToolIsSeenByControl) {
    // An ASSERT, because the checks below mean nothing if the line was never set.
    ASSERT_EQ(runProcess({"gpioset", "4", "6=0"}).exitCode, 0);
    EXPECT_EQ(out({"get", "4", "6"}), "0\n");
    EXPECT_EQ(out({"get", "1-0020", "7"}), "1\n");
    // The offset is right-aligned in four places after two blanks, hence five blanks before the 6.
    // The row ends at the level because consumer and holder are empty once gpioset has exited, and
    // trailing blanks are trimmed.
    EXPECT_NE(out({"show", "4"}).find("     6  output         0\n"), std::string::npos);
}

TEST_F(ControlCommand, CreateReplacesTheBoard) {
    // gpiochip4 must be missing from the list below. The cards are out of order to show the
    // sorting, and 9::8 has an empty label, which the tool shows as unknown.
    out({"create", "5:1-0021:16", "0:pinctrl:32", "9::8"});
    EXPECT_EQ(runProcess({"gpiodetect"}).out,
              "gpiochip0 [pinctrl] (32 lines)\ngpiochip5 [1-0021] (16 lines)\ngpiochip9 [unknown] (8 lines)\n");
    out({"add", "12:a:b:4"});
    EXPECT_NE(out({"show"}).find("gpiochip12 [a:b] (4 lines)\n"), std::string::npos);
}

// The chip keeps lacking its interrupt across unregistering, as hardware
// without a wired INT pin would.
TEST_F(ControlCommand, NoIrqShowsOnTheChipUntilIrqAndOutlivesReRegistration) {
    out({"noirq", "1-0020"});
    EXPECT_NE(out({"show", "4"}).find("gpiochip4 [1-0020] (16 lines)  no irq\n"), std::string::npos);
    out({"remove", "4"});
    out({"register", "1-0020"});  // under the lowest free number
    // Looked up by label, because the chip has come back under another number.
    EXPECT_NE(out({"show", "1-0020"}).find("  no irq\n"), std::string::npos);
    out({"irq", "1-0020"});
    EXPECT_EQ(out({"show", "1-0020"}).find("no irq"), std::string::npos);
    // Status 1, not 2: the command line is well formed, but the board has no such chip.
    EXPECT_EQ(vboard({"noirq", "9"}).exitCode, 1);
}

TEST_F(ControlCommand, CreateWithABadCardLeavesTheOldBoardAlone) {
    struct Case {
        std::vector<std::string> cards;
        int exitCode;
        const char* message;
    };
    // These cases begin with a good card, so a command that acted on cards one by one would
    // already have replaced the board. Status 1 is for cards that parse but are refused as a set,
    // 2 for a card that does not parse.
    std::vector<Case> cases = {
        {.cards = {"5:1-0021:16", "6:1-0022:200"}, .exitCode = 1, .message = "1 to 128 lines, not 200"},
        {.cards = {"5:1-0021:16", "5:1-0022:16"}, .exitCode = 1, .message = "number 5 is given twice"},
        {.cards = {"5:1-0021:16", "x:1-0022:16"}, .exitCode = 2, .message = "not a chip NUMBER:LABEL:LINES"},
    };
    // The reference stays valid because nothing is added to `cases` after this.
    Case& overfull = cases.emplace_back(Case{.cards = {}, .exitCode = 1, .message = "at most 32 chips, not 33"});
    // Numbers 0 to 32 make 33 chips, one more than allowed; each card is valid by itself.
    for (int number = 0; number < 33; ++number) overfull.cards.push_back(std::to_string(number) + ":c:8");
    for (const Case& c : cases) {
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), c.cards.begin(), c.cards.end());
        auto result = vboard(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(runProcess({"gpiodetect"}).out, "gpiochip4 [1-0020] (16 lines)\n") << c.message;
    }
    // 7:a:8 alone would fit, but the repeated number is found before any chip is added.
    auto twice = vboard({"add", "7:a:8", "7:b:8"});
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_EQ(runProcess({"gpiodetect"}).out, "gpiochip4 [1-0020] (16 lines)\n") << "add fits nothing either";
}

TEST_F(ControlCommand, PulledCardFailsWithChosenErrorUntilRestored) {
    out({"pull", "4", "EREMOTEIO"});
    // The tool prints the system's text for the error, while `show` below prints its symbolic
    // name.
    EXPECT_EQ(runProcess({"gpioget", "4", "0"}).err, "gpioget: error reading GPIO values: Remote I/O error\n");
    EXPECT_NE(out({"show"}).find("pulled: EREMOTEIO"), std::string::npos);
    out({"restore", "4"});
    EXPECT_EQ(runProcess({"gpioget", "4", "0"}).out, "1\n");
}

TEST_F(ControlCommand, DeniedChipAndFailedToolComeBack) {
    out({"deny", "4"});
    // The only chip is denied, and gpiodetect fails instead of printing an empty list.
    EXPECT_EQ(runProcess({"gpiodetect"}).exitCode, 1);
    out({"allow", "4"});
    out({"fail-tool", "gpioset", "EIO"});
    EXPECT_EQ(runProcess({"gpioset", "4", "1=0"}).exitCode, 1);
    out({"heal-tool", "gpioset"});
    EXPECT_EQ(runProcess({"gpioset", "4", "1=0"}).exitCode, 0);
    EXPECT_EQ(runProcess({"gpiodetect"}).out, "gpiochip4 [1-0020] (16 lines)\n");
}

TEST_F(ControlCommand, RemovedChipDisappearsAndRegistersAgain) {
    out({"remove", "4"});
    EXPECT_EQ(runProcess({"gpiodetect"}).out, "");
    // Gone for the tools, but still on the board, so it can be registered again by its old number.
    EXPECT_NE(out({"show"}).find("unregistered"), std::string::npos);
    // Numbers 0 to 3 are free, and the kernel hands out the lowest.
    EXPECT_EQ(out({"register", "4"}), "0\n");
    EXPECT_EQ(runProcess({"gpiodetect"}).out, "gpiochip0 [1-0020] (16 lines)\n");
}

TEST_F(ControlCommand, UnregisteredChipsThatHadTheSameNumberAreNamedByLabel) {
    out({"create", "0:a:8", "1:b:8"});
    out({"remove", "a"});
    out({"remove", "b"});
    // b was gpiochip1 but gets 0, the lowest free number. After the next removal both a and b were
    // last known as gpiochip0, which makes the number ambiguous.
    EXPECT_EQ(out({"register", "b"}), "0\n");
    out({"remove", "0"});
    auto ambiguous = vboard({"register", "0"});
    EXPECT_EQ(ambiguous.exitCode, 1);
    EXPECT_NE(ambiguous.err.find("more than one unregistered chip was gpiochip0; name it by its label"),
              std::string::npos)
        << ambiguous.err;
    // An unregistered chip can still be driven. The last check reads this 0 back once the chip is
    // registered again.
    out({"set", "a", "2", "0"});
    EXPECT_EQ(out({"register", "a"}), "0\n");
    EXPECT_EQ(runProcess({"gpiodetect"}).out, "gpiochip0 [a] (8 lines)\n");
    EXPECT_EQ(out({"get", "0", "2"}), "0\n");
}

// A shell moves descriptors about with dup2 and close behind the board's
// back; the chip it holds open still keeps its number, until closed.
TEST_F(ControlCommand, ChipHeldOpenByAShellKeepsItsNumber) {
#ifndef VBOARD_PRELOAD_SERVES_PROGRAMS
    GTEST_SKIP() << "the shell runs through the preload library, which a sanitizer build cannot preload";
#endif
    out({"create", "0:a:8"});
    // Descriptor 3 holds gpiochip0 open across the first removal, so the chip comes back as 1.
    // `exec 3<&-` closes it, and the second round gets 0. The && chain stops at the first failure,
    // so the exit status covers all steps.
    auto shell = vboard({"run", "sh", "-c",
                         "exec 3</dev/gpiochip0 && vboard remove a && vboard register a && exec 3<&- && "
                         "vboard remove a && vboard register a"});
    EXPECT_EQ(shell.exitCode, 0) << shell.err;
    EXPECT_EQ(shell.out, "1\n0\n");
}

TEST_F(ControlCommand, HelpNamesEveryCommand) {
    std::string help = out({"help"});
    for (const char* command : {"create", "add", "set", "get", "show", "pull", "restore", "deny", "allow", "fail-tool",
                                "heal-tool", "remove", "register", "destroy", "run"}) {
        // The blanks on both sides tie the match to a command's own row: "  set " is not found
        // inside a longer name.
        EXPECT_NE(help.find(std::string("  ") + command + " "), std::string::npos) << command;
    }
}

// One wrong command line with the status and a part of the message it must give.
struct Misuse {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
};

TEST_F(ControlCommand, MisuseIsExplained) {
    const std::vector<Misuse> cases = {
        {.args = {"frobnicate"}, .exitCode = 2, .message = "unknown command 'frobnicate'"},
        {.args = {"set", "4", "3"}, .exitCode = 2, .message = "usage: vboard set CHIP LINE LEVEL"},
        {.args = {"set", "4", "3", "2"}, .exitCode = 1, .message = "a level is 0 or 1, not 2"},
        {.args = {"set", "4", "16", "0"}, .exitCode = 1, .message = "gpiochip4 has no line 16 (it has 16 lines)"},
        {.args = {"set", "9", "0", "0"}, .exitCode = 1, .message = "no chip gpiochip9 on the board"},
        {.args = {"set", "3-0027", "0", "0"}, .exitCode = 1, .message = "no chip labelled '3-0027' on the board"},
        {.args = {"create", "4:x"}, .exitCode = 2, .message = "not a chip NUMBER:LABEL:LINES: '4:x'"},
        {.args = {"add", "4:again:8"}, .exitCode = 1, .message = "gpiochip4 is already on the board"},
        {.args = {"add", "6:big:129"}, .exitCode = 1, .message = "a chip has 1 to 128 lines, not 129"},
        {.args = {"pull", "4", "ENOPE"}, .exitCode = 2, .message = "not an error name or number: 'ENOPE'"},
        {.args = {"fail-tool", "gpioinfo"}, .exitCode = 2, .message = "not a tool of the board: 'gpioinfo'"},
        {.args = {"register", "4"}, .exitCode = 1, .message = "no unregistered chip gpiochip4 on the board"},
    };
    // The table mixes both kinds of failure: 2 when the command line itself is wrong, 1 when the
    // board refuses it. 3-0027 is neither number, name nor path, so it is reported as an unknown
    // label.
    for (const Misuse& c : cases) {
        auto result = vboard(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0];
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

TEST_F(ControlCommand, NeedsABoardDirectory) {
    ::unsetenv("VBOARD_DIR");
    // The board still exists; only the variable that leads to it is gone.
    auto result = vboard({"show"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("set VBOARD_DIR or pass --dir DIR"), std::string::npos);
    // VBOARD_DIR is still unset here, so --dir alone must lead to the board.
    EXPECT_EQ(vboard({"--dir", board.dir(), "get", "4", "0"}).out, "1\n");
}

}  // namespace
