#include "driver_fixture.h"

#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

std::string pluginPath() {
    const char* path = std::getenv("VM_PLUGIN");
    return path ? path : DIDO_PLUGIN_PATH;
}

int testsInThisProcess = 0;

}  // namespace

void DriverInVm::SetUp() {
    ASSERT_EQ(++testsInThisProcess, 1) << "run one test per process (--gtest_filter)";
    for (const std::string& label : VmChip::all()) VmChip(label).reset(1);
    setenv("KORVEL_LOG_LEVEL", "0", 1);
    log_ = std::make_unique<StderrCapture>();
    plugin_ = std::make_unique<Plugin>(pluginPath());
    ASSERT_EQ(plugin_->error(), "") << "cannot load the plug-in";
    driver = plugin_->create();
    ASSERT_NE(driver, nullptr);
}

void DriverInVm::TearDown() {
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
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool DriverInVm::waitForLog(const std::string& needle, std::size_t times) {
    return waitUntil([&] { return log_->count(needle) >= times; });
}

bool DriverInVm::waitForQuality(const std::vector<int>& tags, uint8_t quality) {
    return waitUntil([&] {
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
    return waitForLog(warn, log_->count(warn) + passes);
}
