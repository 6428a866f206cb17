// Tag records: key rule, clock, tag count and the consistent live-state access.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "PiMutex.h"
#include "PointSettings.h"
#include "TagDatabase.h"

namespace {

// Each tag's live triple is kept in a small ring of slots. A writer fills the
// slot after the newest one and then publishes it by advancing the tag's
// counter, so a reader copies a slot that no writer touches while it reads:
// it never waits, whatever happened to a writer. The slot it read is only
// reused after kLiveSlots - 1 further writes have been published; a reader
// that finds the counter moved that far (it was preempted for that long)
// reads again. Field stores are releases and field loads acquires, so a
// reader that saw any field of a reused slot also sees the counter that says
// so; this needs no fences, which the thread sanitizer cannot follow.
constexpr uint32_t kLiveSlots = 4;

struct LiveRing {
    std::atomic<uint32_t> published{0};
    TagLiveState slots[kLiveSlots]{};
};

LiveRing liveRings[kMaxTags];

// Writers of one tag (the scan thread, output writes from any runtime thread)
// exclude each other, so a read-modify-write of the triple is never lost.
PiMutex liveWriters[kMaxTags];

template <typename T>
T loadField(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

template <typename T>
void storeField(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

TagLiveState loadSlot(TagLiveState& slot) {
    return TagLiveState{loadField(slot.value), loadField(slot.quality), loadField(slot.timestamp)};
}

// Under the tag's writer mutex: the newest published state.
TagLiveState newestLocked(int index) {
    LiveRing& ring = liveRings[index];
    return loadSlot(ring.slots[ring.published.load(std::memory_order_relaxed) % kLiveSlots]);
}

// Under the tag's writer mutex: fills the next slot, publishes it, and mirrors
// it into the tag record and the stored levels, where DigitalInputOutput_TagRead
// and the poll pass read the value alone.
void publishLocked(int index, const TagLiveState& state) {
    LiveRing& ring = liveRings[index];
    uint32_t next = ring.published.load(std::memory_order_relaxed) + 1;
    TagLiveState& slot = ring.slots[next % kLiveSlots];
    storeField(slot.value, state.value);
    storeField(slot.quality, state.quality);
    storeField(slot.timestamp, state.timestamp);
    ring.published.store(next, std::memory_order_release);
    TagInfo& tag = Tag[index];
    storeField(tag.value, state.value);
    storeField(tag.quality, state.quality);
    storeField(tag.timestamp, state.timestamp);
    if (!isCounter(index)) storeField(g_storedLevels[index], levelOfValue(state.value));
}

}  // namespace

int64_t millisecondsOf(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000 + static_cast<int64_t>(time.tv_nsec) / 1000000;
}

int64_t pbsgetTime() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return millisecondsOf(now);
}

std::string interfaceKey(int i2cBus, int id) {
    char key[24];
    std::snprintf(key, sizeof key, "%d_%d", i2cBus, id);
    return key;
}

bool cardHasOutputTag(const InterfaceInfo& card) {
    for (int position = 0; position < card.tagCount; ++position)
        if (isOutputType(Tag[card.tagIndex[position]].type)) return true;
    return false;
}

int tagCountNow() { return std::atomic_ref<int32_t>(Tagcount).load(std::memory_order_acquire); }

void setTagCount(int count) { std::atomic_ref<int32_t>(Tagcount).store(count, std::memory_order_release); }

bool isValidTagIndex(int index) { return index >= 0 && index < tagCountNow(); }

TagLiveState readTagLive(int index) {
    LiveRing& ring = liveRings[index];
    for (;;) {
        uint32_t before = ring.published.load(std::memory_order_acquire);
        TagLiveState state = loadSlot(ring.slots[before % kLiveSlots]);
        if (ring.published.load(std::memory_order_acquire) - before < kLiveSlots - 1) return state;
    }
}

void writeTagLive(int index, const TagLiveState& state) {
    std::lock_guard<PiMutex> writer(liveWriters[index]);
    publishLocked(index, state);
}

void writeCounterLive(int index, const TagLiveState& state, uint8_t level) {
    std::lock_guard<PiMutex> writer(liveWriters[index]);
    publishLocked(index, state);
    storeField(g_storedLevels[index], level);
}

void writeCounterLevel(int index, uint8_t level) {
    std::lock_guard<PiMutex> writer(liveWriters[index]);
    storeField(g_storedLevels[index], level);
}

void resyncStoredLevel(int index) {
    std::lock_guard<PiMutex> writer(liveWriters[index]);
    storeField(g_storedLevels[index], isCounter(index) ? uint8_t{0} : levelOfValue(newestLocked(index).value));
}

void writeTagValue(int index, double value) {
    std::lock_guard<PiMutex> writer(liveWriters[index]);
    TagLiveState state = newestLocked(index);
    state.value = value;
    publishLocked(index, state);
}

bool changeTagQuality(int index, uint8_t keepMask, uint8_t setBits, TagLiveState& after) {
    DIDO_ASSERT_SCAN_THREAD();
    std::lock_guard<PiMutex> writer(liveWriters[index]);
    TagLiveState state = newestLocked(index);
    uint8_t quality = withClockQuality(static_cast<uint8_t>((state.quality & keepMask) | setBits));
    if (quality == state.quality) return false;
    state.quality = quality;
    state.timestamp = pbsgetTime();
    publishLocked(index, state);
    after = state;
    return true;
}

bool markTagQuality(int index, uint8_t keepMask, uint8_t setBits) {
    std::lock_guard<PiMutex> writer(liveWriters[index]);
    TagLiveState state = newestLocked(index);
    uint8_t quality = static_cast<uint8_t>((state.quality & keepMask) | setBits);
    if (quality == state.quality) return false;
    state.quality = quality;
    state.timestamp = pbsgetTime();
    publishLocked(index, state);
    return true;
}

TagLiveState writeOutputState(int index, double value, uint8_t keepMask, uint8_t setBits, int64_t timestamp) {
    std::lock_guard<PiMutex> writer(liveWriters[index]);
    TagLiveState state = newestLocked(index);
    state.value = value;
    state.quality = withClockQuality(static_cast<uint8_t>((state.quality & keepMask) | setBits));
    state.timestamp = timestamp;
    publishLocked(index, state);
    return state;
}

TagLiveState stampTagQuality(int index, uint8_t keepMask, uint8_t setBits, int64_t timestamp) {
    DIDO_ASSERT_SCAN_THREAD();
    std::lock_guard<PiMutex> writer(liveWriters[index]);
    TagLiveState state = newestLocked(index);
    state.quality = withClockQuality(static_cast<uint8_t>((state.quality & keepMask) | setBits));
    state.timestamp = timestamp;
    publishLocked(index, state);
    return state;
}

ExternTagData makeChangeRecord(const TagLiveState& state) {
    ExternTagData record;
    std::memset(&record, 0, sizeof record);
    record.value = state.value;
    record.quality = state.quality;
    record.timestamp = state.timestamp;
    return record;
}

void copyField(char* field, std::size_t fieldSize, const char* text) {
    std::size_t length = text ? std::strlen(text) : 0;
    if (length > fieldSize - 1) length = fieldSize - 1;
    if (length) std::memcpy(field, text, length);
    std::memset(field + length, 0, fieldSize - length);
}

void Re_init_all_globle_variable() {
    // Nothing to reset here: every start reloads the configuration, rebuilds the
    // registry and replaces the queues on the scan thread, while the runtime may
    // still be reading what the last start left.
}
