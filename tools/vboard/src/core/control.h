// What an integrator or a test does to the board from outside: fit and
// unregister chips, drive inputs, look at lines, make cards and tools fail.
// Misuse throws BoardError with a message fit for a user.
#pragma once

#include "board.h"

#include <string>
#include <vector>

namespace vboard {

// A chip as a user names it: by number (the registered chip that has it,
// else the unregistered one that had it last) or by label.
struct ChipName {
    ChipName(int number) : number(number) {}  // a number is the usual name
    static ChipName withLabel(std::string label);
    int number = -1;  // -1: named by `label`
    std::string label;
};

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
    bool noIrq = false;
    std::vector<LineView> lines;
};

void addChip(Board& board, const NewChip& wanted);
// Throws for any card that addChip would refuse on an empty board (a bad
// number or line count, a number given twice, more chips than a board holds), so that a new board is
// checked whole before the old one is replaced.
void checkNewChips(const std::vector<NewChip>& wanted);
// Drives an input from outside; a change raises the edge event that a v2
// request of the line asks for, unless the edge is held back: then the level
// is readable at once and its event comes only with raiseHeldEdge, as on an
// expander whose interrupt is handled after a reader already saw the level.
enum class Edge { Now, Held };
void setInput(Board& board, const ChipName& chip, int line, int level, Edge edge = Edge::Now);
// Raises the edge event of the line's current level, stamped now or, when
// `stampNs` is not 0, then.
void raiseHeldEdge(Board& board, const ChipName& chip, int line, uint64_t stampNs = 0);
LineView viewLine(Board& board, const ChipName& chip, int line);
ChipView viewChip(Board& board, const ChipName& chip);
// Present and unregistered chips in number order.
std::vector<ChipView> viewChips(Board& board);

// A non-zero errno makes the card stop answering; 0 puts it back.
void setFault(Board& board, const ChipName& chip, int err);
// A chip without an interrupt refuses edge detection and debouncing (ENXIO),
// and raises no events on requests made before it lost it.
void setNoIrq(Board& board, const ChipName& chip, bool noIrq);
// A non-zero errno makes opening the chip's device fail; 0 allows it again.
void setOpenError(Board& board, const ChipName& chip, int err);
// A non-zero errno makes the named tool fail; 0 heals it.
void setToolFault(Board& board, const std::string& tool, int err);
int toolFault(Board& board, const std::string& tool);

// Unregisters the chip: open handles read ENODEV, the device disappears. Its
// number is free again at once, unless lines of it are requested, which
// keeps the number taken for good, or a process has its device open, which
// keeps it taken until that is closed (the kernel's rules).
void removeChip(Board& board, const ChipName& chip);
// Registers an unregistered chip again under the lowest free number, as the
// kernel hands them out, and returns that number. Its lines are free inputs
// and keep their levels.
int registerChip(Board& board, const ChipName& chip);

}  // namespace vboard
