// Input cards in the event mode on the expanders' INT lines: the expander
// driver's threaded interrupt reads the input port, finds the changed lines
// by comparing with its previous read and raises their edge events.
#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include "expander_fixture.h"

namespace {

constexpr char kEvents[] = " InputEvents=\"1\"";

Config eventCard() { return Config().drv(kEvents).card("DI1", 1, 0).input("In", 2, "DI1").input("High", 12, "DI1"); }

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

class EventsOnExpanders : public OnExpanders {
protected:
    void startEvents() {
        start(eventCard());
        ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_0 chip=" + chipOf(cards::in0) + " fd="));
        ASSERT_EQ(logCount("events=1"), 1u) << "the card's INT line gives edge events";
        ASSERT_EQ(logCount("gives no edge events"), 0u);
        ASSERT_TRUE(waitForQuality({0, 1}, 0));
        takeBuffer(0);
        takeBuffer(1);
    }
};

// Each change on either 8-line port is one record, in order, stamped by the
// kernel when the interrupt's read found it, close to when the level was set.
TEST_F(EventsOnExpanders, ChangesOnBothPortsArriveInOrderWithTheKernelsTimeTags) {
    startEvents();
    struct Set {
        int tag;
        unsigned line;
        int level;
        int64_t before;
        int64_t after;
    };
    std::vector<Set> sets;
    for (const auto& [tag, line, level] : {std::tuple{0, 2u, 0}, {1, 12u, 0}, {0, 2u, 1}, {0, 2u, 0}, {1, 12u, 1}}) {
        Set set{tag, line, level, wallMs(), 0};
        cards::in0.pull(line, level);
        set.after = wallMs();
        sets.push_back(set);
        ASSERT_TRUE(waitForValue(tag, level == 0 ? 1.0 : 0.0)) << "line " << line << " level " << level;
    }
    int64_t latest = 0;
    for (int tagIndex : {0, 1}) {
        SCOPED_TRACE(tagIndex);
        std::vector<Set> expected;
        for (const Set& set : sets)
            if (set.tag == tagIndex) expected.push_back(set);
        const auto records = takeBuffer(tagIndex);
        ASSERT_EQ(records.size(), expected.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].value, expected[i].level == 0 ? 1.0 : 0.0) << i;
            EXPECT_EQ(records[i].quality, 0) << i;
            EXPECT_GE(records[i].timestamp, expected[i].before) << i;
            // The kernel stamps the event after its read of the port: two
            // transfers and a thread wake-up, well under a scan cycle's 5 ms
            // on hardware, more under emulation.
            EXPECT_LE(records[i].timestamp, expected[i].after + 50) << i;
            latest = std::max<int64_t>(latest, records[i].timestamp - expected[i].before);
        }
    }
    figure("event mode, level set to record time tag, worst of 5 changes (ms): " + std::to_string(latest));
    EXPECT_EQ(logCount("lost"), 0u);
}

// What the INT path cannot catch: the chip releases INT when its port is
// read, and the expander driver compares levels, not edges. A pulse that ends
// before the read that its interrupt causes leaves no trace: the interrupt is
// taken, the read finds the level as before, no event, no record. A pulse
// longer than that read is two changes, there and back.
TEST_F(EventsOnExpanders, APulseShorterThanTheInterruptsReadIsLostALongerOneIsTwoChanges) {
    startEvents();
    const Expander& card = cards::in0;
    const struct {
        const char* what;
        unsigned us;
        bool caught;
    } pulses[] = {
        {.what = "shorter than the read", .us = 0, .caught = false},
        {.what = "100 ms", .us = 100000, .caught = true},
        {.what = "shorter than the read, again", .us = 0, .caught = false},
    };
    for (const auto& p : pulses) {
        SCOPED_TRACE(p.what);
        const uint64_t interruptsBefore = card.interrupts();
        const int64_t begin = wallMs();
        card.pulse(2, p.us);
        // Two health passes: their reads would find a level that stayed.
        ASSERT_TRUE(waitHealthPasses(2));
        EXPECT_GE(card.interrupts(), interruptsBefore + 1) << "the INT line fired";
        const auto records = takeBuffer(0);
        std::string seen;
        for (const auto& r : records)
            seen += " value " + std::to_string(r.value) + " quality " + std::to_string(r.quality) + " at +" +
                    std::to_string(r.timestamp - begin) + " ms;";
        EXPECT_EQ(tag(0).value, 0.0);
        EXPECT_EQ(tag(0).quality, 0);
        if (!p.caught) {
            // No news: a take gives the tag's state as it was before the pulse.
            ASSERT_EQ(records.size(), 1u) << seen;
            EXPECT_LT(records[0].timestamp, begin) << seen;
            EXPECT_EQ(records[0].value, 0.0);
            continue;
        }
        ASSERT_EQ(records.size(), 2u) << seen;
        EXPECT_EQ(records[0].value, 1.0) << "there";
        EXPECT_EQ(records[1].value, 0.0) << "and back";
        EXPECT_GE(records[0].timestamp, begin);
        EXPECT_LE(records[0].timestamp, records[1].timestamp);
        EXPECT_GE(records[1].timestamp - records[0].timestamp, 80) << "about the pulse's 100 ms apart";
    }
    // A lost pulse leaves nothing behind: the next change arrives.
    card.pull(2, 0);
    ASSERT_TRUE(waitForValue(0, 1.0));
    EXPECT_EQ(takeBuffer(0).size(), 1u);
}

// An idle event card is read by the health pass only; a poll card by every
// scan cycle. Bus transfers to one idle card over the same health passes.
TEST_F(EventsOnExpanders, AnIdleEventCardIsReadOncePerHealthPass) {
    startEvents();
    const Expander& card = cards::in0;
    card.clearTransfers();
    constexpr std::size_t kPasses = 10;
    ASSERT_TRUE(waitHealthPasses(kPasses));
    const uint64_t transfers = card.transfers();
    // Each pass: one read of 2 transfers, the reconcile read that is also the probe.
    EXPECT_GE(transfers, 2 * (kPasses - 1));
    EXPECT_LE(transfers, 2 * (kPasses + 2));
    figure("event mode, I2C transfers to one idle card in " + std::to_string(kPasses) +
           " health passes: " + std::to_string(transfers));
}

// A broken INT wire after start: the expander keeps answering, but no change
// raises an interrupt. The reconcile read finds the change, one warning names
// the card, and the card is read every cycle from then on.
TEST_F(EventsOnExpanders, ABrokenIntWireIsWarnedOnceAndTheCardIsReadEveryCycle) {
    startEvents();
    cards::in0.setIntWire(false);
    cards::in0.pull(2, 0);
    ASSERT_TRUE(waitForValue(0, 1.0));
    ASSERT_TRUE(waitForLog("[EVENTS] I2CBus=1 ID=0 Chip=" + chipOf(cards::in0) +
                           ": an input changed with no edge event; the card's interrupt has stopped, its lines are "
                           "polled every cycle from now on"));
    takeBuffer(0);
    const uint64_t interruptsBefore = cards::in0.interrupts();
    int64_t latest = 0;
    for (int level : {1, 0, 1, 0}) {
        const int64_t before = wallMs();
        cards::in0.pull(2, level);
        ASSERT_TRUE(waitForValue(0, level == 0 ? 1.0 : 0.0)) << "level " << level;
        latest = std::max<int64_t>(latest, tag(0).timestamp - before);
    }
    figure("event mode, INT wire broken: level set to record time tag, worst of 4 changes (ms): " +
           std::to_string(latest));
    const auto records = takeBuffer(0);
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].value, i % 2 == 0 ? 0.0 : 1.0) << i;
    EXPECT_EQ(cards::in0.interrupts(), interruptsBefore) << "the wire is broken";
    EXPECT_EQ(logCount("interrupt has stopped"), 1u);
}
