// What the console says about a write, a missing tag, a stopped driver and
// a typed session, as a new user meets it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "ConsoleProcess.h"
#include "StandardCards.h"
#include "vboard/test_board.h"

// Checks the wording a user meets, with the console running as a process on a virtual board. One
// test sends commands and waits for each answer before it changes the board or the driver's state,
// then counts live and kept reads in the complete output. The other builds a pseudo-terminal by
// hand, because the prompt belongs to a terminal on standard input, and collects standard output
// through a pipe. The environment declared here is handed on to the process that test spawns.
extern char** environ;

namespace {

const std::string kDemo = EXAMPLES_DIR "/demo.xml";

class ConsoleWords : public ::testing::Test {
protected:
    void SetUp() override { addStandardCards(board); }
    vboard::TestBoard board;
};

TEST_F(ConsoleWords, WritesReadsAndStopsSayWhatHappened) {
    ConsoleProcess console(onBoard({kDemo}));
    // The first good record shows that the driver is loaded and polling, so the commands below
    // meet a running driver.
    ASSERT_NE(console.waitForLine({"record", "DoorOpen", "quality=0x00 good"}), "");
    struct Case {
        const char* command;
        std::vector<std::string> expected;
    };
    // A value of 2 is passed on and returns 0, with a remark beside it. The range in the error
    // text comes from the table: nine tags, so 0 to 8.
    const Case cases[] = {
        {.command = "write 6 1", .expected = {"write", "tag 6", "Siren", "value=1 result=0"}},
        {.command = "write 7 2", .expected = {"write", "tag 7", "Valve", "value=2 result=0", "(2 is neither 0 nor 1)"}},
        {.command = "write 99 1",
         .expected = {"error", "write 99: no tag 99 (the table has tags 0 to 8); writeTag returned -1"}},
        {.command = "read 99",
         .expected = {"error", "read 99: no tag 99 (the table has tags 0 to 8); readTag returned -1"}},
    };
    for (const Case& c : cases) {
        console.send(c.command);
        EXPECT_NE(console.waitForLine(c.expected), "") << c.command;
    }
    // A zero time-out avoids waiting for a line that should not come. The answers to the good
    // writes are already in, so a wrong flag would be there to find.
    EXPECT_EQ(console.waitForLine({"FAILED"}, std::chrono::milliseconds(0)), "") << "the good writes are not flagged";

    // With gpioset failing, the write still returns 0. The failure shows through the driver's log,
    // which the console quotes in its answer.
    board.failTool("gpioset", EIO);
    console.send("write 8 1");
    EXPECT_NE(console.waitForLine(
                  {"write", "tag 8", "Relay1", "result=0", "(FAILED, the driver's log says:", "Failed to Set GPio"}),
              "");
    // Healed before the driver is stopped and started again, so the later steps run with a working
    // tool.
    board.healTool("gpioset");

    console.send("stop");
    EXPECT_NE(console.waitForLine({"stop", "done", "the last ones kept, not live"}), "");
    console.send("read 0");
    EXPECT_NE(console.waitForLine({"read", "tag 0", "DoorOpen", "(kept, not live: the driver is stopped)"}), "");
    console.send("start");
    console.send("read 0");
    std::string live = console.waitForLine({"read", "tag 0", "DoorOpen", "quality=0x"});
    // Despite its name this command leaves the driver stopped, so the read after it must show a
    // kept value.
    console.send("restart");
    EXPECT_NE(console.waitForLine({"restart", "the driver only stops; 'start' starts it again",
                                   "the values read from now on are the last ones kept, not live"}),
              "");
    console.send("read 0");
    console.send("quit");
    EXPECT_EQ(console.finish(), 0);
    EXPECT_TRUE(contains(console.errorText(), "Failed to Set GPio")) << "the driver's log still reaches stderr";
    std::size_t reads = 0, keptReads = 0;
    for (const std::string& line : console.outputLines()) {
        // The spaces around the word leave out names such as readTag, and the tag name leaves out
        // the read of tag 99.
        if (!contains(line, " read ") || !contains(line, "DoorOpen")) continue;
        bool kept = contains(line, "(kept, not live: the driver is stopped)");
        // A bool adds 0 or 1, so a line raises exactly one of the two counters. Three reads of tag
        // 0 were sent: after stop, after start and after restart.
        reads += !kept;
        keptReads += kept;
    }
    EXPECT_EQ(reads, 1u) << "the read after start is live";
    EXPECT_EQ(keptReads, 2u) << "the reads after stop and after restart are of kept values";
}

// A terminal on standard input: the console prompts for each command.
// A start while the driver runs changes nothing; the console says so at once
// instead of waiting for a load that never comes, and keeps its tag list.
TEST_F(ConsoleWords, StartWhileRunningAnswersAtOnce) {
    ConsoleProcess console(onBoard({kDemo}));
    ASSERT_NE(console.waitForLine({"record", "DoorOpen", "quality=0x00 good"}), "");
    auto began = std::chrono::steady_clock::now();
    console.send("start " EXAMPLES_DIR "/example.xml");
    EXPECT_NE(console.waitForLine({"start", "example.xml", "the driver is already running; 'stop' first"}), "");
    console.send("tags");
    EXPECT_NE(console.waitForLine({"Siren"}), "") << "the demo's tags stay";
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << "no wait for a load";
    EXPECT_EQ(console.waitForLine({"has not loaded"}, std::chrono::milliseconds(0)), "");
    console.send("quit");
    EXPECT_EQ(console.finish(), 0);
}

// A terminal on standard input: the console prompts for each command.
TEST_F(ConsoleWords, TypedSessionShowsAPrompt) {
    // O_NOCTTY keeps the terminal from becoming the test's controlling one. O_CLOEXEC keeps this
    // descriptor out of the console.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // The other side of the pair can be opened only once access is granted and the lock is taken
    // off.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so descriptors 0 and 1 survive into the console while
    // the originals close there.
    posix_spawn_file_actions_adddup2(&actions, terminal, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv = onBoard({kDemo});
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which must stay unchanged until the spawn. The
    // list ends with a null pointer, as exec requires.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(terminal);
    // While the test held this write end, the read loop below would wait for ever for the end of
    // the output.
    close(out[1]);

    std::string typed = "status\nquit\n";
    // The terminal buffers the text, so it does not matter whether the console is reading yet.
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string text;
    char buffer[4096];
    // Reads until the console exits and its end of the pipe closes. Doing so before waitpid
    // matters: a console blocked on a full pipe could not exit.
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_TRUE(contains(text, "dido> ")) << text;
    EXPECT_TRUE(contains(text, "status  Running")) << text;
    // Echo by the terminal goes to the master side, which is not read here. A command found in
    // this text would have been printed by the console itself.
    EXPECT_FALSE(contains(text, ">       status")) << "typed commands are not echoed: " << text;
}

}  // namespace
