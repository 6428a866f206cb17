/*
 * Renders chip views as text for the caller to print. Each chip gives a heading with its status
 * notes, a row of column titles and one row per line, and a blank line separates chips.
 */
#include "show_board.h"

#include "names.h"

#include <cstdio>

namespace vboard::cli {
namespace {

// The notes add up: a chip both unregistered and pulled shows both, and one with nothing to report
// yields an empty string.
std::string chipStatus(const ChipView& chip) {
    std::string status;
    if (chip.state == ChipState::Removed) status += "  unregistered";
    if (chip.faultErrno != 0) status += "  pulled: " + errnoName(chip.faultErrno);
    if (chip.openErrno != 0) status += "  denied: " + errnoName(chip.openErrno);
    if (chip.noIrq) status += "  no irq";
    return status;
}

// One row of the table, without the blanks that pad empty trailing columns.
std::string row(const char* line, const char* direction, const char* level, const std::string& consumer,
                const std::string& holder) {
    // The columns before the holder take 59 characters when nothing overflows its width, which
    // leaves ample room for a pid; longer text is cut at 127.
    char text[128];
    std::snprintf(text, sizeof text, "  %4s  %-9s  %5s  %-31s  %s", line, direction, level, consumer.c_str(),
                  holder.c_str());
    std::string result = text;
    result.erase(result.find_last_not_of(' ') + 1);
    return result + "\n";
}

std::string formatLine(size_t offset, const LineView& line) {
    return row(std::to_string(offset).c_str(), line.isOutput ? "output" : "input", std::to_string(line.level).c_str(),
               line.consumer, line.requested ? std::to_string(line.holderPid) : "");
}

std::string formatChip(const ChipView& chip) {
    std::string text = "gpiochip" + std::to_string(chip.number) + " [" + chip.label + "] (" +
                       std::to_string(chip.lines.size()) + " lines)" + chipStatus(chip) + "\n";
    text += row("line", "direction", "level", "consumer", "holder");
    for (size_t i = 0; i < chip.lines.size(); ++i) text += formatLine(i, chip.lines[i]);
    return text;
}

}  // namespace

std::string formatBoard(const std::vector<ChipView>& chips) {
    std::string text;
    for (const ChipView& chip : chips) {
        if (!text.empty()) text += "\n";
        text += formatChip(chip);
    }
    // Still empty only when there were no chips, since formatChip always returns a heading.
    if (text.empty()) text = "no chips on the board\n";
    return text;
}

}  // namespace vboard::cli
