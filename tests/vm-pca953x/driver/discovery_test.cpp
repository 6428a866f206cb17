// The expander driver's chips found through Debian's gpiodetect, first polls,
// changes, and a restart.
#include "expander_fixture.h"

// The tests set levels on the virtual expanders, start the driver with a configuration that names
// cards by bus and ID, and compare its log, tags and buffered records with what was set. Tags are
// numbered in the order of the input calls. Inputs are active-low, so level 0 gives the value 1.0.
TEST_F(OnExpanders, ChipsAreFoundUnderTheirI2CNamesInAddressOrder) {
    start(Config().card("DI1", 1, 0).card("DI2", 1, 1).input("In1", 0, "DI1").input("In2", 0, "DI2"));
    ASSERT_TRUE(waitHealthPasses(1));
    int expected = 4;
    for (const Expander& expander : Expander::all()) {
        SCOPED_TRACE(expander.label());
        // The key's second part is the offset from 0x20: address 0x25 gives 1_5.
        const int key = expander.address() - 0x20;
        EXPECT_EQ(expander.number(), expected++) << "registered in address order after the on-board chips";
        EXPECT_EQ(logCount("Detected DI Chip -> Key:1_" + std::to_string(key) + "  Chip:" + chipOf(expander)), 1u);
    }
    // The loop looks only for the expanders' own keys; this total would also show a chip detected
    // beyond those eight.
    EXPECT_EQ(logCount("Detected DI Chip -> "), 8u) << "the on-board chips are never taken for expanders";
    EXPECT_EQ(logCount("[GPIO_INIT] SUCCESS interface=1_0 chip=" + chipOf(cards::in0) + " fd="), 1u);
    EXPECT_EQ(logCount("[GPIO_INIT] SUCCESS interface=1_1 chip=" + chipOf(cards::pulled) + " fd="), 1u);
    // The kernel configured the requested lines as inputs on the chip itself.
    EXPECT_EQ(cards::in0.config() & 1u, 1u);
    EXPECT_EQ(VmChip(cards::in0.label()).consumer(0), "dido");
}

TEST_F(OnExpanders, FirstPollInvertsAndTheFirstHealthPassMakesUnchangedTagsGood) {
    cards::in0.pull(0, 0);
    startLowAndHighLine();
}

TEST_F(OnExpanders, InputChangesReachTheBufferInOrder) {
    // A fatal assertion inside a helper leaves only that helper; the macro ends the test as well.
    ASSERT_NO_FATAL_FAILURE(
        startSettled(Config().card("DI1", 1, 0).input("Moving", 2, "DI1").input("Still", 9, "DI1"), {0, 1}));
    // Lines on both ports of the expander; each level held until seen.
    const struct {
        unsigned line;
        int level;
        int tag;
    } steps[] = {{.line = 2, .level = 0, .tag = 0},
                 {.line = 9, .level = 0, .tag = 1},
                 {.line = 2, .level = 1, .tag = 0},
                 {.line = 2, .level = 0, .tag = 0},
                 {.line = 9, .level = 1, .tag = 1}};
    for (const auto& step : steps) {
        cards::in0.pull(step.line, step.level);
        // Waiting for each value keeps a level from being replaced before the driver has read it,
        // which would lose a record.
        ASSERT_TRUE(waitForValue(step.tag, step.level == 0 ? 1.0 : 0.0)) << "line " << step.line;
    }
    // Tag 0 goes low, high, low, hence 1, 0, 1; tag 1 goes low, high, hence 1, 0.
    expectRecords(takeBuffer(0), {1.0, 0.0, 1.0});
    expectRecords(takeBuffer(1), {1.0, 0.0});
}

TEST_F(OnExpanders, SixtyFourLinesOverFourExpandersAreReadInTagOrder) {
    const Expander four[] = {cards::in0, cards::pulled, cards::in2, cards::in3};
    Config config;
    for (int id = 0; id < 4; ++id) config.card("DI" + std::to_string(id), 1, id);
    std::vector<int> tags;
    // Pins in reverse order on each card, levels in a pattern that differs per card.
    for (int id = 0; id < 4; ++id) {
        for (int n = 0; n < 16; ++n) {
            const int pin = 15 - n;
            // Adding the card's id shifts the pattern, so swapped cards would show: pin 15 is low
            // on card 0 (15 % 3 = 0) but high on card 1 (16 % 3 = 1).
            four[id].pull(pin, (pin + id) % 3 == 0 ? 0 : 1);
            config.input("C" + std::to_string(id) + "P" + std::to_string(pin), pin, "DI" + std::to_string(id));
            tags.push_back(id * 16 + n);
        }
    }
    start(config);
    ASSERT_TRUE(waitForQuality(tags, 0));
    for (int index : tags) {
        // Undoes the numbering above: index 35 is card 2, n = 3, so pin 12.
        const int id = index / 16, pin = 15 - index % 16;
        EXPECT_EQ(tag(index).value, (pin + id) % 3 == 0 ? 1.0 : 0.0) << "card " << id << " pin " << pin;
    }
    EXPECT_EQ(logCount("pins=16"), 4u);
}

TEST_F(OnExpanders, RestartGetsItsLinesAgainWithoutEbusy) {
    const Config config = Config().card("DI1", 1, 0).input("In", 4, "DI1").input("Other", 12, "DI1");
    start(config);
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    stop();
    EXPECT_EQ(VmChip(cards::in0.label()).consumer(4), "") << "released at stop";
    start(config);
    // Each start requests the interface once, so the second line belongs to the restart.
    ASSERT_TRUE(waitForLog("[GPIO_INIT] SUCCESS interface=1_0 ", 2));
    EXPECT_EQ(logCount("[GPIO_INIT] IOCTL FAILED"), 0u);
    EXPECT_EQ(logCount("Device or resource busy"), 0u);
    ASSERT_TRUE(waitForQuality({0, 1}, 0));
    // A change made after the restart shows that the new request delivers live levels.
    cards::in0.pull(4, 0);
    ASSERT_TRUE(waitForValue(0, 1.0));
    EXPECT_EQ(VmChip(cards::in0.label()).consumer(4), "dido");
}
