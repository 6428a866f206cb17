/*
 * Changes and inspects the board from outside: fits chips, unregisters and re-registers them,
 * drives inputs and sets faults. An operation on a named chip takes the board lock and finds the
 * slot through namedChip, which resolves a number or a label and throws BoardError when no chip or
 * more than one fits. A slot goes from Empty to Present when a chip is added, then between Present
 * and Removed. Each registration bumps the slot's instance number, so that older handles no longer
 * match.
 */
#include "control.h"

#include "linereq.h"
#include "slots.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vboard {
namespace {

std::string chipName(int number) { return "gpiochip" + std::to_string(number); }

ChipState stateOf(const ChipSlot& chip) { return static_cast<ChipState>(chip.state.load(std::memory_order_relaxed)); }

// Which chips an operation may act on.
enum class Among { Fitted, Registered, Unregistered };

bool among(ChipState state, Among which) {
    switch (which) {
        case Among::Registered: return state == ChipState::Present;
        case Among::Unregistered: return state == ChipState::Removed;
        case Among::Fitted: break;
    }
    return state == ChipState::Present || state == ChipState::Removed;
}

std::string missing(const ChipName& name, Among which) {
    const char* kind = which == Among::Registered     ? "registered chip "
                       : which == Among::Unregistered ? "unregistered chip "
                                                      : "chip ";
    const std::string what = name.number >= 0 ? chipName(name.number) : "labelled '" + name.label + "'";
    return std::string("no ") + kind + what + " on the board";
}

// Unless an unregistered chip is asked for, the registered chip with the number wins. If two chips
// were gpiochip2 in turn and both are now unregistered, the number alone cannot choose between
// them and the call throws.
int byNumber(Board& board, int number, Among which) {
    if (which != Among::Unregistered) {
        if (int index = findChip(board, number, ChipState::Present); index >= 0) return index;
        if (which == Among::Registered) return -1;
    }
    // Once its number went to another chip, several unregistered chips may
    // have had it last.
    int found = -1;
    for (int i = 0; i < kMaxChips; ++i) {
        const ChipSlot& chip = board.file().chips[i];
        if (stateOf(chip) != ChipState::Removed || chip.number != number) continue;
        if (found >= 0) {
            throw BoardError("more than one unregistered chip was " + chipName(number) + "; name it by its label");
        }
        found = i;
    }
    return found;
}

int byLabel(Board& board, const std::string& label, Among which) {
    int found = -1;
    for (int i = 0; i < kMaxChips; ++i) {
        const ChipSlot& chip = board.file().chips[i];
        // Labels are compared across registered and unregistered chips before `which` is applied,
        // so a label shared by one of each is refused as ambiguous even when only one of them
        // could be meant.
        if (!among(stateOf(chip), Among::Fitted) || label != chip.label) continue;
        if (found >= 0) throw BoardError("more than one chip is labelled '" + label + "'");
        found = i;
    }
    return found >= 0 && among(stateOf(board.file().chips[found]), which) ? found : -1;
}

// The slot of the chip `name` names; under the board lock.
ChipSlot& namedChip(Board& board, const ChipName& name, Among which = Among::Fitted) {
    int index = name.number >= 0 ? byNumber(board, name.number, which) : byLabel(board, name.label, which);
    if (index < 0) throw BoardError(missing(name, which));
    return board.file().chips[index];
}

LineSlot& fittedLine(Board& board, const ChipName& chip, int line) {
    ChipSlot& slot = namedChip(board, chip);
    if (line < 0 || static_cast<uint32_t>(line) >= slot.lineCount) {
        throw BoardError(chipName(slot.number) + " has no line " + std::to_string(line) + " (it has " +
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
    // The release store makes the fields written before it visible to a reader that loads the
    // state with acquire, so a slot has to be filled in before it is published as Present.
    chip.state.store(static_cast<uint32_t>(state), std::memory_order_release);
}

// A chip as it comes up after registration: every line an idle, free input.
void resetLines(ChipSlot& chip) {
    // All 128 line slots are reset, not just the first lineCount. Input and output levels are left
    // alone, since registerChip must keep them; addChip sets them itself.
    for (LineSlot& line : chip.lines) {
        freeLine(line);
        line.isOutput.store(0);
    }
    chip.faultErrno.store(0);
    chip.openErrno.store(0);
}

int emptySlot(Board& board) {
    for (int i = 0; i < kMaxChips; ++i) {
        // A removed chip keeps its slot for its return, so unregistered chips count towards the
        // limit of 32.
        if (stateOf(board.file().chips[i]) == ChipState::Empty) return i;
    }
    throw BoardError("the board holds at most " + std::to_string(kMaxChips) + " chips");
}

// The kernel never hands out again the number of a chip that went away
// while its lines were requested.
void loseNumber(Board& board, int number) {
    BoardFile& file = board.file();
    if (file.lostCount == static_cast<uint32_t>(kMaxLostNumbers)) {
        throw BoardError("the board keeps at most " + std::to_string(kMaxLostNumbers) +
                         " numbers of chips unregistered while their lines were requested");
    }
    file.lostNumbers[file.lostCount++] = number;
}

ChipView viewOf(Board& board, ChipSlot& slot) {
    ChipView chip;
    chip.number = slot.number;
    chip.label = slot.label;
    chip.state = stateOf(slot);
    chip.faultErrno = slot.faultErrno.load();
    chip.openErrno = slot.openErrno.load();
    chip.noIrq = slot.noIrq.load() != 0;
    for (uint32_t i = 0; i < slot.lineCount; ++i) chip.lines.push_back(view(board, slot.lines[i]));
    return chip;
}

}  // namespace

void checkNewChip(const NewChip& wanted) {
    if (wanted.number < 0) throw BoardError("a chip number cannot be negative");
    if (wanted.lines < 1 || wanted.lines > kMaxLines) {
        throw BoardError("a chip has 1 to " + std::to_string(kMaxLines) + " lines, not " +
                         std::to_string(wanted.lines));
    }
}

void checkNewChips(const std::vector<NewChip>& wanted) {
    if (wanted.size() > static_cast<size_t>(kMaxChips)) {
        throw BoardError("the board holds at most " + std::to_string(kMaxChips) + " chips, not " +
                         std::to_string(wanted.size()));
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        checkNewChip(wanted[i]);
        for (size_t j = 0; j < i; ++j) {
            if (wanted[j].number == wanted[i].number) {
                throw BoardError("number " + std::to_string(wanted[i].number) + " is given twice");
            }
        }
    }
}

void addChip(Board& board, const NewChip& wanted) {
    checkNewChip(wanted);
    Board::Lock lock(board);
    if (findChip(board, wanted.number, ChipState::Present) >= 0) {
        throw BoardError(chipName(wanted.number) + " is already on the board");
    }
    if (numberTaken(board, wanted.number)) {
        throw BoardError("number " + std::to_string(wanted.number) + " is still taken by an unregistered chip");
    }
    // The checks above and emptySlot throw before any slot is written, so a refused chip leaves
    // the board as it was.
    ChipSlot& chip = board.file().chips[emptySlot(board)];
    chip.number = wanted.number;
    chip.lineCount = static_cast<uint32_t>(wanted.lines);
    // The kernel hands out labels in a 32-byte field, cut if longer.
    std::snprintf(chip.label, sizeof chip.label, "%s", wanted.label.c_str());
    resetLines(chip);
    chip.noIrq.store(0);
    for (LineSlot& line : chip.lines) {
        line.inputLevel.store(kIdleLevel);
        line.outputLevel.store(0);
    }
    chip.instance.fetch_add(1);
    publish(chip, ChipState::Present);
}

void setInput(Board& board, const ChipName& chip, int line, int level, Edge edge) {
    if (level != 0 && level != 1) throw BoardError("a level is 0 or 1, not " + std::to_string(level));
    Board::Lock lock(board);
    LineSlot& slot = fittedLine(board, chip, line);
    const auto wanted = static_cast<uint8_t>(level);
    // The exchange returns the old level, so only a real change raises an event: on an idle line
    // at 1, setting 1 raises nothing and setting 0 raises the edge to 0. With Edge::Held only the
    // level changes here.
    if (slot.inputLevel.exchange(wanted, std::memory_order_relaxed) != wanted && edge == Edge::Now) {
        raiseEdgeEvent(board, namedChip(board, chip), static_cast<uint32_t>(line), wanted);
    }
}

void raiseHeldEdge(Board& board, const ChipName& chip, int line, uint64_t stampNs) {
    Board::Lock lock(board);
    LineSlot& slot = fittedLine(board, chip, line);
    // Takes the level as it stands now, not a remembered change: after held changes from 1 to 0
    // and back to 1, one call reports level 1.
    raiseEdgeEvent(board, namedChip(board, chip), static_cast<uint32_t>(line),
                   slot.inputLevel.load(std::memory_order_relaxed), stampNs);
}

LineView viewLine(Board& board, const ChipName& chip, int line) {
    Board::Lock lock(board);
    return view(board, fittedLine(board, chip, line));
}

ChipView viewChip(Board& board, const ChipName& chip) {
    Board::Lock lock(board);
    return viewOf(board, namedChip(board, chip));
}

std::vector<ChipView> viewChips(Board& board) {
    Board::Lock lock(board);
    std::vector<ChipView> chips;
    for (ChipSlot& slot : board.file().chips) {
        if (among(stateOf(slot), Among::Fitted)) chips.push_back(viewOf(board, slot));
    }
    // Numbers can repeat, since an unregistered chip keeps the one it had while another chip uses
    // it; std::sort leaves the order among such chips unspecified.
    std::sort(chips.begin(), chips.end(), [](const ChipView& a, const ChipView& b) { return a.number < b.number; });
    return chips;
}

void setFault(Board& board, const ChipName& chip, int err) {
    Board::Lock lock(board);
    // An unregistered chip accepts a fault too, but registerChip clears it through resetLines; the
    // open error behaves the same way.
    namedChip(board, chip).faultErrno.store(err);
}

void setNoIrq(Board& board, const ChipName& chip, bool noIrq) {
    Board::Lock lock(board);
    // Unlike the two error settings, this survives being unregistered and registered again,
    // because resetLines does not touch it.
    namedChip(board, chip).noIrq.store(noIrq ? 1 : 0);
}

void setOpenError(Board& board, const ChipName& chip, int err) {
    Board::Lock lock(board);
    namedChip(board, chip).openErrno.store(err);
}

void setToolFault(Board& board, const std::string& tool, int err) {
    // The name must fit whole, at most 31 characters and a terminator, because a cut name would no
    // longer equal the tool's. An empty name marks an unused entry.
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
        // The first unused entry is only remembered; the search goes on because the tool may
        // already have an entry further along.
        if (free == nullptr && fault.tool[0] == '\0') free = &fault;
    }
    // Healing a tool that has no entry does nothing, and is tested before the space check so that
    // it works on a full table.
    if (err == 0) return;
    if (free == nullptr) throw BoardError("at most " + std::to_string(kMaxToolFaults) + " tools can fail at once");
    std::snprintf(free->tool, sizeof free->tool, "%s", tool.c_str());
    free->err = err;
}

int toolFault(Board& board, const std::string& tool) {
    Board::Lock lock(board);
    for (const ToolFault& fault : board.file().toolFaults) {
        // Without the first test an empty `tool` would match an unused entry.
        if (fault.tool[0] != '\0' && tool == fault.tool) return fault.err;
    }
    return 0;
}

void removeChip(Board& board, const ChipName& name) {
    Board::Lock lock(board);
    ChipSlot& chip = namedChip(board, name, Among::Registered);
    // Done while the chip is still Present, because loseNumber can throw and must then leave the
    // chip registered. Requests are woken after the state is Removed, so that they find the chip
    // gone.
    if (anyLineHeld(board, chip)) loseNumber(board, chip.number);
    publish(chip, ChipState::Removed);
    wakeRequestsOf(board, chip);
}

int registerChip(Board& board, const ChipName& name) {
    Board::Lock lock(board);
    ChipSlot& chip = namedChip(board, name, Among::Unregistered);
    // Handles of the old registration see the new instance and read ENODEV.
    chip.number = lowestFreeNumber(board);
    resetLines(chip);
    // The instance changes while the state is still Removed; in the other order a lock-free reader
    // with an old handle could briefly find the chip present under its old instance.
    chip.instance.fetch_add(1);
    publish(chip, ChipState::Present);
    return chip.number;
}

ChipName ChipName::withLabel(std::string label) {
    // The -1 sends namedChip to the label lookup; with a number from 0 up the label would be
    // ignored.
    ChipName name(-1);
    name.label = std::move(label);
    return name;
}

}  // namespace vboard
