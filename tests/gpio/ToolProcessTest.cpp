// Starting tools without a shell: arguments, captured output, exit status, and
// that no tool can hang the driver, leave a zombie or inherit our descriptors.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GpioTestSupport.h"
#include "gpio/ToolProcess.h"

namespace {

using gpio_tool::Output;
using gpio_tool::ToolProcess;
using namespace std::chrono_literals;

std::vector<std::string> readAll(ToolProcess& tool, std::size_t size = 256) {
    std::vector<std::string> lines;
    std::vector<char> line(size);
    while (tool.readLine(line.data(), line.size())) lines.emplace_back(line.data());
    return lines;
}

// No child of this process is left, running or as a zombie.
bool noChildLeft() {
    int status;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

class ToolProcessTest : public ::testing::Test {
protected:
    FakeTools tools;
};

TEST_F(ToolProcessTest, MissingProgramCannotBeStarted) {
    ToolProcess tool;
    errno = 0;
    EXPECT_FALSE(tool.start({.words = {"no-such-gpio-tool", "gpiochip4"}}, Output::Read));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(tool.finish(), -1);
    EXPECT_EQ(gpio_tool::runTool({.words = {"no-such-gpio-tool"}}), -1);
}

TEST_F(ToolProcessTest, CommandWordsBecomeArguments) {
    tools.add("args", "echo \"$#:$1|$2\"");
    ToolProcess tool;
    ASSERT_TRUE(tool.start({.words = {"args", "gpiochip5", "3=1"}}, Output::Read));
    EXPECT_EQ(readAll(tool), std::vector<std::string>{"2:gpiochip5|3=1\n"});
    EXPECT_EQ(tool.finish(), 0);
}

// The text a message shows for a command: its words as a shell would get them.
TEST(ToolCommandText, JoinsTheWordsAndNamesTheMergedStandardError) {
    const struct {
        gpio_tool::ToolCommand command;
        const char* text;
    } cases[] = {
        {.command = {.words = {"gpioset", "gpiochip5", "3=1"}}, .text = "gpioset gpiochip5 3=1"},
        {.command = {.words = {"gpioget", "gpiochip4", "-1"}, .mergeStderr = true},
         .text = "gpioget gpiochip4 -1 2>&1"},
        {.command = {.words = {"gpiodetect"}, .mergeStderr = true}, .text = "gpiodetect 2>&1"},
        {.command = {.words = {"", "x"}}, .text = " x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.command.text(), c.text);
}

TEST_F(ToolProcessTest, ExitStatusIsReported) {
    tools.add("ends", "exit $1");
    tools.add("dies", "kill -9 $$");
    EXPECT_EQ(gpio_tool::runTool({.words = {"ends", "0"}}), 0);
    EXPECT_EQ(gpio_tool::runTool({.words = {"ends", "3"}}), 3);
    EXPECT_EQ(gpio_tool::runTool({.words = {"dies"}}), -1);
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ToolProcessTest, StandardErrorJoinsTheOutputOnlyWhenAsked) {
    tools.add("both", "echo to-stderr >&2\necho to-stdout");
    ToolProcess merged;
    ASSERT_TRUE(merged.start({.words = {"both"}, .mergeStderr = true}, Output::Read));
    EXPECT_EQ(readAll(merged), (std::vector<std::string>{"to-stderr\n", "to-stdout\n"}));
    merged.finish();

    testing::internal::CaptureStderr();
    ToolProcess plain;
    ASSERT_TRUE(plain.start({.words = {"both"}}, Output::Read));
    EXPECT_EQ(readAll(plain), std::vector<std::string>{"to-stdout\n"});
    plain.finish();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to-stderr\n");
}

TEST_F(ToolProcessTest, LinesAreCutLikeFgets) {
    tools.printing("long", "abcdefghij\n\nlast-without-newline");
    ToolProcess tool;
    ASSERT_TRUE(tool.start({.words = {"long"}}, Output::Read));
    EXPECT_EQ(readAll(tool, 5),
              (std::vector<std::string>{"abcd", "efgh", "ij\n", "\n", "last", "-wit", "hout", "-new", "line"}));
    tool.finish();
}

// A tool that leaves a background process holding the pipe: the read ends when
// the tool exits, not when the pipe closes.
TEST_F(ToolProcessTest, ReadEndsWhenToolExitsThoughPipeStaysOpen) {
    std::string pidFile = tools.dir() + "/background.pid";
    tools.add("leaves-child", "sleep 600 &\necho $! > '" + pidFile + "'\necho first");
    ToolProcess tool(std::chrono::minutes(10));
    ASSERT_TRUE(tool.start({.words = {"leaves-child"}}, Output::Read));
    auto reading = std::async(std::launch::async, [&] { return readAll(tool); });
    bool ended = reading.wait_for(60s) == std::future_status::ready;
    pid_t background = 0;
    std::ifstream(pidFile) >> background;
    if (background > 0) kill(background, SIGKILL);  // also frees a read that hangs
    EXPECT_TRUE(ended);
    EXPECT_EQ(reading.get(), std::vector<std::string>{"first\n"});
    EXPECT_EQ(tool.finish(), 0);
}

TEST_F(ToolProcessTest, SilentToolIsKilledAtTheDeadline) {
    tools.add("hangs", "exec sleep 600");
    ToolProcess reader(200ms);
    ASSERT_TRUE(reader.start({.words = {"hangs"}}, Output::Read));
    char line[64];
    EXPECT_FALSE(reader.readLine(line, sizeof line));
    EXPECT_EQ(reader.finish(), -1);

    ToolProcess waiter(200ms);
    ASSERT_TRUE(waiter.start({.words = {"hangs"}}, Output::Inherited));
    EXPECT_EQ(waiter.finish(), -1);
    EXPECT_TRUE(noChildLeft());
}

// Stopping after the first line: the tool, not the driver, gets SIGPIPE, even
// from a thread that blocks it in a process that ignores it, and is reaped.
TEST_F(ToolProcessTest, ToolThatKeepsWritingEndsBySigpipeAfterFirstLine) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    sigset_t pipeOnly, savedMask;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &savedMask);

    ToolProcess tool;
    ASSERT_TRUE(tool.start({.words = {"yes", "1"}}, Output::Read));
    char line[64];
    ASSERT_TRUE(tool.readLine(line, sizeof line));
    EXPECT_STREQ(line, "1\n");
    EXPECT_EQ(tool.finish(), -1);  // died of the signal rather than exiting on EPIPE
    EXPECT_TRUE(noChildLeft());

    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);
}

struct FdEntry {
    int fd;
    std::string target;
};

// "N -> target" entries of ls -l /proc/self/fd output.
std::vector<FdEntry> parseFdListing(const std::vector<std::string>& listing) {
    std::vector<FdEntry> entries;
    for (const std::string& line : listing) {
        std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        std::size_t numberStart = line.rfind(' ', arrow - 1) + 1;
        std::string target = line.substr(arrow + 4);
        if (!target.empty() && target.back() == '\n') target.pop_back();
        entries.push_back({std::stoi(line.substr(numberStart, arrow - numberStart)), target});
    }
    return entries;
}

std::set<std::string> ownDescriptorTargets() {
    std::set<std::string> targets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        targets.insert(std::filesystem::read_symlink(entry.path(), ignored).string());
    }
    return targets;
}

// Only the tool's standard output and error may lead to our pipes: neither the
// pipe of another running tool nor the read end of its own.
TEST_F(ToolProcessTest, ToolInheritsNoPipeOfOurs) {
    std::set<std::string> before = ownDescriptorTargets();
    ToolProcess other;
    ASSERT_TRUE(other.start({.words = {"true"}}, Output::Read));  // its read end stays open here meanwhile
    std::set<std::string> ours;
    for (const std::string& target : ownDescriptorTargets())
        if (!before.count(target)) ours.insert(target);
    ASSERT_FALSE(ours.empty());

    ToolProcess lister;
    ASSERT_TRUE(lister.start({.words = {"ls", "-l", "/proc/self/fd"}, .mergeStderr = true}, Output::Read));
    std::vector<FdEntry> entries = parseFdListing(readAll(lister));
    EXPECT_EQ(lister.finish(), 0);
    for (const FdEntry& entry : entries)
        if (entry.fd == 1) ours.insert(entry.target);
    for (const FdEntry& entry : entries) {
        if (entry.fd <= 2) continue;
        EXPECT_EQ(ours.count(entry.target), 0u) << "descriptor " << entry.fd << " -> " << entry.target;
    }
    other.finish();
}

}  // namespace
