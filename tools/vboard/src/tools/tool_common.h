// What the tool stand-ins share: how they report errors, how they find a
// chip from the user's words, and how they list the board's chips.
#pragma once

#include "chardev.h"

#include <linux/gpio.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vboard::tools {

// "<program>: <message>" on stderr, exit status 1. The program name is the
// one the tool was invoked with.
[[noreturn]] void die(const std::string& message);
// "<program>: <message>: <strerror(err)>", exit status 1.
[[noreturn]] void dieWithErrno(const std::string& message, int err);

// "try <program> --help", for an option getopt did not accept.
[[noreturn]] void dieTryHelp();

void printVersion();
// The start of every tool's help: usage, what it does, -h and -v.
void printHelpHead(const char* arguments, const char* summary);
// The help lines of --bias.
void printBiasHelp();

// The value named `value` in `names`; dies with "invalid <kind>: <value>".
template <typename T>
T byName(const char* kind, const char* value, std::initializer_list<std::pair<const char*, T>> names) {
    for (const auto& [name, result] : names) {
        if (std::string_view(value) == name) return result;
    }
    die(std::string("invalid ") + kind + ": " + value);
}

// The request flag of a --bias option value.
uint32_t parseBias(const char* value);

// When the board makes this tool fail, dies with the tool's own failure text
// before it touches any chip.
void failIfToolFaulted(const char* tool, const std::string& failureText);

struct ToolChip {
    std::string name;
    std::string label;  // "unknown" when the chip has none
    uint32_t lines = 0;
    ChipRef ref;
};

// Every chip of the board in alphabetical order of device names. Fails with
// the errno of the first chip that cannot be opened.
int openAllChips(std::vector<ToolChip>& chips);

// Finds a chip by number, name (gpiochipN), path (/dev/gpiochipN) or label.
int openChipLookup(const std::string& descr, ToolChip& chip);

// Requests `offsets` of the chip named by `device` with `flags` under the
// tool's consumer name, runs `use` on the handle and releases it again.
// Returns an errno.
int requestToolLines(const std::string& device, const std::vector<uint32_t>& offsets, uint32_t flags,
                     const std::vector<uint8_t>& defaults, const char* consumer, LineHandle& handle);
void releaseToolLines(LineHandle& handle);

template <typename Use>
int withLines(const std::string& device, const std::vector<uint32_t>& offsets, uint32_t flags,
              const std::vector<uint8_t>& defaults, const char* consumer, Use use) {
    LineHandle handle;
    if (int err = requestToolLines(device, offsets, flags, defaults, consumer, handle); err != 0) return err;
    int err = use(handle);
    releaseToolLines(handle);
    return err;
}

}  // namespace vboard::tools
