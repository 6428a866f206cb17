// A started driver plug-in against the test module's chips in the VM.
//
// The plug-in keeps its tables process-wide, so every test runs in a process
// of its own (the guest script runs the tests one by one); SetUp refuses a
// second test in one process. Waits poll for a condition with a deadline that
// is generous for software emulation; tests assert order and counts only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IDDriver.h"
#include "Config.h"
#include "OutputCapture.h"
#include "Plugin.h"
#include "vm_chip.h"

// The chips that the guest script asks the test module for, with the
// interface key that each label gives ("1-0021" -> bus 1, card ID 1).
namespace chips {
inline const VmChip board0{"board0"};   // on-board outputs, /dev/gpiochip0
inline const VmChip card0{"1-0020"};    // key 1_0, 16 lines
inline const VmChip card1{"1-0021"};    // key 1_1, 16 lines
inline const VmChip card2{"1-0022"};    // key 1_2, 64 lines
inline const VmChip outCard{"1-0024"};  // key 1_4, an output card
inline const VmChip spare{"1-0025"};    // key 1_5, unregistered by the last test
// Key 1_6 is never configured here: the health pass warns about it once per
// pass, which lets a test count passes.
inline const char* const kUnconfiguredKey = "1_6";
}  // namespace chips

// One output write and the level it must leave on the line.
struct LineWrite {
    const char* what;
    int tag;
    double value;
    const VmChip& chip;
    unsigned line;
    int level;
};

class DriverInVm : public ::testing::Test {
protected:
    static constexpr std::chrono::seconds kDeadline{30};
    static constexpr uint8_t kDefaultQuality = 64;

    void SetUp() override;
    void TearDown() override;

    void start(const Config& config);
    void stop();

    ExternTagData tag(int index);
    std::vector<ExternTagData> takeBuffer(int index);

    bool waitUntil(const std::function<bool()>& done);
    bool waitForLog(const std::string& needle, std::size_t times = 1);
    bool waitForQuality(const std::vector<int>& tags, uint8_t quality);
    bool waitForValue(int index, double value);
    // Waits until at least `passes` more health passes have run.
    bool waitHealthPasses(std::size_t passes);

    // Starts, waits until the tags are good and drains their first records.
    void startSettled(const Config& config, const std::vector<int>& tags);
    // Card 1_0 with LineLow on line 0 and LineHigh on line 1, which the test
    // has pulled low and high: started, and the first records checked.
    void startLowAndHighLine();
    // A steady input on card 1_0 and, on card 1_1, one that moves (line 0)
    // and one that keeps its level: tags 0, 1 and 2.
    static Config steadyMovedKept(int keptLine);
    // The first poll and health pass of an input whose line was low and one
    // whose line was high: one good record each, 1 and 0, the low one first.
    void expectFirstRecords(int lowTag, int highTag);
    // Exactly these values, good and in time order.
    static void expectRecords(const std::vector<ExternTagData>& records, const std::vector<double>& values);
    // The card's tags turned to the default quality, one record each.
    void expectTagsLost(const std::vector<int>& tags);
    // Writes the value and checks the line's level and the stored value.
    void writeAndExpect(const LineWrite& write);

    std::size_t logCount(const std::string& needle) const { return log_->count(needle); }
    std::size_t logFind(const std::string& needle) const { return log_->find(needle); }
    static std::string chipNumber(const VmChip& chip) { return std::to_string(chip.number()); }

    IDDriver* driver = nullptr;

private:
    std::unique_ptr<StderrCapture> log_;
    std::unique_ptr<Plugin> plugin_;
    int starts_ = 0;
};
