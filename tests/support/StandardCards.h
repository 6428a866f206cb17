// The cards that the driver tests' configurations name: the on-board chip 0,
// input cards 1-0020 (gpiochip4) and 1-0021 (gpiochip5), and the output
// expander 1-0022 (gpiochip6); and the standard configuration on them, whose
// tags keep the same numbers in every tier.
#pragma once

#include "Config.h"
#include "vboard/test_board.h"

inline void addStandardCards(vboard::TestBoard& board) {
    board.addChip(0, "pinctrl", 32);
    board.addChip(4, "1-0020", 16);
    board.addChip(5, "1-0021", 16);
    board.addChip(6, "1-0022", 16);
}

// The tags of standardConfig(); a tier's own tags follow them.
namespace tags {
constexpr int In0 = 0;    // card 1_0 (chip 4), line 0
constexpr int In1 = 1;    // card 1_0 (chip 4), line 1
constexpr int Card2 = 2;  // card 1_1 (chip 5), line 0
constexpr int OutX = 3;   // output card 1_2 (chip 6), line 2
constexpr int Relay = 4;  // on-board output, chip 0, line 5
constexpr int kStandardCount = 5;
}  // namespace tags

// Two input cards, an expander output card and on-board outputs.
inline Config standardConfig() {
    return Config()
        .card("DI1", 1, 0)
        .card("DI2", 1, 1)
        .card("DOX", 1, 2)
        .card("DO", -1, -2)
        .input("In0", 0, "DI1")
        .input("In1", 1, "DI1")
        .input("Card2", 0, "DI2")
        .output("OutX", 2, "DOX")
        .output("Relay", 5, "DO");
}

// The listing that the board's gpiodetect prints for the standard cards.
inline std::string standardListing() {
    return "gpiochip0 [pinctrl] (32 lines)\n"
           "gpiochip4 [1-0020] (16 lines)\n"
           "gpiochip5 [1-0021] (16 lines)\n"
           "gpiochip6 [1-0022] (16 lines)\n";
}
