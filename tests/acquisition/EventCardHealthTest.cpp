// The health of an event card, pass by pass, through the event loop: a
// healthy card's reconcile read is its probe, so an idle card is read once per
// health pass, and a card that stops answering is removed and comes back by
// the same rule as a polled one. Each health pass is watched as it ends (the
// executable wraps healthPass at link time) and every line read is counted.
#include <gtest/gtest.h>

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

constexpr long kHealthIntervalMs = 10;

class EventCardHealthTest : public OpenedCardsTest {
protected:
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
            runEventLoop(none, cards, std::chrono::milliseconds(5), kHealthIntervalMs, levels);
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

}  // namespace
