// Per-point settings beyond a plain contact: an input read inverted, an output
// driven inverted, and the quality bits of time tags taken while the system
// clock is not synchronised.
#pragma once

#include <tinyxml2.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "TagDatabase.h"

// Entry i: tag index i carries Invert="1". Written by the configuration load
// under g_tableLock; read by the scan thread without a lock and by output
// writes under g_tableLock. Entries from Tagcount on are false.
extern bool g_tagInvert[kMaxTags];
// Some input tag is inverted: a card read without one costs nothing more.
// The scan thread's alone (load and reads).
extern bool g_anyInputInverted;

// Entry i: the line of tag i's "off" contact when tag i is a double point
// (Pin2, checked and attached to its card), else -1; and its Intermediate,
// the ms an intermediate or faulty state must last to be reported. Written by
// the load (and by line-handle set-up, which drops a Pin2 beyond its chip),
// read by the scan thread.
extern int32_t g_tagPin2[kMaxTags];
extern int32_t g_tagIntermediateMs[kMaxTags];
// Drv's DoublePointQuality: the bits a double point carries while faulty.
extern uint8_t g_doublePointQualityBits;

inline bool isDoublePoint(int index) { return g_tagPin2[index] >= 0; }
// A double point's value from its two contacts: 2 on, 1 off, 0 intermediate, 3 faulty.
inline uint8_t doublePointState(uint8_t on, uint8_t off) { return static_cast<uint8_t>(2 * on + off); }
inline constexpr uint8_t kDoublePointFaulty = 3;
// The quality bits a value of the tag carries for itself: the faulty bits of
// a double point at 3, else none.
inline uint8_t pointQualityBits(int index, uint8_t level) {
    return level == kDoublePointFaulty && isDoublePoint(index) ? g_doublePointQualityBits : 0;
}

// Which accepted edges of an input a pulse counter counts (Count); `none`:
// the input is no counter.
enum class CountEdges : uint8_t { none, rising, falling, both };
// Entry i: tag i's Count, and its CountRecord (counted edges per record; 0:
// by CountPeriod alone) and CountPeriod (ms; 0: off). Written by the load,
// read by the scan thread and by the live-state writers.
extern CountEdges g_tagCountEdges[kMaxTags];
extern int32_t g_tagCountRecord[kMaxTags];
extern int32_t g_tagCountPeriodMs[kMaxTags];
// Drv's CountLostQuality: the bits a counter carries once it missed edges.
extern uint8_t g_countLostQualityBits;
// Drv's StateDir, checked at load (an absolute path to a directory); empty
// when counts are not kept across restarts.
extern std::string g_stateDir;

// A counter's value is its count, not its line's level: the level the poll
// pass compares is kept beside it by the counter alone.
inline bool isCounter(int index) { return g_tagCountEdges[index] != CountEdges::none; }
// Whether an accepted change to `level` is an edge the counter counts.
inline bool countsEdgeTo(int index, uint8_t level) {
    const CountEdges edges = g_tagCountEdges[index];
    return edges == CountEdges::both || (edges == CountEdges::rising) == (level == 1);
}

// Forgets the card's Pin2 line at `line` (a position from tagCount on): its
// tag is read as a plain input on Pin from then on. Scan thread, before the
// card's lines are requested.
void detachSecondLine(InterfaceInfo& card, int line);

// Drv's ClockQuality: the bits every record and time tag carries while the
// kernel says the clock is not synchronised; 0: off. Written by the load,
// read by the scan thread.
extern uint8_t g_clockQualityBits;
// The bits in force now: ClockQuality while the clock is unsynchronised, else
// 0. Written by the scan thread's health pass, read by the scan thread's
// producers; atomic so that a test may look at it from its own thread.
extern std::atomic<uint8_t> g_clockQualityNow;

// Resolves Invert, Pin2, Count and ClockQuality of the tags just loaded and reports a bad
// value through the log. Every load that reaches the tags calls it once.
void loadPointSettings(const tinyxml2::XMLElement& options);

// A new quality as stored with a fresh time tag: the clock bits of an earlier
// time tag removed, the ones in force now added.
inline uint8_t withClockQuality(uint8_t quality) {
    return static_cast<uint8_t>((quality & ~g_clockQualityBits) | g_clockQualityNow.load(std::memory_order_relaxed));
}
