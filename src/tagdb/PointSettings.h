// Per-point settings beyond a plain contact: an input read inverted, an output
// driven inverted, and the quality bits of time tags taken while the system
// clock is not synchronised.
#pragma once

#include <tinyxml2.h>

#include <atomic>
#include <cstdint>

#include "TagDatabase.h"

// Entry i: tag index i carries Invert="1". Written by the configuration load
// under g_tableLock; read by the scan thread without a lock and by output
// writes under g_tableLock. Entries from Tagcount on are false.
extern bool g_tagInvert[kMaxTags];
// Some input tag is inverted: a card read without one costs nothing more.
// The scan thread's alone (load and reads).
extern bool g_anyInputInverted;

// Drv's ClockQuality: the bits every record and time tag carries while the
// kernel says the clock is not synchronised; 0: off. Written by the load,
// read by the scan thread.
extern uint8_t g_clockQualityBits;
// The bits in force now: ClockQuality while the clock is unsynchronised, else
// 0. Written by the scan thread's health pass, read by the scan thread's
// producers; atomic so that a test may look at it from its own thread.
extern std::atomic<uint8_t> g_clockQualityNow;

// Resolves Invert and ClockQuality of the tags just loaded and reports a bad
// value through the log. Every load that reaches the tags calls it once.
void loadPointSettings(const tinyxml2::XMLElement& options);

// A new quality as stored with a fresh time tag: the clock bits of an earlier
// time tag removed, the ones in force now added.
inline uint8_t withClockQuality(uint8_t quality) {
    return static_cast<uint8_t>((quality & ~g_clockQualityBits) | g_clockQualityNow.load(std::memory_order_relaxed));
}
