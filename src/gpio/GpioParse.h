// The pure interpretation steps of the GPIO tools' output, callable on their own
// (the fuzz targets drive them with arbitrary text).
#pragma once

#include <cstdint>

// The sscanf step of one gpiodetect listing line: "gpiochip%d [%d-%04d]".
// True when all three numbers were converted.
bool parseDetectLine(const char* line, int& chip, int& bus, int& address);

// Expander chips are never numbered below this.
constexpr int kFirstExpanderChip = 4;

// The card ID that an expander's address field stands for: devices 0x20..0x27,
// written 0020..0027, are the cards 0..7.
constexpr int cardIdFromAddress(int address) { return address - 20; }

// Inputs are wired active-low: a line at level 0 is an active input and reads
// as 1. Every read of an input line, by ioctl or through gpioget, inverts
// through this one rule.
constexpr uint8_t activeLowLevel(int electrical) { return electrical == 0 ? 1 : 0; }

constexpr int kGpiogetFailure = 0xFFFF;

enum class GpiogetReason {
    Read,        // the value stands
    ErrorText,   // the tool's output contains "error"
    ParseError,  // fewer numbers than lines asked for
};

struct GpiogetResult {
    int value;  // the inverted level or mask, kGpiogetFailure unless reason is Read
    GpiogetReason reason;
    int scanned;  // for ParseError: what the scan reported
};

// First output line of "gpioget chip pin": 1 when it reads 0, 0 for any other number.
GpiogetResult interpretGpiogetLine(const char* text);

// First output line of a sixteen-line gpioget: bit i set when the i-th number is 0.
GpiogetResult interpretGpioget16Line(const char* text);
