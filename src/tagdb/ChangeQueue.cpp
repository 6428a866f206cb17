// The tag change queues: bounded appends by the producers, whole-queue takes by
// the runtime, and their replacement at every start.
#include "TagDatabase.h"

void appendLocked(std::deque<ExternTagData>& queue, const ExternTagData& record) {
    if (queue.size() > kQueueCapacity - 1) queue.pop_front();
    queue.push_back(record);
}

std::size_t appendChangeRecord(int index, const ExternTagData& record) {
    return commitTagChange(index, [&] { return record; }, [](std::size_t, const ExternTagData&) {});
}

bool takeChangeQueue(int index, std::deque<ExternTagData>& taken, TagLiveState& current) {
    std::lock_guard<PiMutex> vectors(g_queueVectorsLock);
    if (index < 0 || static_cast<std::size_t>(index) >= g_tagBuffers.size() ||
        static_cast<std::size_t>(index) >= g_tagMutexes.size()) {
        if (index >= 0 && index < kMaxTags) current = readTagLive(index);
        return false;
    }
    std::lock_guard<PiMutex> guard(g_tagMutexes[index]);
    g_tagBuffers[index].swap(taken);
    current = readTagLive(index);
    return true;
}

void replaceChangeQueues(int count) {
    std::vector<std::deque<ExternTagData>> queues(count);
    std::vector<PiMutex> mutexes(count);
    std::lock_guard<PiMutex> vectors(g_queueVectorsLock);
    g_tagBuffers.swap(queues);
    g_tagMutexes.swap(mutexes);
    // The old queues, with whatever the runtime had not taken, go with the locals.
}
