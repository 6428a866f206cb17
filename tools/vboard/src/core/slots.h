// Helpers on the board's slots, for callers that hold the board lock.
#pragma once

#include "board.h"

namespace vboard {

// Index of the chip with `number` in `state`, or -1.
int findChip(const Board& board, int number, ChipState state);

void freeLine(LineSlot& line);

// Whether the chip is still registered as the instance a handle was made on;
// lock-free, for the fast paths too.
bool sameInstance(const ChipSlot& slot, uint32_t instance);

// Whether the line's holder still has its handle open; a line whose holder
// is gone is freed on the way.
bool lineHeld(const Board& board, LineSlot& line);

bool anyLineHeld(const Board& board, ChipSlot& chip);

// Whether the chip device is still open in its holder's process, under its
// first descriptor or a copy of it (the record follows the copy). A device
// nobody has open any more is forgotten on the way.
bool chipStillOpen(const Board& board, OpenChip& open);

// Whether `number` is taken the way the kernel counts: by a registered chip,
// by an open device of a chip that had it, or for good by a chip that was
// unregistered while its lines were requested.
bool numberTaken(Board& board, int number);
int lowestFreeNumber(Board& board);

}  // namespace vboard
