// What an integrator or a test does to the board from outside: fit and
// unregister chips, drive inputs, look at lines, make cards and tools fail.
// Misuse throws BoardError with a message fit for a user.
#pragma once

#include "board.h"

#include <string>
#include <vector>

namespace vboard {

struct NewChip {
  int number = 0;
  std::string label;
  int lines = 0;
};

struct LineView {
  int level = 0;  // as a reader sees it: the latch of an output line
  bool isOutput = false;
  bool requested = false;
  std::string consumer;
  int holderPid = 0;
};

struct ChipView {
  int number = 0;
  std::string label;
  ChipState state = ChipState::Empty;
  int faultErrno = 0;
  int openErrno = 0;
  std::vector<LineView> lines;
};

void addChip(Board& board, const NewChip& wanted);
void setInput(Board& board, int chip, int line, int level);
LineView viewLine(Board& board, int chip, int line);
// Present and unregistered chips in number order.
std::vector<ChipView> viewChips(Board& board);

// A non-zero errno makes the card stop answering; 0 puts it back.
void setFault(Board& board, int chip, int err);
// A non-zero errno makes opening the chip's device fail; 0 allows it again.
void setOpenError(Board& board, int chip, int err);
// A non-zero errno makes the named tool fail; 0 heals it.
void setToolFault(Board& board, const std::string& tool, int err);
int toolFault(Board& board, const std::string& tool);

// Unregisters the chip: open handles read ENODEV, the device disappears.
void removeChip(Board& board, int chip);
// Registers an unregistered chip again and returns its number: the old one,
// unless handles still hold lines of the old registration, which keeps that
// number taken; then the lowest free number, as the kernel hands them out.
int registerChip(Board& board, int chip);

// The number of the chip with this label; throws unless exactly one has it.
int chipByLabel(Board& board, const std::string& label);

}  // namespace vboard
