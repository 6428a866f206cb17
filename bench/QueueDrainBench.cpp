// The queue's two sides with no scan thread running: how long a take (5a)
// and an append (5c) hold the tag's mutex, whatever the queue's length, and
// a whole drain of full queues as a runtime meets it after a while of other
// work: caches cold (5b).
#include <cmath>
#include <deque>

#include "Bench.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "acquisition/ScanInternal.h"
#include "tagdb/TagDatabase.h"

namespace {

constexpr int kDrainedTag = 0;
constexpr std::size_t kStreamBytes = 64u << 20;  // more than the caches hold
// A drain takes the queue under the mutex and then copies it into the caller's
// vector, which a fresh vector first allocates: a little more than the bare
// copy (1.1x to 1.2x measured), and well within half as much again.
constexpr double kDrainOverCopyLimit = 1.5;

ExternTagData recordNumber(std::size_t n) {
    return ExternTagData{static_cast<double>(n & 1), 0, static_cast<int64_t>(n)};
}

// A take or an append lasts some 100 ns, a few times what a clock read costs
// and not many of its steps: each sample times a batch of kBatch of them, one
// per tag, and gives the time per operation.
constexpr int kBatch = 32;

double perOperation(int64_t begin) { return static_cast<double>(monotonicNs() - begin) / kBatch; }

// The take is the mutex's whole scope (with the vectors lock around it and the
// read of the live state inside), so its time bounds how long the mutex is
// held. Prepared queues are swapped into kBatch tags untimed, then the batch
// of takes is timed. Failed takes are counted: a tag without a queue takes
// nothing. `batches` samples of kBatch takes each.
Samples takeTimes(std::size_t length, int batches, int& failed) {
    std::vector<std::deque<ExternTagData>> prepared(kBatch), taken(kBatch);
    TagLiveState current;
    for (auto& queue : prepared)
        for (std::size_t n = 0; n < length; ++n) queue.push_back(recordNumber(n));
    Samples times;
    for (int batch = 0; batch < batches; ++batch) {
        // Each tag now holds its prepared records.
        for (int tag = 0; tag < kBatch; ++tag)
            if (!takeChangeQueue(tag, prepared[tag], current)) ++failed;
        int64_t begin = monotonicNs();
        for (int tag = 0; tag < kBatch; ++tag)
            if (!takeChangeQueue(tag, taken[tag], current)) ++failed;
        times.add(perOperation(begin));
        for (int tag = 0; tag < kBatch; ++tag) {
            if (taken[tag].size() != length) ++failed;
            prepared[tag].swap(taken[tag]);
        }
    }
    return times;
}

// The producer's side: one append per tag, timed by the batch (its scope is
// the mutex's), to queues of one record.
Samples appendTimes(int batches, int& failed) {
    std::vector<std::deque<ExternTagData>> prepared(kBatch);
    TagLiveState current;
    Samples times;
    for (int batch = 0; batch < batches; ++batch) {
        for (int tag = 0; tag < kBatch; ++tag) {
            prepared[tag].assign(1, recordNumber(0));
            takeChangeQueue(tag, prepared[tag], current);
        }
        std::size_t after[kBatch];
        int64_t begin = monotonicNs();
        for (int tag = 0; tag < kBatch; ++tag) after[tag] = appendChangeRecord(tag, recordNumber(batch));
        times.add(perOperation(begin));
        for (int tag = 0; tag < kBatch; ++tag) {
            if (after[tag] != 2) ++failed;
            takeChangeQueue(tag, prepared[tag], current);
        }
    }
    return times;
}

struct FullAppends {
    Samples steady;        // appends while the queue stays full, as a producer meets them
    Samples episodeStart;  // the first append of each episode, which also warns of the drop (after the mutex)
};

// A full queue swapped in, then appends one after another with no take
// between them, as when the runtime falls behind: each drops the oldest
// record, and only the first of the episode logs its warning. The first is
// timed alone, the rest in batches of kBatch.
void fullAppendTimes(int batches, int episodes, int& failed, FullAppends& times) {
    std::deque<ExternTagData> prepared;
    TagLiveState current;
    for (std::size_t n = 0; n < kQueueCapacity; ++n) prepared.push_back(recordNumber(n));
    for (int episode = 0; episode < episodes; ++episode) {
        takeChangeQueue(kDrainedTag, prepared, current);
        int64_t first = monotonicNs();
        if (appendChangeRecord(kDrainedTag, recordNumber(0)) != kQueueCapacity) ++failed;
        times.episodeStart.add(static_cast<double>(monotonicNs() - first));
        for (int batch = 0; batch < batches / episodes; ++batch) {
            std::size_t after[kBatch];
            int64_t begin = monotonicNs();
            for (int i = 0; i < kBatch; ++i) after[i] = appendChangeRecord(kDrainedTag, recordNumber(i));
            times.steady.add(perOperation(begin));
            for (std::size_t size : after)
                if (size != kQueueCapacity) ++failed;
        }
        // The take's note of the drops is logged outside the mutex and untimed.
        takeChangeQueue(kDrainedTag, prepared, current);
    }
}

void fillQueue(int index, std::size_t length) {
    for (std::size_t n = 0; n < length; ++n) appendChangeRecord(index, recordNumber(n));
}

// Reads and writes more memory than the caches hold, as other work would.
void streamMemory() {
    static std::vector<uint64_t> buffer(kStreamBytes / sizeof(uint64_t));
    uint64_t sum = 0;
    for (std::size_t i = 0; i < buffer.size(); i += 8) {
        buffer[i] += i;
        sum += buffer[i];
    }
    asm volatile("" : : "r"(sum) : "memory");
}

struct Drains {
    Samples fresh, reused, warm;
    bool complete = true;
};

// Every tag filled, the caches flushed, then every tag drained once: into a
// fresh vector (the runtime hands in a new one) or into the tag's kept one.
void coldDrains(int tags, bool freshVector, std::vector<std::vector<ExternTagData>>& kept, Drains& drains) {
    DIDO_Driver driver;
    for (int index = 0; index < tags; ++index) fillQueue(index, kQueueCapacity);
    streamMemory();
    for (int index = 0; index < tags; ++index) {
        std::vector<ExternTagData> fresh;
        std::vector<ExternTagData>& records = freshVector ? fresh : kept[index];
        int64_t begin = monotonicNs();
        int count = driver.readTagBuffer(index, records);
        (freshVector ? drains.fresh : drains.reused).add(static_cast<double>(monotonicNs() - begin));
        if (count != static_cast<int>(kQueueCapacity)) drains.complete = false;
    }
}

// The least a drain can do: the same number of records copied from a deque
// into a vector kept for it, cold the same way (other memory streamed in
// between filling and copying), with no lock, no swap and no allocation.
void floorCopies(int tags, Samples& copies) {
    std::vector<std::deque<ExternTagData>> queues(static_cast<std::size_t>(tags));
    std::vector<std::vector<ExternTagData>> kept(static_cast<std::size_t>(tags));
    // Filled queue by queue, as fillQueue fills the tags: interleaved, the
    // queues' blocks would lie scattered and the copy pay for the layout.
    for (auto& queue : queues)
        for (std::size_t n = 0; n < kQueueCapacity; ++n) queue.push_back(recordNumber(n));
    // Reused vectors: written once before, so that their pages are the
    // process's already and the copy pays no page faults a kept vector has not.
    for (auto& vector : kept) {
        vector.assign(kQueueCapacity, ExternTagData{});
        vector.clear();
    }
    streamMemory();
    for (int index = 0; index < tags; ++index) {
        auto& queue = queues[static_cast<std::size_t>(index)];
        auto& vector = kept[static_cast<std::size_t>(index)];
        int64_t begin = monotonicNs();
        vector.assign(queue.begin(), queue.end());
        copies.add(static_cast<double>(monotonicNs() - begin));
        asm volatile("" : : "r"(vector.data()) : "memory");
    }
}

// Fill and drain right after, as earlier tables did: the caches still warm.
void warmDrains(int samples, Drains& drains) {
    DIDO_Driver driver;
    std::vector<ExternTagData> records;
    for (int i = 0; i < samples; ++i) {
        fillQueue(kDrainedTag, kQueueCapacity);
        int64_t begin = monotonicNs();
        if (driver.readTagBuffer(kDrainedTag, records) != static_cast<int>(kQueueCapacity)) drains.complete = false;
        drains.warm.add(static_cast<double>(monotonicNs() - begin));
    }
}

std::string holdText(const char* what, const Samples& full, const Samples& one) {
    return formatted("median %s %s vs %s, p99 %s vs %s", what, durationText(full.median()).c_str(),
                     durationText(one.median()).c_str(), durationText(full.percentile(99)).c_str(),
                     durationText(one.percentile(99)).c_str());
}

}  // namespace

std::vector<Row> queueDrainRows(const BenchBoard& board, const BenchOptions& options) {
    bool loaded = ensureTablesLoaded(board);
    const int batches = options.pick(1000, 40);
    std::vector<double> holdRuns, appendRuns;
    Samples one, full, appendOne;
    FullAppends appendFull;
    int failedTakes = 0, failedAppends = 0;
    for (int run = 0; run < options.runCount(); ++run) {
        one = takeTimes(1, batches, failedTakes);
        full = takeTimes(kQueueCapacity, batches, failedTakes);
        holdRuns.push_back(full.median() / one.median());
        appendOne = appendTimes(batches, failedAppends);
        appendFull = FullAppends{};
        fullAppendTimes(batches, options.pick(20, 5), failedAppends, appendFull);
        appendRuns.push_back(appendFull.steady.median() / appendOne.median());
    }
    Row hold = goalRow(
        "5a", "readTagBuffer mutex hold, queue of 10000 vs 1", kNoIo, Goal{2.0, "<= 2.00x"}, holdRuns, ratioText,
        holdText("take", full, one) +
            formatted(" (last run, batches of %d takes, one per tag; upper bound: vectors lock + tag mutex + "
                      "swap)",
                      kBatch));
    hold = counted(hold, failedTakes ? 0 : static_cast<long>(one.size()), "batches");
    if (!loaded || failedTakes)
        hold = notMeasured(hold, loaded ? formatted("%d takes failed", failedTakes) : "no configuration loaded");
    Row append = goalRow(
        "5c", "append (producer) mutex hold, queue full vs of 1", kNoIo, Goal{2.0, "<= 2.00x"}, appendRuns, ratioText,
        holdText("append", appendFull.steady, appendOne) +
            formatted(" (last run, batches of %d appends; the full queue drops its oldest); the first append of each "
                      "full episode, "
                      "which logs the drop's warning once the mutex is released: median %s, max %s over %zu episodes",
                      kBatch, durationText(appendFull.episodeStart.median()).c_str(),
                      durationText(appendFull.episodeStart.max()).c_str(), appendFull.episodeStart.size()));
    append = counted(append, failedAppends ? 0 : static_cast<long>(appendOne.size()), "batches");
    if (!loaded || failedAppends)
        append =
            notMeasured(append, loaded ? formatted("%d appends failed", failedAppends) : "no configuration loaded");

    // Every tag of a full table, each queue full.
    const int tags = options.pick(kMaxTags, 60);
    setTagCount(kMaxTags);
    replaceChangeQueues(kMaxTags);
    Drains drains;
    Samples floor;
    std::vector<double> coldRuns, floorRuns;
    std::vector<std::vector<ExternTagData>> kept(tags);
    // Rounds enough for a p99 of kP99Samples drains in a full run.
    const int rounds = options.pick(static_cast<int>((kP99Samples + kMaxTags - 1) / kMaxTags), 1);
    for (int run = 0; run < options.runCount(); ++run) {
        Drains runDrains;
        Samples runFloor;
        for (int round = 0; round < rounds; ++round) {
            coldDrains(tags, true, kept, runDrains);
            floorCopies(tags, runFloor);
            coldDrains(tags, false, kept, runDrains);
        }
        coldRuns.push_back(runDrains.fresh.percentile(99.0));
        floorRuns.push_back(runFloor.percentile(99.0));
        drains.complete = drains.complete && runDrains.complete;
        drains.fresh = runDrains.fresh;
        drains.reused = runDrains.reused;
        floor = runFloor;
    }
    warmDrains(options.pick(static_cast<int>(kP99Samples), 20), drains);
    replaceChangeQueues(kMaxTags);  // the memory of the full queues goes
    Row drain = goalRow(
        "5b", "readTagBuffer drain of 10000 records, caches cold, p99 vs a cold deque-to-vector copy's p99", kNoIo,
        Goal{kDrainOverCopyLimit, "<= 1.50x"}, sameRunRatios(coldRuns, floorRuns), ratioText,
        formatted("last run, %d tags drained %d times after %zu MiB streamed: fresh vector p50 %s, p99 %s; the same "
                  "records copied from a deque into a kept vector, as cold, p50 %s, p99 %s; kept "
                  "vector p50 %s, p99 %s; warm (fill right before) p50 %s, p99 %s",
                  tags, rounds, kStreamBytes >> 20, durationText(drains.fresh.median()).c_str(),
                  durationText(drains.fresh.percentile(99)).c_str(), durationText(floor.median()).c_str(),
                  durationText(floor.percentile(99)).c_str(), durationText(drains.reused.median()).c_str(),
                  durationText(drains.reused.percentile(99)).c_str(), durationText(drains.warm.median()).c_str(),
                  durationText(drains.warm.percentile(99)).c_str()));
    drain = counted(drain, drains.complete ? static_cast<long>(drains.fresh.size()) : 0, "drains", true);
    if (!drains.complete) drain = notMeasured(drain, "a drain returned FEWER records than queued");
    return {hold, drain, append};
}
