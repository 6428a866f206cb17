// The driver's shared state: the tag table, the interface registry, the chip map,
// the per-tag change queues, the run flag and the millisecond clock.
//
// Who touches what, and why no runtime call can see a torn or vanished object,
// nor wait for a thread that may be preempted (the runtime's threads may run
// SCHED_FIFO above the scan thread). Each declaration below repeats its own
// rule: who writes it, who reads it, under which lock.
// - The scan thread is the only writer of the tag records' configuration fields,
//   of Tagcount, g_Interface and GPIOChip, and the only one that replaces the queue
//   and mutex vectors. It reads all of them without a lock.
// - A tag's live fields (value, quality, timestamp) are only read and written
//   through readTagLive/writeTagLive and their kin. Readers never wait: each tag
//   keeps its triple in a ring of slots, a writer fills a free slot and then
//   publishes it, and a reader copies the published one, so it sees one
//   consistent triple however long a writer is held up. Writers of one tag
//   exclude each other with a priority-inheritance mutex. The tag record's
//   fields mirror the newest triple (atomic stores), for readers of the value
//   alone.
// - Tagcount is read and written atomically (tagCountNow/setTagCount).
// - Every lock is a PiMutex (priority inheritance), taken in this order:
//   g_tableLock, then g_queueVectorsLock, then a tag's mutex in g_tagMutexes,
//   then a tag's live-state writer mutex.
// - g_tableLock: the scan thread holds it while it rewrites tag configuration
//   (and advances g_loadGeneration) or inserts into GPIOChip; an output write
//   holds it while it reads a tag's configuration and looks its chip up, and
//   again while it checks the generation and stores the written value, so a
//   write that outlasts a restart never stores into another configuration; a
//   write on a held output line holds it once, across its set and read-back.
// - g_queueVectorsLock: held while the queue and mutex vectors are replaced, and
//   while a runtime thread takes a queue. The tag's own mutex still guards every
//   append and every take.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <time.h>

#include "IDDriver.h"
#include "KorvelLogger.h"
#include "Limits.h"
#include "PiMutex.h"
#include "ScanThreadRole.h"

// Bus -1 / ID -2: the on-board output interface on chip 0. Polling, handle
// set-up and health checks pass over it.
inline constexpr char kDoInterfaceKey[] = "-1_-2";

// A tag record. Configuration fields: written by the scan thread's load under
// g_tableLock; read by the scan thread without a lock, by output writes under
// g_tableLock. Live fields: see value.
struct TagInfo {
    char name[kTagNameSize];
    char type[kTagTypeSize];
    int32_t pin;
    int32_t cfgQuality;
    int32_t cfgRetain;
    int32_t cfgInit;
    int32_t cfgLog;
    // The live fields mirror the tag's newest live state: written only by
    // writeTagLive and its kin under the tag's live-state writer mutex, with
    // atomic stores; read atomically (readTagValue) by any thread without a lock.
    double value;
    uint8_t quality;
    int64_t timestamp;
    char interfaceName[kInterfaceNameSize];
    int32_t i2cBus;
    int32_t id;
};

// The live fields are accessed through std::atomic_ref, which needs natural alignment.
static_assert(offsetof(TagInfo, value) % alignof(double) == 0, "TagInfo::value alignment");
static_assert(offsetof(TagInfo, timestamp) % 8 == 0, "TagInfo::timestamp alignment");
static_assert(alignof(TagInfo) >= 8, "TagInfo alignment");

// A card record in g_Interface: every field is the scan thread's alone. The
// load writes the record (under g_tableLock), chip discovery gpioChip,
// line-handle set-up and release lineFd and eventLines, the health pass
// healthy and failCount; the scan thread reads them without a lock, and no
// runtime thread reads them at all.
struct InterfaceInfo {
    int32_t i2cBus;
    int32_t id;
    int32_t tagIndex[kMaxTagsPerInterface];
    int32_t pins[kMaxTagsPerInterface];
    int32_t tagCount;
    int32_t gpioChip;
    int32_t lineFd;  // below 1: no line handle; the descriptor is owned by the line-handle set-up
    bool healthy;
    int32_t failCount;
    bool eventLines;  // lineFd is a v2 request with edge events
    // Double points: the second ("off") lines of its double-point tags, requested
    // after the tag positions (pins[tagCount..]) in the card's one request, so
    // that one read gives both contacts. pairedLine, by line position: the other
    // line of the pair plus one (a tag position's Pin2 line, a Pin2 line's tag
    // position); 0 for a plain tag's line. Written by the load's point
    // settings; all zero without Pin2.
    int32_t extraLines;
    uint8_t pairedLine[kMaxTagsPerInterface];
};

// The lines of the card's request: one per tag, then the Pin2 lines.
inline int lineCountOf(const InterfaceInfo& card) { return card.tagCount + card.extraLines; }
// The tag position whose value the line at `line` feeds.
inline int tagPositionOfLine(const InterfaceInfo& card, int line) {
    return line < card.tagCount ? line : card.pairedLine[line] - 1;
}

// Named by the worker at each start before it creates the scan thread; used by
// every thread. Its output lock is a PiMutex.
extern KorvelLogger::Logger gLogger;
// See TagInfo for the rule of each field.
extern TagInfo Tag[kMaxTags];
// Written by the scan thread's load, read by any thread: only through
// tagCountNow/setTagCount, which access it atomically.
extern int32_t Tagcount;
// Rebuilt by the scan thread's load under g_tableLock; otherwise written and
// read by the scan thread alone, without a lock (see InterfaceInfo).
extern std::unordered_map<std::string, InterfaceInfo> g_Interface;
// Replaced by the scan thread (replaceChangeQueues) under g_queueVectorsLock;
// a runtime thread's take reads the vector under g_queueVectorsLock, and the
// scan thread's appends read it without that lock (it is their only writer).
// Each mutex guards its tag's queue in g_tagBuffers.
extern std::vector<PiMutex> g_tagMutexes;
// Inserted into by the scan thread (load, chip discovery) under g_tableLock and
// read by it without a lock; output writes look chips up under g_tableLock.
extern std::map<std::string, int> GPIOChip;
// Written by the worker before it creates the scan thread, which reads it: the
// thread's creation orders the two.
extern std::string g_filename;
// The vector: as g_tagMutexes. A tag's queue: appended to by the scan thread
// and taken by runtime threads, both under the tag's mutex in g_tagMutexes.
extern std::vector<std::deque<ExternTagData>> g_tagBuffers;
// Written by the scan thread's load under g_tableLock, read by the scan
// thread's health pass without a lock.
extern int32_t g_DefaultQuality;
// Raised by start and lowered by stop (any runtime thread, under the driver's
// state mutex); read by the scan thread's loops. Atomic.
extern std::atomic<bool> DIDOdrvrunning;

// Guards tag configuration, GPIOChip and g_loadGeneration against the scan
// thread's load while a runtime thread's output write reads them. Taken first.
extern PiMutex g_tableLock;
// Guards the queue and mutex vectors while they are replaced and while a
// runtime thread takes a queue. Taken after g_tableLock, before a tag's mutex.
extern PiMutex g_queueVectorsLock;
// Advanced by every configuration load (scan thread) and read by output writes,
// both under g_tableLock.
extern uint64_t g_loadGeneration;

// Puts the globals above back to their state at library load: no cards, no
// chips, no tags, no queues, no file, the default quality 64. For tests and
// fuzz targets that load configurations one after another in one process;
// hidden like the rest of the tag database. Called only while no driver runs
// (no scan thread, no runtime thread), so it takes no lock.
void resetTagDatabase();

// Wall-clock milliseconds since the epoch; the part below a millisecond is dropped.
int64_t pbsgetTime();
int64_t millisecondsOf(const struct timespec& time);

// "%d_%d" of bus and ID: the one key rule that the loader, chip discovery and
// the output write share.
std::string interfaceKey(int i2cBus, int id);

// Exactly "DO". Inline, like the two helpers below: the poll pass calls them
// for every input of every card.
inline bool isOutputType(const char* type) { return type[0] == 'D' && type[1] == 'O' && type[2] == '\0'; }
// A stored type holding ".s": the tag belongs to its card but takes no line on it.
inline bool isShadowType(const char* type) { return std::strstr(type, ".s") != nullptr; }
// The tags the driver reads from a line: neither outputs nor ".s" types.
inline bool isPolledInputType(const char* type) { return !isOutputType(type) && !isShadowType(type); }

// A card whose list holds an output tag is an output card: it gets no line
// handle and is neither polled nor probed.
bool cardHasOutputTag(const InterfaceInfo& card);

// Truncation toward zero that saturates at the int limits; NaN gives 0.
inline int truncateToInt(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return 2147483647;
    if (value <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(value);
}

// Any thread, no lock: an atomic load.
int tagCountNow();
// The scan thread's load only: an atomic store.
void setTagCount(int count);
bool isValidTagIndex(int index);  // 0 .. Tagcount - 1; any thread

struct TagLiveState {
    double value;
    uint8_t quality;
    int64_t timestamp;
};

// Any thread, never waits: copies the published slot of the tag's ring and
// checks that it was not reused meanwhile.
TagLiveState readTagLive(int index);
// Any thread, never waits: the value alone, one atomic load.
inline double readTagValue(int index) {
    return std::atomic_ref<double>(Tag[index].value).load(std::memory_order_acquire);
}

// A card read yields levels 0 and 1 for a plain input, 0 to 3 for a double
// point; a value whose integer part is none of them matches no level, as the
// value itself would not (and a plain input's 0 or 1 never matches 2 or 3).
inline constexpr uint8_t kNoLevel = 0xFF;
inline uint8_t levelOfValue(double value) {
    int level = truncateToInt(value);
    return level >= 0 && level <= 3 ? static_cast<uint8_t>(level) : kNoLevel;
}

// Each tag's newest value as a level, kept by every writer of the live state
// beside the value itself: the poll pass compares a card's fresh levels with
// its tags' stored values at the cost of one byte load per input. Written
// under the tag's live-state writer mutex with atomic stores; read atomically
// by the scan thread without a lock.
extern uint8_t g_storedLevels[kMaxTags];
inline uint8_t storedLevel(int index) {
    return std::atomic_ref<uint8_t>(g_storedLevels[index]).load(std::memory_order_acquire);
}
// The live-state writers. Any thread; each takes the tag's live-state writer
// mutex (a PiMutex, last in the lock order) for the update alone, so writers
// of one tag exclude each other and readers never wait for them.
// writeTagLive: the scan thread (load, producers).
void writeTagLive(int index, const TagLiveState& state);
// A pulse counter's live state (its count) and its line's level, which it
// keeps in the stored levels instead of its value's; and the level alone, for
// an accepted edge that makes no record. The scan thread.
void writeCounterLive(int index, const TagLiveState& state, uint8_t level);
void writeCounterLevel(int index, uint8_t level);
// The stored level from the tag's value again (0 for a counter, until its
// first read): the load, once the tags' kinds are known.
void resyncStoredLevel(int index);
// Stores a new value and keeps quality and timestamp, as one update. Output
// writes on runtime threads, under g_tableLock.
void writeTagValue(int index, double value);
// Sets quality to (quality & keepMask) | setBits as one update; when that
// changes it, stamps the tag with pbsgetTime(), stores the new state in
// `after` and returns true. Producer-only: the scan thread (checked in debug
// and test builds), under the tag's mutex when its record is queued.
bool changeTagQuality(int index, uint8_t keepMask, uint8_t setBits, TagLiveState& after);

// As changeTagQuality, for an output's state set by the driver itself (the
// heartbeat's safe state and its end): any thread, no record, and no check
// of the scan thread, since outputs have no producer.
bool markTagQuality(int index, uint8_t keepMask, uint8_t setBits);

// Stores an output's written value, its quality as (quality & keepMask) |
// setBits with the clock's bits, and the write's timestamp, as one update;
// returns the new state. Output writes with ReadBack, under g_tableLock.
TagLiveState writeOutputState(int index, double value, uint8_t keepMask, uint8_t setBits, int64_t timestamp);
// Sets an output's quality to (quality & keepMask) | setBits, with the
// clock's bits, and its timestamp to `timestamp`, keeping its value, as one
// update; returns the new state. Producer-only: the scan thread, recording
// an output write's result under the tag's mutex.
TagLiveState stampTagQuality(int index, uint8_t keepMask, uint8_t setBits, int64_t timestamp);

// A zero-filled record carrying the tag's live state.
ExternTagData makeChangeRecord(const TagLiveState& state);

// Appends under the tag's mutex, dropping the oldest record of a full queue.
// Returns the queue length after the append (0 when the tag has no queue).
// Producer-only, as commitTagChange.
std::size_t appendChangeRecord(int index, const ExternTagData& record);

// A producer's change as one step under the tag's mutex: change() updates the
// tag's live state and returns the record for it, which is appended; then
// whileLocked(queueLength, record) runs before the mutex is released (the
// change's one debug line), so it must stay short: a runtime thread taking the
// queue may be waiting. Because
// the live state and its record change together, a take never sees a state
// whose record is still to come. Returns the queue length (0 without a queue,
// when the change is still made). Producer-only: the scan thread (checked in
// debug and test builds); it reads the queue vectors without
// g_queueVectorsLock, because only it replaces them.
template <typename Change, typename WhileLocked>
std::size_t commitTagChange(int index, Change&& change, WhileLocked&& whileLocked);

// Swaps the tag's queue with an empty one under its mutex and reads the tag's
// live state under the same mutex. False when the tag has no queue (yet); the
// state is then read all the same. Runtime threads, under g_queueVectorsLock
// and then the tag's mutex.
bool takeChangeQueue(int index, std::deque<ExternTagData>& taken, TagLiveState& current);

// Logs, per tag, how many records its queue dropped before the runtime's takes
// since the last report; a take only counts them. The scan thread, at each
// health pass and as it begins and ends; each tag's mutex for the count alone.
void reportDroppedRecords();

// Replaces the queues and mutexes by count new, empty ones. The scan thread's
// set-up, under g_queueVectorsLock.
void replaceChangeQueues(int count);

// Implementation details of the template above. appendLocked appends under the
// tag's mutex (held by the caller) and notes a drop for the overflow messages;
// true when the append began an overflow episode, whose warning the caller then
// logs with warnQueueFull once the mutex is released: a runtime thread taking
// the queue must not wait for the log's output.
bool appendLocked(int index, std::deque<ExternTagData>& queue, const ExternTagData& record);
void warnQueueFull(int index);

template <typename Change, typename WhileLocked>
std::size_t commitTagChange(int index, Change&& change, WhileLocked&& whileLocked) {
    DIDO_ASSERT_SCAN_THREAD();
    if (index < 0 || static_cast<std::size_t>(index) >= g_tagBuffers.size()) {
        change();
        return 0;
    }
    std::size_t length = 0;
    bool overflowBegan = false;
    {
        std::lock_guard<PiMutex> guard(g_tagMutexes[index]);
        std::deque<ExternTagData>& queue = g_tagBuffers[index];
        ExternTagData record = change();
        overflowBegan = appendLocked(index, queue, record);
        length = queue.size();
        whileLocked(length, record);
    }
    if (overflowBegan) warnQueueFull(index);
    return length;
}

// Bounded copy of text into a fixed NUL-terminated field; longer text is cut.
void copyField(char* field, std::size_t fieldSize, const char* text);
template <std::size_t N>
void copyField(char (&field)[N], const char* text) {
    copyField(field, N, text);
}

// Loads the XML configuration into the tag table and the registry. The scan
// thread's set-up; it holds g_tableLock while it writes the configuration.
void loadDriverXML(const std::string& path);

// The reset hook that start calls before it launches the worker thread; it
// touches nothing.
void Re_init_all_globle_variable();
