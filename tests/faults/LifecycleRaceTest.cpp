// Callers that do not wait for each other: start racing stop, restart, reset
// and destroy from another thread, and a reset while the scan thread is still
// setting up. Every worker that a start launched is joined by exactly one
// stop, and nothing is left running.
#include <barrier>
#include <thread>

#include "DriverThreads.h"
#include "FaultFixture.h"

namespace {

const char kStartLine[] = " di do driver started \r\n";
const char kStopLine[] = "[DI DO Driver] DI DO Driver stopped Final. Now you will start again\n";
const char kHotReload[] = "[DI DO Driver] DI DO Driver hot reload\n";
const char kGlobalsReset[] = "[DI DO Driver] DI DO Driver globals reset\n";
const char kWorkerStarted[] = "[RTU Hardware IO_v4]  started in background thread.";
const char kSetUpDone[] = "[GPIO_INIT] Skipping DO interface key=-1_-2";

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class LifecycleRaceTest : public FaultTest {
protected:
    // No acquisition thread is left and no line is held.
    void expectNothingRunning() {
        EXPECT_EQ(driver ? driver->status() : "Stopped", "Stopped");
        EXPECT_TRUE(eventually([&] { return driverThreadCount() == 0; }))
            << driverThreadCount() << " driver threads still running";
        EXPECT_FALSE(board.isRequested(4, 0));
        EXPECT_FALSE(board.isRequested(5, 0));
    }
};

TEST_F(LifecycleRaceTest, StartRacingStopRestartAndReset) {
    constexpr int kRounds = 24;
    int startsAfterRace = 0;
    StdoutCapture printed;
    for (int round = 0; round < kRounds; ++round) {
        std::barrier together(2);
        std::thread starter([&] {
            together.arrive_and_wait();
            start(config);
        });
        std::thread stopper([&] {
            together.arrive_and_wait();
            switch (round % 3) {
                case 0: driver->stop(); break;
                case 1: driver->restart(); break;
                default: plugin().resetDriver(driver); break;
            }
        });
        starter.join();
        stopper.join();
        if (round % 4 == 3) {  // now and then a start that gets to poll
            if (driver->status() == "Stopped") {
                start(config);
                ++startsAfterRace;
            }
            ASSERT_TRUE(settled(tags::In0));
        }
    }
    driver->stop();
    EXPECT_EQ(occurrences(printed.text(), kStartLine), static_cast<size_t>(kRounds + startsAfterRace));
    size_t workers = log.count(kWorkerStarted);
    EXPECT_GE(workers, 1u);
    EXPECT_EQ(occurrences(printed.text(), kStopLine), workers);
    // Every scan thread finished its set-up before its stop returned.
    EXPECT_EQ(log.count("Config file = "), workers);
    EXPECT_EQ(log.count(kSetUpDone), workers);
    EXPECT_EQ(occurrences(printed.text(), kHotReload), static_cast<size_t>(kRounds / 3));
    expectNothingRunning();
}

// destroy from another thread as soon as start has returned, while the worker
// and scan threads are still coming up.
TEST_F(LifecycleRaceTest, DestroyRightAfterStartFromAnotherThread) {
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> started{false};
        std::thread starter([&] {
            start(config);
            started.store(true);
        });
        std::thread destroyer([&] {
            while (!started.load()) std::this_thread::yield();
            plugin().destroy(driver);
        });
        starter.join();
        destroyer.join();
        driver = plugin().create();
    }
    EXPECT_EQ(log.count(kWorkerStarted), static_cast<size_t>(kRounds));
    EXPECT_EQ(log.count(kSetUpDone), static_cast<size_t>(kRounds));
    expectNothingRunning();
    startSettled();
    expectAcquires(kIn0);
}

// resetDriver while gpiodetect is still running: the set-up completes, no
// cycle runs, the reset prints its three lines, and the next start is whole.
TEST_F(LifecycleRaceTest, ResetDriverDuringSetUp) {
    std::string marker = tools.dir() + "/detecting";
    tools.add("gpiodetect", ": > '" + marker + "'\n/bin/sleep 1\nexec '" + ToolScripts::boardTool("gpiodetect") + "'");
    start(config);
    ASSERT_TRUE(eventually([&] { return tools.exists("detecting"); }));
    EXPECT_EQ(driverThreadCount(), 2u);  // the worker and the scan thread
    {
        StdoutCapture printed;
        plugin().resetDriver(driver);
        EXPECT_EQ(printed.text(), std::string(kStopLine) + kHotReload + kGlobalsReset);
    }
    EXPECT_TRUE(log.has(LEVEL_DEBUG, kSetUpDone));
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Detected DI Chip -> Key:1_0  Chip:4"));
    EXPECT_EQ(log.count("[GPIO_INIT] SUCCESS interface="), 2u);
    // No poll pass and no health pass ran: the tags are as loaded.
    EXPECT_EQ(read(tags::In0).quality, 64);
    EXPECT_EQ(read(tags::Card2).quality, 64);
    expectNothingRunning();

    tools.add("gpiodetect", "exec '" + ToolScripts::boardTool("gpiodetect") + "'");
    startSettled();
    expectAcquires(kIn0);
    expectAcquires(kCard2);
}

}  // namespace
