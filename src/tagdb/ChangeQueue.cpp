// The tag change queues: bounded appends by the producers, whole-queue takes by
// the runtime, and their replacement at every start.
#include "TagDatabase.h"

#include <atomic>
#include <utility>

namespace {

// Records dropped from each tag's queue since the runtime last took it, and
// those dropped before a take that the scan thread has not logged yet; an entry
// changes only under that tag's mutex, or while the vectors are replaced.
std::size_t droppedSinceTake[kMaxTags];
std::size_t droppedUnreported[kMaxTags];
// Raised by a take that found drops, lowered by the scan thread's report.
std::atomic<bool> dropsToReport{false};

}  // namespace

// The first drop of an episode is worth a warning: the runtime is not keeping up.
bool appendLocked(int index, std::deque<ExternTagData>& queue, const ExternTagData& record) {
    bool overflowBegan = false;
    if (queue.size() > kQueueCapacity - 1) {
        queue.pop_front();
        overflowBegan = droppedSinceTake[index]++ == 0;
    }
    queue.push_back(record);
    return overflowBegan;
}

void warnQueueFull(int index) {
    gLogger.warn("[QUEUE] Tag %s tagIndex=%d: queue full at %zu records, dropping the oldest", Tag[index].name, index,
                 kQueueCapacity);
}

std::size_t appendChangeRecord(int index, const ExternTagData& record) {
    return commitTagChange(
        index, [&] { return record; }, [](std::size_t, const ExternTagData&) {});
}

namespace {

// The take itself, under the vectors' lock and the tag's mutex; `dropped` gets
// the records dropped since the last take.
bool takeLocked(int index, std::deque<ExternTagData>& taken, TagLiveState& current, std::size_t& dropped) {
    std::lock_guard<PiMutex> vectors(g_queueVectorsLock);
    if (index < 0 || static_cast<std::size_t>(index) >= g_tagBuffers.size() ||
        static_cast<std::size_t>(index) >= g_tagMutexes.size()) {
        if (index >= 0 && index < kMaxTags) current = readTagLive(index);
        return false;
    }
    std::lock_guard<PiMutex> guard(g_tagMutexes[index]);
    g_tagBuffers[index].swap(taken);
    current = readTagLive(index);
    dropped = droppedSinceTake[index];
    droppedSinceTake[index] = 0;
    droppedUnreported[index] += dropped;
    return true;
}

}  // namespace

// The count is left to the scan thread: the logger serialises its writers, so
// a log line here would wait behind any line stuck on a stalled stream.
bool takeChangeQueue(int index, std::deque<ExternTagData>& taken, TagLiveState& current) {
    std::size_t dropped = 0;
    bool found = takeLocked(index, taken, current, dropped);
    if (dropped) dropsToReport.store(true);
    return found;
}

void reportDroppedRecords() {
    if (!dropsToReport.exchange(false)) return;
    for (std::size_t index = 0; index < g_tagMutexes.size(); ++index) {
        std::size_t dropped = 0;
        {
            std::lock_guard<PiMutex> guard(g_tagMutexes[index]);
            dropped = std::exchange(droppedUnreported[index], 0);
        }
        if (dropped)
            gLogger.info("[QUEUE] Tag %s tagIndex=%d: %zu records were dropped since the last take", Tag[index].name,
                         static_cast<int>(index), dropped);
    }
}

void replaceChangeQueues(int count) {
    std::vector<std::deque<ExternTagData>> queues(count);
    std::vector<PiMutex> mutexes(count);
    std::lock_guard<PiMutex> vectors(g_queueVectorsLock);
    g_tagBuffers.swap(queues);
    g_tagMutexes.swap(mutexes);
    for (std::size_t& dropped : droppedSinceTake) dropped = 0;
    for (std::size_t& dropped : droppedUnreported) dropped = 0;
    // The old queues, with whatever the runtime had not taken, go with the locals.
}
