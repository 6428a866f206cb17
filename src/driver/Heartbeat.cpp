// The heartbeat: a thread of the driver that looks every cycle whether a
// runtime call came, and drives the outputs to their safe state once none
// has come for the Heartbeat's period. Its own thread, so that neither the
// event wait nor a long poll pass delays it, and so that a runtime call pays
// a single relaxed store.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SafeState.h"
#include "tagdb/OutputSafety.h"
#include "tagdb/PiMutex.h"
#include "tagdb/TagDatabase.h"

std::atomic<bool> g_runtimeCalled{false};

namespace {

// How often the thread looks: the scan thread's cycle, so that the safe state
// comes within the period plus one cycle of the last call.
constexpr std::chrono::milliseconds kLookEvery{5};

// The scan thread alone starts and stops the thread; the heartbeat thread
// waits on the condition under the mutex.
PiMutex g_heartbeatMutex;
std::condition_variable_any g_heartbeatWake;
bool g_heartbeatStopping = false;
std::thread g_heartbeatThread;

using Clock = std::chrono::steady_clock;

long long millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void runHeartbeat(std::chrono::milliseconds period) {
    pthread_setname_np(pthread_self(), "dido-heartbeat");
    Clock::time_point lastCall = Clock::now();
    bool silent = false;
    std::unique_lock<PiMutex> lock(g_heartbeatMutex);
    for (Clock::time_point next = lastCall + kLookEvery;; next += kLookEvery) {
        if (g_heartbeatWake.wait_until(lock, next, [] { return g_heartbeatStopping; })) return;
        const Clock::time_point now = Clock::now();
        // A look that came late (a suspended system) is not made up for tick by tick.
        if (now - next > kLookEvery) next = now;
        if (g_runtimeCalled.exchange(false, std::memory_order_relaxed)) {
            if (silent)
                gLogger.info("[SAFE_STATE] runtime calls again after %lld ms", millisecondsBetween(lastCall, now));
            lastCall = now;
            silent = false;
            continue;
        }
        if (silent || now - lastCall < period) continue;
        silent = true;
        lock.unlock();
        gLogger.warn("runtime silent for %lld ms: outputs to their safe state", millisecondsBetween(lastCall, now));
        drive_outputs_to_safe_state(SafeReason::heartbeat);
        lock.lock();
    }
}

}  // namespace

void start_heartbeat() {
    const int period = g_heartbeatMs.load();
    if (period <= 0) return;
    {
        std::lock_guard<PiMutex> guard(g_heartbeatMutex);
        g_heartbeatStopping = false;
    }
    g_runtimeCalled.store(false, std::memory_order_relaxed);
    try {
        g_heartbeatThread = std::thread(runHeartbeat, std::chrono::milliseconds(period));
    } catch (const std::system_error& error) {
        gLogger.error("[SAFE_STATE] heartbeat thread not started (%s): a silent runtime leaves the outputs as they are",
                      error.what());
        return;
    }
    gLogger.info("[SAFE_STATE] heartbeat every %d ms", period);
}

void stop_heartbeat() {
    if (!g_heartbeatThread.joinable()) return;
    {
        std::lock_guard<PiMutex> guard(g_heartbeatMutex);
        g_heartbeatStopping = true;
    }
    g_heartbeatWake.notify_all();
    g_heartbeatThread.join();
}
