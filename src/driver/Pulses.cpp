// The pulse thread. It sleeps until the earliest step of the pulses under
// way (a timed wait on the monotonic clock, woken early when a pulse begins
// or ends) and makes each step's write itself: a held line's set is a few
// microseconds, so the width on the line is the sleep's accuracy. It runs
// with the scan thread's policy, SCHED_FIFO under ScanPriority.
#include "Pulses.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "SafeState.h"
#include "tagdb/OutputSafety.h"
#include "tagdb/PiMutex.h"
#include "tagdb/TagDatabase.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pulse {
    double value = 0.0;          // the value the pulse turns the output on with
    int pulsesLeft = 0;          // on-phases still to end, this one included
    bool on = false;             // in an on-phase; else between two
    Clock::time_point nextStep;  // when the phase ends
};

// Guards the pulses and the thread's stop flag. Taken before g_tableLock: the
// pulse thread makes a step's write under it, so that a runtime write of 0,
// which ends the pulse under it first, can never be followed by a step.
PiMutex g_pulseMutex;
std::condition_variable_any g_pulseWake;
Pulse g_pulses[kMaxTags];
std::vector<int> g_active;  // the indices with a pulse under way
bool g_stopping = false;
std::thread g_pulseThread;
std::atomic<bool> g_pulsing[kMaxTags];

// Under g_pulseMutex.
void endLocked(int index) {
    for (std::size_t at = 0; at < g_active.size(); ++at)
        if (g_active[at] == index) {
            g_active[at] = g_active.back();
            g_active.pop_back();
            break;
        }
    g_pulsing[index].store(false);
}

// Under g_pulseMutex: the step due for `index`, written here. Each phase is
// timed from the end of the write that begins it, not from the train's plan:
// a step that comes late (its thread held off the CPU, its write waiting for
// the table) still gives the line its whole time, and the train ends later.
void step(int index) {
    Pulse& pulse = g_pulses[index];
    if (pulse.on) {
        write_output(index, 0.0);
        if (--pulse.pulsesLeft <= 0) {
            endLocked(index);
            return;
        }
        pulse.on = false;
        pulse.nextStep = Clock::now() + std::chrono::milliseconds(g_outputSafety.pulseOffMs[index]);
        return;
    }
    pulse.on = true;
    if (!write_output(index, pulse.value)) {
        endLocked(index);
        return;
    }
    pulse.nextStep = Clock::now() + std::chrono::milliseconds(g_outputSafety.pulseMs[index]);
}

void runPulses() {
    pthread_setname_np(pthread_self(), "dido-pulse");
    std::unique_lock<PiMutex> lock(g_pulseMutex);
    while (!g_stopping) {
        if (g_active.empty()) {
            g_pulseWake.wait(lock);
            continue;
        }
        Clock::time_point earliest = g_pulses[g_active.front()].nextStep;
        for (int index : g_active) earliest = std::min(earliest, g_pulses[index].nextStep);
        if (Clock::now() < earliest) {
            g_pulseWake.wait_until(lock, earliest);
            continue;
        }
        const Clock::time_point now = Clock::now();
        // A copy: a step that ends its pulse changes the list.
        const std::vector<int> due = g_active;
        for (int index : due)
            if (g_pulsing[index].load() && g_pulses[index].nextStep <= now) step(index);
    }
    // Stopped: every pulse under way ends off.
    for (int index : std::vector<int>(g_active)) {
        write_output(index, 0.0);
        endLocked(index);
    }
}

}  // namespace

void start_pulses() {
    if (!g_outputSafety.anyPulse) return;
    {
        std::lock_guard<PiMutex> guard(g_pulseMutex);
        g_stopping = false;
        g_active.reserve(kMaxTags);
    }
    try {
        g_pulseThread = std::thread(runPulses);
    } catch (const std::system_error& error) {
        gLogger.error("[PULSE] pulse thread not started (%s): pulse outputs stay on until written 0", error.what());
    }
}

void stop_pulses() {
    if (!g_pulseThread.joinable()) return;
    {
        std::lock_guard<PiMutex> guard(g_pulseMutex);
        g_stopping = true;
    }
    g_pulseWake.notify_all();
    g_pulseThread.join();
}

void after_runtime_write(int index, double value, const PulsePlan& plan) {
    if (plan.onMs <= 0) return;
    if (value == 0.0) return;  // ended before the write by end_pulse
    {
        std::lock_guard<PiMutex> guard(g_pulseMutex);
        if (!g_pulseThread.joinable() || g_stopping) return;
        Pulse& pulse = g_pulses[index];
        pulse.value = value;
        pulse.pulsesLeft = plan.count;
        pulse.on = true;
        pulse.nextStep = plan.began + std::chrono::milliseconds(plan.onMs);
        if (!g_pulsing[index].exchange(true)) g_active.push_back(index);
    }
    g_pulseWake.notify_all();
}

void end_pulse(int index) {
    // Called before the write checks its index: one outside the table has no pulse.
    if (index < 0 || index >= kMaxTags || !g_pulsing[index].load()) return;
    std::lock_guard<PiMutex> guard(g_pulseMutex);
    if (g_pulsing[index].load()) endLocked(index);
}

bool output_is_pulsing(int index) { return g_pulsing[index].load(); }
