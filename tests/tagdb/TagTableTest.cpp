/*
 * Checks the basic pieces of the tag database: interface keys, the millisecond clock, the start
 * values of the globals, bounded field copies and the live state of a tag. The tests use no
 * fixture and work on the process-wide tables directly, with slots 7 and 11 for live states. The
 * initial-state test therefore holds only while tests run earlier in the same process leave those
 * globals at their start values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "TagDbFixture.h"

namespace {

TEST(InterfaceKey, FormsBusUnderscoreId) {
    EXPECT_EQ(interfaceKey(1, 0), "1_0");
    EXPECT_EQ(interfaceKey(-1, -2), kDoInterfaceKey);
    EXPECT_EQ(interfaceKey(12, 3), "12_3");
    // The smallest int is written as a subtraction because 2147483648 itself does not fit in an
    // int. It gives the longest key, 23 characters.
    EXPECT_EQ(interfaceKey(-2147483647 - 1, -2147483647 - 1), "-2147483648_-2147483648");
}

// Keys compare as text and not as numbers: '-' sorts before the digits, and "12_3" comes before
// "2_0" because '1' is less than '2'.
TEST(InterfaceKey, ChipMapOrdersKeysBytewise) {
    std::map<std::string, int> chips{{"2_0", 1}, {"12_3", 2}, {"-1_-2", 0}};
    std::vector<std::string> order;
    for (const auto& entry : chips) order.push_back(entry.first);
    EXPECT_EQ(order, (std::vector<std::string>{"-1_-2", "12_3", "2_0"}));
}

TEST(Clock, DropsThePartBelowOneMillisecond) {
    EXPECT_EQ(millisecondsOf(timespec{5, 999999}), 5000);
    EXPECT_EQ(millisecondsOf(timespec{5, 1000000}), 5001);
    EXPECT_EQ(millisecondsOf(timespec{1700000000, 999999999}), 1700000000999);
    // The earlier time goes through the same truncation as pbsgetTime, so two readings within one
    // millisecond compare equal.
    int64_t before = millisecondsOf([] {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        return t;
    }());
    int64_t now = pbsgetTime();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 1000);
}

TEST(TagDatabase, InitialState) {
    EXPECT_EQ(Tagcount, 0);
    EXPECT_EQ(g_DefaultQuality, 64);
    EXPECT_TRUE(g_tagBuffers.empty());
    EXPECT_TRUE(g_tagMutexes.empty());
    EXPECT_FALSE(DIDOdrvrunning.load());
    EXPECT_FALSE(isValidTagIndex(0));
}

// Five bytes hold four characters and the terminator. The short copy after the long one shows that
// the terminator is written anew, or "ab" would still end in "cd". A null source gives an empty
// field.
TEST(TagDatabase, CopyFieldCutsAndTerminates) {
    char field[5];
    copyField(field, "abcdefgh");
    EXPECT_STREQ(field, "abcd");
    copyField(field, "ab");
    EXPECT_STREQ(field, "ab");
    copyField(field, nullptr);
    EXPECT_STREQ(field, "");
}

TEST(TagDatabase, ValueWriteKeepsQualityAndTimestamp) {
    writeTagLive(7, TagLiveState{1.0, 64, 1234});
    writeTagValue(7, 0.5);
    TagLiveState live = readTagLive(7);
    EXPECT_EQ(live.value, 0.5);
    EXPECT_EQ(live.quality, 64);
    EXPECT_EQ(live.timestamp, 1234);
}

// Writers on several threads keep value, quality and timestamp in a fixed
// relation; a reader must never see a mixture of two writes.
TEST(TagDatabase, LiveStateIsNeverTorn) {
    constexpr int kIndex = 11;
    // All three fields follow from n, so a mixture shows: 300 gives the value 300, quality 44 (300
    // & 0xFF) and timestamp 2100.
    auto stateFor = [](int64_t n) {
        return TagLiveState{static_cast<double>(n), static_cast<uint8_t>(n & 0xFF), n * 7};
    };
    // Readers may run before the first write, so the slot must already hold a matching triple.
    writeTagLive(kIndex, stateFor(0));
    std::atomic<bool> done{false};
    std::atomic<long> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            // Writer 0 stores even numbers and writer 1 odd ones, so the two never store the same
            // triple.
            for (int64_t n = 1; n < 200000; ++n) writeTagLive(kIndex, stateFor(n * 2 + w));
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            while (!done.load()) {
                TagLiveState s = readTagLive(kIndex);
                int64_t n = static_cast<int64_t>(s.value);
                if (s.quality != (n & 0xFF) || s.timestamp != n * 7) torn.fetch_add(1);
            }
        });
    // The first two threads are the writers. Readers loop until `done`, so it must be set before
    // they are joined.
    threads[0].join();
    threads[1].join();
    done = true;
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
