// gpiodetect: lists the board's chips as the libgpiod 1.6 tool does.
#include "tool_common.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

using namespace vboard::tools;

namespace {

constexpr const char* kFailure = "unable to access GPIO chips";

void printHelp() { printHelpHead("", "List all GPIO chips, print their labels and number of GPIO lines."); }

}  // namespace

int main(int argc, char** argv) {
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    for (int opt; (opt = getopt_long(argc, argv, "+hv", longOptions, nullptr)) >= 0;) {
        switch (opt) {
            case 'h': printHelp(); return EXIT_SUCCESS;
            case 'v': printVersion(); return EXIT_SUCCESS;
            default: dieTryHelp();
        }
    }
    if (optind < argc) die(std::string("unrecognized argument: ") + argv[optind]);

    failIfToolFaulted("gpiodetect", kFailure);
    std::vector<ToolChip> chips;
    // Every chip is opened before anything is printed, so one chip that
    // cannot be opened fails the whole listing.
    if (int err = openAllChips(chips); err != 0) dieWithErrno(kFailure, err);
    for (const ToolChip& chip : chips) {
        std::printf("%s [%s] (%u lines)\n", chip.name.c_str(), chip.label.c_str(), chip.lines);
    }
    return EXIT_SUCCESS;
}
