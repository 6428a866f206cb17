// Outputs' safe state at stop and by the heartbeat, and interlocked outputs,
// on the virtual board with the driver's own threads, held and with gpioset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "OutputDriverFixture.h"
#include "gpio/HeldOutputs.h"
#include "tagdb/PiMutex.h"
#include "tagdb/OutputSafety.h"

extern "C" void resetDriver(IDDriver* driver);

namespace {

// The standard cards' outputs with their lines: Relay on-board (chip 0, line
// 5, driven as written), OutX on the expander (chip 6, line 2, inverted).
int relayLine(const vboard::TestBoard& board) { return board.level(0, 5); }
int outXLine(const vboard::TestBoard& board) { return board.level(6, 2); }

using OutputSafetyTest = OutputDriverTest;

enum class Ending { stop, restart, resetDriver, destroy };

const char* endingName(Ending ending) {
    switch (ending) {
        case Ending::stop: return "stop";
        case Ending::restart: return "restart";
        case Ending::resetDriver: return "resetDriver";
        case Ending::destroy: return "destroy";
    }
    return "?";
}

// Drv's SafeState 0 for every output, Relay's own 1 winning over it.
Config safeConfig() { return boardConfig().drv("SafeState=\"0\"").withOn("Relay", "SafeState=\"1\""); }

TEST_F(OutputSafetyTest, EveryEndingOfTheDriverDrivesTheOutputsToTheirSafeStateBeforeTheLinesAreReleased) {
    for (bool held : {false, true}) {
        for (Ending ending : {Ending::stop, Ending::restart, Ending::resetDriver, Ending::destroy}) {
            SCOPED_TRACE(std::string(held ? "held " : "gpioset ") + endingName(ending));
            auto own = std::make_unique<DIDO_Driver>();
            DIDO_Driver& ended = ending == Ending::destroy ? *own : driver;
            if (ending == Ending::destroy) {
                const size_t loads = log.count("Total Tags Loaded");
                const size_t holds = log.count("output lines held");
                ended.start(
                    scratch.write("config.xml", (held ? safeConfig().drv("HeldOutputs=\"1\"") : safeConfig()).xml()));
                ASSERT_TRUE(eventually([&] { return log.count("Total Tags Loaded") > loads; }));
                if (held) {
                    ASSERT_TRUE(log.waitFor("output lines held", holds + 1));
                }
            } else {
                startWith(safeConfig(), held);
            }
            // The opposite of each safe state.
            ExternTagData relayOff{0.0, 0, 0}, outXOn{1.0, 0, 0};
            ASSERT_EQ(ended.writeTag(tags::Relay, &relayOff), 0);
            ASSERT_EQ(ended.writeTag(tags::OutX, &outXOn), 0);
            ASSERT_EQ(relayLine(board), 0);
            ASSERT_EQ(outXLine(board), 0);
            const size_t setBefore = log.count("[SAFE_STATE] Tag=Relay set to 1 at stop");
            switch (ending) {
                case Ending::stop: driver.stop(); break;
                case Ending::restart: driver.restart(); break;
                case Ending::resetDriver: resetDriver(&driver); break;
                case Ending::destroy: own.reset(); break;
            }
            EXPECT_EQ(relayLine(board), 1);
            EXPECT_EQ(outXLine(board), 1) << "OutX's safe state 0 is level 1 on the expander";
            EXPECT_FALSE(board.isRequested(0, 5)) << "the line is released after it was set";
            EXPECT_EQ(log.count("[SAFE_STATE] Tag=Relay set to 1 at stop"), setBefore + 1);
            EXPECT_TRUE((log.count("[SAFE_STATE] Tag=OutX set to 0 at stop") > 0));
        }
    }
}

TEST_F(OutputSafetyTest, WithoutSafeStateOrWithHoldAStopLeavesTheOutputsAsWritten) {
    const Config configs[] = {boardConfig(), boardConfig().drv("SafeState=\"hold\"")};
    for (bool held : {false, true}) {
        for (const Config& config : configs) {
            SCOPED_TRACE(held);
            startWith(config, held);
            write(tags::Relay, 1.0);
            write(tags::OutX, 1.0);
            driver.stop();
            EXPECT_EQ(relayLine(board), 1);
            EXPECT_EQ(outXLine(board), 0);
        }
    }
    EXPECT_FALSE((log.count("set to") > 0));
}

TEST_F(OutputSafetyTest, TheHeartbeatDrivesTheSafeStateWhenTheRuntimeFallsSilentUntilItWritesAgain) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "gpioset");
        const size_t warned = log.count("runtime silent for");
        startWith(safeConfig().drv("Heartbeat=\"100\" SafeQuality=\"24\""), held);
        write(tags::Relay, 0.0);
        // The call is marked as it begins, so the silence is counted from before it.
        const auto lastCall = std::chrono::steady_clock::now();
        write(tags::OutX, 1.0);
        // No runtime call from here on, not even a read.
        ASSERT_TRUE(eventually([&] { return log.count("runtime silent for") > warned; }));
        const auto silentFor = std::chrono::steady_clock::now() - lastCall;
        EXPECT_GE(silentFor, std::chrono::milliseconds(100)) << "fired before its period";
        RecordProperty(held ? "held_fired_after_us" : "gpioset_fired_after_us",
                       std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(silentFor).count()));
        // Relay comes after OutX in the tag table.
        ASSERT_TRUE(log.waitFor("[SAFE_STATE] Tag=Relay set to 1 by the heartbeat", held ? 2 : 1));
        EXPECT_EQ(relayLine(board), 1);
        EXPECT_EQ(outXLine(board), 1);
        EXPECT_EQ(log.count("runtime silent for"), warned + 1) << "one warning per silence";

        // A read ends the silence but leaves the outputs in their safe state.
        ExternTagData relay = read(tags::Relay);
        EXPECT_EQ(relay.value, 1.0);
        EXPECT_EQ(relay.quality & 24, 24);
        ASSERT_TRUE(log.waitFor("[SAFE_STATE] runtime calls again after"));
        // Writing the output again takes it out of its safe state.
        write(tags::Relay, 0.0);
        relay = read(tags::Relay);
        EXPECT_EQ(relay.value, 0.0);
        EXPECT_EQ(relay.quality & 24, 0);
        EXPECT_EQ(read(tags::OutX).quality & 24, 24) << "an output not written again keeps its safe quality";
        EXPECT_EQ(relayLine(board), 0);
        driver.stop();
    }
}

TEST_F(OutputSafetyTest, ARuntimeThatKeepsCallingNeverTripsTheHeartbeat) {
    // Three periods of calls 5 ms apart: a period long beside the calls, so that
    // a loaded test machine's scheduling cannot make the runtime look silent.
    startWith(safeConfig().drv("Heartbeat=\"200\""), false);
    write(tags::Relay, 0.0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until) {
        read(tags::In0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    driver.stop();
    EXPECT_FALSE((log.count("runtime silent") > 0));
    EXPECT_TRUE((log.count("[SAFE_STATE] heartbeat every 200 ms") > 0));
}

TEST_F(OutputSafetyTest, BadValuesAreWarnedAboutAndLeaveTheSettingOff) {
    startWith(boardConfig().drv("SafeState=\"off\" Heartbeat=\"abc\"").withOn("Relay", "Interlock=\"Nobody\""), false);
    write(tags::Relay, 1.0);
    driver.stop();
    EXPECT_TRUE((log.count("[SAFE_STATE] SafeState=\"off\" on Drv is none of 0, 1, hold, using -1") > 0));
    EXPECT_TRUE((log.count("[SAFE_STATE] Heartbeat=\"abc\" on Drv is not a plain decimal integer, using 0") > 0));
    EXPECT_TRUE((log.count("[INTERLOCK] Interlock=\"Nobody\" on Tag Relay is the Name of no tag, using -1") > 0));
    EXPECT_EQ(relayLine(board), 1);
    EXPECT_FALSE((log.count("set to") > 0));
}

// Trip and Close: two on-board outputs that must never be on together.
Config interlockConfig() {
    return boardConfig().output("Trip", 6, "DO").output("Close", 7, "DO").with("Interlock=\"Trip\"");
}

TEST_F(OutputSafetyTest, AWriteThatWouldTurnOnBothOfAnInterlockedPairIsRefusedAndDrivesNothing) {
    const Config config = interlockConfig();
    const int trip = config.index("Trip");
    const int close = config.index("Close");
    struct Step {
        int tag;
        double value;
        int tripLine;
        int closeLine;
        bool refused;
    };
    // Both ways round: the Interlock stands on Close alone.
    const Step steps[] = {{trip, 1, 1, 0, false},  {close, 1, 1, 0, true}, {trip, 0, 0, 0, false},
                          {close, 1, 0, 1, false}, {trip, 1, 0, 1, true},  {close, 0, 0, 0, false},
                          {trip, 1, 1, 0, false}};
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "gpioset");
        startWith(config, held);
        write(trip, 0);
        write(close, 0);
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << "tag " << step.tag << " = " << step.value);
            const size_t refusals = log.count("[INTERLOCK] DO Write");
            write(step.tag, step.value);
            EXPECT_EQ(board.level(0, 6), step.tripLine);
            EXPECT_EQ(board.level(0, 7), step.closeLine);
            EXPECT_EQ(log.count("[INTERLOCK] DO Write"), refusals + (step.refused ? 1 : 0));
        }
        driver.stop();
    }
    EXPECT_TRUE(
        (log.count(
             "[INTERLOCK] DO Write: Tag=Close refused: interlocked with Trip, which is on; both left as they were") >
         0));
    EXPECT_TRUE((log.count("[INTERLOCK] Close and Trip are never on together") > 0));
}

// A held line is taken at the level it is found at, and its tag reads 0 until
// written: the interlock goes by the line, so a partner is refused while it is on.
TEST_F(OutputSafetyTest, AHeldLineFoundOnAtStartKeepsItsInterlockedPartnerOff) {
    const Config config = interlockConfig();
    const int trip = config.index("Trip");
    const int close = config.index("Close");
    for (bool acrossARestart : {false, true}) {
        SCOPED_TRACE(acrossARestart ? "held on across a restart" : "driven on before the driver starts");
        if (acrossARestart) {
            startWith(config, true);
            write(trip, 1);
            driver.stop();
        } else {
            ASSERT_EQ(std::system("gpioset gpiochip0 6=1 7=0"), 0);
        }
        startWith(config, true);
        ASSERT_EQ(board.level(0, 6), 1);
        ASSERT_EQ(read(trip).value, 0.0) << "the tag knows nothing of the line until written";
        const size_t refusals = log.count("[INTERLOCK] DO Write: Tag=Close refused: interlocked with Trip");
        write(close, 1);
        EXPECT_EQ(board.level(0, 7), 0);
        EXPECT_EQ(log.count("[INTERLOCK] DO Write: Tag=Close refused: interlocked with Trip"), refusals + 1);
        write(trip, 0);
        write(close, 1);
        EXPECT_EQ(board.level(0, 7), 1) << "once the line is off, the partner is free";
        write(close, 0);
        driver.stop();
    }
}

// Writes made as a start waits for its load are kept for their lines and made
// under the configuration the start loads: an Interlock it adds holds for them
// too, against each other and against a line found on, the earlier write winning.
TEST_F(OutputSafetyTest, WritesKeptAcrossALoadAreCheckedAgainstTheInterlockItAdds) {
    const Config before = boardConfig().output("Trip", 6, "DO").output("Close", 7, "DO");
    const Config after = interlockConfig().drv("HeldOutputs=\"1\"");
    const int trip = after.index("Trip");
    const int close = after.index("Close");
    for (bool tripLeftOn : {false, true}) {
        SCOPED_TRACE(tripLeftOn ? "Trip left on by the last run" : "both written as the load waits");
        startWith(before, true);
        write(trip, tripLeftOn ? 1 : 0);
        write(close, 0);
        driver.stop();
        const size_t holds = log.count("output lines held");
        const size_t refusals = log.count("[INTERLOCK] DO Write: Tag=Close refused: interlocked with Trip");
        // The new configuration is read, not yet loaded: the last one, without
        // Interlock, is the table the writes find.
        log.holdAt("XML File Loaded Successfully");
        start(after);
        ASSERT_TRUE(log.waitFor("XML File Loaded Successfully"));
        auto keptWrite = [&](int index) {
            return std::thread([this, index] {
                ExternTagData on{1.0, 0, 0};
                EXPECT_EQ(driver.writeTag(index, &on), 0);
            });
        };
        auto kept = [](int index) {
            std::lock_guard<PiMutex> table(g_tableLock);
            return held_output_waits_on(index);
        };
        std::thread tripWriter;
        if (!tripLeftOn) {
            tripWriter = keptWrite(trip);
            ASSERT_TRUE(eventually([&] { return kept(trip); }));
        }
        std::thread closeWriter = keptWrite(close);
        ASSERT_TRUE(eventually([&] { return kept(close); }));
        log.releaseHold();
        if (tripWriter.joinable()) tripWriter.join();
        closeWriter.join();
        ASSERT_TRUE(log.waitFor("output lines held", holds + 1));
        EXPECT_EQ(board.level(0, 6), 1) << "Trip was on, or written first";
        EXPECT_EQ(board.level(0, 7), 0);
        EXPECT_EQ(log.count("[INTERLOCK] DO Write: Tag=Close refused: interlocked with Trip"), refusals + 1);
        write(trip, 0);
        driver.stop();
    }
}

}  // namespace
