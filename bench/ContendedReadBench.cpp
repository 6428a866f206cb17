// readTag while a writer hammers the same tag, both on one core under
// SCHED_FIFO: the reader above the writer, as a runtime's reading thread
// above a lower-priority writer. A reader that waits for the writer it has
// preempted waits until the writer runs again, which on one core under FIFO
// is never: the goal is that no read waits, its max well under a
// millisecond. The main thread watches from another CPU and, should the
// reader hang, moves the writer off the core so that the run can end.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "Bench.h"
#include "Samples.h"
#include "TaskCpu.h"
#include "tagdb/TagDatabase.h"

namespace {

constexpr int kWriterPriority = 10;
constexpr int kReaderPriority = 20;
constexpr int kReadTagIndex = kExpanderOutputTag;
constexpr double kMaxReadNs = 1e6;
constexpr auto kReadInterval = std::chrono::microseconds(200);

std::string becomeFifo(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    return error ? formatted("SCHED_FIFO %d refused: %s", priority, std::strerror(error)) : "";
}

struct Contention {
    Samples reads;
    std::vector<double> runMax;
    std::string refused;
    bool hung = false;
    int torn = 0;
};

// One window: a writer flipping the tag's value, a reader timing readTag. The
// reader takes its priority first and lets the writer start only then, so
// that neither waits at the start for a CPU the other holds under FIFO.
void contendOnce(int cpu, std::vector<int> rescueCpus, std::chrono::milliseconds window, int64_t hangNs,
                 Contention& result) {
    std::atomic<bool> stop{false}, readerReady{false}, writerRunning{false}, readerDone{false};
    std::atomic<pid_t> writerTid{0};
    std::string writerRefused, readerRefused;
    Samples reads;
    std::thread reader([&] {
        pinThread(0, {cpu});
        readerRefused = becomeFifo(kReaderPriority);
        readerReady.store(true);
        while (!writerRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        DIDO_Driver driver;
        int64_t end = monotonicNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(window).count();
        while (monotonicNs() < end) {
            std::this_thread::sleep_for(kReadInterval);
            ExternTagData record{};
            int64_t begin = monotonicNs();
            driver.readTag(kReadTagIndex, &record);
            reads.add(static_cast<double>(monotonicNs() - begin));
            if (record.value != 0.0 && record.value != 1.0) ++result.torn;
        }
        readerDone.store(true);
    });
    while (!readerReady.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writeTagValue(kReadTagIndex, 0.0);
    std::thread writer([&] {
        pinThread(0, {cpu});
        writerTid.store(static_cast<pid_t>(gettid()));
        writerRefused = becomeFifo(kWriterPriority);
        writerRunning.store(true);
        double value = 0.0;
        while (!stop.load(std::memory_order_relaxed)) writeTagValue(kReadTagIndex, value = 1.0 - value);
    });
    // Watched from this thread, on another CPU.
    while (!writerRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t deadline = monotonicNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(window).count() + hangNs;
    while (!readerDone.load() && monotonicNs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool hung = !readerDone.load();
    if (hung) pinThread(writerTid.load(), rescueCpus);
    reader.join();
    stop.store(true);
    writer.join();
    result.hung = result.hung || hung;
    if (result.refused.empty()) result.refused = !readerRefused.empty() ? readerRefused : writerRefused;
    result.runMax.push_back(hung ? INFINITY : reads.max());
    result.reads = reads;
}

std::string nanos(double ns) { return durationText(ns); }

}  // namespace

std::vector<Row> contendedReadRows(const BenchBoard& board, const BenchOptions& options) {
    bool loaded = ensureTablesLoaded(board);
    const int cpu = options.placement.oneCpu();
    std::vector<int> rescue;
    for (int other : options.placement.allowed)
        if (other != cpu) rescue.push_back(other);
    placeObserver(options.placement);
    Contention result;
    // With nowhere to watch from, a hung reader would hang the benchmark.
    if (rescue.empty()) result.refused = "one CPU only: nowhere to watch the reader from";
    for (int run = 0; run < options.runCount() && result.refused.empty(); ++run) {
        contendOnce(cpu, rescue, std::chrono::milliseconds(options.pick(2000, 150)), options.pick(2e9, 3e8), result);
    }
    Row row =
        goalRow("8a",
                formatted("readTag max while a writer hammers the tag, one core, FIFO %d over FIFO %d", kReaderPriority,
                          kWriterPriority),
                kNoIo, Goal{kMaxReadNs, "max <= 1 ms"}, result.runMax, nanos,
                formatted("last run: p50 %s, p99 %s, max %s over %zu reads every %lld us on CPU %d%s%s",
                          durationText(result.reads.median()).c_str(),
                          durationText(result.reads.percentile(99.0)).c_str(), durationText(result.reads.max()).c_str(),
                          result.reads.size(), static_cast<long long>(kReadInterval.count()), cpu,
                          result.hung ? "; the reader HUNG until the writer was moved off its core" : "",
                          result.torn ? formatted("; %d TORN values", result.torn).c_str() : ""));
    row = counted(row, static_cast<long>(result.reads.size()), "reads");
    if (result.hung || result.torn) row = faulted(row, result.hung ? "HUNG" : "TORN", "");
    if (!loaded) return {notMeasured(row, "no configuration loaded")};
    if (!result.refused.empty()) return {notMeasured(row, result.refused)};
    return {row};
}
