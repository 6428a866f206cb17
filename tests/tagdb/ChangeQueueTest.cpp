#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "LogCapture.h"
#include "TagDbFixture.h"

namespace {

// Value alternates between 0 and 1 while the timestamp stays unique: recordOf(3) has value 1,
// quality 0 and timestamp 3.
ExternTagData recordOf(int64_t n) { return makeChangeRecord(TagLiveState{static_cast<double>(n % 2), 0, n}); }

class ChangeQueueTest : public TagDbTest {};

TEST_F(ChangeQueueTest, ChangeRecordIsZeroFilled) {
    ExternTagData record;
    // The pattern makes a padding byte that is not overwritten show up as nonzero.
    std::memset(&record, 0xAB, sizeof record);
    record = makeChangeRecord(TagLiveState{1.0, 0x40, 99});
    unsigned char bytes[sizeof record];
    std::memcpy(bytes, &record, sizeof record);
    // The value fills bytes 0 to 7 and the quality byte 8; the timestamp is aligned to 16, which
    // leaves 9 to 15 as padding.
    for (int i = 9; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << "padding byte " << i;
    EXPECT_EQ(record.value, 1.0);
    EXPECT_EQ(record.quality, 0x40);
    EXPECT_EQ(record.timestamp, 99);
}

TEST_F(ChangeQueueTest, FullQueueDropsOldest) {
    replaceChangeQueues(2);
    // These are 10001 appends to a queue of 10000, so record 0 is already gone. The next append
    // pushes out record 1, which leaves 2 to 10001.
    for (int64_t n = 0; n < 10001; ++n) appendChangeRecord(1, recordOf(n));
    EXPECT_EQ(appendChangeRecord(1, recordOf(10001)), kQueueCapacity);
    std::deque<ExternTagData> taken;
    TagLiveState current;
    ASSERT_TRUE(takeChangeQueue(1, taken, current));
    ASSERT_EQ(taken.size(), 10000u);
    EXPECT_EQ(taken.front().timestamp, 2);
    EXPECT_EQ(taken.back().timestamp, 10001);
    // The take empties the queue, and the overflow of tag 1 leaves tag 0 alone.
    EXPECT_TRUE(g_tagBuffers[1].empty());
    EXPECT_TRUE(g_tagBuffers[0].empty());
}

TEST_F(ChangeQueueTest, ChangeAndAppendHappenUnderTheLock) {
    replaceChangeQueues(1);
    size_t seen = 0;
    appendChangeRecord(0, recordOf(1));
    auto change = [&] {
        EXPECT_FALSE(g_tagMutexes[0].try_lock());
        writeTagLive(0, TagLiveState{1, 0, 2});
        return recordOf(2);
    };
    commitTagChange(0, change, [&](size_t length, const ExternTagData& record) {
        EXPECT_FALSE(g_tagMutexes[0].try_lock());
        EXPECT_EQ(record.timestamp, 2);
        seen = length;
    });
    // One record was queued before the commit, and the callback gets the length with the new
    // record included.
    EXPECT_EQ(seen, 2u);
    std::deque<ExternTagData> taken;
    TagLiveState current;
    ASSERT_TRUE(takeChangeQueue(0, taken, current));
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_EQ(current.timestamp, 2);
}

TEST_F(ChangeQueueTest, MissingQueuesAreNeverTouched) {
    // With one queue, index 1 is just past the end and -1 just before the start.
    replaceChangeQueues(1);
    EXPECT_EQ(appendChangeRecord(1, recordOf(1)), 0u);
    EXPECT_EQ(appendChangeRecord(-1, recordOf(1)), 0u);
    std::deque<ExternTagData> taken;
    TagLiveState current;
    EXPECT_FALSE(takeChangeQueue(1, taken, current));
    EXPECT_FALSE(takeChangeQueue(-1, taken, current));
}

TEST_F(ChangeQueueTest, ReplacementDiscardsUntakenRecords) {
    replaceChangeQueues(3);
    appendChangeRecord(2, recordOf(1));
    // The count is the same as before, yet the queues are new: the take succeeds and finds
    // nothing.
    replaceChangeQueues(3);
    std::deque<ExternTagData> taken;
    TagLiveState current;
    ASSERT_TRUE(takeChangeQueue(2, taken, current));
    EXPECT_TRUE(taken.empty());
}

// A consumer taking queues while the vectors are replaced again and again
// only ever sees whole queues from one generation.
TEST_F(ChangeQueueTest, TakesAreSafeWhileQueuesAreReplaced) {
    replaceChangeQueues(4);
    std::atomic<bool> done{false};
    std::atomic<int64_t> round{0};
    std::atomic<long> delivered{0};
    std::atomic<long> wrong{0};
    std::thread consumer([&] {
        std::deque<ExternTagData> taken;
        TagLiveState current;
        while (!done.load()) {
            // At most four queues exist at a time, so these indexes run past both ends and also
            // exercise refused takes during a replacement.
            for (int i = -1; i < 6; ++i) {
                // Without this, records of the previous index could be counted again after a
                // refused take.
                taken.clear();
                takeChangeQueue(i, taken, current);
                // Each generation holds at most one record per tag, from its own round.
                if (taken.size() > 1) wrong.fetch_add(1);
                for (const ExternTagData& record : taken)
                    if (record.timestamp > round.load()) wrong.fetch_add(1);
                delivered.fetch_add(static_cast<long>(taken.size()));
            }
        }
    });
    // The replacements go on until the consumer has taken records across them:
    // on a loaded machine it may not get a CPU before 4000 rounds are over.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int64_t n = 0; n < 4000 || (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline); ++n) {
        // Set before this round's records are appended. The consumer reads it after its take, so a
        // record with a higher timestamp than the round would be wrong.
        round = n;
        // The size cycles through 0 to 4, so the consumer also meets an empty set.
        replaceChangeQueues(static_cast<int>(n % 5));
        for (int i = 0; i < n % 5; ++i) appendChangeRecord(i, recordOf(n));
        if (n % 16 == 0) std::this_thread::yield();
    }
    // The consumer loops until it sees this, so it must come before join.
    done = true;
    consumer.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(delivered.load(), 0);
}

// A drop is warned about once per episode, and the report after the next take
// tells how many went.
TEST_F(ChangeQueueTest, OverflowWarnsOncePerEpisodeAndTheTakeCountsTheDrops) {
    replaceChangeQueues(2);
    copyField(Tag[1].name, "Busy");
    LogCapture log;
    const std::string warning = "[QUEUE] Tag Busy tagIndex=1: queue full at 10000 records, dropping the oldest";
    for (int64_t n = 0; n < 10000; ++n) appendChangeRecord(1, recordOf(n));
    EXPECT_EQ(log.count("[QUEUE]"), 0u);  // full, nothing dropped yet

    auto take = [] {
        std::deque<ExternTagData> taken;
        TagLiveState current;
        EXPECT_TRUE(takeChangeQueue(1, taken, current));
        return taken.size();
    };
    for (int episode = 1; episode <= 2; ++episode) {
        for (int64_t n = 0; n < 3; ++n) appendChangeRecord(1, recordOf(n));
        EXPECT_EQ(log.count(warning), static_cast<size_t>(episode));
        EXPECT_EQ(take(), 10000u);
        // Counted by the take, logged by the scan thread's next report.
        EXPECT_EQ(log.count("records were dropped"), static_cast<size_t>(episode - 1));
        reportDroppedRecords();
        EXPECT_TRUE(log.has(KorvelLogger::LEVEL_INFO,
                            "[QUEUE] Tag Busy tagIndex=1: 3 records were dropped since the last take"));
        for (int64_t n = 0; n < 10000; ++n) appendChangeRecord(1, recordOf(n));
    }
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_WARN, warning));
    // A take after an episode without drops says nothing more.
    EXPECT_EQ(take(), 10000u);
    reportDroppedRecords();
    EXPECT_EQ(log.count("records were dropped"), 2u);
    EXPECT_EQ(log.count(warning), 2u);
}

}  // namespace
