// GPIO access: chip discovery, kernel line handles and fast reads, and the
// command-line tools that drive outputs. Discovery and line handles are the
// scan thread's; the tool commands run on whichever thread calls them.
#pragma once

#include <cstdint>
#include <map>

#include "../tagdb/TagDatabase.h"

// Runs gpiodetect and records the chip of every expander it lists in GPIOChip
// and in the matching configured interface. Scan thread's set-up: inserts into
// GPIOChip under g_tableLock, writes gpioChip without a lock.
void gpio_detect();

// Opens one input line handle per card listed in GPIOChip. Scan thread's set-up:
// writes the cards' lineFd, eventLines, healthy and failCount without a lock.
void init_gpio_handles();

// Closes every line handle that the registry holds and marks the cards as
// having none, so that the next start can request the same lines again. The
// scan thread as it ends.
void release_gpio_handles();

// All of a card's lines in one call through its kept handle, inverted
// (a line at 0 reads as 1). -1 when the card has no handle or the read fails.
// Scan thread; reads the card record without a lock.
int read_gpio_fast(InterfaceInfo& card, uint8_t* levels);

// Self-contained read: open, request, read, close. Pin -> inverted level; empty on failure.
// Any thread; shares nothing but the card record it is given.
std::map<int, int> gpioget_value_ioctl(int chip, InterfaceInfo& card);

// The legacy loop's read: reads nothing and always returns -1.
int gpioget_value_ioctl_fast(int chip, InterfaceInfo& card, uint8_t* levels);

// The tool commands: any thread, no lock; two calls at once start two tools
// side by side. gpioset_value runs on the runtime thread of an output write;
// false when the tool failed.
bool gpioset_value(int chip, int pin, int level);
int gpioget_value(int chip, int pin);
uint16_t gpioget_value16(int chip, int firstPin);
