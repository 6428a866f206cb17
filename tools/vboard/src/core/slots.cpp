#include "slots.h"

#include "holder.h"

#include <cstring>

namespace vboard {
namespace {

ChipState stateOf(const ChipSlot& chip) {
  return static_cast<ChipState>(chip.state.load(std::memory_order_relaxed));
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
}

bool lineHeld(const Board& board, LineSlot& line) {
  if (line.holder.pid == 0) return false;
  if (holderAlive(line.holder, board.file().nonce)) return true;
  freeLine(line);
  return false;
}

bool anyLineHeld(const Board& board, ChipSlot& chip) {
  bool held = false;
  for (uint32_t i = 0; i < chip.lineCount; ++i) held = lineHeld(board, chip.lines[i]) || held;
  return held;
}

void reclaimZombies(Board& board) {
  for (ChipSlot& chip : board.file().chips) {
    if (stateOf(chip) == ChipState::Zombie && !anyLineHeld(board, chip)) {
      chip.state.store(static_cast<uint32_t>(ChipState::Empty), std::memory_order_release);
    }
  }
}

bool numberTaken(const Board& board, int number) {
  for (const ChipSlot& chip : board.file().chips) {
    if (stateOf(chip) != ChipState::Empty && chip.number == number) return true;
  }
  return false;
}

}  // namespace vboard
