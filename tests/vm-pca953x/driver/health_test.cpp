// Expanders that stop answering on the bus, that are missing at start, and
// whose I2C client goes away under the driver.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "expander_fixture.h"

namespace {

const char* errnoName(int error) { return error == ENXIO ? "ENXIO" : error == EREMOTEIO ? "EREMOTEIO" : "?"; }

struct Nack {
    const char* name;
    int error;
    bool events;  // the cards in the event mode
};

class PulledCard : public OnExpanders, public ::testing::WithParamInterface<Nack> {};

}  // namespace

// A controller reports a missing address with ENXIO or EREMOTEIO, depending
// on its driver: both must give the same removal and return. A pulled card
// raises no interrupt (its INT pin goes with it), so in the event mode the
// health probes find it just the same.
TEST_P(PulledCard, IsRemovedAtTheFourthFailedProbeReadOncePerHealthPassAndBackWithFreshValues) {
    const Expander& card = cards::pulled;
    start(Config()
              .drv(GetParam().events ? " InputEvents=\"1\"" : "")
              .card("DI1", 1, 0)
              .card("DI2", 1, 1)
              .input("Steady", 0, "DI1")
              .input("Moved", 0, "DI2")
              .input("Kept", 9, "DI2"));
    ASSERT_TRUE(waitForQuality({0, 1, 2}, 0));
    EXPECT_EQ(logCount("events=1"), GetParam().events ? 2u : 0u);
    for (int index : {0, 1, 2}) takeBuffer(index);
    const std::string health = "[HEALTH CHANGE] " + interfaceText(card, 1);

    card.setPresent(false, GetParam().error);
    ASSERT_TRUE(waitForLog("[DI_CARD_REMOVED] I2CBus=1 ID=1"));
    ASSERT_TRUE(waitForLog(health + "Healthy=0 FailCount=4"));
    EXPECT_EQ(logCount(health), 1u) << "no change reported before the fourth failed probe";
    ASSERT_TRUE(waitForQuality({1, 2}, kDefaultQuality));
    for (int index : {1, 2}) {
        const auto lost = takeBuffer(index);
        ASSERT_EQ(lost.size(), 1u) << "tag " << index;
        EXPECT_EQ(lost[0].quality, kDefaultQuality);
    }

    // Removed: the expander driver logs each failed read; the card is read
    // only by its probe, once per health pass.
    card.pull(0, 0);
    kernelLog.clear();
    const auto begin = std::chrono::steady_clock::now();
    constexpr std::size_t kPasses = 10;
    ASSERT_TRUE(waitHealthPasses(kPasses));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::size_t lines = kernelLog.count("failed reading register", card.label());
    EXPECT_GE(lines, kPasses - 2) << "the probes still read the card";
    EXPECT_LE(lines, kPasses + 2) << "at most one read per health pass";
    char text[160];
    std::snprintf(text, sizeof text, "kernel log lines per second while one card is pulled, %s, %s mode: %.1f",
                  errnoName(GetParam().error), GetParam().events ? "event" : "poll", lines / seconds);
    figure(text);
    EXPECT_EQ(tag(1).value, 0.0) << "not read while away";
    EXPECT_EQ(logCount("[DI_CARD_REMOVED] I2CBus=1 ID=1"), 1u);

    card.setPresent(true);
    ASSERT_TRUE(waitForLog("[DI_CARD_RECOVERED] I2CBus=1 ID=1"));
    ASSERT_TRUE(waitForLog(health + "Healthy=1 FailCount=0"));
    ASSERT_TRUE(waitForQuality({1, 2}, 0));
    EXPECT_EQ(tag(1).value, 1.0);
    // The read right before the probe recorded the fresh level, good, so the
    // moved input's return is one record; the kept one gets its quality back.
    const auto moved = takeBuffer(1);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].value, 1.0);
    EXPECT_EQ(moved[0].quality, 0);
    const auto kept = takeBuffer(2);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].quality, 0);
    EXPECT_EQ(logCount("[DI_CARD_REMOVED] I2CBus=1 ID=0"), 0u);
    EXPECT_EQ(takeBuffer(0).size(), 1u) << "the other card: its current state alone";
}

INSTANTIATE_TEST_SUITE_P(Nacks, PulledCard,
                         ::testing::Values(Nack{"ENXIO", ENXIO, false}, Nack{"EREMOTEIO", EREMOTEIO, false},
                                           Nack{"ENXIO_events", ENXIO, true}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

enum class Missing { AtProbe, AtLineRequest };

class AbsentAtStart : public OnExpanders, public ::testing::WithParamInterface<Missing> {};

}  // namespace

// Missing when the expander driver probes: no chip at all. Missing later,
// when the driver requests its lines: the request fails after one transfer.
// Either way the card keeps the default quality, is never reported removed,
// and is taken at the first start after it is there.
TEST_P(AbsentAtStart, KeepsTheDefaultQualityAndIsTakenAtTheNextStart) {
    const Expander& card = cards::absent;
    if (GetParam() == Missing::AtProbe) {
        card.setClient(false);
        card.setPresent(false, ENXIO);
        card.setClient(true);
        ASSERT_EQ(card.number(), -1) << "no chip for an expander that did not answer its probe";
    } else {
        card.setPresent(false, ENXIO);
    }
    const Config config = Config().card("DI1", 1, 0).card("DI6", 1, 5).input("Other", 0, "DI1").input("A", 0, "DI6");
    start(config);
    ASSERT_TRUE(waitForQuality({0}, 0)) << "the other card is polled as usual";
    ASSERT_TRUE(waitHealthPasses(4));
    EXPECT_EQ(tag(1).quality, kDefaultQuality);
    EXPECT_EQ(logCount("[DI_CARD_REMOVED] I2CBus=1 ID=5"), 0u);
    EXPECT_EQ(logCount("[GPIO_INIT] SUCCESS interface=1_5 "), 0u);
    if (GetParam() == Missing::AtLineRequest) {
        EXPECT_EQ(logCount(std::string("[GPIO_INIT] ioctl failed: ") + std::strerror(ENXIO)), 1u);
    } else {
        EXPECT_EQ(logCount("Detected DI Chip -> Key:1_5 "), 0u);
    }

    card.setPresent(true);
    if (GetParam() == Missing::AtProbe) {
        // Nothing probes it again by itself; binding the client anew does.
        ASSERT_TRUE(waitHealthPasses(2));
        EXPECT_EQ(card.number(), -1);
        card.setClient(false);
        card.setClient(true);
        ASSERT_GE(card.number(), 4);
    }
    ASSERT_TRUE(waitHealthPasses(2));
    EXPECT_EQ(tag(1).quality, kDefaultQuality) << "lines are requested once per start";
    stop();
    start(config);
    ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_5 chip=" + chipOf(card) + " fd="));
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
}

INSTANTIATE_TEST_SUITE_P(Expander, AbsentAtStart, ::testing::Values(Missing::AtProbe, Missing::AtLineRequest),
                         [](const auto& info) { return info.param == Missing::AtProbe ? "AtProbe" : "AtLineRequest"; });

// Deletes the client for good: its chip number stays taken while the driver
// holds the old handle, so the guest script runs it last.
TEST_F(OnExpanders, ClientDeletedWhileRunningReadsEnodevAndIsFoundUnderANewNumber) {
    const Expander& card = cards::deleted;
    const std::string before = chipOf(card);
    const Config config = Config().card("DI8", 1, 7).input("A", 0, "DI8").input("B", 15, "DI8");
    start(config);
    ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_7 chip=" + before + " fd="));
    ASSERT_TRUE(waitForQuality({0, 1}, 0));

    card.setClient(false);
    ASSERT_TRUE(waitForLog("[DI_CARD_REMOVED] I2CBus=1 ID=7"));
    ASSERT_TRUE(waitForQuality({0, 1}, kDefaultQuality));
    EXPECT_GE(kernelLog.count("REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED"), 1u);
    EXPECT_EQ(kernelLog.count("failed reading register", card.label()), 0u) << "ENODEV comes from gpiolib";

    card.setClient(true);
    const std::string after = chipOf(card);
    EXPECT_GT(std::stoi(after), std::stoi(before)) << "the old number stays taken";
    ASSERT_TRUE(waitHealthPasses(3));
    EXPECT_EQ(logCount("[DI_CARD_RECOVERED] I2CBus=1 ID=7"), 0u) << "the old handle answers no more";

    stop();
    start(config);
    ASSERT_TRUE(waitForLog("Detected DI Chip -> Key:1_7  Chip:" + after));
    ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_7 chip=" + after + " fd="));
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
}

// A few failed transfers (a glitch on the bus) fail fewer than four probes in
// a row: the card stays, and a change made during the glitch still arrives.
TEST_F(OnExpanders, TransientBusErrorsNeitherRemoveTheCardNorLoseAChange) {
    const Expander& card = cards::in0;
    start(Config().card("DI1", 1, 0).input("In", 5, "DI1"));
    ASSERT_TRUE(waitForQuality({0}, 0));
    takeBuffer(0);
    kernelLog.clear();
    card.injectErrors(EIO, 3);  // each failed read stops at its first transfer
    card.pull(5, 0);
    ASSERT_TRUE(waitForValue(0, 1.0));
    ASSERT_TRUE(waitHealthPasses(2));
    EXPECT_EQ(kernelLog.count("failed reading register", card.label()), 3u);
    EXPECT_EQ(logCount("[DI_CARD_REMOVED]"), 0u);
    const auto records = takeBuffer(0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, 1.0);
    EXPECT_EQ(records[0].quality, 0);
}
