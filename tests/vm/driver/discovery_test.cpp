// The real gpiodetect listing of the kernel's chips gives the driver its
// interface keys and chip numbers.
#include "driver_fixture.h"

namespace {

// "1-0022" -> "1_2": the bus, and the address field read as decimal minus 20.
std::string keyOf(const std::string& label) {
    const auto dash = label.find('-');
    return label.substr(0, dash) + "_" + std::to_string(std::stoi(label.substr(dash + 1)) - 20);
}

bool isExpander(const std::string& label) { return label.find('-') != std::string::npos; }

}  // namespace

TEST_F(DriverInVm, ExpanderChipsAreFoundUnderTheirKeys) {
    start(Config()
              .card("DI1", 1, 0)
              .card("DI2", 1, 1)
              .card("DO", -1, -2)
              .input("In1", 0, "DI1")
              .input("In2", 0, "DI2")
              .output("Relay", 5, "DO"));
    // The first health pass comes after the whole set-up.
    ASSERT_TRUE(waitHealthPasses(1));

    std::size_t expanders = 0;
    for (const std::string& label : VmChip::all()) {
        const int number = VmChip(label).number();
        if (!isExpander(label)) {
            EXPECT_LT(number, 4) << label << " is a placeholder before the expanders";
            continue;
        }
        ++expanders;
        EXPECT_GE(number, 4) << label;
        const std::string key = keyOf(label);
        EXPECT_EQ(logCount("Detected DI Chip -> Key:" + key + "  Chip:" + std::to_string(number)), 1u) << label;
        if (key != "1_0" && key != "1_1") {
            EXPECT_EQ(logCount("[GPIO_INIT] Interface not found for key=" + key), 1u) << label;
        }
    }
    // The placeholders' labels are no bus-address pairs, and chips 0 to 3 are
    // never taken for expanders anyway.
    EXPECT_EQ(logCount("Detected DI Chip -> "), expanders);

    EXPECT_EQ(logCount("[GPIO_INIT] SUCCESS interface=1_0 chip=" + chipNumber(chips::card0) + " fd="), 1u);
    EXPECT_EQ(logCount("[GPIO_INIT] SUCCESS interface=1_1 chip=" + chipNumber(chips::card1) + " fd="), 1u);
    EXPECT_EQ(logCount("[GPIO_INIT] Skipping DO interface key=-1_-2"), 1u);
    // The kernel holds the requested lines as inputs for the driver.
    EXPECT_EQ(chips::card0.direction(0), 'i');
}
