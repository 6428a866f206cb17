#include "tool_common.h"

#include "control.h"
#include "names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vboard::tools {
namespace {

constexpr const char* kVersion = "1.6.3";

void writeError(const std::string& text) { std::fputs(text.c_str(), stderr); }

bool allDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int openByPath(const std::string& path, ToolChip& chip) {
    auto number = parseChipPath(path);
    auto board = Board::fromEnvironment();
    if (!number || !board) {
        // ENOTTY tells a path that exists but does not lead to a chip of a board from one where
        // nothing exists, which gives ENOENT.
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? ENOTTY : ENOENT;
    }
    if (int err = openChip(board, *number, chip.ref); err != 0) return err;
    gpiochip_info info{};
    if (int err = chipInfo(chip.ref, info); err != 0) return err;
    chip.name = info.name;
    chip.label = info.label[0] != '\0' ? info.label : "unknown";
    chip.lines = info.lines;
    return 0;
}

// Opens the present chips and takes the first match in name order, so of two chips with the same
// label the one sorted first wins. A chip that cannot be opened fails the whole search, even if
// another one bears the label.
int openByLabel(const std::string& label, ToolChip& chip) {
    std::vector<ToolChip> chips;
    if (int err = openAllChips(chips); err != 0) return err;
    for (ToolChip& candidate : chips) {
        if (candidate.label == label) {
            chip = std::move(candidate);
            return 0;
        }
    }
    return ENOENT;
}

}  // namespace

void die(const std::string& message) {
    writeError(std::string(program_invocation_name) + ": " + message + "\n");
    std::exit(EXIT_FAILURE);
}

void dieWithErrno(const std::string& message, int err) { die(message + ": " + std::strerror(err)); }

void dieTryHelp() { die(std::string("try ") + program_invocation_name + " --help"); }

uint32_t parseBias(const char* value) {
    // "as-is" maps to 0, so it sets no bias bit in the request flags.
    return byName<uint32_t>("bias", value,
                            {{"as-is", 0},
                             {"disable", GPIOHANDLE_REQUEST_BIAS_DISABLE},
                             {"pull-up", GPIOHANDLE_REQUEST_BIAS_PULL_UP},
                             {"pull-down", GPIOHANDLE_REQUEST_BIAS_PULL_DOWN}});
}

void printVersion() {
    std::printf("%s (libgpiod) v%s\n", program_invocation_short_name, kVersion);
    std::printf("A stand-in served by the virtual I/O board.\n");
}

void printHelpHead(const char* arguments, const char* summary) {
    std::printf("Usage: %s [OPTIONS]%s\n\n%s\n\n", program_invocation_name, arguments, summary);
    std::printf("Options:\n");
    std::printf("  -h, --help:\t\tdisplay this message and exit\n");
    std::printf("  -v, --version:\tdisplay the version and exit\n");
}

void printBiasHelp() {
    std::printf("  -B, --bias=[as-is|disable|pull-down|pull-up] (defaults to 'as-is'):\n");
    std::printf("\t\tset the line bias\n");
}

void failIfToolFaulted(const char* tool, const std::string& failureText) {
    auto board = Board::fromEnvironment();
    if (!board) return;
    if (int err = toolFault(*board, tool); err != 0) dieWithErrno(failureText, err);
}

int openAllChips(std::vector<ToolChip>& chips) {
    chips.clear();
    auto board = Board::fromEnvironment();
    // Having no board counts as having no chips, not as an error; a label lookup then ends in
    // ENOENT.
    if (!board) return 0;
    std::vector<std::string> names;
    for (const ChipView& view : viewChips(*board)) {
        if (view.state == ChipState::Present) names.push_back("gpiochip" + std::to_string(view.number));
    }
    // scandir with alphasort in the C locale: gpiochip10 before gpiochip2.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        ToolChip chip;
        // On failure `chips` keeps the ones opened before this one.
        if (int err = openByPath("/dev/" + name, chip); err != 0) return err;
        chips.push_back(std::move(chip));
    }
    return 0;
}

// The order decides what a word means. Digits are taken as a number and never tried as a label,
// and a bare word is tried as a device name first. Any failure there, not just a missing device,
// moves on to the labels, so the errno returned is that of the label search.
int openChipLookup(const std::string& descr, ToolChip& chip) {
    if (allDigits(descr)) {
        unsigned long number = std::strtoul(descr.c_str(), nullptr, 10);
        // strtoul returns ULONG_MAX for a number too large for it, so overlong digits end here
        // too.
        if (number > INT_MAX) return ENOENT;
        return openByPath("/dev/gpiochip" + std::to_string(number), chip);
    }
    if (descr.starts_with("/dev/")) return openByPath(descr, chip);
    if (openByPath("/dev/" + descr, chip) == 0) return 0;
    return openByLabel(descr, chip);
}

int requestToolLines(const std::string& device, const std::vector<uint32_t>& offsets, uint32_t flags,
                     const std::vector<uint8_t>& defaults, const char* consumer, LineHandle& handle) {
    // The upper bound is the size of request.lineoffsets, which the copy below fills.
    if (offsets.empty() || offsets.size() > GPIOHANDLES_MAX) return EINVAL;
    ToolChip chip;
    if (int err = openChipLookup(device, chip); err != 0) return err;
    for (uint32_t offset : offsets) {
        if (offset >= chip.lines) return EINVAL;
    }
    gpiohandle_request request{};
    request.lines = static_cast<uint32_t>(offsets.size());
    request.flags = flags;
    std::copy(offsets.begin(), offsets.end(), request.lineoffsets);
    std::copy(defaults.begin(), defaults.end(), request.default_values);
    // Cuts a consumer name that is too long and still ends it with a null.
    std::snprintf(request.consumer_label, sizeof request.consumer_label, "%s", consumer);
    return requestLines(chip.ref, request, handle);
}

void releaseToolLines(LineHandle& handle) {
    // Comes before the close, while handle.fd is still open; once closed, its number may be given
    // to another file.
    releaseLines(handle);
    ::close(handle.fd);
}

}  // namespace vboard::tools
