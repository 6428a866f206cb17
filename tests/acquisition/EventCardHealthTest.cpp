// The health of an event card, pass by pass, through the event loop: a
// healthy card's reconcile read is its probe, so an idle card is read once per
// health pass, and a card that stops answering is removed and comes back by
// the same rule as a polled one. Each health pass is watched as it ends (the
// executable wraps healthPass at link time) and every line read is counted.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "IoctlWatch.h"
#include "OpenedCardsFixture.h"
#include "acquisition/EventWait.h"
#include "acquisition/ScanInternal.h"

namespace {

// The card's state as a health pass leaves it, and its reads so far.
struct PassEnd {
    int failCount;
    bool healthy;
    long reads;
};

std::mutex g_passMutex;
std::vector<PassEnd> g_passes;
const InterfaceInfo* g_watched = nullptr;  // set before the loop starts, cleared after it ends

}  // namespace

extern "C" void __real__Z10healthPassRKSt6vectorI8CardReadSaIS0_EE(const CardReads& readBefore);
extern "C" void __wrap__Z10healthPassRKSt6vectorI8CardReadSaIS0_EE(const CardReads& readBefore) {
    __real__Z10healthPassRKSt6vectorI8CardReadSaIS0_EE(readBefore);
    if (!g_watched) return;
    std::lock_guard<std::mutex> guard(g_passMutex);
    g_passes.push_back(PassEnd{g_watched->failCount, g_watched->healthy, ioctl_watch::valueReadsOn(g_watched->lineFd)});
}

namespace {

class EventCardHealthTest : public OpenedCardsTest {
protected:
    explicit EventCardHealthTest(long healthIntervalMs = 10) : healthIntervalMs(healthIntervalMs) {}
    void SetUp() override {
        OpenedCardsTest::SetUp();
        board.addChip(4, "1-0020", 16);
        openCards(Config().drv("InputEvents=\"1\"").card("C", 1, 0).input("A", 0, "C").input("B", 1, "C"));
        PolledCards polled = polledCards();
        cards = takeEventCards(polled);
        ASSERT_EQ(cards.size(), 1u);
        g_watched = cards[0].card;
        g_passes.clear();
        DIDOdrvrunning.store(true);
        PolledCards none;
        loop = std::thread([this, none]() mutable {
            runEventLoop(none, cards, std::chrono::milliseconds(5), healthIntervalMs, levels);
        });
    }
    void TearDown() override {
        stopLoop();
        OpenedCardsTest::TearDown();
    }
    void stopLoop() {
        if (!loop.joinable()) return;
        DIDOdrvrunning.store(false);
        wakeScanThread();
        loop.join();
        g_watched = nullptr;
    }
    std::vector<PassEnd> passes() {
        std::lock_guard<std::mutex> guard(g_passMutex);
        return g_passes;
    }
    // Waits until `more` passes have ended after the first one, past the
    // last seen, that matches `until`.
    bool passesAfter(bool (*until)(const PassEnd&), std::size_t more) {
        const std::size_t from = passes().size();
        return eventually(
            [&] {
                std::vector<PassEnd> seen = passes();
                for (std::size_t at = from; at < seen.size(); ++at)
                    if (until(seen[at])) return seen.size() - at > more;
                return false;
            },
            std::chrono::seconds(20));
    }

    // The loop thread's processor time so far.
    std::chrono::nanoseconds loopCpu() {
        clockid_t clock;
        timespec used{};
        if (pthread_getcpuclockid(loop.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0) return {};
        return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
    }

    const long healthIntervalMs;
    EventCards cards;
    uint8_t levels[kMaxTagsPerInterface] = {};
    std::thread loop;
};

TEST_F(EventCardHealthTest, AnIdleCardIsReadOncePerPassAndAPulledOneIsRemovedAtItsFourthFailureAndBackAtItsFirstGood) {
    ASSERT_TRUE(passesAfter([](const PassEnd&) { return true; }, 5));
    board.pull(4);
    ASSERT_TRUE(passesAfter([](const PassEnd& pass) { return !pass.healthy; }, 3));
    board.putBack(4);
    ASSERT_TRUE(passesAfter([](const PassEnd& pass) { return pass.healthy; }, 3));
    stopLoop();

    std::vector<PassEnd> seen = passes();
    bool removed = false, recovered = false;
    for (std::size_t at = 1; at < seen.size(); ++at) {
        SCOPED_TRACE(at);
        const PassEnd& before = seen[at - 1];
        const PassEnd& pass = seen[at];
        // Nothing changes on the lines: the pass's one read is the reconcile
        // read of a healthy card, the probe of a removed one.
        EXPECT_EQ(pass.reads - before.reads, 1);
        if (pass.failCount > 0) {
            EXPECT_EQ(pass.failCount, before.failCount + 1) << "every failed read counts, once";
            EXPECT_EQ(pass.healthy, pass.failCount <= 3);
            removed = removed || !pass.healthy;
        } else {
            EXPECT_TRUE(pass.healthy);
            recovered = recovered || !before.healthy;
        }
    }
    EXPECT_TRUE(removed);
    EXPECT_TRUE(recovered);
    EXPECT_EQ(log.count("[DI_CARD_REMOVED] I2CBus=1 ID=0"), 1u);
    EXPECT_EQ(log.count("[DI_CARD_RECOVERED] I2CBus=1 ID=0"), 1u);
    for (int index : {0, 1}) {
        std::deque<ExternTagData> records = take(index);
        ASSERT_GE(records.size(), 2u) << index;
        EXPECT_EQ(records[records.size() - 2].quality, 64) << "removed";
        EXPECT_EQ(records.back().quality, 0) << "back";
    }
}

// A chip unregistered under its request: the kernel's poll answers POLLHUP |
// POLLERR for good. The loop must not wake on it again and again: the card's
// one read per pass is its health probe, which removes it at the fourth.
TEST_F(EventCardHealthTest, AChipUnregisteredUnderItsRequestIsLeftToItsProbesWithoutSpinning) {
    ASSERT_TRUE(passesAfter([](const PassEnd&) { return true; }, 2));
    const std::size_t before = passes().size();
    board.removeChip(4);
    ASSERT_TRUE(passesAfter([](const PassEnd& pass) { return !pass.healthy; }, 5));
    const auto cpuFrom = loopCpu();
    const auto wallFrom = std::chrono::steady_clock::now();
    const std::size_t from = passes().size();
    ASSERT_TRUE(passesAfter([](const PassEnd&) { return true; }, 10));
    const auto cpu = loopCpu() - cpuFrom;
    const auto wall = std::chrono::steady_clock::now() - wallFrom;
    std::printf("loop thread with the chip gone: %.1f%% of a core over %lld ms\n",
                100.0 * static_cast<double>(cpu.count()) / static_cast<double>(wall.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
    stopLoop();

    std::vector<PassEnd> seen = passes();
    for (std::size_t at = before + 1; at < seen.size(); ++at) {
        SCOPED_TRACE(at);
        // The removal's wake-up may add one read to the pass it falls in.
        EXPECT_LE(seen[at].reads - seen[at - 1].reads, at == before + 1 ? 2 : 1);
    }
    EXPECT_EQ(seen[from].failCount + static_cast<int>(seen.size() - 1 - from), seen.back().failCount);
    EXPECT_EQ(log.count("[DI_CARD_REMOVED] I2CBus=1 ID=0"), 1u);
    EXPECT_EQ(log.count("its events are not waited for any more"), 1u);
}

// A health interval long beside the cycle, so that reads every cycle show.
class StoppedInterruptTest : public EventCardHealthTest {
protected:
    StoppedInterruptTest() : EventCardHealthTest(100) {}
};

// The card's interrupt stops after start: the reconcile read finds the change
// no event announced, one warning names the card, and from then on the card
// is read every cycle, so a later change is not left for the next pass.
TEST_F(StoppedInterruptTest, AChangeNoEventAnnouncedTurnsTheCardToAReadEveryCycle) {
    ASSERT_TRUE(passesAfter([](const PassEnd&) { return true; }, 2));
    for (int index : {0, 1}) take(index);  // the first pass's good qualities
    board.setNoIrq(4);
    board.setInput(4, 0, 0);
    const char* warning =
        "[EVENTS] I2CBus=1 ID=0 Chip=4: an input changed with no edge event; the card's interrupt has stopped, "
        "its lines are polled every cycle from now on";
    ASSERT_TRUE(eventually([&] { return log.count(warning) == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(passesAfter([](const PassEnd&) { return true; }, 3));
    const int64_t setAt = pbsgetTime();
    board.setInput(4, 1, 0);
    ASSERT_TRUE(eventually([] { return readTagValue(1) == 1.0; }));
    std::printf("a change after the interrupt stopped: recorded %lld ms after it was made\n",
                static_cast<long long>(pbsgetTime() - setAt));
    ASSERT_TRUE(passesAfter([](const PassEnd&) { return true; }, 1));
    stopLoop();

    std::vector<PassEnd> seen = passes();
    ASSERT_GE(seen.size(), 3u);
    // About twenty reads a pass at a 5 ms cycle; one a pass while the card
    // waited for events.
    EXPECT_GE(seen.back().reads - seen[seen.size() - 2].reads, 5);
    EXPECT_EQ(log.count(warning), 1u);
    for (int index : {0, 1}) {
        std::deque<ExternTagData> records = take(index);
        ASSERT_EQ(records.size(), 1u) << index;
        EXPECT_EQ(records[0].value, 1.0) << index;
    }
}

}  // namespace
