// Pulse commands on a held on-board output (Relay, chip 0 line 5), seen after
// every ioctl of any thread, and with gpioset.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "BoardDriverFixture.h"
#include "IoctlWatch.h"
#include "driver/Pulses.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Edge {
    int level;
    Clock::time_point at;
};

std::mutex g_edgesMutex;
const vboard::TestBoard* g_board = nullptr;
std::vector<Edge> g_edges;

void lookAtTheRelay() {
    std::lock_guard<std::mutex> guard(g_edgesMutex);
    if (!g_board || !g_board->isOutput(0, 5)) return;
    const int level = g_board->level(0, 5);
    if (g_edges.empty() || g_edges.back().level != level) g_edges.push_back({level, Clock::now()});
}

std::vector<Edge> edges() {
    std::lock_guard<std::mutex> guard(g_edgesMutex);
    return g_edges;
}

class PulseTest : public BoardDriverTest {
protected:
    void TearDown() override {
        ioctl_watch::afterEach(nullptr);
        {
            std::lock_guard<std::mutex> guard(g_edgesMutex);
            g_board = nullptr;
        }
        BoardDriverTest::TearDown();
    }
    void startHeld(const std::string& relayAttributes) {
        startAndSettle(boardConfig().drv("HeldOutputs=\"1\"").withOn("Relay", relayAttributes));
        ASSERT_TRUE(log.waitFor("[HELD_OUTPUT] 2 output lines held"));
        write(0.0);
        {
            std::lock_guard<std::mutex> guard(g_edgesMutex);
            g_edges.clear();
            g_board = &board;
        }
        ioctl_watch::afterEach(lookAtTheRelay);
    }
    void write(double value) {
        ExternTagData record{value, 0, 0};
        ASSERT_EQ(driver.writeTag(tags::Relay, &record), 0);
    }
};

long long usBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

TEST_F(PulseTest, AWriteOtherThanZeroGivesItsPulsesOnTheLineAndTheValueReturnsToZero) {
    struct Case {
        const char* attributes;
        int pulses;
        long long onUs;
        long long offUs;
    };
    const Case cases[] = {{"PulseMs=\"30\"", 1, 30000, 0},
                          {"PulseMs=\"20\" PulseCount=\"3\" PulseOffMs=\"10\"", 3, 20000, 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        startHeld(c.attributes);
        write(1.0);
        EXPECT_EQ(read(tags::Relay).value, 1.0) << "the runtime's write returns with the pulse under way";
        ASSERT_TRUE(eventually([&] { return edges().size() == static_cast<std::size_t>(2 * c.pulses); }));
        ASSERT_TRUE(eventually([&] { return !output_is_pulsing(tags::Relay); }));
        const std::vector<Edge> seen = edges();
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(2 * c.pulses));
        for (int pulse = 0; pulse < c.pulses; ++pulse) {
            EXPECT_EQ(seen[2 * pulse].level, 1);
            EXPECT_EQ(seen[2 * pulse + 1].level, 0);
            // Never shorter than commanded; how close it comes is the benchmark's figure.
            EXPECT_GE(usBetween(seen[2 * pulse].at, seen[2 * pulse + 1].at), c.onUs - 500);
            if (pulse > 0) {
                EXPECT_GE(usBetween(seen[2 * pulse - 1].at, seen[2 * pulse].at), c.offUs - 500);
            }
            RecordProperty("width_us_" + std::to_string(pulse),
                           std::to_string(usBetween(seen[2 * pulse].at, seen[2 * pulse + 1].at)));
        }
        EXPECT_EQ(read(tags::Relay).value, 0.0);
        ioctl_watch::afterEach(nullptr);
        driver.stop();
    }
}

// A step that comes late, here its write held back by the table lock past its
// time, still gives the line the whole PulseMs: the phase is timed from its
// write, and the train ends later.
TEST_F(PulseTest, ALateStepStillGivesItsPulseTheWholeWidth) {
    startHeld("PulseMs=\"20\" PulseCount=\"2\" PulseOffMs=\"300\"");
    write(1.0);
    ASSERT_TRUE(eventually([&] { return edges().size() >= 2u; }));  // the first pulse has ended
    {
        std::lock_guard<PiMutex> table(g_tableLock);
        ASSERT_EQ(edges().size(), 2u) << "still between the pulses";
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the second pulse's planned start
    }
    ASSERT_TRUE(eventually([&] { return !output_is_pulsing(tags::Relay); }));
    const std::vector<Edge> seen = edges();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].level, 1);
    EXPECT_EQ(seen[3].level, 0);
    EXPECT_GE(usBetween(seen[2].at, seen[3].at), 20000 - 500) << "the late pulse kept its width";
    ioctl_watch::afterEach(nullptr);
    driver.stop();
}

TEST_F(PulseTest, AWriteOfZeroOrAStopEndsAPulseAtOnce) {
    for (bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stop" : "write 0");
        startHeld("PulseMs=\"60000\"");
        write(1.0);
        ASSERT_EQ(board.level(0, 5), 1);
        ASSERT_TRUE(output_is_pulsing(tags::Relay));
        if (byStop)
            driver.stop();
        else
            write(0.0);
        EXPECT_EQ(board.level(0, 5), 0);
        EXPECT_FALSE(output_is_pulsing(tags::Relay));
        ioctl_watch::afterEach(nullptr);
        EXPECT_EQ(edges().size(), 2u) << "on, then off once";
        driver.stop();
    }
}

TEST_F(PulseTest, APulseWithGpiosetEndsOffToo) {
    startAndSettle(boardConfig().withOn("Relay", "PulseMs=\"20\""));
    ExternTagData on{1.0, 0, 0};
    ASSERT_EQ(driver.writeTag(tags::Relay, &on), 0);
    ASSERT_TRUE(eventually([&] { return !output_is_pulsing(tags::Relay); }));
    EXPECT_EQ(board.level(0, 5), 0);
    EXPECT_EQ(read(tags::Relay).value, 0.0);
}

// A pulsing output counts as on for its interlock, between its pulses too.
TEST_F(PulseTest, APulsingOutputKeepsItsInterlockedPartnerOff) {
    const Config config = boardConfig()
                              .drv("HeldOutputs=\"1\"")
                              .output("Trip", 6, "DO")
                              .with("PulseMs=\"60000\"")
                              .output("Close", 7, "DO")
                              .with("Interlock=\"Trip\"");
    startAndSettle(config);
    ASSERT_TRUE(log.waitFor("[HELD_OUTPUT] 4 output lines held"));
    ExternTagData on{1.0, 0, 0}, off{0.0, 0, 0};
    ASSERT_EQ(driver.writeTag(config.index("Close"), &off), 0);
    ASSERT_EQ(driver.writeTag(config.index("Trip"), &on), 0);
    ASSERT_EQ(driver.writeTag(config.index("Close"), &on), 0);
    EXPECT_EQ(board.level(0, 7), 0);
    EXPECT_EQ(log.count("[INTERLOCK] DO Write: Tag=Close refused: interlocked with Trip"), 1u);
    ASSERT_EQ(driver.writeTag(config.index("Trip"), &off), 0);
    ASSERT_EQ(driver.writeTag(config.index("Close"), &on), 0);
    EXPECT_EQ(board.level(0, 7), 1);
}

}  // namespace
