// Double points on the kernel's expander driver: both contacts of a breaker
// on one expander, read together in each port read and, in the event mode,
// both lines' edges from the INT path.
#include <string>
#include <thread>
#include <vector>

#include "expander_fixture.h"

namespace {

constexpr unsigned kOnLine = 2;
constexpr unsigned kOffLine = 3;
constexpr int kBreaker = 0;
constexpr int kPlain = 1;  // line 12, the other port

Config breakerCard(const char* drv) {
    return Config()
        .drv(drv)
        .card("DI1", 1, 0)
        .input("Breaker", static_cast<int>(kOnLine), "DI1")
        .with("Pin2=\"3\" Intermediate=\"100\"")
        .input("In", 12, "DI1");
}

}  // namespace

class DoublePointOnExpanders : public OnExpanders, public ::testing::WithParamInterface<const char*> {};

// Off, then on through a short travel (not reported: Intermediate), faulty
// for longer than Intermediate (reported with its quality bit), then off.
TEST_P(DoublePointOnExpanders, TransitionsAreTheCombinedStateOfBothLines) {
    cards::in0.pull(kOnLine, 1);   // on contact open
    cards::in0.pull(kOffLine, 0);  // off contact closed
    startSettled(breakerCard(GetParam()), {kBreaker, kPlain});
    ASSERT_EQ(tag(kBreaker).value, 1.0);
    cards::in0.pull(kOffLine, 1);
    cards::in0.pull(kOnLine, 0);
    ASSERT_TRUE(waitForValue(kBreaker, 2.0));
    cards::in0.pull(kOffLine, 0);
    ASSERT_TRUE(waitForValue(kBreaker, 3.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cards::in0.pull(kOnLine, 1);
    ASSERT_TRUE(waitForValue(kBreaker, 1.0));
    cards::in0.pull(12, 0);
    ASSERT_TRUE(waitForValue(kPlain, 1.0));

    // The emulated guest can be held off its CPU between the test's two writes
    // of a travel for longer than Intermediate; the travel is then a real
    // intermediate state, reported as such. Every other record is the one
    // expected, in order.
    const std::vector<ExternTagData> all = takeBuffer(kBreaker);
    std::string seen;
    std::vector<ExternTagData> records;
    for (const ExternTagData& record : all) {
        seen += " " + std::to_string(record.value) + "/" + std::to_string(record.quality) + "@" +
                std::to_string(record.timestamp);
        if (!(record.value == 0.0 && record.quality == 0)) records.push_back(record);
    }
    ASSERT_EQ(records.size(), 3u) << seen;
    EXPECT_LE(all.size(), 4u) << seen;
    const double values[] = {2.0, 3.0, 1.0};
    const uint8_t qualities[] = {0, 0x02, 0};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].value, values[i]) << i << seen;
        EXPECT_EQ(records[i].quality, qualities[i]) << i << seen;
    }
    EXPECT_EQ(logCount("lost"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DoublePointOnExpanders, ::testing::Values("", " InputEvents=\"1\""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(*info.param ? "Events" : "Polled");
                         });
