// Acquisition: the start-up routine, the scan thread, card health monitoring
// and the legacy scan loop.
#pragma once

#include <cstdint>
#include <string>

#include "../tagdb/TagDatabase.h"

extern "C" __attribute__((visibility("default"))) int KorvelRTUIOInit(const std::string& path);

// POSIX thread start functions; the argument is ignored and the result is null.
__attribute__((visibility("default"))) void* optimizedThreadFunc(void* unused);
__attribute__((visibility("default"))) void* serverThreadFunc(void* unused);

// Probes one card and updates its health state and its tags' qualities.
void check_interface_health(InterfaceInfo& card);

// One pass of each kind over the cards in GPIOChip key order; the scan thread
// runs them, and tests drive them directly.
void pollPass(uint8_t* levels);
void healthPass();

// The legacy loop's pass, with the card read as a parameter.
using LegacyCardRead = int (*)(int chip, InterfaceInfo& card, uint8_t* levels);
void legacyPollPass(LegacyCardRead read, uint8_t* levels);
