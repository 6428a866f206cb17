// Reading the tools' output, case by case, without running anything.
#include <gtest/gtest.h>

#include <string>

#include "gpio/GpioParse.h"

namespace {

// One listing line and what the parser must leave in its three outputs. When converted is false,
// the fields read before the mismatch keep their numbers and the rest are -1: "gpiochip1 [1x0020]"
// gives chip 1, bus 1, address -1.
struct DetectCase {
    const char* line;
    bool converted;
    int chip, bus, address;
};

TEST(DetectLine, ScansChipBusAndAddressField) {
    const DetectCase cases[] = {
        {.line = "gpiochip4 [1-0020] (16 lines)\n", .converted = true, .chip = 4, .bus = 1, .address = 20},
        {.line = "gpiochip7 [3-0027] (16 lines)\n", .converted = true, .chip = 7, .bus = 3, .address = 27},
        {.line = "gpiochip3 [1-0021] (16 lines)\n",
         .converted = true,
         .chip = 3,
         .bus = 1,
         .address = 21},  // converted; the caller passes chips 0..3 over
        {.line = "gpiochip5 [0-002a] (8 lines)\n",
         .converted = true,
         .chip = 5,
         .bus = 0,
         .address = 2},  // the field ends at the first non-decimal
        {.line = "gpiochip6 [2-20]\n", .converted = true, .chip = 6, .bus = 2, .address = 20},
        {.line = "gpiochip12   [10-00201] (8 lines)\n",
         .converted = true,
         .chip = 12,
         .bus = 10,
         .address = 20},  // four digits at most, any blanks
        {.line = "gpiochip0 [pinctrl-bcm2835] (54 lines)\n", .converted = false, .chip = 0, .bus = -1, .address = -1},
        {.line = "gpiochip1 [1x0020] (16 lines)\n", .converted = false, .chip = 1, .bus = 1, .address = -1},
        {.line = "gpiochip2 [unknown] (8 lines)\n", .converted = false, .chip = 2, .bus = -1, .address = -1},
        {.line = "chip4 [1-0020]\n", .converted = false, .chip = -1, .bus = -1, .address = -1},
        {.line = "", .converted = false, .chip = -1, .bus = -1, .address = -1},
    };
    for (const DetectCase& c : cases) {
        SCOPED_TRACE(c.line);
        // No case expects 99, so an output the parser leaves unwritten fails the comparison. This
        // also checks that a line that does not convert, even an empty one, sets all three to -1.
        int chip = 99, bus = 99, address = 99;
        EXPECT_EQ(parseDetectLine(c.line, chip, bus, address), c.converted);
        EXPECT_EQ(chip, c.chip);
        EXPECT_EQ(bus, c.bus);
        EXPECT_EQ(address, c.address);
    }
}

// The address digits are read as a decimal number and 20 is subtracted, so "0027" gives 27 and
// card 7. A field cut short at a letter, as in "002a", gives 2 and the negative ID -18.
TEST(DetectLine, AddressFieldGivesCardId) {
    EXPECT_EQ(cardIdFromAddress(20), 0);
    EXPECT_EQ(cardIdFromAddress(27), 7);
    EXPECT_EQ(cardIdFromAddress(2), -18);
}

// One output line with the result wanted from it. The text is only borrowed, so a string behind it
// must outlive the case.
struct ReadCase {
    const char* text;
    int value;
    GpiogetReason reason;
    int scanned;
};

void expectResult(const GpiogetResult& got, const ReadCase& want) {
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.reason, want.reason);
    // The count of scanned values is compared for parse errors alone; in the other cases the
    // number in the table is not checked.
    if (want.reason == GpiogetReason::ParseError) {
        EXPECT_EQ(got.scanned, want.scanned);
    }
}

// Level 0 reads as 1 and any other number as 0. The word "error" anywhere in the line overrides a
// leading number and gives 0xFFFF.
TEST(GpiogetLine, InvertsOneLevel) {
    const ReadCase cases[] = {
        {.text = "0\n", .value = 1, .reason = GpiogetReason::Read, .scanned = 1},
        {.text = "1\n", .value = 0, .reason = GpiogetReason::Read, .scanned = 1},
        {.text = "2\n", .value = 0, .reason = GpiogetReason::Read, .scanned = 1},
        {.text = "busy\n", .value = 1, .reason = GpiogetReason::Read, .scanned = 1},  // no number: converts to 0
        {.text = "gpioget: error reading GPIO values: Input/output error\n",
         .value = 0xFFFF,
         .reason = GpiogetReason::ErrorText,
         .scanned = 0},
        {.text = "0 but an error later\n", .value = 0xFFFF, .reason = GpiogetReason::ErrorText, .scanned = 0},
        {.text = "1 Error\n", .value = 0, .reason = GpiogetReason::Read, .scanned = 1},  // the match is case-sensitive
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        expectResult(interpretGpiogetLine(c.text), c);
    }
}

// Builds a line of sixteen levels: the first, fourteen times the middle one, and the last.
std::string levels(const std::string& first, const std::string& middle, const std::string& last) {
    std::string text = first;
    for (int i = 0; i < 14; ++i) text += " " + middle;
    return text + " " + last + "\n";
}

// Each low level sets the bit of its position, the first value being bit 0 and the last bit 15. In
// the mixed line the 2s count as high, which leaves bits 0 and 15: 0x8001.
TEST(Gpioget16Line, BuildsMaskOrReportsWhyNot) {
    const std::string allHigh = levels("1", "1", "1");
    const std::string firstLow = levels("0", "1", "1");
    const std::string lastLow = levels("1", "1", "0");
    const std::string allLow = levels("0", "0", "0");
    const std::string mixed = levels("0", "2", "0");
    // The line end is cut off before a seventeenth value, a low one, is appended; the mask must
    // stay 0.
    const std::string seventeen = levels("1", "1", "1").substr(0, allHigh.size() - 1) + " 0\n";
    const std::string fifteen = "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n";
    const std::string withError = "gpioget: error reading GPIO values: " + allHigh;
    // Sixteen low levels and a failure both give 0xFFFF, so only the reason tells them apart.
    // Among parse errors, a blank line scans as -1 and a line starting with other text as 0.
    const ReadCase cases[] = {
        {.text = allHigh.c_str(), .value = 0, .reason = GpiogetReason::Read, .scanned = 16},
        {.text = firstLow.c_str(), .value = 0x0001, .reason = GpiogetReason::Read, .scanned = 16},
        {.text = lastLow.c_str(), .value = 0x8000, .reason = GpiogetReason::Read, .scanned = 16},
        {.text = allLow.c_str(), .value = 0xFFFF, .reason = GpiogetReason::Read, .scanned = 16},
        {.text = mixed.c_str(), .value = 0x8001, .reason = GpiogetReason::Read, .scanned = 16},
        {.text = seventeen.c_str(), .value = 0, .reason = GpiogetReason::Read, .scanned = 16},
        {.text = fifteen.c_str(), .value = 0xFFFF, .reason = GpiogetReason::ParseError, .scanned = 15},
        {.text = "\n", .value = 0xFFFF, .reason = GpiogetReason::ParseError, .scanned = -1},
        {.text = "x 1 1\n", .value = 0xFFFF, .reason = GpiogetReason::ParseError, .scanned = 0},
        {.text = withError.c_str(), .value = 0xFFFF, .reason = GpiogetReason::ErrorText, .scanned = 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        expectResult(interpretGpioget16Line(c.text), c);
    }
}

}  // namespace
