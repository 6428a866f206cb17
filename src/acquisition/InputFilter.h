// Debounce and chatter blocking of the input tags, on the scan thread.
//
// A tag without Debounce and ChatterCount (the default) never comes here: the
// poll pass stores its changes as they are read. A filtered tag's every fresh
// level read by the poll pass goes through filterInputLevel with the time of
// its read: a candidate starts at the first read of a new level. While
// inputFilterPending(), the reader passes the current level at least once a
// cycle even when unchanged, and stores what is accepted the way it stores a
// change, with the stamp given.
//
// A reader that sees every edge with the kernel's stamp (an event card) gives
// the edges instead, through filterInputEdge, and each read through
// filterInputRead: there the debounce runs from the edge that brought the line
// to its level, however many edges fall between two reads.
//
// The first good read of a card, at a start and after the card was declared
// removed, is the initial state, not a change: it is stored at once, stamped
// at the read, and counts towards no chatter window.
//
// Everything here is the scan thread's: the filter state is written and read
// by it alone, without a lock, and its records go through the producers.
#pragma once

#include <cstdint>

#include "../tagdb/FilterTable.h"
#include "../tagdb/PointSettings.h"

// Fresh state for the tags just loaded, from g_tagFilters; allocates the
// chatter history here so that no pass allocates. polledCards() calls it at
// every start.
void prepareInputFilters();

// Whether the tag has filter settings at all. A double point always has: its
// state comes from two lines, whose edges the filter puts together, and its
// Intermediate is a hold. A counter too: it counts each edge the filter
// accepts, one by one, however many fall between two reads.
inline bool inputFiltered(int index) {
    return g_tagFilters[index].active() || isDoublePoint(index) || isCounter(index);
}

// Per tag: a candidate waits out its debounce, or the tag is blocked for
// chatter. Kept by InputFilter.cpp alone; read through inputFilterPending.
// Scan thread only, no lock.
extern bool g_inputFilterPending[kMaxTags];

// Whether the tag has a candidate waiting out its debounce, is blocked for
// chatter, or waits for its card's first good read. While it does, its reader must pass its current level at least once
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

// Takes one fresh level of a filtered input, read at stampMs on the
// pbsgetTime() clock. Returns true when the caller is to store the level as a
// change, exactly like an unfiltered one, but stamped acceptedStampMs (the
// first read of the new level; the read itself for the card's first good read). Chatter block and release are stored,
// recorded and logged here, and give false.
bool filterInputLevel(int index, uint8_t level, int64_t stampMs, int64_t& acceptedStampMs);

// A change accepted by the edge-driven entries: the level and its time tag.
struct AcceptedLevel {
    uint8_t level = 0;
    int64_t stampMs = 0;
};

// Whether the edge-driven entries take the tag (filter settings and state
// made for this start).
bool inputFilterOnEdges(int index);
// An edge of the tag's line, stamped stampMs on the pbsgetTime() clock (the
// kernel's real-time stamp in ms), to the other level than the last edge or
// read left it at: give every edge in time order, and before the read that
// follows it. True when the caller is to store `accepted` as a change, like an
// unfiltered one: a candidate held Debounce ms until this edge, stamped at its
// own edge.
// `toggle`: the bit of the level that the edge flips (2 for a double point's
// on line, 1 for every other line).
bool filterInputEdge(int index, int64_t stampMs, AcceptedLevel& accepted, uint8_t toggle = 1);
// A read of the line at stampMs, after the edges stamped before it: accepts a
// candidate held Debounce ms since its edge, releases a quiet block, takes a
// level that no edge announced as an edge at the read, and is the initial
// state at the card's first good read. True when the caller is to store
// `accepted` as a change.
bool filterInputRead(int index, uint8_t level, int64_t stampMs, AcceptedLevel& accepted);

// A card declared removed: the levels its tags were waiting out are forgotten,
// and its next good read is their initial state again.
void dropInputCandidates(const InterfaceInfo& card);

// The quality bits that a good probe must leave on the tag: the chatter bits
// while it is blocked and a faulty double point's bits, else none.
uint8_t heldChatterBits(int index);
