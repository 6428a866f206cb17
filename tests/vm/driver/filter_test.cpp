// Debounce and chatter blocking on the kernel's line handles.
#include "driver_fixture.h"

#include <chrono>
#include <thread>

namespace {
int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

TEST_F(DriverInVm, ShortPulsesAreDebouncedAndAHeldLevelIsStampedAtItsFirstRead) {
    constexpr int kDebounceMs = 500;
    start(Config().card("DI1", 1, 0).input("Contact", 4, "DI1").with("Debounce=\"500\"").input("Plain", 5, "DI1"));
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    takeBuffer(0);
    takeBuffer(1);

    // Each level of a pulse holds for several poll cycles, even under
    // emulation, and is over well within the debounce time. The unfiltered
    // line 5 pulses alongside: its records show that the poll saw every pulse.
    constexpr auto kHold = std::chrono::milliseconds(80);
    for (int pulse = 0; pulse < 3; ++pulse) {
        for (int level : {0, 1}) {
            chips::card0.pull(4, level);
            chips::card0.pull(5, level);
            std::this_thread::sleep_for(kHold);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kDebounceMs + 300));
    ASSERT_TRUE(waitHealthPasses(1));
    EXPECT_EQ(takeBuffer(1).size(), 6u);
    const auto none = takeBuffer(0);
    ASSERT_EQ(none.size(), 1u);  // the current state alone: nothing was recorded
    EXPECT_EQ(none[0].value, 0.0);
    EXPECT_EQ(logCount("[TAG] Contact "), 0u);

    const int64_t setAt = wallClockMs();
    chips::card0.pull(4, 0);
    ASSERT_TRUE(waitForValue(0, 1.0));
    const int64_t seenAt = wallClockMs();
    const auto held = takeBuffer(0);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].value, 1.0);
    EXPECT_EQ(held[0].quality, 0);
    // Stamped at the first read of the level, not when the debounce accepted it.
    EXPECT_GE(held[0].timestamp, setAt);
    EXPECT_LE(held[0].timestamp, seenAt - kDebounceMs);
    ASSERT_TRUE(waitForLog("[TAG] Contact Interface:DI1, tagIndex=0"));
}

TEST_F(DriverInVm, ChatterBlocksTheTagAndAQuietWindowReleasesIt) {
    start(Config()
              .card("DI1", 1, 0)
              .input("Chattery", 5, "DI1")
              .with("ChatterCount=\"2\" ChatterWindow=\"4000\"")
              .input("Plain", 6, "DI1"));
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    takeBuffer(0);

    // Three changes, each seen before the next: the third blocks the tag.
    chips::card0.pull(5, 0);
    ASSERT_TRUE(waitForValue(0, 1.0));
    chips::card0.pull(5, 1);
    ASSERT_TRUE(waitForValue(0, 0.0));
    chips::card0.pull(5, 0);
    ASSERT_TRUE(waitForQuality({0}, 32));
    ASSERT_TRUE(
        waitForLog("[TAG] Chattery tagIndex=0 chatter: more than 2 changes within 4000 ms, blocked at value 1"));
    // Blocked: a change is not stored; an unfiltered input on the card still is.
    chips::card0.pull(5, 1);
    chips::card0.pull(6, 0);
    ASSERT_TRUE(waitForValue(1, 1.0));
    EXPECT_EQ(tag(0).value, 1.0);

    ASSERT_TRUE(waitForLog("[TAG] Chattery tagIndex=0 chatter: quiet for 4000 ms, released at value 0"));
    const auto records = takeBuffer(0);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].value, 1.0);
    EXPECT_EQ(records[2].quality, 32);
    EXPECT_EQ(records[3].value, 0.0);
    EXPECT_EQ(records[3].quality, 0);
    EXPECT_GE(records[3].timestamp - records[2].timestamp, 4000);
}
