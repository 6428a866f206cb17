// The console driving the real plug-in on a virtual board, as a user or a
// script would: what it shows, and what reaches the board's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "ConsoleProcess.h"
#include "StandardCards.h"
#include "vboard/test_board.h"

namespace {

// Runs the console as a process of its own on a virtual board, gives it commands by typed input or
// by a script file, and compares what it prints with the levels on the board's lines. The fixture
// adds the cards before a test starts a console. The typed tests wait for a line that reports a
// state before they act on it, and count lines after the process has finished, when the output is
// complete. The scripted and timed runs are started and collected in one call.
const std::string kDemo = EXAMPLES_DIR "/demo.xml";

// The chips of the demo configuration: input cards 1-0020 and 1-0021, the
// output expander 1-0022 and the on-board chip.
class ConsoleOnBoard : public ::testing::Test {
protected:
    void SetUp() override { addStandardCards(board); }

    // The script lands in the board's own directory.
    std::string writeScript(const std::string& text) {
        std::string path = board.dir() + "/script.txt";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a console can open the path.
        std::ofstream(path) << text;
        return path;
    }

    vboard::TestBoard board;
};

// A line counts when it contains all the parts, in whatever order they stand. An empty list of
// parts would match every line, since all_of is true for nothing to check.
std::size_t countLines(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::all_of(parts.begin(), parts.end(), [&](const std::string& part) { return contains(line, part); });
    });
}

TEST_F(ConsoleOnBoard, ShowsTagsAndChangesAnswersCommandsAndDrivesOutputs) {
    // The short poll period brings changes out quickly. It also gives the count at the end its
    // meaning, since many polls pass while the test runs.
    ConsoleProcess console(onBoard({"--poll-ms", "10", kDemo}));
    EXPECT_NE(console.waitForLine({"Siren", "DO", "DOX (bus 1, ID 2)"}), "") << "tag table row";
    EXPECT_NE(console.waitForLine({"Relay1", "DO", "5", "DO (on-board)"}), "") << "tag table row";
    ASSERT_NE(console.waitForLine({"record", "tag 0", "DoorOpen", "value=0", "quality=0x00 good"}), "")
        << "the first health pass makes the inputs good";

    board.setInput(4, 0, 0);  // inputs read inverted: a line at 0 is value 1
    EXPECT_NE(console.waitForLine({"record", "tag 0", "DoorOpen", "value=1", "quality=0x00 good"}), "");

    console.send("status");
    EXPECT_NE(console.waitForLine({"status", "Running"}), "");
    // The answer to the first write is not awaited. Commands are taken in the order sent, so once
    // tag 8 has answered, the lines of both outputs can be looked at.
    console.send("write 6 1");
    console.send("write 8 1");
    ASSERT_NE(console.waitForLine({"write", "tag 8", "Relay1", "value=1", "result=0"}), "");
    EXPECT_EQ(board.level(6, 0), 0) << "an expander output is driven inverted";
    EXPECT_EQ(board.level(0, 5), 1) << "an on-board output is driven plainly";
    // Two refusals of different kinds: tag 0 exists but is an input, while tag 99 does not exist
    // and shows the driver's -1.
    console.send("write 0 1");
    EXPECT_NE(console.waitForLine({"write", "tag 0", "not a DO tag"}), "");
    console.send("read 99");
    EXPECT_NE(console.waitForLine({"error", "read 99", "-1"}), "");

    console.send("quit");
    EXPECT_EQ(console.finish(), 0) << console.errorText();
    // Taken after finish(), so the stop message and the end line are included and the counts below
    // cannot change any more.
    std::vector<std::string> lines = console.outputLines();
    EXPECT_EQ(countLines(lines, {"DI DO Driver stopped Final"}), 1u);
    EXPECT_TRUE(contains(lines.back(), "end") && contains(lines.back(), "quit")) << lines.back();
    // Polled every 10 ms, an input that never changed shows its first state
    // and the quality turning good, nothing more.
    std::size_t unchanged = countLines(lines, {"record", "BreakerTrip"});
    // The lower bound catches a console that shows no record for the tag at all. The upper one
    // catches a record per poll, which at 10 ms would soon exceed two.
    EXPECT_GE(unchanged, 1u);
    EXPECT_LE(unchanged, 2u);
}

TEST_F(ConsoleOnBoard, JsonScriptRunsToTheEndOfRunForDespiteClosedInput) {
    // A comment line, good commands, a pause and an unknown command. The last one must yield an
    // error event and still leave the exit status at 0.
    std::string script = writeScript(
        "# the same commands a user types\n"
        "status\n"
        "write 8 1\n"
        "sleep 50\n"
        "read 8\n"
        "bogus\n");
    // The script needs little more than its 50 ms pause, far less than the one second of
    // --run-for. The reason in the end event therefore tells which of the two ended the run.
    ConsoleRun run = runConsole(onBoard({"--json", "--run-for", "1", "--script", script, kDemo}));
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    // rfind from position 0 is a test for the prefix. It fails for an empty line, so back() is not
    // reached on one.
    for (const std::string& line : run.out)
        EXPECT_TRUE(line.rfind("{\"event\":\"", 0) == 0 && line.back() == '}') << line;
    // Both parts must stand in the same line, and the second one also fixes the order of the keys
    // name, type and pin.
    EXPECT_EQ(countLines(run.out, {"\"event\":\"tags\"", "\"name\":\"Relay1\",\"type\":\"DO\",\"pin\":5"}), 1u);
    EXPECT_EQ(countLines(run.out, {"\"event\":\"status\"", "\"status\":\"Running\""}), 1u);
    EXPECT_EQ(countLines(run.out, {"\"event\":\"write\"", "\"tag\":8", "\"result\":0"}), 1u);
    EXPECT_EQ(countLines(run.out, {"\"event\":\"read\"", "\"result\":0", "\"tag\":8", "\"value\":1"}), 1u);
    EXPECT_EQ(countLines(run.out, {"\"event\":\"error\"", "unknown command 'bogus'"}), 1u);
    // The plug-in's own lines arrive as events too, not as stray text.
    EXPECT_EQ(countLines(run.out, {"\"event\":\"driver_output\"", "di do driver started"}), 1u);
    EXPECT_EQ(countLines(run.out, {"\"event\":\"driver_output\"", "DI DO Driver stopped Final"}), 1u);
    EXPECT_TRUE(contains(run.out.back(), "\"event\":\"end\"") && contains(run.out.back(), "\"reason\":\"run-for\""))
        << run.out.back();
    // The console has exited by now, so the output is still driven as the script left it.
    EXPECT_EQ(board.level(0, 5), 1);
}

// With the filter attributes, `tags` shows each tag's effective settings and a
// blocked tag's records say so; the demo configuration, without them, shows neither.
TEST_F(ConsoleOnBoard, FilterSettingsInTheTableAndBlockedRecordsMarked) {
    ConsoleProcess console(onBoard({"--poll-ms", "10", EXAMPLES_DIR "/filters.xml"}));
    EXPECT_NE(console.waitForLine({"index", "name", "type", "pin", "debounce", "chatter", "interface"}), "");
    EXPECT_NE(console.waitForLine({"0  DoorOpen", "20 ms", ">5 in 2000 ms", "DI1 (bus 1, ID 0)"}), "");
    // A tag can have one filter without the other: here the debounce column holds a dash beside a
    // chatter limit.
    EXPECT_NE(console.waitForLine({"2  SmokeAlarm", "  -  ", ">5 in 2000 ms"}), "");
    ASSERT_NE(console.waitForLine({"record", "tag 0", "DoorOpen", "quality=0x00 good"}), "");

    // Six changes of DoorOpen, each held past its 20 ms, within 2 s: the sixth blocks it.
    for (int change = 1; change <= 6; ++change) {
        // Odd changes pull the line to 0, which reads as value 1, and even ones release it to 1,
        // value 0. The sixth change therefore ends at value 0, the value expected in the blocked
        // record.
        board.setInput(4, 0, change % 2 == 1 ? 0 : 1);
        // 60 ms is three times the debounce time, so a change is not filtered out. Six of them
        // take about 360 ms, well inside the 2000 ms window.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    std::string blocked = console.waitForLine({"record", "tag 0", "DoorOpen", "quality=0x20 bad"});
    EXPECT_TRUE(contains(blocked, "value=0") && contains(blocked, "chatter-blocked")) << blocked;
    console.send("quit");
    EXPECT_EQ(console.finish(), 0) << console.errorText();
    // Changes 1, 3 and 5 gave value 1 with good quality.
    EXPECT_EQ(countLines(console.outputLines(), {"record", "DoorOpen", "value=1", "quality=0x00 good"}), 3u);
    // Blocking is reported once, though polling goes on every 10 ms until the quit.
    EXPECT_EQ(countLines(console.outputLines(), {"chatter-blocked"}), 1u);

    ConsoleRun demo = runConsole(onBoard({"--run-for", "0.3", kDemo}));
    ASSERT_EQ(demo.status, 0) << demo.err;
    EXPECT_EQ(countLines(demo.out, {"index", "name", "type", "pin", "interface"}), 1u);
    EXPECT_EQ(countLines(demo.out, {"debounce"}), 0u);

    ConsoleRun json = runConsole(onBoard({"--json", "--run-for", "0.3", EXAMPLES_DIR "/filters.xml"}));
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(countLines(json.out, {"\"event\":\"tags\"", "\"name\":\"DoorOpen\"",
                                    "\"debounce_ms\":20,\"chatter_count\":5,"
                                    "\"chatter_window_ms\":2000"}),
              1u);
    // At least one, because how many records a short run shows depends on when the quality turns
    // good.
    EXPECT_GE(countLines(json.out, {"\"event\":\"record\"", "\"name\":\"DoorOpen\"", "\"chatter_blocked\":false"}), 1u);
    ConsoleRun demoJson = runConsole(onBoard({"--json", "--run-for", "0.3", kDemo}));
    ASSERT_EQ(demoJson.status, 0) << demoJson.err;
    // Without filters the keys are left out altogether, not sent as zero or false.
    EXPECT_EQ(countLines(demoJson.out, {"debounce_ms"}), 0u);
    EXPECT_EQ(countLines(demoJson.out, {"chatter_blocked"}), 0u);
}

}  // namespace
