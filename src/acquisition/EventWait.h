// Input cards whose lines deliver edge events: the scan loop waits on their
// request descriptors instead of pausing, and reads such a card only when it
// has events and once per health pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "EventDelivery.h"
#include "ScanInternal.h"

// The events seen on one line since the card was last read.
struct LineEvents {
    uint32_t count = 0;
    uint64_t firstNs = 0;   // real-time clock, as the kernel stamps them
    uint64_t secondNs = 0;  // the first once the first is taken for an earlier read
    uint64_t lastNs = 0;
};

// One edge of a filtered line, kept for that line's filter until the read
// after it.
struct FilterEdge {
    uint64_t ns;  // real-time clock, as the kernel stamps it
    int position;
};

// Made by takeEventCards, kept and read by the scan thread alone.
struct EventCard {
    int chip = -1;
    InterfaceInfo* card = nullptr;
    int inputCount = 0;
    // The lines of its request: the inputs, then its double points' Pin2
    // lines. Edges, their parity and the lines' last levels are kept per
    // line; values are recorded per input.
    int lineCount = 0;
    uint32_t lastSeqno = 0;
    // The request reports an error or its reads fail with ENODEV (chip gone):
    // waited on and read no more; the health probes read the card.
    bool hungUp = false;
    bool filtered = false;  // some input has debounce or chatter settings
    // The filtered lines' edges in the order taken, every one of them: their
    // debounce runs on the edges, not on one level per read. Reserved once;
    // edges beyond its capacity are lost edges.
    std::vector<FilterEdge> filterEdges;
    bool filterEdgesLost = false;
    // The card was healthy at its last read: a removal declared since is seen
    // at the next, which voids the events queued before it.
    bool wasHealthy = true;
    // The card was declared removed and has not been read well since: events
    // prove nothing, its next good read learns the levels.
    bool levelsVoid = false;
    // Events stamped before the read that follows them belong to that read;
    // later ones are kept for the next.
    LineEvents pending[kMaxTagsPerInterface];
    // The lines' levels at the last good read (a double point's on line by its
    // own level, not the tag's value), when the edges since it are all known.
    bool levelsKnown = false;
    uint8_t lastLevels[kMaxTagsPerInterface] = {};
    // Per line: a read found a level whose edge had not been queued yet; that
    // edge's event, stamped no later than this (real-time ns), is the change
    // already recorded. 0: none is owed.
    uint64_t lateEdgeUntilNs[kMaxTagsPerInterface] = {};
    // Events taken from the queue but stamped after a good read: the card is
    // read again at once, since no descriptor will say so.
    bool edgesPending = false;
    EventDelivery delivery{};
};
using EventCards = std::vector<EventCard>;

// Moves the cards whose handle delivers edge events out of the poll list. Scan thread.
EventCards takeEventCards(PolledCards& cards);

// Reads the card and its queued events and records what changed: a line read
// at a new level is stamped with its first event (the read time without one);
// a line with events that reads its old level had a pulse, recorded as two
// changes. A filtered line's edges go to its filter one by one. Lost events
// are reported as a warning, once per episode, and a change that came without
// its event marks the card to be read every cycle. A card declared removed
// keeps no event: its next good read is the initial state of its lines,
// stamped at the read.
// `queued` says what the caller's poll found, which spares a system call;
// unknown, the queue is looked at first. Returns whether the card answered
// the read. Scan thread: records through the producers.
enum class EventsQueued { Unknown, Yes, No };
bool serviceEventCard(EventCard& card, uint8_t* levels, EventsQueued queued = EventsQueued::Unknown);

// The scan loop while at least one card delivers events: polled cards are
// still read every cycle and every card is probed each health interval; an
// event card's reconcile read before the health pass is its probe, so the
// read that finds a removed card back is its own.
// Scan thread; stop ends its wait through wakeScanThread.
void runEventLoop(PolledCards& polled, EventCards& events, std::chrono::milliseconds cyclePause, long healthIntervalMs,
                  uint8_t* levels);

// Runs the calling scan thread SCHED_FIFO at the configured priority, if any.
// Scan thread, after its set-up.
void applyScanPriority();
