// What the acquisition files share with the driver object, the tests and the
// benchmarks: the passes, the polled card list, the probe and the change entry.
// Internal to the plug-in: none of it is exported. Everything here runs on the
// scan thread (or, in tests and benchmarks, on one thread while no scan thread
// runs), except wakeScanThread.
#pragma once

#include <cstdint>
#include <vector>

#include "../tagdb/TagDatabase.h"
#include "Acquisition.h"

// Probes one card and updates its health state and its tags' qualities.
// Scan thread: writes the card's healthy and failCount without a lock, and
// the qualities through the producer functions.
void check_interface_health(InterfaceInfo& card);
// The same for a read of the card that the caller has made: `answered` says
// whether it succeeded. Scan thread.
void recordProbeResult(InterfaceInfo& card, bool answered);

// The input cards that a poll pass reads, in GPIOChip key order: every key that
// is configured and is not the DO interface key. Both maps change only during
// the scan thread's set-up, so the list is made once per start and each pass
// reads its cards without a lookup. Each pass compares a card's fresh levels
// with its tags' stored values, not with levels it kept itself: a value stored
// by anyone else is corrected at the next pass. Made, kept and read by the
// scan thread alone; `card` points into g_Interface, valid until the next load.
struct PolledCard {
    int chip;
    InterfaceInfo* card;
    int inputCount;  // the positions before the first output tag of the list
    bool filtered;   // some input has debounce or chatter settings
};
using PolledCards = std::vector<PolledCard>;
PolledCards polledCards();

// One pass of each kind; the scan thread runs them, and tests and benchmarks
// drive them directly. The poll pass reads the cards that are not removed; the
// health pass probes every card, and a removed card's probe is its one read
// per health pass, whose levels it records as the poll pass would.
void pollPass(PolledCards& cards, uint8_t* levels);
void healthPass();
// A read of a card made just before a health pass, which that pass takes as
// the card's probe instead of reading it again.
struct CardRead {
    const InterfaceInfo* card;
    bool answered;
};
using CardReads = std::vector<CardRead>;
void healthPass(const CardReads& readBefore);

// Records one input change of an event card with its time tag (ms since the
// epoch), edge-stamped or filtered; a tag a moment earlier than the tag's last
// record is recorded at that record's. Producer-only: the scan thread (checked
// in debug and test builds, in commitTagChange).
void recordInputChangeAt(int index, int chip, uint8_t level, int64_t stampMs);

// Lowers nothing itself: wakes a scan thread that waits for edge events, so
// that stop ends it within one cycle, and so that an output write's result is
// recorded at once. Called after the run flag is lowered, by the runtime
// thread that stops the driver, and by output writers; writes the wake
// eventfd under a PiMutex that its close takes too.
void wakeScanThread();
// Closes the wake eventfd, which the next event wait makes again. Called by
// stop once the scan thread has ended, under the driver's state mutex: no
// thread then waits on it or writes to it.
void closeWakeDescriptor();

// The legacy loop's pass, with the card read as a parameter. Scan thread.
using LegacyCardRead = int (*)(int chip, InterfaceInfo& card, uint8_t* levels);
void legacyPollPass(LegacyCardRead read, uint8_t* levels);

// With Drv's ClockQuality set: asks the kernel whether the system clock is
// synchronised and, on a change, logs it once and sets the bits that the next
// records and time tags carry. Once at set-up and once per health pass, never
// per read. Scan thread.
void checkClockQuality();
// How checkClockQuality asks: true while the clock is not synchronised. The
// kernel's answer by default; tests put their own clock in its place while no
// scan thread runs.
using ClockUnsynchronisedProbe = bool (*)();
extern ClockUnsynchronisedProbe g_clockUnsynchronised;
bool kernelClockUnsynchronised();
