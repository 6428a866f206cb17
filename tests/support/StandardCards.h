// The cards that the driver tests' configurations name: the on-board chip 0,
// input cards 1-0020 (gpiochip4) and 1-0021 (gpiochip5), and the output
// expander 1-0022 (gpiochip6).
#pragma once

#include "vboard/test_board.h"

inline void addStandardCards(vboard::TestBoard& board) {
    board.addChip(0, "pinctrl", 32);
    board.addChip(4, "1-0020", 16);
    board.addChip(5, "1-0021", 16);
    board.addChip(6, "1-0022", 16);
}
