// The opt-in line modes on the virtual board: their settings, the scan
// thread's priority, and what a card or an output does where the mode cannot
// be had.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "BoardDriverFixture.h"
#include "tagdb/LineModeSettings.h"

namespace {

std::string drvWith(const std::string& attributes) {
    return "<Drv LogLevel=\"2\" type=\"DIDO_Driver\" DefaultQuality=\"64\" " + attributes + "/>";
}

class LineModeSettingsTest : public TagDbTest {
protected:
    // A failed parse is noted with EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    LineModeSettings parse(const std::string& attributes) {
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.Parse(drvWith(attributes).c_str()), tinyxml2::XML_SUCCESS);
        return parseLineModeSettings(document.RootElement());
    }
    LogCapture log;
};

// A flag is "1" or "0"; any other text, and a priority that is no plain
// decimal integer, is warned about by name and value and leaves the mode off.
TEST_F(LineModeSettingsTest, BadValuesAreWarnedAboutAndLeaveTheModeOff) {
    struct Case {
        const char* attributes;
        const char* warning;
    };
    const Case cases[] = {
        {"InputEvents=\"yes\"", "InputEvents=\"yes\" on Drv is neither 1 nor 0, using 0: the mode is off"},
        {"InputEvents=\"true\"", "InputEvents=\"true\" on Drv is neither 1 nor 0, using 0: the mode is off"},
        {"InputEvents=\"2\"", "InputEvents=\"2\" on Drv is neither 1 nor 0, using 0: the mode is off"},
        {"HeldOutputs=\" 1\"", "HeldOutputs=\" 1\" on Drv is neither 1 nor 0, using 0: the mode is off"},
        {"ScanPriority=\"50abc\"", "ScanPriority=\"50abc\" on Drv is not a plain decimal integer, using 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        log.clear();
        LineModeSettings settings = parse(c.attributes);
        EXPECT_FALSE(settings.inputEvents);
        EXPECT_FALSE(settings.heldOutputs);
        EXPECT_EQ(settings.scanPriority, 0);
        EXPECT_TRUE(log.has(KorvelLogger::LEVEL_WARN, c.warning));
    }
    // Wrapped to 1 by a 32-bit conversion before; out of range now.
    log.clear();
    EXPECT_EQ(parse("ScanPriority=\"4294967297\"").scanPriority, 0);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR,
                        "ScanPriority 4294967297 is outside 1 to 99; the scan thread keeps the inherited policy"));
}

TEST_F(LineModeSettingsTest, AttributesFollowTheDecimalRule) {
    struct Case {
        const char* attributes;
        bool inputEvents;
        int scanPriority;
        bool heldOutputs;
        const char* logged;  // null: nothing about the modes is logged
    };
    const Case cases[] = {
        {.attributes = "", .inputEvents = false, .scanPriority = 0, .heldOutputs = false, .logged = nullptr},
        {.attributes = "InputEvents=\"1\"",
         .inputEvents = true,
         .scanPriority = 0,
         .heldOutputs = false,
         .logged = "InputEvents : 1"},
        {.attributes = "InputEvents=\"0\"",
         .inputEvents = false,
         .scanPriority = 0,
         .heldOutputs = false,
         .logged = "InputEvents : 0"},
        {.attributes = "InputEvents=\"2x\"",
         .inputEvents = false,
         .scanPriority = 0,
         .heldOutputs = false,
         .logged = "InputEvents : 0"},
        {.attributes = "InputEvents=\"on\"",
         .inputEvents = false,
         .scanPriority = 0,
         .heldOutputs = false,
         .logged = "InputEvents : 0"},
        {.attributes = "HeldOutputs=\"1\"",
         .inputEvents = false,
         .scanPriority = 0,
         .heldOutputs = true,
         .logged = "HeldOutputs : 1"},
        {.attributes = "ScanPriority=\"1\"",
         .inputEvents = false,
         .scanPriority = 1,
         .heldOutputs = false,
         .logged = "ScanPriority : 1"},
        {.attributes = "ScanPriority=\"99\"",
         .inputEvents = false,
         .scanPriority = 99,
         .heldOutputs = false,
         .logged = "ScanPriority : 99"},
        {.attributes = "ScanPriority=\"0\"",
         .inputEvents = false,
         .scanPriority = 0,
         .heldOutputs = false,
         .logged = "ScanPriority 0 is outside 1 to 99"},
        {.attributes = "ScanPriority=\"100\"",
         .inputEvents = false,
         .scanPriority = 0,
         .heldOutputs = false,
         .logged = "ScanPriority 100 is outside 1 to 99"},
        {.attributes = "ScanPriority=\"-5\"",
         .inputEvents = false,
         .scanPriority = 0,
         .heldOutputs = false,
         .logged = "ScanPriority -5 is outside 1 to 99"},
        {.attributes = "InputEvents=\"1\" ScanPriority=\"40\" HeldOutputs=\"1\"",
         .inputEvents = true,
         .scanPriority = 40,
         .heldOutputs = true,
         .logged = "ScanPriority : 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        size_t before = log.entries().size();
        LineModeSettings settings = parse(c.attributes);
        EXPECT_EQ(settings.inputEvents, c.inputEvents);
        EXPECT_EQ(settings.scanPriority, c.scanPriority);
        EXPECT_EQ(settings.heldOutputs, c.heldOutputs);
        std::vector<LogEntry> entries = log.entries();
        std::vector<LogEntry> added(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end());
        if (!c.logged) {
            EXPECT_TRUE(added.empty());
            continue;
        }
        bool found = false;
        for (const LogEntry& entry : added) found = found || entry.message.find(c.logged) != std::string::npos;
        EXPECT_TRUE(found);
    }
    EXPECT_FALSE(parseLineModeSettings(nullptr).inputEvents);
}

TEST_F(LineModeSettingsTest, EachLoadReplacesTheLastLoadsModes) {
    loadDriverXML(scratch.write(
        "on.xml",
        boardConfig().drv("InputEvents=\"1\" HeldOutputs=\"1\" ScanPriority=\"7\" ParallelBuses=\"1\"").xml()));
    EXPECT_TRUE(g_lineModes.inputEvents.load());
    EXPECT_TRUE(g_lineModes.heldOutputs.load());
    EXPECT_TRUE(g_lineModes.parallelBuses.load());
    EXPECT_EQ(g_lineModes.scanPriority.load(), 7);
    loadDriverXML(scratch.write("off.xml", boardConfig().xml()));
    EXPECT_FALSE(g_lineModes.inputEvents.load());
    EXPECT_FALSE(g_lineModes.heldOutputs.load());
    EXPECT_FALSE(g_lineModes.parallelBuses.load());
    EXPECT_EQ(g_lineModes.scanPriority.load(), 0);
}

// Scheduling policy and real-time priority of every thread of this process
// (fields 41 and 40 of /proc/self/task/N/stat).
struct ThreadPolicy {
    int policy;
    int priority;
};
// Reads one stat file per thread of the process. A thread that ends between the listing and the
// read yields no usable text and is skipped, and an unreadable task directory gives an empty list,
// which callers see as no thread matching.
std::vector<ThreadPolicy> threadPolicies() {
    std::vector<ThreadPolicy> policies;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return policies;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread name in field 2 is in parentheses and may itself hold spaces or a closing
        // parenthesis, so the fields are counted from the last one. Adding 2 steps over it and the
        // space behind it, to field 3.
        std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> rest;
        for (std::string field; fields >> field;) rest.push_back(field);
        // rest[0] is field 3 (state): field N is rest[N - 3].
        if (rest.size() < 39) continue;
        // Policy is field 41, so rest[38], and real-time priority is field 40, so rest[37]; this
        // is why at least 39 entries are required above.
        policies.push_back({std::stoi(rest[38]), std::stoi(rest[37])});
    }
    closedir(tasks);
    return policies;
}

bool someThreadRuns(int policy, int priority) {
    for (const ThreadPolicy& thread : threadPolicies())
        if (thread.policy == policy && thread.priority == priority) return true;
    return false;
}

class LineModesTest : public BoardDriverTest {};

TEST_F(LineModesTest, ScanPriorityRunsTheScanThreadFifo) {
    // With no such thread before the start, one found afterwards must come from the driver, and
    // its absence after stop() shows that the scan thread has ended.
    ASSERT_FALSE(someThreadRuns(SCHED_FIFO, 12));
    startAndSettle(boardConfig().drv("ScanPriority=\"12\""));
    EXPECT_EQ(log.count("[SCAN] Scan thread runs SCHED_FIFO at priority 12"), 1u);
    EXPECT_TRUE(someThreadRuns(SCHED_FIFO, 12));
    driver.stop();
    EXPECT_FALSE(someThreadRuns(SCHED_FIFO, 12));
}

// Without CAP_SYS_NICE and with an RLIMIT_RTPRIO of 0, SCHED_FIFO is refused.
bool dropRealtimeRights() {
    // Process id 0 means the calling thread. Version 3 of the interface splits each capability set
    // into two 32-bit words, hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_SYS_NICE is 23, so this clears bit 23 of word 0. Only the effective set of the calling
    // thread changes, and threads it creates later inherit that, so this has to run before the
    // driver starts its scan thread.
    data[CAP_SYS_NICE / 32].effective &= ~(1U << (CAP_SYS_NICE % 32));
    if (syscall(SYS_capset, &header, data) != 0) return false;
    // Both the soft and the hard limit go to 0. Either right alone would be enough for SCHED_FIFO
    // at priority 12, so both have to go.
    rlimit none{0, 0};
    return setrlimit(RLIMIT_RTPRIO, &none) == 0;
}

TEST_F(LineModesTest, RefusedScanPriorityIsReportedAndTheThreadRunsAsBefore) {
    // In a child process: the rights dropped there stay there. The child runs
    // the test afresh, so that no thread of this process is forked mid-way.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!dropRealtimeRights()) std::_Exit(2);
            startAndSettle(boardConfig().drv("ScanPriority=\"12\""));
            bool refused = log.count(
                               "[SCAN] ScanPriority 12 refused (Operation not permitted): the process needs "
                               "CAP_SYS_NICE or an RLIMIT_RTPRIO of at least 12; the scan thread keeps its "
                               "inherited policy") == 1;
            bool stillPolling = true;
            board.setInput(4, 0, 0);
            stillPolling = eventually([&] { return read(0).value == 1.0; });
            bool noFifo = !someThreadRuns(SCHED_FIFO, 12);
            driver.stop();
            std::_Exit(refused && stillPolling && noFifo ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A card on a second bus: with ParallelBuses the scan thread's poll passes
// read it on a reader thread, and its changes are recorded as without.
TEST_F(LineModesTest, ParallelBusesReadsTheSecondBusBesideTheFirst) {
    board.addChip(12, "2-0020", 16);
    constexpr int kFar = tags::In2 + 1;
    startAndSettle(boardConfig().card("DI3", 2, 0).input("Far", 0, "DI3").drv("ParallelBuses=\"1\""));
    EXPECT_EQ(log.count("ParallelBuses : 1"), 1u);
    ASSERT_TRUE(log.waitFor("[SCAN] ParallelBuses: 2 buses read side by side"));
    for (int level : {0, 1}) {
        board.setInput(12, 0, level);
        board.setInput(4, 0, level);
        ASSERT_TRUE(eventually([&] { return read(kFar).value == (level == 0 ? 1.0 : 0.0); })) << level;
        ASSERT_TRUE(eventually([&] { return read(tags::In0).value == (level == 0 ? 1.0 : 0.0); })) << level;
    }
    const std::vector<ExternTagData> far = drain(kFar);
    ASSERT_EQ(far.size(), 3u) << "the first poll's, then one per change";
    EXPECT_EQ(far[1].value, 1.0);
    EXPECT_EQ(far[2].value, 0.0);
    // A restart makes the readers again; the stopped driver's are gone.
    driver.stop();
    startAndSettle(boardConfig().card("DI3", 2, 0).input("Far", 0, "DI3").drv("ParallelBuses=\"1\""));
    ASSERT_TRUE(log.waitFor("[SCAN] ParallelBuses: 2 buses read side by side", 2));
    board.setInput(12, 0, 0);
    EXPECT_TRUE(eventually([&] { return read(kFar).value == 1.0; }));
}

// The reader threads are made by the scan thread once it runs SCHED_FIFO:
// they inherit its priority, so a pass never waits on a lower thread.
TEST_F(LineModesTest, TheBusReadersRunAtTheScanThreadsPriority) {
    board.addChip(12, "2-0020", 16);
    ASSERT_FALSE(someThreadRuns(SCHED_FIFO, 13));
    startAndSettle(
        boardConfig().card("DI3", 2, 0).input("Far", 0, "DI3").drv("ParallelBuses=\"1\" ScanPriority=\"13\""));
    ASSERT_TRUE(log.waitFor("[SCAN] ParallelBuses: 2 buses read side by side"));
    int fifo = 0;
    for (const ThreadPolicy& thread : threadPolicies()) fifo += thread.policy == SCHED_FIFO && thread.priority == 13;
    EXPECT_EQ(fifo, 2) << "the scan thread and the reader of bus 2";
    driver.stop();
    EXPECT_FALSE(someThreadRuns(SCHED_FIFO, 13)) << "the reader ended with the scan thread";
}

TEST_F(LineModesTest, WithoutTheAttributesNothingOfTheModesIsLogged) {
    startAndSettle(boardConfig());
    for (const char* text :
         {"edge events", "events=1", "[HELD_OUTPUT]", "[SCAN]", "InputEvents", "HeldOutputs", "ParallelBuses"})
        EXPECT_EQ(log.count(text), 0u) << text;
}

}  // namespace
