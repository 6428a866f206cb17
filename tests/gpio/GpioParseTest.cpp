// Reading the tools' output, case by case, without running anything.
#include <gtest/gtest.h>

#include <string>

#include "gpio/GpioParse.h"

namespace {

struct DetectCase {
    const char* line;
    bool converted;
    int chip, bus, address;
};

TEST(DetectLine, ScansChipBusAndAddressField) {
    const DetectCase cases[] = {
        {"gpiochip4 [1-0020] (16 lines)\n", true, 4, 1, 20},
        {"gpiochip7 [3-0027] (16 lines)\n", true, 7, 3, 27},
        {"gpiochip3 [1-0021] (16 lines)\n", true, 3, 1, 21},  // converted; the caller passes chips 0..3 over
        {"gpiochip5 [0-002a] (8 lines)\n", true, 5, 0, 2},    // the field ends at the first non-decimal
        {"gpiochip6 [2-20]\n", true, 6, 2, 20},
        {"gpiochip12   [10-00201] (8 lines)\n", true, 12, 10, 20},  // four digits at most, any blanks
        {"gpiochip0 [pinctrl-bcm2835] (54 lines)\n", false, 0, -1, -1},
        {"gpiochip1 [1x0020] (16 lines)\n", false, 1, 1, -1},
        {"gpiochip2 [unknown] (8 lines)\n", false, 2, -1, -1},
        {"chip4 [1-0020]\n", false, -1, -1, -1},
        {"", false, -1, -1, -1},
    };
    for (const DetectCase& c : cases) {
        SCOPED_TRACE(c.line);
        int chip = 99, bus = 99, address = 99;
        EXPECT_EQ(parseDetectLine(c.line, chip, bus, address), c.converted);
        EXPECT_EQ(chip, c.chip);
        EXPECT_EQ(bus, c.bus);
        EXPECT_EQ(address, c.address);
    }
}

TEST(DetectLine, AddressFieldGivesCardId) {
    EXPECT_EQ(cardIdFromAddress(20), 0);
    EXPECT_EQ(cardIdFromAddress(27), 7);
    EXPECT_EQ(cardIdFromAddress(2), -18);
}

struct ReadCase {
    const char* text;
    int value;
    GpiogetReason reason;
    int scanned;
};

void expectResult(const GpiogetResult& got, const ReadCase& want) {
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.reason, want.reason);
    if (want.reason == GpiogetReason::ParseError) {
        EXPECT_EQ(got.scanned, want.scanned);
    }
}

TEST(GpiogetLine, InvertsOneLevel) {
    const ReadCase cases[] = {
        {"0\n", 1, GpiogetReason::Read, 1},
        {"1\n", 0, GpiogetReason::Read, 1},
        {"2\n", 0, GpiogetReason::Read, 1},
        {"busy\n", 1, GpiogetReason::Read, 1},  // no number: converts to 0
        {"gpioget: error reading GPIO values: Input/output error\n", 0xFFFF, GpiogetReason::ErrorText, 0},
        {"0 but an error later\n", 0xFFFF, GpiogetReason::ErrorText, 0},
        {"1 Error\n", 0, GpiogetReason::Read, 1},  // the match is case-sensitive
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        expectResult(interpretGpiogetLine(c.text), c);
    }
}

std::string levels(const std::string& first, const std::string& middle, const std::string& last) {
    std::string text = first;
    for (int i = 0; i < 14; ++i) text += " " + middle;
    return text + " " + last + "\n";
}

TEST(Gpioget16Line, BuildsMaskOrReportsWhyNot) {
    const std::string allHigh = levels("1", "1", "1");
    const std::string firstLow = levels("0", "1", "1");
    const std::string lastLow = levels("1", "1", "0");
    const std::string allLow = levels("0", "0", "0");
    const std::string mixed = levels("0", "2", "0");
    const std::string seventeen = levels("1", "1", "1").substr(0, allHigh.size() - 1) + " 0\n";
    const std::string fifteen = "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n";
    const std::string withError = "gpioget: error reading GPIO values: " + allHigh;
    const ReadCase cases[] = {
        {allHigh.c_str(), 0, GpiogetReason::Read, 16},
        {firstLow.c_str(), 0x0001, GpiogetReason::Read, 16},
        {lastLow.c_str(), 0x8000, GpiogetReason::Read, 16},
        {allLow.c_str(), 0xFFFF, GpiogetReason::Read, 16},
        {mixed.c_str(), 0x8001, GpiogetReason::Read, 16},
        {seventeen.c_str(), 0, GpiogetReason::Read, 16},
        {fifteen.c_str(), 0xFFFF, GpiogetReason::ParseError, 15},
        {"\n", 0xFFFF, GpiogetReason::ParseError, -1},
        {"x 1 1\n", 0xFFFF, GpiogetReason::ParseError, 0},
        {withError.c_str(), 0xFFFF, GpiogetReason::ErrorText, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        expectResult(interpretGpioget16Line(c.text), c);
    }
}

}  // namespace
