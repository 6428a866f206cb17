// Tag records: key rule, clock, tag count and the consistent live-state access.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "TagDatabase.h"

namespace {

// Per-tag sequence counters: odd while a writer is updating the live fields.
// Writers claim the counter by moving it from even to odd, so output writes
// from several runtime threads and the scan thread never interleave. Field
// stores are releases and field loads acquires: a reader that saw any part of
// a write in progress also sees the odd counter afterwards and retries. This
// needs no fences, which the thread sanitizer cannot follow.
std::atomic<uint32_t> tagSequence[kMaxTags];

template <typename T>
T loadField(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

template <typename T>
void storeField(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

uint32_t beginWrite(int index) {
    std::atomic<uint32_t>& sequence = tagSequence[index];
    uint32_t current = sequence.load(std::memory_order_relaxed);
    for (;;) {
        if ((current & 1u) == 0 &&
            sequence.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
            return current + 1;
        }
        if (current & 1u) {
            std::this_thread::yield();
            current = sequence.load(std::memory_order_relaxed);
        }
    }
}

void endWrite(int index, uint32_t claimed) {
    tagSequence[index].store(claimed + 1, std::memory_order_release);
}

void storeLive(TagInfo& tag, const TagLiveState& state) {
    storeField(tag.value, state.value);
    storeField(tag.quality, state.quality);
    storeField(tag.timestamp, state.timestamp);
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

int tagCountNow() {
    return std::atomic_ref<int32_t>(Tagcount).load(std::memory_order_acquire);
}

void setTagCount(int count) {
    std::atomic_ref<int32_t>(Tagcount).store(count, std::memory_order_release);
}

bool isValidTagIndex(int index) {
    return index >= 0 && index < tagCountNow();
}

TagLiveState readTagLive(int index) {
    std::atomic<uint32_t>& sequence = tagSequence[index];
    TagInfo& tag = Tag[index];
    for (;;) {
        uint32_t before = sequence.load(std::memory_order_acquire);
        if (before & 1u) {
            std::this_thread::yield();
            continue;
        }
        TagLiveState state{loadField(tag.value), loadField(tag.quality), loadField(tag.timestamp)};
        if (sequence.load(std::memory_order_relaxed) == before) return state;
    }
}

void writeTagLive(int index, const TagLiveState& state) {
    uint32_t claimed = beginWrite(index);
    storeLive(Tag[index], state);
    endWrite(index, claimed);
}

void writeTagValue(int index, double value) {
    uint32_t claimed = beginWrite(index);
    storeField(Tag[index].value, value);
    endWrite(index, claimed);
}

bool changeTagQuality(int index, uint8_t keepMask, uint8_t setBits, TagLiveState& after) {
    TagInfo& tag = Tag[index];
    uint32_t claimed = beginWrite(index);
    uint8_t before = loadField(tag.quality);
    uint8_t quality = static_cast<uint8_t>((before & keepMask) | setBits);
    bool changed = quality != before;
    if (changed) {
        storeField(tag.quality, quality);
        storeField(tag.timestamp, pbsgetTime());
        after = TagLiveState{loadField(tag.value), quality, loadField(tag.timestamp)};
    }
    endWrite(index, claimed);
    return changed;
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
