// Helpers on the board's slots, for callers that hold the board lock.
#pragma once

#include "board.h"

namespace vboard {

// Index of the chip with `number` in `state`, or -1.
int findChip(const Board& board, int number, ChipState state);

void freeLine(LineSlot& line);

// Whether the line's holder still has its handle open; a line whose holder
// is gone is freed on the way.
bool lineHeld(const Board& board, LineSlot& line);

bool anyLineHeld(const Board& board, ChipSlot& chip);

// Frees the slots of superseded chips whose last handle has been closed.
void reclaimZombies(Board& board);

// Whether some chip (present, removed or superseded) still owns `number`.
bool numberTaken(const Board& board, int number);

}  // namespace vboard
