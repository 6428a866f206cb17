// Output writes on an expander, through Debian's gpioset and through lines
// held by the driver, read back from its registers, and an expander that
// loses power under its outputs.
#include "expander_fixture.h"
#include "vm_chip.h"

namespace {

constexpr char kHeld[] = " HeldOutputs=\"1\"";

Config outputCard(const char* drv = "") {
    return Config()
        .drv(drv)
        .card("DO2", 1, 4)
        .output("Lamp", 3, "DO2")
        .output("Pump", 4, "DO2")
        .output("Horn", 11, "DO2");
}

constexpr int kLamp = 0;
constexpr int kPump = 1;
constexpr int kHorn = 2;

bool driven(const Expander& card, unsigned line, int level) {
    const unsigned bit = 1u << line;
    return (card.config() & bit) == 0 && ((card.output() & bit) != 0) == (level != 0);
}

}  // namespace

class OutputsOnAnExpander : public OnExpanders {
protected:
    void write(int index, double value) {
        ExternTagData record{value, 0, 0};
        ASSERT_EQ(driver->writeTag(index, &record), 0);
    }
    void startHeld() {
        start(outputCard(kHeld));
        ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 3 output lines held"));
        ASSERT_EQ(logCount("cannot be held"), 0u);
    }
};

namespace {

enum class Writes { Gpioset, Held };

class ExpanderOutputWrites : public OutputsOnAnExpander, public ::testing::WithParamInterface<Writes> {};

}  // namespace

TEST_P(ExpanderOutputWrites, ShowInTheOutputAndConfigurationRegisters) {
    if (GetParam() == Writes::Held) {
        startHeld();
        for (unsigned line : {3u, 4u, 11u}) EXPECT_EQ(VmChip(cards::outputs.label()).consumer(line), "dido") << line;
    } else {
        start(outputCard());
    }
    ASSERT_TRUE(waitForLog("[GPIO_INIT] Skipping XML DO interface key=1_4"));
    const struct {
        const char* what;
        int tag;
        double value;
        unsigned line;
        int level;  // outputs are active-low
    } writes[] = {
        {.what = "lamp on", .tag = kLamp, .value = 1.0, .line = 3, .level = 0},
        {.what = "lamp off", .tag = kLamp, .value = 0.0, .line = 3, .level = 1},
        {.what = "horn on, other port", .tag = kHorn, .value = 1.0, .line = 11, .level = 0},
        {.what = "lamp on again", .tag = kLamp, .value = 1.0, .line = 3, .level = 0},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        const uint64_t transfersBefore = cards::outputs.transfers();
        write(w.tag, w.value);
        EXPECT_TRUE(driven(cards::outputs, w.line, w.level))
            << std::hex << "output " << cards::outputs.output() << " config " << cards::outputs.config();
        EXPECT_EQ(cards::outputs.levels().at(w.line) - '0', w.level);
        EXPECT_EQ(tag(w.tag).value, w.value);
        EXPECT_GT(cards::outputs.transfers(), transfersBefore);
    }
    EXPECT_TRUE(driven(cards::outputs, 11, 0)) << "a write leaves the other lines as they were";
    EXPECT_EQ(logCount("Error!!Failed to Set GPio"), 0u);
    EXPECT_EQ(logCount("[HELD_OUTPUT] Tag="), 0u) << "every read-back agreed";
}

INSTANTIATE_TEST_SUITE_P(Expander, ExpanderOutputWrites, ::testing::Values(Writes::Gpioset, Writes::Held),
                         [](const auto& info) { return info.param == Writes::Held ? "Held" : "Gpioset"; });

// The kernel keeps the registers it wrote in a cache; after a power loss the
// chip is back at its power-on state (every line an input) while the kernel
// still believes its outputs are set, until a write to the same 8-line port
// rewrites that port from the cache.
TEST_F(OutputsOnAnExpander, PowerLossDropsTheOutputsUntilTheirPortIsWrittenAgain) {
    start(outputCard());
    ASSERT_TRUE(waitForLog("[GPIO_INIT] Skipping XML DO interface key=1_4"));
    write(kLamp, 1.0);
    write(kHorn, 1.0);
    ASSERT_TRUE(driven(cards::outputs, 3, 0));
    ASSERT_TRUE(driven(cards::outputs, 11, 0));

    cards::outputs.losePower();
    EXPECT_EQ(cards::outputs.config(), 0xffffu) << "power-on: every line an input";
    EXPECT_EQ(cards::outputs.output(), 0xffffu);
    EXPECT_EQ(cards::outputs.levels().at(3), '1') << "the lamp is off on the line";
    EXPECT_EQ(tag(kLamp).value, 1.0) << "nothing tells the driver";

    write(kPump, 0.0);  // line 4, the lamp's port
    EXPECT_TRUE(driven(cards::outputs, 4, 1));
    EXPECT_TRUE(driven(cards::outputs, 3, 0)) << "port 0 rewritten from the kernel's cache";
    EXPECT_FALSE(driven(cards::outputs, 11, 0)) << "port 1 still at its power-on state";
    write(kHorn, 1.0);
    EXPECT_TRUE(driven(cards::outputs, 11, 0));
}

// Held lines are set with the kernel's cached registers: a power loss takes
// the configuration register back to every line an input and nothing writes
// it again while the lines stay held, so a write that drives a line low reads
// back high (the pull-up) and is a failed write, and one that lets it go high
// agrees by chance. The next start makes the lines outputs again, which
// rewrites both registers from the cache. (The first write of a held line
// that was an input makes it an output, which rewrites the configuration
// register: every line here is written once before the power loss.)
TEST_F(OutputsOnAnExpander, HeldLinesAfterAPowerLossFailTheirReadBackUntilTheNextStart) {
    startHeld();
    write(kLamp, 1.0);
    write(kHorn, 1.0);
    write(kPump, 0.0);
    ASSERT_TRUE(driven(cards::outputs, 3, 0));
    ASSERT_TRUE(driven(cards::outputs, 11, 0));
    ASSERT_TRUE(driven(cards::outputs, 4, 1));

    cards::outputs.losePower();
    ASSERT_EQ(cards::outputs.config(), 0xffffu);
    const std::string chip = chipOf(cards::outputs);
    write(kPump, 1.0);  // line 4 low
    EXPECT_EQ(logCount("[HELD_OUTPUT] Tag=Pump Chip=" + chip + " Pin=4 reads 1 after it was set to 0"), 1u);
    EXPECT_EQ(logCount("Error!!Failed to Set GPio  4"), 1u);
    EXPECT_EQ(cards::outputs.config(), 0xffffu) << "no held write rewrites the configuration";
    EXPECT_EQ(cards::outputs.levels().at(3), '1') << "the lamp stays off";
    EXPECT_EQ(tag(kPump).value, 1.0) << "stored as after any failed write";
    write(kPump, 0.0);  // line 4 high: the pull-up agrees
    EXPECT_EQ(logCount("Error!!Failed to Set GPio  4"), 1u);

    // Restarted: held again without EBUSY, every line an output again.
    stop();
    startHeld();
    ASSERT_TRUE(waitForLog("[HELD_OUTPUT] 3 output lines held", 2));
    EXPECT_EQ(cards::outputs.config() & 0x0818u, 0u) << std::hex << cards::outputs.config();
    write(kLamp, 1.0);
    write(kHorn, 1.0);
    EXPECT_TRUE(driven(cards::outputs, 3, 0));
    EXPECT_TRUE(driven(cards::outputs, 11, 0));
    EXPECT_EQ(logCount("Error!!Failed to Set GPio"), 1u) << "only the write after the power loss failed";
}
