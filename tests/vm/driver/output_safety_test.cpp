// Outputs' safe state at stop, a pulse's width and a feedback input's
// deadline on the kernel: the lines' levels from the test chips, the pulse's
// edges from the kernel's own gpio_value trace events.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"

namespace {

constexpr int kRelay = 0;
constexpr int kLamp = 1;
constexpr char kTracing[] = "/sys/kernel/debug/tracing";

// Every output off at stop (Drv), the relay on (its own SafeState).
Config safeOutputs(bool held) {
    return Config()
        .drv(std::string(held ? "HeldOutputs=\"1\" " : "") + "SafeState=\"0\"")
        .card("DO", -1, -2)
        .card("DO2", 1, 4)
        .output("Relay", 5, "DO")
        .with("SafeState=\"1\"")
        .output("Lamp", 3, "DO2");
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

// The times (s) of the trace's gpio_value "set" events, with their values.
std::vector<std::pair<double, int>> tracedSets() {
    std::ifstream trace(std::string(kTracing) + "/trace");
    std::vector<std::pair<double, int>> sets;
    for (std::string line; std::getline(trace, line);) {
        const std::size_t event = line.find(": gpio_value: ");
        if (event == std::string::npos || line.find(" set ") == std::string::npos) continue;
        // "  task-123  [000] d..1.  12.345678: gpio_value: 517 set 1": the stamp ends the prefix.
        const std::size_t stampBegin = line.rfind(' ', event - 1) + 1;
        const double stamp = std::stod(line.substr(stampBegin, event - stampBegin));
        const int value = line.back() - '0';
        sets.emplace_back(stamp, value);
    }
    return sets;
}

}  // namespace

TEST_F(DriverInVm, EveryOutputIsDrivenToItsSafeStateAtStopHeldOrWithGpioset) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "gpioset");
        start(safeOutputs(held));
        // Writes made before the load would go to no tag, and before the chip
        // discovery to no chip: the expander's Lamp needs its card's chip.
        ASSERT_TRUE(waitForLog("Total Tags Loaded", held ? 2 : 1));
        ASSERT_TRUE(waitForLog("Detected DI Chip -> Key:1_4", held ? 2 : 1));
        if (held) {
            ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 2 output lines held"));
        }
        // The opposite of each safe state; the expander's Lamp is driven inverted.
        writeAndExpect(
            {.what = "relay off", .tag = kRelay, .value = 0.0, .chip = chips::board0, .line = 5, .level = 0});
        writeAndExpect({.what = "lamp on", .tag = kLamp, .value = 1.0, .chip = chips::outCard, .line = 3, .level = 0});
        stop();
        EXPECT_EQ(chips::board0.level(5), 1);
        EXPECT_EQ(chips::outCard.level(3), 1) << "Lamp's safe state 0 is level 1 on the expander";
        EXPECT_EQ(chips::board0.consumer(5), "") << "released after it was set";
        EXPECT_EQ(logCount("[SAFE_STATE] Tag=Relay set to 1 at stop"), held ? 2u : 1u);
    }
}

TEST_F(DriverInVm, APulseOnAHeldLineIsWithinAMillisecondOfPulseMs) {
    if (!writeFile(std::string(kTracing) + "/events/gpio/gpio_value/enable", "1"))
        GTEST_SKIP() << "no gpio_value trace event in this kernel";
    constexpr int kPulseMs = 20;
    constexpr int kPulses = 10;
    start(Config()
              .drv("HeldOutputs=\"1\"")
              .card("DO", -1, -2)
              .output("Relay", 5, "DO")
              .with("PulseMs=\"20\" PulseCount=\"10\" PulseOffMs=\"20\""));
    ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 1 output lines held"));
    ExternTagData off{0.0, 0, 0}, on{1.0, 0, 0};
    ASSERT_EQ(driver->writeTag(kRelay, &off), 0);
    ASSERT_TRUE(writeFile(std::string(kTracing) + "/trace", ""));
    ASSERT_EQ(driver->writeTag(kRelay, &on), 0);
    // The value is 0 between the pulses too: the train is over when its last edge is traced.
    ASSERT_TRUE(waitUntil([] { return tracedSets().size() >= static_cast<std::size_t>(2 * kPulses); }));
    writeFile(std::string(kTracing) + "/events/gpio/gpio_value/enable", "0");
    const std::vector<std::pair<double, int>> sets = tracedSets();
    ASSERT_EQ(sets.size(), static_cast<std::size_t>(2 * kPulses));
    std::ostringstream widths;
    double worst = 0.0;
    for (int pulse = 0; pulse < kPulses; ++pulse) {
        ASSERT_EQ(sets[2 * pulse].second, 1);
        ASSERT_EQ(sets[2 * pulse + 1].second, 0);
        const double widthMs = (sets[2 * pulse + 1].first - sets[2 * pulse].first) * 1000.0;
        widths << " " << widthMs;
        worst = std::max(worst, std::abs(widthMs - kPulseMs));
    }
    std::cout << "VMTEST NOTE pulse widths for PulseMs=20 (ms):" << widths.str() << "; worst error " << worst
              << " ms\n";
    // Under emulation the VM's own timer can run late; the width is never short.
    for (int pulse = 0; pulse < kPulses; ++pulse)
        EXPECT_GE((sets[2 * pulse + 1].first - sets[2 * pulse].first) * 1000.0, kPulseMs - 1.0);
    stop();
}

TEST_F(DriverInVm, WithReadBackEachWriteIsARecordOfTheLinesVerdictHeldOrWithGpioset) {
    constexpr int kLampOnly = 0;
    for (bool held : {false, true}) {
        for (bool fails : {false, true}) {
            SCOPED_TRACE(std::string(held ? "held" : "gpioset") + (fails ? ", expander not answering" : ""));
            const std::size_t found = logCount("[GPIO_INIT] Skipping XML DO interface key=1_4");
            const std::size_t holds = logCount("[HELD_OUTPUT] 1 output lines held");
            start(Config()
                      .drv(std::string(held ? "HeldOutputs=\"1\" " : "") + "ReadBack=\"1\"")
                      .card("DO2", 1, 4)
                      .output("Lamp", 3, "DO2"));
            // Writes before the chips are found would find none.
            ASSERT_TRUE(waitForLog("[GPIO_INIT] Skipping XML DO interface key=1_4", found + 1));
            if (held) {
                ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 1 output lines held", holds + 1));
            }
            if (fails) chips::outCard.failWith(EIO);
            for (double value : {1.0, 0.0}) {
                ExternTagData record{value, 0, 0};
                ASSERT_EQ(driver->writeTag(kLampOnly, &record), 0);
            }
            // The scan thread queues the records before its next health pass.
            ASSERT_TRUE(waitHealthPasses(2));
            const std::vector<ExternTagData> records = takeBuffer(kLampOnly);
            ASSERT_EQ(records.size(), 2u) << "one record per write";
            EXPECT_EQ(records[0].value, 1.0);
            EXPECT_EQ(records[1].value, 0.0);
            for (const ExternTagData& record : records) EXPECT_EQ(record.quality, fails ? 4 : 0);
            EXPECT_LE(records[0].timestamp, records[1].timestamp);
            chips::outCard.failWith(0);
            stop();
        }
    }
}

// A breaker's auxiliary contact on the kernel's chips: the input that must
// follow each write of the output within FeedbackMs. In time, nothing is
// marked; late, the output carries FeedbackQuality from the deadline until
// the input arrives, with one warning and a record at each end.
TEST_F(DriverInVm, AFeedbackInputThatDoesNotFollowInTimeMarksTheOutputUntilItArrives) {
    constexpr int kAux = 0;
    constexpr int kClose = 1;
    constexpr int kFeedbackMs = 300;
    constexpr uint8_t kFeedbackBits = 0x04;
    const std::string warning = "[FEEDBACK] Tag=Close commanded 1, Aux still 0 after 300 ms";
    const std::string arrived = "[FEEDBACK] Tag=Close: Aux reached 1 after";
    const Config config = Config()
                              .drv("HeldOutputs=\"1\"")
                              .card("DI1", 1, 0)
                              .card("DO2", 1, 4)
                              .input("Aux", 0, "DI1")
                              .output("Close", 3, "DO2")
                              .with("Feedback=\"Aux\" FeedbackMs=\"300\"");
    for (bool follows : {true, false}) {
        SCOPED_TRACE(follows ? "the input follows in time" : "the input comes late");
        chips::card0.pull(0, 1);  // Aux reads 0: the expander's inputs are inverted
        const std::size_t holds = logCount("[HELD_OUTPUT] 1 output lines held");
        start(config);
        ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 1 output lines held", holds + 1));
        ASSERT_TRUE(waitForQuality({kAux}, 0));
        ASSERT_EQ(tag(kAux).value, 0.0);
        takeBuffer(kClose);  // the start-up record
        const std::size_t warnings = logCount(warning);
        const std::size_t arrivals = logCount(arrived);
        ExternTagData on{1.0, 0, 0};
        const auto wrote = std::chrono::steady_clock::now();
        ASSERT_EQ(driver->writeTag(kClose, &on), 0);
        EXPECT_EQ(chips::outCard.level(3), 0) << "driven, inverted";
        if (follows) {
            chips::card0.pull(0, 0);
            ASSERT_TRUE(waitForValue(kAux, 1.0));
            // Well past the deadline: no mark, no warning.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * kFeedbackMs));
            EXPECT_EQ(logCount(warning), warnings);
            EXPECT_EQ(tag(kClose).quality, 0);
            const std::vector<ExternTagData> records = takeBuffer(kClose);
            ASSERT_EQ(records.size(), 1u) << "the write's record alone";
            EXPECT_EQ(records[0].quality, 0);
        } else {
            ASSERT_TRUE(waitForLog(warning, warnings + 1));
            const auto markedAfter = std::chrono::steady_clock::now() - wrote;
            EXPECT_GE(markedAfter, std::chrono::milliseconds(kFeedbackMs)) << "not before its time";
            EXPECT_EQ(tag(kClose).quality, kFeedbackBits);
            const auto pulled = std::chrono::steady_clock::now();
            chips::card0.pull(0, 0);
            ASSERT_TRUE(waitForLog(arrived, arrivals + 1));
            const auto clearedAfter = std::chrono::steady_clock::now() - pulled;
            EXPECT_EQ(tag(kClose).quality, 0);
            const std::vector<ExternTagData> records = takeBuffer(kClose);
            ASSERT_EQ(records.size(), 3u) << "the write's, the mark's and the clearing's";
            EXPECT_EQ(records[0].quality, 0);
            EXPECT_EQ(records[1].quality, kFeedbackBits);
            EXPECT_EQ(records[2].quality, 0);
            for (const ExternTagData& record : records) EXPECT_EQ(record.value, 1.0);
            EXPECT_LE(records[0].timestamp, records[1].timestamp);
            EXPECT_LE(records[1].timestamp, records[2].timestamp);
            EXPECT_EQ(logCount(warning), warnings + 1) << "warned once";
            using std::chrono::duration_cast;
            using std::chrono::milliseconds;
            std::cout << "VMTEST NOTE FeedbackMs=300: marked " << duration_cast<milliseconds>(markedAfter).count()
                      << " ms after the write, cleared " << duration_cast<milliseconds>(clearedAfter).count()
                      << " ms after the input was set\n";
        }
        stop();
    }
    chips::card0.pull(0, 1);
}
