// The producer warns of a full queue's first drop only once the tag's mutex is
// released: a runtime thread taking that tag's queue would otherwise wait for
// the warning's output, which may block on a slow pipe. Nor does the take log
// the count of the drops itself: it would wait for the logger behind that
// warning.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "KorvelLoggerSink.h"
#include "LogCapture.h"
#include "StalledStderr.h"
#include "TagDbFixture.h"
#include "driver/DIDO_Driver.h"

namespace {

// Notes, for each message that contains `text`, whether tag 0's mutex was free
// while the logger handed it on.
class LockWhileLogged {
public:
    explicit LockWhileLogged(std::string text) : text_(std::move(text)) {
        KorvelLogger::setSink(
            [this](KorvelLogger::Level, const std::string&, const std::string& message) {
                if (message.find(text_) == std::string::npos) return;
                const bool free = g_tagMutexes[0].try_lock();
                if (free) g_tagMutexes[0].unlock();
                freeAtEach_.push_back(free);
            },
            true);
    }
    ~LockWhileLogged() { KorvelLogger::setSink(nullptr); }
    const std::vector<bool>& freeAtEach() const { return freeAtEach_; }

private:
    std::string text_;
    std::vector<bool> freeAtEach_;
};

class QueueWarningOutsideLockTest : public TagDbTest {
protected:
    void SetUp() override {
        TagDbTest::SetUp();
        setTagCount(1);
        copyField(Tag[0].name, "In0");
        replaceChangeQueues(1);
    }
};

TEST_F(QueueWarningOutsideLockTest, QueueFullWarningIsLoggedAfterTheTagsMutexIsReleased) {
    for (std::size_t n = 0; n < kQueueCapacity; ++n)
        appendChangeRecord(0, makeChangeRecord(TagLiveState{1.0, 0, static_cast<int64_t>(n)}));
    LockWhileLogged watch("queue full");
    appendChangeRecord(0, makeChangeRecord(TagLiveState{0.0, 0, 1}));
    appendChangeRecord(0, makeChangeRecord(TagLiveState{1.0, 0, 2}));  // same episode: no second warning
    EXPECT_EQ(watch.freeAtEach(), std::vector<bool>{true});
}

TEST_F(QueueWarningOutsideLockTest, ATakeReturnsWhileTheQueueFullWarningIsStuckOnAStalledStderr) {
    for (std::size_t n = 0; n < kQueueCapacity; ++n)
        appendChangeRecord(0, makeChangeRecord(TagLiveState{1.0, 0, static_cast<int64_t>(n)}));
    StalledStderr stalled;
    std::atomic<pid_t> producerTid{0};
    std::thread producer([&] {
        producerTid = static_cast<pid_t>(syscall(SYS_gettid));
        appendChangeRecord(0, makeChangeRecord(TagLiveState{0.0, 0, 1}));  // the first drop: a warning
    });
    // The producer's warning holds the logger while its write waits on the pipe.
    ASSERT_TRUE(eventually([&] { return producerTid.load() != 0 && threadInWrite(producerTid.load()); }));

    DIDO_Driver driver;
    auto take = std::async(std::launch::async, [&] {
        std::vector<ExternTagData> records;
        return driver.readTagBuffer(0, records);
    });
    const bool returned = take.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    stalled.release();
    producer.join();
    EXPECT_TRUE(returned) << "readTagBuffer waited for the log";
    EXPECT_EQ(take.get(), static_cast<int>(kQueueCapacity));

    // The count of the drops is logged by the scan thread's next report, once.
    LogCapture log;
    reportDroppedRecords();
    EXPECT_EQ(log.count("[QUEUE] Tag In0 tagIndex=0: 1 records were dropped since the last take"), 1u);
    reportDroppedRecords();
    EXPECT_EQ(log.count("records were dropped"), 1u);
}

}  // namespace
