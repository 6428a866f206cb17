/*
 * Answers which chips, lines and chip numbers are in use, from the records in the board's file. A
 * record names its holder, and a query that finds the holder gone clears the record and reports it
 * free, so asking can also write. Choosing a chip number builds on these queries: it passes over
 * registered chips, lost numbers and devices that are still open.
 */
#include "slots.h"

#include "holder.h"

#include <cstring>

namespace vboard {
namespace {

ChipState stateOf(const ChipSlot& chip) { return static_cast<ChipState>(chip.state.load(std::memory_order_relaxed)); }

bool heldByOpenChip(Board& board, int number) {
    for (OpenChip& open : board.file().openChips) {
        if (open.number == number && chipStillOpen(board, open)) return true;
    }
    return false;
}

bool lost(const BoardFile& file, int number) {
    for (uint32_t i = 0; i < file.lostCount; ++i) {
        if (file.lostNumbers[i] == number) return true;
    }
    return false;
}

}  // namespace

int findChip(const Board& board, int number, ChipState state) {
    for (int i = 0; i < kMaxChips; ++i) {
        const ChipSlot& chip = board.file().chips[i];
        if (stateOf(chip) == state && chip.number == number) return i;
    }
    return -1;
}

void freeLine(LineSlot& line) {
    line.holder = Holder{};
    std::memset(line.consumer, 0, sizeof line.consumer);
    line.heldFlags = 0;
    line.debouncePeriodUs = 0;
}

bool sameInstance(const ChipSlot& slot, uint32_t instance) {
    // The acquire load comes first so that the relaxed read of the instance cannot move ahead of
    // it.
    auto state = static_cast<ChipState>(slot.state.load(std::memory_order_acquire));
    return state == ChipState::Present && slot.instance.load(std::memory_order_relaxed) == instance;
}

bool lineHeld(const Board& board, LineSlot& line) {
    if (line.holder.pid == 0) return false;
    if (holderAlive(line.holder, board.file().nonce)) return true;
    freeLine(line);
    return false;
}

bool anyLineHeld(const Board& board, ChipSlot& chip) {
    bool held = false;
    // lineHeld stands left of the || so that it runs for every line; the other way round, the
    // first held line would end the checks and later lines with dead holders would not be freed.
    for (uint32_t i = 0; i < chip.lineCount; ++i) held = lineHeld(board, chip.lines[i]) || held;
    return held;
}

bool chipStillOpen(const Board& board, OpenChip& open) {
    if (open.holder.pid == 0) return false;
    const uint32_t nonce = board.file().nonce;
    if (holderAlive(open.holder, nonce)) return true;
    if (int copy = findCopy(open.holder, nonce); copy >= 0) {
        open.holder.fd = copy;
        return true;
    }
    open = OpenChip{};
    return false;
}

bool numberTaken(Board& board, int number) {
    return findChip(board, number, ChipState::Present) >= 0 || lost(board.file(), number) ||
           heldByOpenChip(board, number);
}

// With 0, 1 and 3 taken this gives 2, since the search starts at 0 and stops at the first gap.
int lowestFreeNumber(Board& board) {
    int number = 0;
    while (numberTaken(board, number)) ++number;
    return number;
}

}  // namespace vboard
