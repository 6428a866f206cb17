// readTagBuffer against a queue of 1 and of 10000 records: the tag's mutex is
// held for a swap whatever the length, and a whole drain of a full queue.
// No scan thread runs; the tag database holds the configuration loaded before.
#include <cmath>
#include <deque>

#include "Bench.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "tagdb/TagDatabase.h"

namespace {

constexpr int kDrainedTag = 0;

ExternTagData recordNumber(std::size_t n) {
    return ExternTagData{static_cast<double>(n & 1), 0, static_cast<int64_t>(n)};
}

// The take is the mutex's whole scope (with the shared lock around it and the
// read of the live state inside), so its time bounds how long the mutex is held. A prepared queue is swapped in
// untimed before each take and swapped back after it.
Samples takeTimes(std::size_t length, int samples) {
    std::deque<ExternTagData> prepared, taken;
    TagLiveState current;
    for (std::size_t n = 0; n < length; ++n) prepared.push_back(recordNumber(n));
    Samples times;
    for (int i = 0; i < samples; ++i) {
        takeChangeQueue(kDrainedTag, prepared, current);  // the tag now holds the prepared records
        int64_t begin = monotonicNs();
        takeChangeQueue(kDrainedTag, taken, current);
        times.add(static_cast<double>(monotonicNs() - begin));
        prepared.swap(taken);
    }
    return times;
}

void fillQueue(std::size_t length) {
    for (std::size_t n = 0; n < length; ++n) appendChangeRecord(kDrainedTag, recordNumber(n));
}

// A runtime that hands in a fresh vector each time pays for its room too.
Samples drainTimes(std::size_t length, int samples, bool freshVector, bool& complete) {
    DIDO_Driver driver;
    std::vector<ExternTagData> kept;
    Samples times;
    complete = true;
    for (int i = 0; i < samples; ++i) {
        fillQueue(length);
        std::vector<ExternTagData> fresh;
        std::vector<ExternTagData>& records = freshVector ? fresh : kept;
        int64_t begin = monotonicNs();
        int count = driver.readTagBuffer(kDrainedTag, records);
        times.add(static_cast<double>(monotonicNs() - begin));
        if (count != static_cast<int>(length)) complete = false;
    }
    return times;
}

}  // namespace

std::vector<Row> queueDrainRows(const BenchOptions& options) {
    const int takes = options.pick(20000, 500);
    Samples one = takeTimes(1, takes), full = takeTimes(kQueueCapacity, takes);
    double holdRatio = full.median() / one.median();
    Row hold{"5a", "readTagBuffer mutex hold, queue of 10000 vs 1", kNoIo, holdRatio, ratioText(holdRatio),
             Goal{2.0, "<= 2.00x"},
             formatted("median take %s vs %s, p99 %s vs %s (upper bound: shared lock + tag mutex + swap)",
                       durationText(full.median()).c_str(), durationText(one.median()).c_str(),
                       durationText(full.percentile(99)).c_str(), durationText(one.percentile(99)).c_str())};

    const int drains = options.pick(500, 20);
    bool freshComplete = false, keptComplete = false;
    Samples fresh = drainTimes(kQueueCapacity, drains, true, freshComplete);
    Samples kept = drainTimes(kQueueCapacity, drains, false, keptComplete);
    std::string fault = freshComplete && keptComplete ? "" : "; a drain returned FEWER records than queued";
    Row drain{"5b", "readTagBuffer whole drain of 10000 records", kNoIo,
              fault.empty() ? fresh.median() / 1e3 : NAN, durationText(fresh.median()), Goal{100.0, "<= 100 us"},
              formatted("fresh vector: median %s, p99 %s; reused vector: median %s, p99 %s; %d drains%s",
                        durationText(fresh.median()).c_str(), durationText(fresh.percentile(99)).c_str(),
                        durationText(kept.median()).c_str(), durationText(kept.percentile(99)).c_str(), drains,
                        fault.c_str())};
    return {hold, drain};
}
