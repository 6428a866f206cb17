// gpiodetect and gpioset missing, failing, hanging or printing what no real
// tool prints: each is reported, and nothing else stops.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <random>

#include "FaultFixture.h"

namespace {

// Lines that look almost like a listing, and bytes that look like nothing.
std::string garbageListing() {
    std::string text =
        "gpiochip\ngpiochip4\ngpiochip4 [\ngpiochip4 [1\ngpiochip4 [1-\ngpiochipX [1-0020] (16 lines)\n"
        "gpiochip2 [1-0020] (16 lines)\nGPIOCHIP4 [1-0020]\n gpiochip4 [1-0020]\ngpiochip4 (1-0020)\n"
        "gpiochip4 [pinctrl-1-0020]\n";
    text += std::string("\0gpiochip4 [1-0020] (16 lines)\n", 31);
    std::mt19937 random(8);
    for (int line = 0; line < 200; ++line) {
        std::string bytes(random() % 300, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random() % 256);
            if (byte == '\n') byte = ' ';
        }
        text += bytes + "\n";
        if (line == 100) text += "gpiochip5 [1-0021] (16 lines)\n";  // the one usable line
    }
    return text + std::string(5000, '\xff');  // and no line end at the end
}

class DiscoveryFaultTest : public FaultTest {
protected:
    // After a start without any card found: the driver runs, the inputs keep
    // the state they were loaded with, and on-board outputs are still driven.
    void expectRunningWithoutCards() {
        ASSERT_TRUE(log.waitFor("[GPIO_INIT] Skipping DO interface key=-1_-2"));
        EXPECT_EQ(driver->status(), "Running");
        EXPECT_EQ(log.count("Detected DI Chip"), 0u);
        for (int tag : {tags::In0, tags::In1, tags::Card2}) EXPECT_EQ(read(tag).quality, 64);
        plugin().tagWrite(tags::Relay, 1);
        EXPECT_TRUE(board.isOutput(0, 5));
        EXPECT_EQ(board.level(0, 5), 1);
        EXPECT_EQ(read(tags::Relay).value, 1);
    }
    // Once the tool is right again, the next start finds every card.
    void expectRestartFindsTheCards() {
        restart(config);
        ASSERT_TRUE(settled(tags::In0));
        ASSERT_TRUE(settled(tags::Card2));
        expectAcquires(kIn0);
        expectAcquires(kCard2);
    }
};

TEST_F(DiscoveryFaultTest, GpiodetectMissing) {
    tools.onlyThese({"gpioset", "gpioget"});
    start(config);
    ASSERT_TRUE(log.waitFor("Command Execution Failed.."));
    EXPECT_TRUE(log.has(LEVEL_ERROR, "Command Execution Failed.."));
    EXPECT_EQ(log.count("Command Execution Done"), 0u);
    expectRunningWithoutCards();
    tools.onlyThese({"gpioset", "gpioget", "gpiodetect"});
    expectRestartFindsTheCards();
}

TEST_F(DiscoveryFaultTest, GpiodetectFailing) {
    board.failTool("gpiodetect", EACCES);
    StderrCapture toolErrors;
    start(config);
    ASSERT_TRUE(log.waitFor("[GPIO_INIT] Skipping DO interface key=-1_-2"));
    EXPECT_NE(toolErrors.text().find("gpiodetect: unable to access GPIO chips: Permission denied\n"), std::string::npos)
        << toolErrors.text();
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Command Execution Done Successfully.."));
    expectRunningWithoutCards();
    board.healTool("gpiodetect");
    expectRestartFindsTheCards();
}

TEST_F(DiscoveryFaultTest, GpiodetectPrintingGarbageYieldsOnlyItsUsableLine) {
    tools.printing("gpiodetect", garbageListing());
    start(config);
    ASSERT_TRUE(settled(tags::Card2));
    EXPECT_EQ(log.count("Detected DI Chip"), 1u);
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Detected DI Chip -> Key:1_1  Chip:5"));
    expectAcquires(kCard2);
    EXPECT_EQ(read(tags::In0).quality, 64);
    tools.printing("gpiodetect", standardListing());
    expectRestartFindsTheCards();
}

TEST_F(DiscoveryFaultTest, GpiodetectPrintingAVeryLongLine) {
    std::string longLine = tools.write("long.out", std::string(4 << 20, 'x') + "\n");
    tools.add("gpiodetect", "/bin/cat '" + longLine + "'\nexec '" + ToolScripts::boardTool("gpiodetect") + "'");
    start(config);
    ASSERT_TRUE(settled(tags::In0));
    ASSERT_TRUE(settled(tags::Card2));
    EXPECT_EQ(log.count("Detected DI Chip"), 3u);
    expectAcquires(kIn0);
    expectAcquires(kCard2);
}

// A gpiodetect that lists the chips and then never ends: what it listed is used,
// it is killed at its deadline, and the start goes on.
TEST_F(DiscoveryFaultTest, GpiodetectThatNeverEndsIsKilled) {
    tools.add("gpiodetect", "echo $$ > '" + tools.dir() + "/pid'\n/bin/cat '" + tools.write("list", standardListing()) +
                                "'\nexec /bin/sleep 120");
    start(config);
    ASSERT_TRUE(log.waitFor("Detected DI Chip -> Key:1_2  Chip:6"));
    EXPECT_EQ(log.count("[GPIO_INIT]"), 0u);  // still waiting for the tool
    ASSERT_TRUE(log.waitFor("[GPIO_INIT] SUCCESS interface=1_0", 1, std::chrono::seconds(60)));
    pid_t tool = std::stoi(tools.read("pid"));
    EXPECT_EQ(kill(tool, 0), -1);
    EXPECT_EQ(errno, ESRCH);  // killed and reaped
    ASSERT_TRUE(settled(tags::In0));
    expectAcquires(kIn0);
    expectAcquires(kCard2);
}

// Output writes whose tool cannot do its work: the failure is logged with the
// pin, the value is still stored, and the inputs are not disturbed.
struct OutputFault {
    const char* name;
    std::function<void(vboard::TestBoard&, ToolScripts&)> inject;
    std::function<void(vboard::TestBoard&, ToolScripts&)> heal;
    const char* toolError;  // on standard error; empty when nothing runs
};

// Test names and failure messages show the case by its name.
void PrintTo(const OutputFault& fault, std::ostream* out) { *out << fault.name; }

const OutputFault kOutputFaults[] = {
    {.name = "missing",
     .inject =
         [](vboard::TestBoard&, ToolScripts& tools) {
             tools.onlyThese({"gpiodetect", "gpioget"});
         },
     .heal =
         [](vboard::TestBoard&, ToolScripts& tools) {
             tools.onlyThese({"gpiodetect", "gpioget", "gpioset"});
         },
     .toolError = ""},
    {.name = "failing",
     .inject = [](vboard::TestBoard& board, ToolScripts&) { board.failTool("gpioset", EIO); },
     .heal = [](vboard::TestBoard& board, ToolScripts&) { board.healTool("gpioset"); },
     .toolError = "gpioset: error setting the GPIO line values: Input/output error\n"},
};

class OutputFaultTest : public FaultTest, public ::testing::WithParamInterface<OutputFault> {};

TEST_P(OutputFaultTest, FailureIsLoggedAndTheValueKept) {
    const OutputFault& fault = GetParam();
    startSettled();
    fault.inject(board, tools);
    {
        StderrCapture toolErrors;
        plugin().tagWrite(tags::Relay, 1);
        ExternTagData record{0.0, 0, 0};
        EXPECT_EQ(driver->writeTag(tags::OutX, &record), 0);
        EXPECT_NE(toolErrors.text().find(fault.toolError), std::string::npos) << toolErrors.text();
    }
    std::vector<std::string> messages = log.messages();
    auto at = [&](const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) - messages.begin();
    };
    EXPECT_TRUE(log.has(LEVEL_ERROR, "Error!!Failed to Set GPio  5"));
    EXPECT_TRUE(log.has(LEVEL_ERROR, "Error!!Failed to Set GPio  2"));
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "DO Write: Tag=Relay Bus=-1 ID=-2 Chip=0 Pin=5 Value=1"));
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "DO Write: Tag=OutX Bus=1 ID=2 Chip=6 Pin=2 Value=0"));
    // The write is logged after its failure, as done.
    EXPECT_LT(at("Error!!Failed to Set GPio  5"), at("DO Write: Tag=Relay Bus=-1 ID=-2 Chip=0 Pin=5 Value=1"));
    EXPECT_LT(at("Error!!Failed to Set GPio  2"), at("DO Write: Tag=OutX Bus=1 ID=2 Chip=6 Pin=2 Value=0"));
    EXPECT_EQ(read(tags::Relay).value, 1);
    EXPECT_EQ(read(tags::OutX).value, 0);
    EXPECT_FALSE(board.isOutput(0, 5));
    EXPECT_FALSE(board.isOutput(6, 2));
    expectAcquires(kIn0);

    fault.heal(board, tools);
    plugin().tagWrite(tags::Relay, 1);
    plugin().tagWrite(tags::OutX, 0);
    EXPECT_TRUE(board.isOutput(0, 5));
    EXPECT_EQ(board.level(0, 5), 1);
    EXPECT_EQ(board.level(6, 2), 1);  // expander outputs are driven inverted
    EXPECT_EQ(log.count("Error!!Failed to Set GPio"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Gpioset, OutputFaultTest, ::testing::ValuesIn(kOutputFaults),
                         [](const ::testing::TestParamInfo<OutputFault>& info) { return info.param.name; });

}  // namespace

namespace {

// A configuration whose tag 0 is an on-board output, where the other one has an
// input at index 0.
Config outputFirstConfig() { return Config().card("DO", -1, -2).output("Relay", 5, "DO"); }

// An output write that outlasts a restart stores nothing into the tag that has
// its index in the configuration loaded meanwhile. Its gpioset is held until
// the new configuration has settled, so the write ends strictly after the
// load; the input's state must then be exactly as it was before the write
// ended (a store there would show as value 1, or, once the next poll pass has
// corrected it, as a new timestamp and a record), and the line must still
// have been driven.
TEST_F(FaultTest, OutputWriteOutlastingARestartStoresNothingIntoTheNewConfiguration) {
    const std::string release = tools.dir() + "/release";
    tools.add("gpioset", ": > '" + tools.dir() + "/writing'\n" + "for i in $(seq 1000); do [ -e '" + release +
                             "' ] && break; /bin/sleep 0.01; done\nexec '" + ToolScripts::boardTool("gpioset") +
                             "' \"$@\"");
    std::string outputs = writeFile(board.dir(), "outputs.xml", outputFirstConfig().xml());
    start(outputs);
    ASSERT_TRUE(log.waitFor("Total Tags Loaded = 1"));
    std::thread writer([&] { plugin().tagWrite(0, 1); });
    // Let the write go and end it on every path out of the test, so that a
    // failed assertion never leaves the thread running.
    auto finishWrite = [&] {
        if (!writer.joinable()) return;
        writeFile(tools.dir(), "release", "");
        writer.join();
    };
    struct Finish {
        std::function<void()> run;
        ~Finish() { run(); }
    } finishOnExit{finishWrite};
    ASSERT_TRUE(eventually([&] { return tools.exists("writing"); }));
    restart(config);
    ASSERT_TRUE(settled(tags::In0));
    drain(tags::In0);
    ExternTagData before = read(tags::In0);
    EXPECT_EQ(before.value, 0.0);  // line 0 idles at level 1
    finishWrite();

    EXPECT_TRUE(log.has(LEVEL_WARN,
                        "DO Write: Tag=Relay value 1 not stored: the configuration was loaded again while it was "
                        "written"));
    EXPECT_TRUE(board.isOutput(0, 5));
    EXPECT_EQ(board.level(0, 5), 1);  // the write itself was done
    ExternTagData after = read(tags::In0);
    EXPECT_EQ(after.value, before.value);
    EXPECT_EQ(after.quality, before.quality);
    EXPECT_EQ(after.timestamp, before.timestamp);
    std::vector<ExternTagData> records = drain(tags::In0);  // no news: the current state alone
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, before.value);
    EXPECT_EQ(records[0].timestamp, before.timestamp);
}

}  // namespace
