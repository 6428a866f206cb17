#include "PulseCounters.h"

#include <cinttypes>
#include <string>
#include <vector>

#include "../tagdb/PointSettings.h"
#include "RetainedCounts.h"

namespace {

constexpr int64_t kSaveIntervalMs = 1000;

struct CounterState {
    uint64_t count = 0;
    uint64_t recordedCount = 0;  // the count of the tag's last record: its value
    int32_t sinceRecord = 0;     // counted edges since that record
    int64_t lastRecordMs = 0;
    uint8_t ownBits = 0;       // CountLostQuality once edges were missed
    bool missedEdges = false;  // warned about once per start
    // Retained: the file's name, the count last written, and whether the
    // last write failed (warned about once until one succeeds).
    std::string file;
    uint64_t savedCount = 0;
    bool saveFailing = false;
};

std::vector<CounterState> counters;
std::vector<int> periodic;
std::vector<int> retained;
int64_t lastSaveMs = 0;

CounterState* counterOf(int index) {
    return index >= 0 && static_cast<std::size_t>(index) < counters.size() && isCounter(index) ? &counters[index]
                                                                                               : nullptr;
}

// One record of the tag with `count` as its value and the counter's own bits.
void publish(int index, const CounterState& counter, uint64_t count, uint8_t level, int64_t stampMs) {
    const TagLiveState state{static_cast<double>(count), withClockQuality(counter.ownBits), stampMs};
    commitTagChange(
        index,
        [&] {
            writeCounterLive(index, state, level);
            return makeChangeRecord(state);
        },
        [&](std::size_t queueLength, const ExternTagData&) {
            gLogger.debug("[COUNT] %s tagIndex=%d count=%" PRIu64 " Quality=0x%02x Timestamp=%" PRId64 " Queue size=%d",
                          Tag[index].name, index, count, state.quality, stampMs, static_cast<int>(queueLength));
        });
}

void record(int index, CounterState& counter, uint8_t level, int64_t stampMs) {
    publish(index, counter, counter.count, level, stampMs);
    counter.recordedCount = counter.count;
    counter.sinceRecord = 0;
    counter.lastRecordMs = stampMs;
}

void loadRetained(int index, CounterState& counter) {
    counter.file = retainedCountFileName(Tag[index].name);
    const std::string path = g_stateDir + "/" + counter.file;
    std::string why;
    switch (readRetainedCount(path, counter.count, why)) {
        case RetainedRead::absent:
            gLogger.info("[COUNT] Tag %s: no kept count in %s yet; counting from 0", Tag[index].name, path.c_str());
            break;
        case RetainedRead::good:
            gLogger.info("[COUNT] Tag %s: count %" PRIu64 " kept in %s", Tag[index].name, counter.count, path.c_str());
            break;
        case RetainedRead::corrupt:
            counter.ownBits = g_countLostQualityBits;
            gLogger.error("[COUNT] Tag %s: the kept count in %s %s; counting from 0 with quality bits 0x%02x",
                          Tag[index].name, path.c_str(), why.c_str(), g_countLostQualityBits);
            break;
    }
    counter.savedCount = counter.count;
    counter.recordedCount = counter.count;
    retained.push_back(index);
}

void save(int index, CounterState& counter) {
    if (counter.count == counter.savedCount) return;
    const std::string failed = writeRetainedCount(g_stateDir, counter.file, counter.count);
    if (failed.empty()) {
        if (counter.saveFailing) gLogger.info("[COUNT] Tag %s: its count is kept again", Tag[index].name);
        counter.saveFailing = false;
        counter.savedCount = counter.count;
        return;
    }
    if (!counter.saveFailing)
        gLogger.error("[COUNT] Tag %s: its count cannot be kept (%s); tried again each second", Tag[index].name,
                      failed.c_str());
    counter.saveFailing = true;
}

// Two retained counters of one name would write each other's count into one
// file: the first keeps it, a later one is told and counts from 0 each start.
bool sharesAKeptFile(int index) {
    const std::string file = retainedCountFileName(Tag[index].name);
    for (int earlier : retained) {
        if (counters[static_cast<std::size_t>(earlier)].file != file) continue;
        gLogger.warn(
            "[COUNT] Tag %s (tag %d): tag %d of the same name keeps its count in %s; this one's count is not "
            "kept",
            Tag[index].name, index, earlier, file.c_str());
        return true;
    }
    return false;
}

}  // namespace

void prepareCounters() {
    const int count = tagCountNow();
    counters.assign(static_cast<std::size_t>(count), CounterState{});
    periodic.clear();
    retained.clear();
    lastSaveMs = 0;
    for (int index = 0; index < count; ++index) {
        if (!isCounter(index)) continue;
        CounterState& counter = counters[static_cast<std::size_t>(index)];
        if (g_tagCountPeriodMs[index] > 0) periodic.push_back(index);
        if (Tag[index].cfgRetain == 1 && !g_stateDir.empty() && !sharesAKeptFile(index)) loadRetained(index, counter);
    }
}

void learnCounterLevel(int index, uint8_t level, int64_t stampMs) {
    CounterState* counter = counterOf(index);
    if (!counter) return;
    const TagLiveState live = readTagLive(index);
    if (live.value != static_cast<double>(counter->count) || (live.quality & ~g_clockQualityBits) != counter->ownBits) {
        record(index, *counter, level, stampMs);
        return;
    }
    writeCounterLevel(index, level);
}

void countAcceptedChange(int index, uint8_t level, int64_t stampMs) {
    CounterState* counter = counterOf(index);
    if (!counter) return;
    if (!countsEdgeTo(index, level)) {
        writeCounterLevel(index, level);
        return;
    }
    ++counter->count;
    ++counter->sinceRecord;
    const int32_t every = g_tagCountRecord[index];
    if (every > 0 && counter->sinceRecord >= every)
        record(index, *counter, level, stampMs);
    else
        writeCounterLevel(index, level);
}

void noteCountsLost(const InterfaceInfo& card, uint32_t lost) {
    for (int position = 0; position < card.tagCount; ++position) {
        const int index = card.tagIndex[position];
        CounterState* counter = counterOf(index);
        if (!counter || counter->missedEdges) continue;
        counter->missedEdges = true;
        // `lost` 0: the kernel kept them all, but they came faster than the
        // reader could keep them for the filter.
        const std::string how = lost ? std::to_string(lost) + " edge events of its card were lost"
                                     : std::string("edge events of its card came faster than they could be kept");
        gLogger.warn(
            "[COUNT] Tag %s: %s; its count misses edges and carries quality bits 0x%02x until the driver's "
            "next start",
            Tag[index].name, how.c_str(), g_countLostQualityBits);
        counter->ownBits |= g_countLostQualityBits;
        // Its value as last recorded: the count since is the next record's.
        counter->lastRecordMs = pbsgetTime();
        publish(index, *counter, counter->recordedCount, storedLevel(index), counter->lastRecordMs);
    }
}

uint8_t counterQualityBits(int index) {
    const CounterState* counter = counterOf(index);
    return counter ? counter->ownBits : 0;
}

void serviceCounters() {
    if (!periodic.empty() || !retained.empty()) serviceCountersAt(pbsgetTime());
}

void serviceCountersAt(int64_t nowMs) {
    for (int index : periodic) {
        CounterState& counter = counters[static_cast<std::size_t>(index)];
        // A wall clock stepped back would hold the period for as long again; it restarts instead.
        if (nowMs < counter.lastRecordMs) counter.lastRecordMs = nowMs;
        if (counter.count != counter.recordedCount && nowMs - counter.lastRecordMs >= g_tagCountPeriodMs[index])
            record(index, counter, storedLevel(index), nowMs);
    }
    if (nowMs < lastSaveMs) lastSaveMs = nowMs;
    if (retained.empty() || nowMs - lastSaveMs < kSaveIntervalMs) return;
    lastSaveMs = nowMs;
    saveRetainedCounts();
}

void saveRetainedCounts() {
    for (int index : retained) save(index, counters[static_cast<std::size_t>(index)]);
}
