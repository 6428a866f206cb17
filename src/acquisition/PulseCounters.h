// Pulse counters (Count on an input tag): the count of a tag's accepted edges
// of one kind since start, kept by the scan thread beside the filter.
//
// A counter is always filtered: each edge, polled or kernel-stamped, reaches
// it through the input filter, so Debounce applies and, in event mode, both
// edges of a pulse shorter than a read are counted. The first good read of a
// card (at start and after it was declared removed) gives the line's level
// without counting it and records the count as the tag's state; edges while
// the card is away cannot be seen and are not counted. The value changes only
// with a record: per CountRecord counted edges, or per CountPeriod when the
// count changed.
//
// Everything here is the scan thread's (or, in tests, the one thread that
// drives the passes), without a lock; records go through the producers.
#pragma once

#include <cstdint>

#include "../tagdb/TagDatabase.h"

// Fresh counts for the tags just loaded, those with Retain="1" read back from
// StateDir. polledCards() calls it at every start.
void prepareCounters();

// The card's first good read of the line: its level, not an edge.
void learnCounterLevel(int index, uint8_t level, int64_t stampMs);
// An accepted change of the line to `level`, stamped stampMs.
void countAcceptedChange(int index, uint8_t level, int64_t stampMs);

// The kernel dropped edge events of the card (or the driver could not keep
// them all): its counters miss edges, which they say in their quality.
void noteCountsLost(const InterfaceInfo& card, uint32_t lost);

// The quality bits a counter keeps for itself (CountLostQuality once it
// missed edges); 0 for every other tag.
uint8_t counterQualityBits(int index);

// Records the counters whose CountPeriod ended with a changed count, and
// writes the retained counts that changed, at most once a second. Once per
// cycle; without such counters it costs two comparisons and reads no clock.
void serviceCounters();
void serviceCountersAt(int64_t nowMs);
// Writes every retained count that changed since its last write: at stop.
void saveRetainedCounts();
