// How well an event card's events arrive: edges the kernel dropped (its
// buffer overflowed) and an interrupt that stopped (a broken INT wire, an
// expander that no longer pulls it). A card whose changes come without their
// events is read every cycle from then on, as a card without an interrupt is
// polled. Kept and read by the scan thread alone, in its EventCard.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>

#include "ScanInternal.h"

struct EventCard;

struct EventDelivery {
    // One episode of dropped edges: the reads in a row that found some.
    uint64_t lostInEpisode = 0;
    uint32_t readsWithLoss = 0;
    // Lines a read found changed without an event; the edge is owed until the
    // card's lateEdgeUntilNs for the line.
    std::bitset<kMaxTagsPerInterface> unannounced;
    // When those edges are overdue: the card is read then to tell. Unset: none.
    std::chrono::steady_clock::time_point checkAt{};
    bool interruptStopped = false;  // read every cycle from then on
};

// After each read's events were taken: `lost` edges dropped by the kernel. The
// first read of an episode warns; its end logs the total if it spanned more
// reads.
void noteLostEvents(EventCard& card, uint32_t lost);

// A read found line `position` changed with no event; the edge is owed until
// `untilNs` (real-time clock), `readEndNs` being when the read ended.
void noteUnannouncedChange(EventCard& card, int position, uint64_t untilNs, uint64_t readEndNs);

// After a read's events were taken (before the read's own owed edges are
// set): an edge still owed past its time, for a change no event announced,
// means the interrupt stopped. Warns once and marks the card to be read every
// cycle.
void checkOwedEdges(EventCard& card, uint64_t readNs);

// Whether the card should be read now to tell whether owed edges came.
bool owedEdgesDue(const EventCard& card, std::chrono::steady_clock::time_point now);
