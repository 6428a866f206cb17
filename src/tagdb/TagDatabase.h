// The driver's shared state: the tag table, the interface registry, the chip map,
// the per-tag change queues, the run flag and the millisecond clock.
//
// Who touches what, and why no runtime call can see a torn or vanished object,
// nor wait for a thread that may be preempted (the runtime's threads may run
// SCHED_FIFO above the scan thread):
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
//   write that outlasts a restart never stores into another configuration.
// - g_queueVectorsLock: held while the queue and mutex vectors are replaced, and
//   while a runtime thread takes a queue. The tag's own mutex still guards every
//   append and every take.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

struct TagInfo {
    char name[kTagNameSize];
    char type[kTagTypeSize];
    int32_t pin;
    int32_t cfgQuality;
    int32_t cfgRetain;
    int32_t cfgInit;
    int32_t cfgLog;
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

struct InterfaceInfo {
    int32_t i2cBus;
    int32_t id;
    int32_t tagIndex[kMaxTagsPerInterface];
    int32_t pins[kMaxTagsPerInterface];
    int32_t tagCount;
    int32_t gpioChip;
    int32_t lineFd;  // below 1: no line handle
    bool healthy;
    int32_t failCount;
    bool eventLines;  // lineFd is a v2 request with edge events
};

extern KorvelLogger::Logger gLogger;
extern TagInfo Tag[kMaxTags];
extern int32_t Tagcount;
extern std::unordered_map<std::string, InterfaceInfo> g_Interface;
extern std::vector<PiMutex> g_tagMutexes;
extern std::map<std::string, int> GPIOChip;
extern std::string g_filename;
extern std::vector<std::deque<ExternTagData>> g_tagBuffers;
extern int32_t g_DefaultQuality;
extern std::atomic<bool> DIDOdrvrunning;

extern PiMutex g_tableLock;
extern PiMutex g_queueVectorsLock;
// Advanced by every configuration load, under g_tableLock.
extern uint64_t g_loadGeneration;

// Wall-clock milliseconds since the epoch; the part below a millisecond is dropped.
int64_t pbsgetTime();
int64_t millisecondsOf(const struct timespec& time);

// "%d_%d" of bus and ID: the one key rule that the loader, chip discovery and
// the output write share.
std::string interfaceKey(int i2cBus, int id);

// Exactly "DO". Inline, like the two helpers below: the poll pass calls them
// for every input of every card.
inline bool isOutputType(const char* type) { return type[0] == 'D' && type[1] == 'O' && type[2] == '\0'; }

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

int tagCountNow();
void setTagCount(int count);
bool isValidTagIndex(int index);  // 0 .. Tagcount - 1

struct TagLiveState {
    double value;
    uint8_t quality;
    int64_t timestamp;
};

TagLiveState readTagLive(int index);
inline double readTagValue(int index) {
    return std::atomic_ref<double>(Tag[index].value).load(std::memory_order_acquire);
}

// A card read yields levels 0 and 1 only; a value whose integer part is
// neither matches no level, as the value itself would not.
inline constexpr uint8_t kNoLevel = 0xFF;
inline uint8_t levelOfValue(double value) {
    int level = truncateToInt(value);
    return level == 0 || level == 1 ? static_cast<uint8_t>(level) : kNoLevel;
}

// Each tag's newest value as a level, kept by every writer of the live state
// beside the value itself: the poll pass compares a card's fresh levels with
// its tags' stored values at the cost of one byte load per input.
extern uint8_t g_storedLevels[kMaxTags];
inline uint8_t storedLevel(int index) {
    return std::atomic_ref<uint8_t>(g_storedLevels[index]).load(std::memory_order_acquire);
}
void writeTagLive(int index, const TagLiveState& state);
// Stores a new value and keeps quality and timestamp, as one update.
void writeTagValue(int index, double value);
// Sets quality to (quality & keepMask) | setBits as one update; when that
// changes it, stamps the tag with pbsgetTime(), stores the new state in
// `after` and returns true.
bool changeTagQuality(int index, uint8_t keepMask, uint8_t setBits, TagLiveState& after);

// A zero-filled record carrying the tag's live state.
ExternTagData makeChangeRecord(const TagLiveState& state);

// Appends under the tag's mutex, dropping the oldest record of a full queue.
// Returns the queue length after the append (0 when the tag has no queue).
std::size_t appendChangeRecord(int index, const ExternTagData& record);

// A producer's change as one step under the tag's mutex: change() updates the
// tag's live state and returns the record for it, which is appended; then
// whileLocked(queueLength, record) runs before the mutex is released. Because
// the live state and its record change together, a take never sees a state
// whose record is still to come. Returns the queue length (0 without a queue,
// when the change is still made).
template <typename Change, typename WhileLocked>
std::size_t commitTagChange(int index, Change&& change, WhileLocked&& whileLocked);

// Swaps the tag's queue with an empty one under its mutex and reads the tag's
// live state under the same mutex. False when the tag has no queue (yet); the
// state is then read all the same.
bool takeChangeQueue(int index, std::deque<ExternTagData>& taken, TagLiveState& current);

// Replaces the queues and mutexes by count new, empty ones.
void replaceChangeQueues(int count);

// Implementation detail of the template above: the append under the tag's
// mutex, which also notes a drop for the overflow messages.
void appendLocked(int index, std::deque<ExternTagData>& queue, const ExternTagData& record);

template <typename Change, typename WhileLocked>
std::size_t commitTagChange(int index, Change&& change, WhileLocked&& whileLocked) {
    DIDO_ASSERT_SCAN_THREAD();
    if (index < 0 || static_cast<std::size_t>(index) >= g_tagBuffers.size()) {
        change();
        return 0;
    }
    std::lock_guard<PiMutex> guard(g_tagMutexes[index]);
    std::deque<ExternTagData>& queue = g_tagBuffers[index];
    ExternTagData record = change();
    appendLocked(index, queue, record);
    whileLocked(queue.size(), record);
    return queue.size();
}

// Bounded copy of text into a fixed NUL-terminated field; longer text is cut.
void copyField(char* field, std::size_t fieldSize, const char* text);
template <std::size_t N>
void copyField(char (&field)[N], const char* text) {
    copyField(field, N, text);
}

// Loads the XML configuration into the tag table and the registry.
void loadDriverXML(const std::string& path);

// The reset hook that start calls before it launches the worker thread.
void Re_init_all_globle_variable();
