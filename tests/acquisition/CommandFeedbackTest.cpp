// Command feedback on the virtual board with the driver's own threads: each
// write of an output with ReadBack is a record carrying the line's verdict,
// and an output's Feedback input must follow its command in time.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "OutputDriverFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kDefaultQuality = 64;
constexpr uint8_t kFeedbackBits = 4;

class CommandFeedbackTest : public OutputDriverTest {
protected:
    // The records queued for `index`, once `count` are: readTagBuffer alone
    // cannot tell one record from an empty queue's answer of the current
    // state, which the write stores before the scan thread queues its record.
    std::vector<ExternTagData> queuedRecords(int index, size_t count) {
        eventually([&] {
            std::lock_guard<PiMutex> queue(g_tagMutexes[index]);
            return g_tagBuffers[index].size() >= count;
        });
        return drain(index);
    }
    size_t queuedNow(int index) {
        std::lock_guard<PiMutex> queue(g_tagMutexes[index]);
        return g_tagBuffers[index].size();
    }
    // The In2 input (line 3 of chip 4, read inverted) to `value`.
    void setIn2(int value) {
        board.setInput(4, 3, value ? 0 : 1);
        ASSERT_TRUE(eventually([&] { return read(tags::In2).value == value; }));
    }
};

struct ReadBackCase {
    const char* name;
    bool held;
    bool lineFails;  // held: the card is pulled, so the read-back fails; gpioset: the tool fails
};

TEST_F(CommandFeedbackTest, EachWriteIsARecordOfItsValueItsMillisecondAndTheLinesVerdict) {
    const ReadBackCase cases[] = {
        {"held, read back as set", true, false},
        {"held, read-back failed", true, true},
        {"gpioset, tool succeeded", false, false},
        {"gpioset, tool failed", false, true},
    };
    for (const ReadBackCase& c : cases) {
        SCOPED_TRACE(c.name);
        startWith(boardConfig().withOn("OutX", "ReadBack=\"1\""), c.held);
        if (c.lineFails) {
            if (c.held)
                board.pull(6);
            else
                board.failTool("gpioset", EIO);
        }
        const int64_t writesSince = pbsgetTime();
        write(tags::OutX, 1.0);
        write(tags::OutX, 0.0);
        write(tags::OutX, 1.0);
        const int64_t writesUntil = pbsgetTime();
        const std::vector<ExternTagData> taken = queuedRecords(tags::OutX, 3);
        ASSERT_EQ(taken.size(), 3u) << "one record per write";
        const double values[] = {1.0, 0.0, 1.0};
        for (size_t at = 0; at < taken.size(); ++at) {
            EXPECT_EQ(taken[at].value, values[at]) << at;
            EXPECT_EQ(taken[at].quality, c.lineFails ? kFeedbackBits : 0) << at;
            EXPECT_GE(taken[at].timestamp, writesSince) << at;
            EXPECT_LE(taken[at].timestamp, writesUntil) << at;
            if (at > 0) {
                EXPECT_GE(taken[at].timestamp, taken[at - 1].timestamp) << at;
            }
        }
        const ExternTagData live = read(tags::OutX);
        EXPECT_EQ(live.value, 1.0);
        EXPECT_EQ(live.quality, c.lineFails ? kFeedbackBits : 0);
        EXPECT_EQ(live.timestamp, taken.back().timestamp);
        // An output without the attribute is as it always was: no record, the load's quality.
        write(tags::Relay, 1.0);
        EXPECT_EQ(queuedNow(tags::Relay), 0u);
        const std::vector<ExternTagData> relay = drain(tags::Relay);
        ASSERT_EQ(relay.size(), 1u);
        EXPECT_EQ(relay.front().quality, kDefaultQuality);
        EXPECT_LT(relay.front().timestamp, writesSince);
        driver.stop();
        if (c.lineFails) {
            if (c.held)
                board.putBack(6);
            else
                board.healTool("gpioset");
        }
    }
}

TEST_F(CommandFeedbackTest, ThePulseThreadsWritesAreRecordedAsTheRuntimesAre) {
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "gpioset");
        startWith(boardConfig().withOn("Relay", "ReadBack=\"1\" PulseMs=\"20\" PulseCount=\"2\""), held);
        write(tags::Relay, 1.0);
        // On by the runtime, off, on and off by the pulse thread.
        const std::vector<ExternTagData> taken = queuedRecords(tags::Relay, 4);
        ASSERT_EQ(taken.size(), 4u);
        for (size_t at = 0; at < taken.size(); ++at) {
            EXPECT_EQ(taken[at].value, at % 2 == 0 ? 1.0 : 0.0) << at;
            EXPECT_EQ(taken[at].quality, 0) << at;
            // A held write is stamped at its read-back, right after the step's
            // set; a gpioset write as the tool ends, whose run time varies with
            // the machine's load, so there only the order holds.
            if (at > 0) {
                EXPECT_GE(taken[at].timestamp - taken[at - 1].timestamp, held ? 19 : 0) << at;
            }
        }
        driver.stop();
    }
}

TEST_F(CommandFeedbackTest, TheHeartbeatsSafeStateIsAWriteRecordAndTheRuntimesNextWriteIsRecordedGood) {
    startWith(boardConfig().drv("Heartbeat=\"50\"").withOn("Relay", "ReadBack=\"1\" SafeState=\"0\""), true);
    write(tags::Relay, 1.0);
    // No runtime call from here on: the queue is looked at directly.
    // The tag is marked after the safe state's write is queued and before its line is logged.
    ASSERT_TRUE(log.waitFor("set to 0 by the heartbeat"));
    ASSERT_TRUE(eventually([&] { return queuedNow(tags::Relay) >= 2; }));
    EXPECT_EQ(readTagLive(tags::Relay).quality, 0x10) << "the heartbeat's mark";
    const std::vector<ExternTagData> silent = drain(tags::Relay);
    ASSERT_EQ(silent.size(), 2u);
    EXPECT_EQ(silent[0].value, 1.0);
    EXPECT_EQ(silent[1].value, 0.0) << "the safe state's write";
    write(tags::Relay, 1.0);
    const std::vector<ExternTagData> again = queuedRecords(tags::Relay, 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].value, 1.0);
    EXPECT_EQ(again[0].quality, 0) << "the write that ends the safe state";
    EXPECT_EQ(read(tags::Relay).quality, 0);
}

enum class Arrival { inTime, late, never };

struct FeedbackCase {
    const char* name;
    Arrival arrival;
    bool events;  // the input card waits for edge events instead of being polled
};

TEST_F(CommandFeedbackTest, AFeedbackInputThatDoesNotFollowTheCommandInTimeMarksTheOutputUntilItArrives) {
    const FeedbackCase cases[] = {
        {"in time, polled", Arrival::inTime, false}, {"late, polled", Arrival::late, false},
        {"never, polled", Arrival::never, false},    {"in time, events", Arrival::inTime, true},
        {"late, events", Arrival::late, true},       {"never, events", Arrival::never, true},
    };
    // Long beside the scan cycle, so that a loaded machine cannot make an input
    // set at once look late.
    constexpr int kFeedbackMs = 300;
    const std::string warning = "[FEEDBACK] Tag=OutX commanded 1, In2 still 0 after 300 ms";
    const std::string arrived = "[FEEDBACK] Tag=OutX: In2 reached 1 after";
    for (const FeedbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        Config config =
            boardConfig().withOn("OutX", "Feedback=\"In2\" FeedbackMs=\"" + std::to_string(kFeedbackMs) + "\"");
        if (c.events) config.drv("InputEvents=\"1\"");
        startWith(config, true);
        setIn2(0);
        const size_t warningsBefore = log.count(warning);
        const size_t arrivalsBefore = log.count(arrived);
        const Clock::time_point wrote = Clock::now();
        write(tags::OutX, 1.0);
        ASSERT_EQ(queuedRecords(tags::OutX, 1).size(), 1u);
        EXPECT_EQ(read(tags::OutX).quality, 0) << "read back as set";
        if (c.arrival == Arrival::inTime) {
            setIn2(1);
            // Past the deadline: no warning, no mark and no record.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * kFeedbackMs));
            EXPECT_EQ(log.count(warning), warningsBefore);
            EXPECT_EQ(queuedNow(tags::OutX), 0u);
            EXPECT_EQ(read(tags::OutX).quality, 0);
        } else {
            ASSERT_TRUE(log.waitFor(warning, warningsBefore + 1));
            EXPECT_GE(Clock::now() - wrote, std::chrono::milliseconds(kFeedbackMs)) << "not before its time";
            EXPECT_EQ(read(tags::OutX).quality, kFeedbackBits);
            // The mark's record, then the clearing's (the input arrives) or
            // the next write's (it never does, and the output is written 0).
            if (c.arrival == Arrival::late) {
                setIn2(1);
                ASSERT_TRUE(log.waitFor(arrived, arrivalsBefore + 1));
            } else {
                write(tags::OutX, 0.0);
                ASSERT_TRUE(eventually([&] { return read(tags::OutX).quality == 0; }));
            }
            const std::vector<ExternTagData> taken = queuedRecords(tags::OutX, 2);
            ASSERT_EQ(taken.size(), 2u);
            EXPECT_EQ(taken[0].value, 1.0);
            EXPECT_EQ(taken[0].quality, kFeedbackBits);
            EXPECT_EQ(taken[1].value, c.arrival == Arrival::late ? 1.0 : 0.0);
            EXPECT_EQ(taken[1].quality, 0);
            EXPECT_GE(taken[1].timestamp, taken[0].timestamp);
            EXPECT_EQ(log.count(warning), warningsBefore + 1) << "warned once";
        }
        // A wait under way when the driver restarts is forgotten: the new
        // load's output is as loaded, and warned about no more.
        setIn2(0);
        write(tags::OutX, 1.0);
        driver.restart();
        startWith(config, true);
        const size_t warningsAfterRestart = log.count(warning);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kFeedbackMs));
        EXPECT_EQ(log.count(warning), warningsAfterRestart);
        EXPECT_EQ(read(tags::OutX).quality, kDefaultQuality);
        driver.stop();
        board.setInput(4, 3, 1);
    }
}

}  // namespace
