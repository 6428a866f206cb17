// GPIO access: chip discovery, kernel line handles and fast reads, and the
// command-line tools that drive outputs.
#pragma once

#include <cstdint>
#include <map>

#include "../tagdb/TagDatabase.h"

// Runs gpiodetect and records the chip of every expander it lists in GPIOChip
// and in the matching configured interface.
void gpio_detect();

// Opens one input line handle per card listed in GPIOChip.
void init_gpio_handles();

// Closes every line handle that the registry holds and marks the cards as
// having none, so that the next start can request the same lines again.
void release_gpio_handles();

// All of a card's lines in one call through its kept handle, inverted
// (a line at 0 reads as 1). -1 when the card has no handle or the read fails.
int read_gpio_fast(InterfaceInfo& card, uint8_t* levels);

// Self-contained read: open, request, read, close. Pin -> inverted level; empty on failure.
std::map<int, int> gpioget_value_ioctl(int chip, InterfaceInfo& card);

// The legacy loop's read: reads nothing and always returns -1.
int gpioget_value_ioctl_fast(int chip, InterfaceInfo& card, uint8_t* levels);

// The tool commands.
void gpioset_value(int chip, int pin, int level);
int gpioget_value(int chip, int pin);
uint16_t gpioget_value16(int chip, int firstPin);
