// The producer side of the tag database runs on the scan thread alone: a call
// from any other thread while a scan thread runs stops the process.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tagdb/ScanThreadRole.h"
#include "tagdb/TagDatabase.h"

namespace {

// A scan thread that runs until the promise is kept.
class RunningScanThread {
public:
    RunningScanThread() {
        thread_ = std::thread([this] {
            const scan_thread::Role role;
            entered_.set_value();
            end_.get_future().wait();
        });
        entered_.get_future().wait();
    }
    ~RunningScanThread() {
        end_.set_value();
        thread_.join();
    }

private:
    std::thread thread_;
    std::promise<void> entered_;
    std::promise<void> end_;
};

void changeQuality() {
    TagLiveState after{};
    changeTagQuality(0, 0xFF, 0x40, after);
}

void appendRecord() { appendChangeRecord(0, makeChangeRecord(TagLiveState{1.0, 0, 5})); }

TEST(ScanThreadRoleDeathTest, ProducerCalledBesideARunningScanThreadStopsTheProcess) {
    if (!scan_thread::kChecked) GTEST_SKIP() << "built without the thread checks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RunningScanThread scan;
            changeQuality();
        },
        "changeTagQuality called off the scan thread while it runs");
    EXPECT_DEATH(
        {
            RunningScanThread scan;
            appendRecord();
        },
        "commitTagChange called off the scan thread while it runs");
}

// The scan thread itself produces; without a scan thread any thread may, as
// the tests of the passes do, and so may any thread once the scan thread ends.
TEST(ScanThreadRole, ScanThreadOrAnyThreadWhileNoneRuns) {
    std::thread([] {
        const scan_thread::Role role;
        EXPECT_TRUE(scan_thread::mayProduce());
        changeQuality();
        appendRecord();
    }).join();
    EXPECT_TRUE(scan_thread::mayProduce());
    {
        RunningScanThread scan;
        EXPECT_FALSE(scan_thread::mayProduce());
    }
    EXPECT_TRUE(scan_thread::mayProduce());
    changeQuality();
    appendRecord();
}

}  // namespace
