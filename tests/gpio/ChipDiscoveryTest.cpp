// Chip discovery against the virtual board's gpiodetect, and against stand-in
// listings for what a board cannot print.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GpioTestSupport.h"
#include "LogCapture.h"
#include "OutputCapture.h"
#include "vboard/test_board.h"

namespace {

using KorvelLogger::LEVEL_DEBUG;
using KorvelLogger::LEVEL_ERROR;

class ChipDiscoveryTest : public GpioTest {
protected:
    std::vector<std::string> detections() const {
        std::vector<std::string> found;
        for (const LogEntry& entry : log.matching("Detected DI Chip")) {
            EXPECT_EQ(entry.level, LEVEL_DEBUG);
            found.push_back(entry.message);
        }
        return found;
    }
    vboard::TestBoard board;
    LogCapture log;
};

// gpiodetect lists chips in alphasort order of their names: gpiochip12 comes
// before gpiochip3, and gpiochip9 last.
TEST_F(ChipDiscoveryTest, ExpanderLabelsGiveKeysAndChips) {
    board.addChip(0, "pinctrl-bcm2835", 54);
    board.addChip(3, "1-0021", 16);  // chips 0..3 are never expanders
    board.addChip(4, "1-0020", 16);
    board.addChip(5, "0-002a", 8);    // address field stops at 'a': ID 2 - 20
    board.addChip(6, "2-20", 8);      // a short field reads the same
    board.addChip(7, "3-0027", 16);   // no interface configured for it
    board.addChip(8, "1x0022", 8);    // a number, then no hyphen
    board.addChip(12, "5-0020", 16);  // the same key twice: the later line wins
    board.addChip(9, "5-0020", 16);
    addInterface(1, 0, inputsOnPins(2));
    addInterface(1, 1, inputsOnPins(2));
    addInterface(0, -18, inputsOnPins(1));
    addInterface(5, 0, inputsOnPins(1));
    addInterface(-1, -2, {{5, "DO"}});

    gpio_detect();

    const std::map<std::string, int> expected = {{"-1_-2", 0}, {"0_-18", 5}, {"1_0", 4},
                                                 {"2_0", 6},   {"3_7", 7},   {"5_0", 9}};
    EXPECT_EQ(GPIOChip, expected);
    EXPECT_EQ(g_Interface.at("1_0").gpioChip, 4);
    EXPECT_EQ(g_Interface.at("0_-18").gpioChip, 5);
    EXPECT_EQ(g_Interface.at("5_0").gpioChip, 9);
    EXPECT_EQ(g_Interface.at("1_1").gpioChip, -1);
    EXPECT_EQ(g_Interface.at("-1_-2").gpioChip, 0);
    EXPECT_EQ(g_Interface.at("1_0").tagCount, 2);
    EXPECT_EQ(g_Interface.at("1_0").lineFd, 0);

    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Command Execution Done Successfully.."));
    EXPECT_EQ(detections(),
              (std::vector<std::string>{"Detected DI Chip -> Key:5_0  Chip:12", "Detected DI Chip -> Key:1_0  Chip:4",
                                        "Detected DI Chip -> Key:0_-18  Chip:5", "Detected DI Chip -> Key:2_0  Chip:6",
                                        "Detected DI Chip -> Key:3_7  Chip:7", "Detected DI Chip -> Key:5_0  Chip:9"}));
}

TEST_F(ChipDiscoveryTest, EarlierEntriesStayUnlessListedAgain) {
    board.addChip(4, "1-0020", 16);
    GPIOChip["1_0"] = 11;
    GPIOChip["2_3"] = 6;
    gpio_detect();
    EXPECT_EQ(GPIOChip, (std::map<std::string, int>{{"1_0", 4}, {"2_3", 6}}));
}

class DiscoveryWithoutListingTest : public ChipDiscoveryTest {
protected:
    void SetUp() override {
        ChipDiscoveryTest::SetUp();
        board.addChip(4, "1-0020", 16);
        addInterface(1, 0, inputsOnPins(1));
        GPIOChip["9_9"] = 13;
    }
    void expectNothingChanged() {
        EXPECT_EQ(GPIOChip, (std::map<std::string, int>{{"9_9", 13}}));
        EXPECT_EQ(g_Interface.at("1_0").gpioChip, -1);
        EXPECT_EQ(detections(), std::vector<std::string>{});
    }
};

TEST_F(DiscoveryWithoutListingTest, ToolThatCannotBeStartedChangesNothing) {
    ToolScripts tools;
    tools.onlyThese({});
    gpio_detect();
    expectNothingChanged();
    EXPECT_TRUE(log.has(LEVEL_ERROR, "Command Execution Failed.."));
    EXPECT_EQ(log.count("Command Execution Done"), 0u);
}

TEST_F(DiscoveryWithoutListingTest, FailingToolChangesNothing) {
    board.failTool("gpiodetect", EACCES);
    std::string toolError;
    {
        StderrCapture toolComplaint;
        gpio_detect();
        toolError = toolComplaint.text();
    }
    expectNothingChanged();
    EXPECT_NE(toolError.find("unable to access GPIO chips"), std::string::npos) << toolError;
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Command Execution Done Successfully.."));
    EXPECT_EQ(log.count("Command Execution Failed"), 0u);
}

// Each read takes at most 127 characters; the rest of a longer line is read on
// its own and matches nothing.
TEST_F(ChipDiscoveryTest, OverlongLineIsUsedByItsStart) {
    ToolScripts tools;
    tools.printing("gpiodetect", "gpiochip4 [1-0020] (16 lines)" + std::string(300, ' ') + "gpiochip6 [2-0021]\n" +
                                     "gpiochip5 [1-0021] (16 lines)\n");
    gpio_detect();
    EXPECT_EQ(GPIOChip, (std::map<std::string, int>{{"1_0", 4}, {"1_1", 5}}));
}

// Output writes look chips up under the table lock while discovery inserts.
TEST_F(ChipDiscoveryTest, InsertsAreSafeAgainstConcurrentLookups) {
    for (int chip = 4; chip < 20; ++chip) board.addChip(chip, "1-00" + std::to_string(chip + 16), 8);
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    std::thread writer([&] {
        while (!done.load()) {
            std::lock_guard<PiMutex> table(g_tableLock);
            auto found = GPIOChip.find("1_0");
            if (found != GPIOChip.end()) {
                EXPECT_GE(found->second, 4);
            }
            ++lookups;
        }
    });
    gpio_detect();
    while (lookups.load() == 0) std::this_thread::yield();
    done = true;
    writer.join();
    EXPECT_EQ(GPIOChip.size(), 16u);
}

}  // namespace
