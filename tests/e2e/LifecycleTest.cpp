// The driver object's lifecycle as the runtime sees it, with its exact output.
#include <gtest/gtest.h>

#include "OutputCapture.h"
#include "PluginFixture.h"

namespace {

// Checks what the driver prints, what it returns and what status it reports when it is created,
// started, stopped, reset and destroyed. Printed text is captured around each action and compared
// whole, so a missing, extra or reordered line fails; log entries are kept apart and counted
// separately. The state of one input line shows whether the scan has let go of the board.
const char kStarted[] = " di do driver started \r\n";
const char kStopped[] = "[DI DO Driver] DI DO Driver stopped Final. Now you will start again\n";
const char kHotReload[] = "[DI DO Driver] DI DO Driver hot reload\n";
const char kGlobalsReset[] = "[DI DO Driver] DI DO Driver globals reset\n";

class LifecycleTest : public PluginTest {
protected:
    // Runs the action with standard output captured and returns what it printed.
    std::string output(const std::function<void()>& action) {
        // The text has to be fetched while the capture object is alive, that is before the return
        // destroys it.
        StdoutCapture printed;
        action();
        return printed.text();
    }
    // Judges by an input line that the scan requests in set-up and releases on stop. It also holds
    // when the line was never requested, so it says most after startSettled.
    bool scanThreadsEnded() { return !board.isRequested(4, 0); }
};

TEST_F(LifecycleTest, CreateAndDestroyPrintNothing) {
    std::string printed = output([&] {
        plugin().destroy(driver);
        // The object is gone after destroy, so the pointer is cleared to keep it from being used
        // again.
        driver = nullptr;
        plugin().destroy(nullptr);
        plugin().resetDriver(nullptr);
    });
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(LifecycleTest, StartTwiceLaunchesOneWorker) {
    std::string printed = output([&] {
        EXPECT_EQ(driver->start(config), 1);
        EXPECT_EQ(driver->status(), "Running");  // before anything was loaded
        EXPECT_EQ(driver->start(config), 1);
    });
    // Both calls print the message, although the second launches nothing; only the log counts
    // below tell the difference.
    EXPECT_EQ(printed, std::string(kStarted) + kStarted);
    ASSERT_TRUE(log.waitFor("[GPIO_INIT] SUCCESS interface=1_0"));
    EXPECT_EQ(log.count("[RTU Hardware IO_v4]  started in background thread."), 1u);
    EXPECT_EQ(log.count("Config file = "), 1u);
}

TEST_F(LifecycleTest, StopAndRestartOnStoppedDriverPrintNothing) {
    std::string printed = output([&] {
        driver->stop();
        EXPECT_EQ(driver->restart(), 1);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(driver->status(), "Stopped");
}

TEST_F(LifecycleTest, RestartStopsAndDoesNotStartAgain) {
    startSettled();
    // restart returns 1 even though it leaves the driver stopped, and no started message follows.
    std::string printed = output([&] { EXPECT_EQ(driver->restart(), 1); });
    EXPECT_EQ(printed, kStopped);
    EXPECT_EQ(driver->status(), "Stopped");
    EXPECT_TRUE(scanThreadsEnded());
}

TEST_F(LifecycleTest, ResetDriverStopsThenReloadsThenResets) {
    startSettled();
    std::string started = output([&] { plugin().resetDriver(driver); });
    EXPECT_EQ(started, std::string(kStopped) + kHotReload + kGlobalsReset);
    EXPECT_EQ(driver->status(), "Stopped");
    // The driver is already stopped now, so the stop message is absent and the other two remain.
    std::string stopped = output([&] { plugin().resetDriver(driver); });
    EXPECT_EQ(stopped, std::string(kHotReload) + kGlobalsReset);
    EXPECT_EQ(driver->onHotReload(), 1);
    // Hot reload keeps the tag table as it is.
    EXPECT_EQ(read(0).quality, 0);
}

TEST_F(LifecycleTest, StartThenStopAtOnceReturns) {
    // Repeated because each round may catch the worker at a different point of its set-up.
    for (int round = 0; round < 5; ++round) {
        std::string printed = output([&] {
            driver->start(config);
            driver->stop();
        });
        EXPECT_EQ(printed, std::string(kStarted) + kStopped);
        EXPECT_TRUE(scanThreadsEnded());
    }
}

TEST_F(LifecycleTest, DestroyStopsAStartedDriverAndWaitsForItsThreads) {
    startSettled();
    std::string printed = output([&] {
        plugin().destroy(driver);
        driver = nullptr;
    });
    EXPECT_EQ(printed, kStopped);
    EXPECT_TRUE(scanThreadsEnded());
    size_t logged = log.entries().size();
    // Longer than the 100 ms between health passes, to give a surviving scan thread time to log
    // something.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(log.entries().size(), logged);  // nothing runs on after destroy
}

TEST_F(LifecycleTest, SecondStartUsesItsOwnPath) {
    std::string other = writeFile(board.dir(), "other.xml", pluginConfig().xml());
    driver->start(config);
    // The stop is required: start on a running driver launches no new worker, so the second path
    // would be ignored.
    driver->stop();
    driver->start(other);
    ASSERT_TRUE(log.waitFor("Config file = " + other));
    driver->stop();
    // The first path is logged even though stop followed at once.
    EXPECT_EQ(log.count("Config file = " + config), 1u);
    EXPECT_EQ(log.count("Config file = " + other), 1u);
}

}  // namespace
