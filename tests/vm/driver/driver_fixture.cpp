/*
 * Loads the plug-in, starts its driver on a generated configuration and watches it from outside,
 * through tag reads, drained buffers, captured log lines and chip levels. The waits all poll
 * through waitUntil, and the expect helpers build on them. A buffer read takes the records out, so
 * a helper that counts records relies on what was drained before it.
 */
#include "driver_fixture.h"

#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

std::string pluginPath() {
    const char* path = std::getenv("VM_PLUGIN");
    return path ? path : DIDO_PLUGIN_PATH;
}

// Outside the fixture because GoogleTest makes a new fixture object for each test; a member would
// start at 0 again.
int testsInThisProcess = 0;

}  // namespace

void DriverInVm::SetUp() {
    ASSERT_EQ(++testsInThisProcess, 1) << "run one test per process (--gtest_filter)";
    for (const std::string& label : VmChip::all()) VmChip(label).reset(1);
    // The log level and the capture are set up before the plug-in loads, so its first lines are
    // counted too.
    setenv("KORVEL_LOG_LEVEL", "0", 1);
    log_ = std::make_unique<StderrCapture>();
    plugin_ = std::make_unique<Plugin>(pluginPath());
    ASSERT_EQ(plugin_->error(), "") << "cannot load the plug-in";
    driver = plugin_->create();
    ASSERT_NE(driver, nullptr);
}

void DriverInVm::TearDown() {
    // TearDown runs even after SetUp failed, so driver and log_ may still be null. The driver goes
    // back to the plug-in that made it while that is still loaded.
    if (driver) {
        plugin_->destroy(driver);
        driver = nullptr;
    }
    if (HasFailure() && log_) {
        std::cout << "---- driver log ----\n" << log_->text() << "---- end of driver log ----\n";
    }
}

void DriverInVm::start(const Config& config) {
    const std::string path = config.write("/tmp/vm-driver-" + std::to_string(++starts_) + ".xml");
    ASSERT_EQ(driver->start(path), 1);
}

void DriverInVm::stop() {
    driver->stop();
    EXPECT_EQ(driver->status(), "Stopped");
}

ExternTagData DriverInVm::tag(int index) {
    ExternTagData record{};
    EXPECT_EQ(driver->readTag(index, &record), 0) << "readTag(" << index << ")";
    return record;
}

std::vector<ExternTagData> DriverInVm::takeBuffer(int index) {
    std::vector<ExternTagData> records;
    const int n = driver->readTagBuffer(index, records);
    EXPECT_EQ(n, static_cast<int>(records.size())) << "readTagBuffer(" << index << ")";
    return records;
}

bool DriverInVm::waitUntil(const std::function<bool()>& done) {
    // The steady clock keeps the deadline right if the wall time is changed. The condition is
    // tested before the first sleep, so one that already holds returns at once.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool DriverInVm::waitForLog(const std::string& needle, std::size_t times) {
    // Counts from the start of the capture, not from this call: after a second start, a line
    // logged once per start needs times = 2.
    return waitUntil([&] { return log_->count(needle) >= times; });
}

bool DriverInVm::waitForQuality(const std::vector<int>& tags, uint8_t quality) {
    return waitUntil([&] {
        // All tags must pass in the same round; a failed read counts as not yet.
        for (int index : tags) {
            ExternTagData record{};
            if (driver->readTag(index, &record) != 0 || record.quality != quality) return false;
        }
        return true;
    });
}

bool DriverInVm::waitForValue(int index, double value) {
    return waitUntil([&] {
        ExternTagData record{};
        return driver->readTag(index, &record) == 0 && record.value == value;
    });
}

bool DriverInVm::waitHealthPasses(std::size_t passes) {
    const std::string warn =
        std::string("[HEALTH] Interface key NOT found in g_Interface: ") + chips::kUnconfiguredKey + " ";
    // The count so far is the baseline: with 3 warnings logged and passes = 2, this waits for the
    // fifth.
    return waitForLog(warn, log_->count(warn) + passes);
}

void DriverInVm::startSettled(const Config& config, const std::vector<int>& tags) {
    start(config);
    // A failed ASSERT leaves only this function, so a caller that must not go on wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(waitForQuality(tags, 0));
    for (int index : tags) takeBuffer(index);
}

void DriverInVm::startLowAndHighLine() {
    start(Config().card("DI1", 1, 0).input("LineLow", 0, "DI1").input("LineHigh", 1, "DI1"));
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    expectFirstRecords(0, 1);
}

Config DriverInVm::steadyMovedKept(int keptLine) {
    return Config()
        .card("DI1", 1, 0)
        .card("DI2", 1, 1)
        .input("Steady", 0, "DI1")
        .input("Moved", 0, "DI2")
        .input("Kept", keptLine, "DI2");
}

void DriverInVm::expectFirstRecords(int lowTag, int highTag) {
    // The low line changed its tag at the first poll: one record, good.
    const auto low = takeBuffer(lowTag);
    ASSERT_EQ(low.size(), 1u);
    EXPECT_EQ(low[0].value, 1.0);
    EXPECT_EQ(low[0].quality, 0);
    // The high line left the value at 0; only the health pass gave it quality 0.
    const auto high = takeBuffer(highTag);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(high[0].value, 0.0);
    EXPECT_EQ(high[0].quality, 0);
    EXPECT_LE(low[0].timestamp, high[0].timestamp);
}

void DriverInVm::expectRecords(const std::vector<ExternTagData>& records, const std::vector<double>& values) {
    ASSERT_EQ(records.size(), values.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].value, values[i]) << i;
        EXPECT_EQ(records[i].quality, 0) << i;
        if (i > 0) {
            EXPECT_LE(records[i - 1].timestamp, records[i].timestamp) << i;
        }
    }
}

// The buffers must be drained before the card fails, or older records break the count of one.
void DriverInVm::expectTagsLost(const std::vector<int>& tags) {
    ASSERT_TRUE(waitForQuality(tags, kDefaultQuality));
    for (int index : tags) {
        const auto lost = takeBuffer(index);
        ASSERT_EQ(lost.size(), 1u) << "tag " << index;
        EXPECT_EQ(lost[0].quality, kDefaultQuality);
    }
}

void DriverInVm::writeAndExpect(const LineWrite& write) {
    ExternTagData record{write.value, 0, 0};
    // The driver returns 0 even when setting the line failed, so the level read from the chip is
    // what proves the write.
    EXPECT_EQ(driver->writeTag(write.tag, &record), 0);
    EXPECT_EQ(write.chip.level(write.line), write.level);
    EXPECT_EQ(tag(write.tag).value, write.value);
}
