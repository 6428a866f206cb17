// The producer warns of a full queue's first drop only once the tag's mutex is
// released: a runtime thread taking that tag's queue would otherwise wait for
// the warning's output, which may block on a slow pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KorvelLoggerSink.h"
#include "TagDbFixture.h"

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

}  // namespace
