// Debounce and chatter blocking of the input tags, on the scan thread.
//
// A tag without Debounce and ChatterCount (the default) never comes here: the
// poll pass stores its changes as they are read. A filtered tag's every fresh
// level goes through filterInputLevel, whoever read it: the poll pass with
// the time of its read, an event-driven reader with the kernel's time of the
// edge. Debounce and chatter then apply alike.
//
// For a reader other than the poll pass: pass every level of a filtered tag
// that differs from its stored value, stamped on the pbsgetTime() clock (an
// edge event's monotonic time converted to it), and while inputFilterPending()
// also the current level at least once a cycle without an event; store what
// it accepts the way the poll pass stores a change, with acceptedStampMs.
//
// Everything here is the scan thread's: the filter state is written and read
// by it alone, without a lock, and its records go through the producers.
#pragma once

#include <cstdint>

#include "../tagdb/FilterTable.h"

// Fresh state for the tags just loaded, from g_tagFilters; allocates the
// chatter history here so that no pass allocates. polledCards() calls it at
// every start.
void prepareInputFilters();

// Whether the tag has filter settings at all.
inline bool inputFiltered(int index) { return g_tagFilters[index].active(); }

// Per tag: a candidate waits out its debounce, or the tag is blocked for
// chatter. Kept by InputFilter.cpp alone; read through inputFilterPending.
// Scan thread only, no lock.
extern bool g_inputFilterPending[kMaxTags];

// Whether the tag has a candidate waiting out its debounce or is blocked for
// chatter. While it does, its reader must pass its current level at least once
// a cycle even when it has not changed: an unchanged read is what accepts a
// candidate or releases a block. Inline: the poll pass asks for every input of
// a filtered card.
inline bool inputFilterPending(int index) { return g_inputFilterPending[index]; }

// Per card, indexed by the card's first tag (a tag is on one card at most):
// how many of its tags are pending. Kept by InputFilter.cpp alone, with
// g_inputFilterPending. Scan thread only, no lock.
extern uint16_t g_pendingTagsOfCard[kMaxTags];

// Whether any tag of the card is pending. While none is, a poll pass over the
// card needs to look no further than the stored value of an unchanged input.
inline bool inputFilterPendingOnCard(const InterfaceInfo& card) {
    return card.tagCount > 0 && g_pendingTagsOfCard[card.tagIndex[0]] != 0;
}

// Takes one fresh level of a filtered input, read (or seen to change) at stampMs
// on the pbsgetTime() clock. Returns true when the caller is to store the level
// as a change, exactly like an unfiltered one, but stamped acceptedStampMs (the
// first read of the new level). Chatter block and release are stored, recorded
// and logged here, and give false.
bool filterInputLevel(int index, uint8_t level, int64_t stampMs, int64_t& acceptedStampMs);

// A card declared removed: the levels its tags were waiting out are forgotten.
void dropInputCandidates(const InterfaceInfo& card);

// The quality bits that a good probe must leave on the tag: the chatter bits
// while it is blocked, else none.
uint8_t heldChatterBits(int index);
