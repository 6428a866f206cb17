// gpioget: reads lines of a board chip as the libgpiod 1.6 tool does.
#include "tool_common.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

using namespace vboard::tools;

namespace {

constexpr const char* kFailure = "error reading GPIO values";

void printHelp() {
    printHelpHead(" <chip name/number> <offset 1> <offset 2> ...", "Read line value(s) from a GPIO chip");
    std::printf("  -l, --active-low:\tset the line active state to low\n");
    std::printf("  -n, --dir-as-is:\tdon't force-reconfigure line direction\n");
    printBiasHelp();
}

uint32_t parseOffset(const char* arg) {
    char* end = nullptr;
    unsigned long offset = std::strtoul(arg, &end, 10);
    // Overflow needs no check of errno: strtoul then returns ULONG_MAX, which is above INT_MAX,
    // and "-1" wraps to the same value. "3x" fails because end stops at the x.
    if (*end != '\0' || offset > INT_MAX) die(std::string("invalid GPIO offset: ") + arg);
    return static_cast<uint32_t>(offset);
}

}  // namespace

int main(int argc, char** argv) {
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'v'},
        {"active-low", no_argument, nullptr, 'l'}, {"dir-as-is", no_argument, nullptr, 'n'},
        {"bias", required_argument, nullptr, 'B'}, {nullptr, 0, nullptr, 0},
    };
    // Kept apart from the other flags so that -n can drop the input request without touching bias
    // or active-low, wherever it stands among the options.
    uint32_t direction = GPIOHANDLE_REQUEST_INPUT;
    uint32_t flags = 0;
    // The leading + ends option parsing at the first plain argument, so options must come before
    // the chip.
    for (int opt; (opt = getopt_long(argc, argv, "+hvlnB:", longOptions, nullptr)) >= 0;) {
        switch (opt) {
            case 'h': printHelp(); return EXIT_SUCCESS;
            case 'v': printVersion(); return EXIT_SUCCESS;
            case 'l': flags |= GPIOHANDLE_REQUEST_ACTIVE_LOW; break;
            case 'n': direction = 0; break;
            case 'B': flags |= parseBias(optarg); break;
            default: dieTryHelp();
        }
    }
    // After the shift argv[0] is the chip and argv[1] the first offset.
    argc -= optind;
    argv += optind;
    if (argc < 1) die("gpiochip must be specified");
    if (argc < 2) die("at least one GPIO line offset must be specified");

    std::vector<uint32_t> offsets;
    // Offsets are all parsed before any line is requested, so a bad last one fails the call
    // without touching the chip.
    for (int i = 1; i < argc; ++i) offsets.push_back(parseOffset(argv[i]));

    failIfToolFaulted("gpioget", kFailure);
    gpiohandle_data data{};
    int err = withLines(argv[0], offsets, direction | flags, {}, "gpioget",
                        [&](const vboard::LineHandle& handle) { return vboard::getLineValues(handle, data); });
    if (err != 0) dieWithErrno(kFailure, err);
    for (size_t i = 0; i < offsets.size(); ++i) {
        // The format carries the separator: values 1, 0 and 1 print as "1 0 1" and a newline.
        std::printf(i + 1 < offsets.size() ? "%d " : "%d\n", data.values[i]);
    }
    return EXIT_SUCCESS;
}
