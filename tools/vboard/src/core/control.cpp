#include "control.h"

#include "slots.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vboard {
namespace {

std::string chipName(int number) { return "gpiochip" + std::to_string(number); }

ChipState stateOf(const ChipSlot& chip) {
  return static_cast<ChipState>(chip.state.load(std::memory_order_relaxed));
}

// A chip that control operations may act on: fitted, registered or not.
ChipSlot& fittedChip(Board& board, int number) {
  int index = findChip(board, number, ChipState::Present);
  if (index < 0) index = findChip(board, number, ChipState::Removed);
  if (index < 0) throw BoardError("no chip " + chipName(number) + " on the board");
  return board.file().chips[index];
}

LineSlot& fittedLine(Board& board, int chip, int line) {
  ChipSlot& slot = fittedChip(board, chip);
  if (line < 0 || static_cast<uint32_t>(line) >= slot.lineCount) {
    throw BoardError(chipName(chip) + " has no line " + std::to_string(line) + " (it has " +
                     std::to_string(slot.lineCount) + " lines)");
  }
  return slot.lines[line];
}

LineView view(const Board& board, LineSlot& line) {
  LineView v;
  v.isOutput = line.isOutput.load(std::memory_order_acquire) != 0;
  v.level = v.isOutput ? line.outputLevel.load() : line.inputLevel.load();
  v.requested = lineHeld(board, line);
  if (v.requested) {
    v.consumer = line.consumer;
    v.holderPid = line.holder.pid;
  }
  return v;
}

void publish(ChipSlot& chip, ChipState state) {
  chip.state.store(static_cast<uint32_t>(state), std::memory_order_release);
}

// A chip as it comes up after registration: every line an idle, free input.
void resetLines(ChipSlot& chip) {
  for (LineSlot& line : chip.lines) {
    freeLine(line);
    line.isOutput.store(0);
  }
  chip.faultErrno.store(0);
  chip.openErrno.store(0);
}

int emptySlot(Board& board) {
  reclaimZombies(board);
  for (int i = 0; i < kMaxChips; ++i) {
    if (stateOf(board.file().chips[i]) == ChipState::Empty) return i;
  }
  throw BoardError("the board holds at most " + std::to_string(kMaxChips) + " chips");
}

int lowestFreeNumber(const Board& board) {
  int number = 0;
  while (numberTaken(board, number)) ++number;
  return number;
}

}  // namespace

void addChip(Board& board, const NewChip& wanted) {
  if (wanted.number < 0) throw BoardError("a chip number cannot be negative");
  if (wanted.lines < 1 || wanted.lines > kMaxLines) {
    throw BoardError("a chip has 1 to " + std::to_string(kMaxLines) + " lines, not " +
                     std::to_string(wanted.lines));
  }
  Board::Lock lock(board);
  reclaimZombies(board);
  if (numberTaken(board, wanted.number)) {
    throw BoardError(chipName(wanted.number) + " is already on the board");
  }
  ChipSlot& chip = board.file().chips[emptySlot(board)];
  chip.number = wanted.number;
  chip.lineCount = static_cast<uint32_t>(wanted.lines);
  // The kernel hands out labels in a 32-byte field, cut if longer.
  std::snprintf(chip.label, sizeof chip.label, "%s", wanted.label.c_str());
  resetLines(chip);
  for (LineSlot& line : chip.lines) {
    line.inputLevel.store(kIdleLevel);
    line.outputLevel.store(0);
  }
  chip.instance.fetch_add(1);
  publish(chip, ChipState::Present);
}

void setInput(Board& board, int chip, int line, int level) {
  if (level != 0 && level != 1) throw BoardError("a level is 0 or 1, not " + std::to_string(level));
  Board::Lock lock(board);
  fittedLine(board, chip, line).inputLevel.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

LineView viewLine(Board& board, int chip, int line) {
  Board::Lock lock(board);
  return view(board, fittedLine(board, chip, line));
}

std::vector<ChipView> viewChips(Board& board) {
  Board::Lock lock(board);
  std::vector<ChipView> chips;
  for (ChipSlot& slot : board.file().chips) {
    ChipState state = stateOf(slot);
    if (state != ChipState::Present && state != ChipState::Removed) continue;
    ChipView chip;
    chip.number = slot.number;
    chip.label = slot.label;
    chip.state = state;
    chip.faultErrno = slot.faultErrno.load();
    chip.openErrno = slot.openErrno.load();
    for (uint32_t i = 0; i < slot.lineCount; ++i) chip.lines.push_back(view(board, slot.lines[i]));
    chips.push_back(std::move(chip));
  }
  std::sort(chips.begin(), chips.end(),
            [](const ChipView& a, const ChipView& b) { return a.number < b.number; });
  return chips;
}

void setFault(Board& board, int chip, int err) {
  Board::Lock lock(board);
  fittedChip(board, chip).faultErrno.store(err);
}

void setOpenError(Board& board, int chip, int err) {
  Board::Lock lock(board);
  fittedChip(board, chip).openErrno.store(err);
}

void setToolFault(Board& board, const std::string& tool, int err) {
  if (tool.empty() || tool.size() >= static_cast<size_t>(kNameSize)) {
    throw BoardError("not a tool name: '" + tool + "'");
  }
  Board::Lock lock(board);
  ToolFault* free = nullptr;
  for (ToolFault& fault : board.file().toolFaults) {
    if (tool == fault.tool) {
      fault.err = err;
      if (err == 0) std::memset(fault.tool, 0, sizeof fault.tool);
      return;
    }
    if (free == nullptr && fault.tool[0] == '\0') free = &fault;
  }
  if (err == 0) return;
  if (free == nullptr) throw BoardError("at most " + std::to_string(kMaxToolFaults) + " tools can fail at once");
  std::snprintf(free->tool, sizeof free->tool, "%s", tool.c_str());
  free->err = err;
}

int toolFault(Board& board, const std::string& tool) {
  Board::Lock lock(board);
  for (const ToolFault& fault : board.file().toolFaults) {
    if (fault.tool[0] != '\0' && tool == fault.tool) return fault.err;
  }
  return 0;
}

void removeChip(Board& board, int chip) {
  Board::Lock lock(board);
  int index = findChip(board, chip, ChipState::Present);
  if (index < 0) throw BoardError("no registered chip " + chipName(chip) + " on the board");
  publish(board.file().chips[index], ChipState::Removed);
}

int registerChip(Board& board, int chip) {
  Board::Lock lock(board);
  int index = findChip(board, chip, ChipState::Removed);
  if (index < 0) throw BoardError("no unregistered chip " + chipName(chip) + " on the board");
  ChipSlot& old = board.file().chips[index];
  if (!anyLineHeld(board, old)) {
    resetLines(old);
    old.instance.fetch_add(1);
    publish(old, ChipState::Present);
    return chip;
  }
  ChipSlot& fresh = board.file().chips[emptySlot(board)];
  const int number = lowestFreeNumber(board);
  fresh.number = number;
  fresh.lineCount = old.lineCount;
  std::memcpy(fresh.label, old.label, sizeof fresh.label);
  resetLines(fresh);
  for (int i = 0; i < kMaxLines; ++i) {
    fresh.lines[i].inputLevel.store(old.lines[i].inputLevel.load());
    fresh.lines[i].outputLevel.store(old.lines[i].outputLevel.load());
  }
  fresh.instance.fetch_add(1);
  publish(old, ChipState::Zombie);
  publish(fresh, ChipState::Present);
  return number;
}

int chipByLabel(Board& board, const std::string& label) {
  Board::Lock lock(board);
  int found = -1;
  for (const ChipSlot& chip : board.file().chips) {
    ChipState state = stateOf(chip);
    if ((state != ChipState::Present && state != ChipState::Removed) || label != chip.label) continue;
    if (found >= 0) throw BoardError("more than one chip is labelled '" + label + "'");
    found = chip.number;
  }
  if (found < 0) throw BoardError("no chip labelled '" + label + "' on the board");
  return found;
}

}  // namespace vboard
