// readTagBuffer allocates nothing when a tag has no news, nor when the
// caller's vector already has room for what is taken: a runtime that drains
// every tag each cycle must not pay an allocation per call.
#include <gtest/gtest.h>

#include "AllocationCounter.h"
#include "TagDbFixture.h"
#include "driver/DIDO_Driver.h"

namespace {

constexpr int kTags = 2;

class ReadTagBufferAllocationTest : public TagDbTest {
protected:
    void SetUp() override {
        TagDbTest::SetUp();
        setTagCount(kTags);
        replaceChangeQueues(kTags);
    }
    void queueChanges(int index, int count) {
        for (int n = 0; n < count; ++n)
            appendChangeRecord(index, makeChangeRecord(TagLiveState{static_cast<double>(n % 2), 0, n}));
    }
    // Allocations made by this thread during one call, and its result.
    uint64_t allocationsOfOneCall(int index, std::vector<ExternTagData>& records, int& result) {
        uint64_t before = allocationsOnThisThread();
        result = driver.readTagBuffer(index, records);
        return allocationsOnThisThread() - before;
    }
    DIDO_Driver driver;
};

TEST_F(ReadTagBufferAllocationTest, NoNewsAndRoomyVectorAllocateNothing) {
    struct Case {
        const char* name;
        int queued;        // records waiting in the tag's queue
        std::size_t room;  // capacity of the caller's vector before the call
        int result;        // what readTagBuffer returns
        bool allocates;
    };
    const Case cases[] = {
        {.name = "no news, room for one", .queued = 0, .room = 1, .result = 1, .allocates = false},
        {.name = "no news, room to spare", .queued = 0, .room = 64, .result = 1, .allocates = false},
        {.name = "news, exactly enough room", .queued = 30, .room = 30, .result = 30, .allocates = false},
        {.name = "news over several deque blocks", .queued = 500, .room = 500, .result = 500, .allocates = false},
        // The counter itself must see an allocation where one is due.
        {.name = "news into a vector without room", .queued = 30, .room = 0, .result = 30, .allocates = true},
    };
    std::vector<ExternTagData> warmUp;
    driver.readTagBuffer(0, warmUp);  // this thread's spare queue is made once
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ExternTagData> records;
        records.reserve(c.room);
        queueChanges(1, c.queued);
        int result = 0;
        uint64_t allocations = allocationsOfOneCall(1, records, result);
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(records.size(), static_cast<std::size_t>(c.result));
        if (c.queued > 0) {
            EXPECT_EQ(records.front().timestamp, 0);
            EXPECT_EQ(records.back().timestamp, c.queued - 1);
        }
        if (c.allocates)
            EXPECT_GT(allocations, 0u);
        else
            EXPECT_EQ(allocations, 0u);
    }
}

// A runtime cycle over every tag with its vectors kept: after the first round
// nothing is allocated, with news or without, and no record is delivered twice.
TEST_F(ReadTagBufferAllocationTest, RepeatedDrainsWithKeptVectorsAllocateNothing) {
    std::vector<ExternTagData> records[kTags];
    for (int index = 0; index < kTags; ++index) {
        records[index].reserve(16);
        driver.readTagBuffer(index, records[index]);
    }
    uint64_t before = allocationsOnThisThread();
    for (int round = 0; round < 50; ++round) {
        if (round % 2) queueChanges(round % kTags, 16);
        for (int index = 0; index < kTags; ++index) {
            int result = driver.readTagBuffer(index, records[index]);
            EXPECT_EQ(result, round % 2 && index == round % kTags ? 16 : 1) << "round " << round << " tag " << index;
        }
    }
    EXPECT_EQ(allocationsOnThisThread() - before, 0u);
}

}  // namespace
