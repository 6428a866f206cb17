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

ExternTagData recordNumber(std::size_t n) {
    return ExternTagData{static_cast<double>(n & 1), 0, static_cast<int64_t>(n)};
}

// The take is the mutex's whole scope (with the vectors lock around it and the
// read of the live state inside), so its time bounds how long the mutex is
// held. A prepared queue is swapped in untimed before each take and swapped
// back after it. Failed takes are counted: a tag without a queue takes nothing.
Samples takeTimes(std::size_t length, int samples, int& failed) {
    std::deque<ExternTagData> prepared, taken;
    TagLiveState current;
    for (std::size_t n = 0; n < length; ++n) prepared.push_back(recordNumber(n));
    Samples times;
    for (int i = 0; i < samples; ++i) {
        if (!takeChangeQueue(kDrainedTag, prepared, current)) ++failed;  // the tag now holds the prepared records
        int64_t begin = monotonicNs();
        bool took = takeChangeQueue(kDrainedTag, taken, current);
        times.add(static_cast<double>(monotonicNs() - begin));
        if (!took || taken.size() != length) ++failed;
        prepared.swap(taken);
    }
    return times;
}

// The producer's side: one append, timed whole (its scope is the mutex's),
// to a queue of one record and to a full queue that drops its oldest.
Samples appendTimes(int samples, int& failed) {
    std::deque<ExternTagData> prepared{recordNumber(0)};
    TagLiveState current;
    Samples times;
    for (int i = 0; i < samples; ++i) {
        takeChangeQueue(kDrainedTag, prepared, current);
        int64_t begin = monotonicNs();
        std::size_t after = appendChangeRecord(kDrainedTag, recordNumber(i));
        times.add(static_cast<double>(monotonicNs() - begin));
        if (after != 2) ++failed;
        takeChangeQueue(kDrainedTag, prepared, current);
        prepared.pop_back();
    }
    return times;
}

struct FullAppends {
    Samples steady;        // appends while the queue stays full, as a producer meets them
    Samples episodeStart;  // the first append of each episode, which also warns of the drop (after the mutex)
};

// A full queue swapped in, then appends one after another with no take
// between them, as when the runtime falls behind: each drops the oldest
// record, and only the first of the episode logs its warning.
void fullAppendTimes(int samples, int episodes, int& failed, FullAppends& times) {
    std::deque<ExternTagData> prepared;
    TagLiveState current;
    for (std::size_t n = 0; n < kQueueCapacity; ++n) prepared.push_back(recordNumber(n));
    for (int episode = 0; episode < episodes; ++episode) {
        takeChangeQueue(kDrainedTag, prepared, current);
        for (int i = 0; i < samples / episodes; ++i) {
            int64_t begin = monotonicNs();
            std::size_t after = appendChangeRecord(kDrainedTag, recordNumber(i));
            double ns = static_cast<double>(monotonicNs() - begin);
            (i == 0 ? times.episodeStart : times.steady).add(ns);
            if (after != kQueueCapacity) ++failed;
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
    const int takes = options.pick(20000, 500);
    std::vector<double> holdRuns, appendRuns;
    Samples one, full, appendOne;
    FullAppends appendFull;
    int failedTakes = 0, failedAppends = 0;
    for (int run = 0; run < options.runCount(); ++run) {
        one = takeTimes(1, takes, failedTakes);
        full = takeTimes(kQueueCapacity, takes, failedTakes);
        holdRuns.push_back(full.median() / one.median());
        appendOne = appendTimes(takes, failedAppends);
        appendFull = FullAppends{};
        fullAppendTimes(takes, options.pick(20, 5), failedAppends, appendFull);
        appendRuns.push_back(appendFull.steady.median() / appendOne.median());
    }
    Row hold =
        goalRow("5a", "readTagBuffer mutex hold, queue of 10000 vs 1", kNoIo, Goal{2.0, "<= 2.00x"}, holdRuns,
                ratioText, holdText("take", full, one) + " (last run; upper bound: vectors lock + tag mutex + swap)");
    if (!loaded || failedTakes)
        hold = notMeasured(hold, loaded ? formatted("%d takes failed", failedTakes) : "no configuration loaded");
    Row append = goalRow(
        "5c", "append (producer) mutex hold, queue full vs of 1", kNoIo, Goal{2.0, "<= 2.00x"}, appendRuns, ratioText,
        holdText("append", appendFull.steady, appendOne) +
            formatted(" (last run; the full queue drops its oldest); the first append of each full episode, "
                      "which logs the drop's warning once the mutex is released: median %s, max %s over %zu episodes",
                      durationText(appendFull.episodeStart.median()).c_str(),
                      durationText(appendFull.episodeStart.max()).c_str(), appendFull.episodeStart.size()));
    if (!loaded || failedAppends)
        append =
            notMeasured(append, loaded ? formatted("%d appends failed", failedAppends) : "no configuration loaded");

    // Every tag of a full table, each queue full.
    const int tags = options.pick(kMaxTags, 60);
    setTagCount(kMaxTags);
    replaceChangeQueues(kMaxTags);
    Drains drains;
    std::vector<double> coldRuns;
    std::vector<std::vector<ExternTagData>> kept(tags);
    for (int run = 0; run < options.runCount(); ++run) {
        Drains runDrains;
        coldDrains(tags, true, kept, runDrains);
        coldDrains(tags, false, kept, runDrains);
        coldRuns.push_back(runDrains.fresh.percentile(99.0) / 1e3);
        drains.complete = drains.complete && runDrains.complete;
        drains.fresh = runDrains.fresh;
        drains.reused = runDrains.reused;
    }
    warmDrains(options.pick(200, 20), drains);
    replaceChangeQueues(kMaxTags);  // the memory of the full queues goes
    auto microseconds = [](double us) { return durationText(us * 1e3); };
    Row drain = goalRow(
        "5b", "readTagBuffer drain of 10000 records, caches cold, p99", kNoIo, Goal{100.0, "<= 100 us"}, coldRuns,
        +microseconds,
        formatted("last run, %d tags each drained once after %zu MiB streamed: fresh vector p50 %s, p99 %s; kept "
                  "vector p50 %s, p99 %s; warm (fill right before) p50 %s, p99 %s",
                  tags, kStreamBytes >> 20, durationText(drains.fresh.median()).c_str(),
                  durationText(drains.fresh.percentile(99)).c_str(), durationText(drains.reused.median()).c_str(),
                  durationText(drains.reused.percentile(99)).c_str(), durationText(drains.warm.median()).c_str(),
                  durationText(drains.warm.percentile(99)).c_str()));
    if (!drains.complete) drain = notMeasured(drain, "a drain returned FEWER records than queued");
    return {hold, drain, append};
}
