// What the heartbeat costs a runtime call: readTag with no heartbeat, with the
// heartbeat thread looking every 5 ms, and the read without the call's mark
// (the live state's copy alone), on one and on two runtime threads, whose
// marks share one cache line.
#include <benchmark/benchmark.h>

#include "driver/DIDO_Driver.h"
#include "driver/SafeState.h"
#include "tagdb/OutputSafety.h"
#include "tagdb/TagDatabase.h"

namespace {

void loadTable() {
    setTagCount(kMaxTags);
    replaceChangeQueues(kMaxTags);
}

void BM_ReadTagLiveWithoutTheMark(benchmark::State& state) {
    loadTable();
    for (auto _ : state) {
        TagLiveState live = readTagLive(7);
        benchmark::DoNotOptimize(live);
    }
}

void readTagLoop(benchmark::State& state) {
    DIDO_Driver driver;
    ExternTagData record{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(driver.readTag(7, &record));
        benchmark::DoNotOptimize(record);
    }
}

void BM_ReadTagHeartbeatOff(benchmark::State& state) {
    if (state.thread_index() == 0) loadTable();
    readTagLoop(state);
}

void BM_ReadTagHeartbeatOn(benchmark::State& state) {
    if (state.thread_index() == 0) {
        loadTable();
        // Long enough never to fire during the run: only its looks are measured.
        g_heartbeatMs.store(3600000);
        start_heartbeat();
    }
    readTagLoop(state);
    if (state.thread_index() == 0) {
        stop_heartbeat();
        g_heartbeatMs.store(0);
    }
}

}  // namespace

BENCHMARK(BM_ReadTagLiveWithoutTheMark);
BENCHMARK(BM_ReadTagHeartbeatOff)->Threads(1)->Threads(2);
BENCHMARK(BM_ReadTagHeartbeatOn)->Threads(1)->Threads(2);
BENCHMARK_MAIN();
