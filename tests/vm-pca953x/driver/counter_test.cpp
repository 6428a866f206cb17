// Pulse counters on the kernel's expander driver: meter pulses of 20 ms at 25
// a second, counted through the INT path's edge events, and polled.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "expander_fixture.h"

namespace {

constexpr unsigned kMeterLine = 5;
constexpr int kMeter = 0;
constexpr int kPlain = 1;  // line 12, the other port

Config meterCard(const char* drv) {
    return Config()
        .drv(drv)
        .card("DI1", 1, 0)
        .input("Meter", static_cast<int>(kMeterLine), "DI1")
        .with("Count=\"rising\"")
        .input("In", 12, "DI1");
}

// One step of a pulse: the level set, held for `ms` from the end of that
// write, and, with `untilRead`, at least until the expander driver's
// interrupt handler has read the port since. On the INT path a level that is
// gone before that read leaves no edge at all (see the event scenarios); an
// emulated guest, the PREEMPT_RT one most, can hold the handler off for
// longer than a 20 ms pulse. A released INT alone does not tell: the driver's
// own reconcile read releases it too. Waiting for the handler keeps the test
// on what the driver does with every edge the kernel reports.
void step(int level, int ms, bool untilRead) {
    cards::in0.pull(kMeterLine, level);
    const auto set = std::chrono::steady_clock::now();
    const auto giveUp = set + std::chrono::seconds(1);
    while (untilRead && (cards::in0.interruptBeingHandled() || cards::in0.intAsserted()) &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_until(set + std::chrono::milliseconds(ms));
}

// `count` pulses: the contact closed for onMs, then open for offMs, each step
// timed from the end of the write before it, so that a late step never
// shortens the next.
void pulses(int count, int onMs, int offMs, bool untilRead) {
    for (int i = 0; i < count; ++i) {
        step(0, onMs, untilRead);
        step(1, offMs, untilRead);
    }
}

struct MeterCase {
    const char* name;
    const char* drv;
    int pulses, onMs, offMs;
};

}  // namespace

class CounterOnExpanders : public OnExpanders, public ::testing::WithParamInterface<MeterCase> {};

// Every pulse is counted, each one record, and no edge is lost.
TEST_P(CounterOnExpanders, EveryPulseIsCountedOnce) {
    const MeterCase& meter = GetParam();
    startSettled(meterCard(meter.drv), {kMeter, kPlain});
    ASSERT_EQ(tag(kMeter).value, 0.0);
    pulses(meter.pulses, meter.onMs, meter.offMs, *meter.drv != '\0');
    const bool all = waitForValue(kMeter, meter.pulses);
    figure(std::string("counter ") + meter.name + ": " + std::to_string(static_cast<long>(tag(kMeter).value)) + " of " +
           std::to_string(meter.pulses) + " pulses of " + std::to_string(meter.onMs) + " ms counted");
    ASSERT_TRUE(all) << tag(kMeter).value;
    const std::vector<ExternTagData> records = takeBuffer(kMeter);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(meter.pulses));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].value, static_cast<double>(i + 1)) << i;
        EXPECT_EQ(records[i].quality, 0) << i;
    }
    EXPECT_EQ(logCount("lost"), 0u);
}

// Events: 100 pulses of 20 ms at 25 a second. Polled: fewer and longer, as
// a 5 ms cycle in an emulated guest on a loaded host allows.
INSTANTIATE_TEST_SUITE_P(Modes, CounterOnExpanders,
                         ::testing::Values(MeterCase{"Events", " InputEvents=\"1\"", 100, 20, 20},
                                           MeterCase{"Polled", "", 20, 60, 60}),
                         [](const ::testing::TestParamInfo<MeterCase>& info) { return std::string(info.param.name); });

// The ten-minute run of 20 ms pulses at 25 a second, with edge events: opt-in
// (VM_ONLY=longruns with VM_TIMEOUT=1200), not part of the tier's run.
TEST_F(OnExpanders, DISABLED_TenMinutesOfMeterPulsesAreAllCounted) {
    constexpr int kPulses = 15000;
    startSettled(meterCard(" InputEvents=\"1\""), {kMeter, kPlain});
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kPulses; ++i) {
        cards::in0.pull(kMeterLine, 0);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        cards::in0.pull(kMeterLine, 1);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    const bool all = waitForValue(kMeter, kPulses);
    figure("counter, 10 minutes with edge events: " + std::to_string(static_cast<long>(tag(kMeter).value)) + " of " +
           std::to_string(kPulses) + " pulses of 20 ms at 25 a second counted, quality " +
           std::to_string(tag(kMeter).quality) + ", " + std::to_string(logCount("lost")) + " loss warnings");
    EXPECT_TRUE(all);
    EXPECT_EQ(logCount("lost"), 0u);
}
