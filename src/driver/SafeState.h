// Outputs driven by the driver itself: each output's SafeState at stop and
// when the heartbeat finds the runtime silent, and the heartbeat's mark of
// every runtime call.
#pragma once

#include <atomic>

// Raised by every runtime call, lowered by the heartbeat thread as it looks.
extern std::atomic<bool> g_runtimeCalled;

// The whole cost of the heartbeat to a runtime call: one relaxed store.
inline void noteRuntimeCall() { g_runtimeCalled.store(true, std::memory_order_relaxed); }

struct PulsePlan;

// What a write tells its caller beyond whether it was made.
struct OutputWriteResult {
    bool outsideTable = false;   // refused because its index is outside the table
    PulsePlan* pulse = nullptr;  // when given: filled with the output's pulse for a write on
};

// An output write as the runtime's, without the runtime's mark and without
// ending a safe state: the driver's own writes. Any thread; logs a refusal.
// True when the write was made (or kept for its line).
bool write_output(int index, double value, OutputWriteResult* result = nullptr);

enum class SafeReason { stop, heartbeat };

// Drives every output that has a SafeState of 0 or 1 to it, logging each one.
// At heartbeat, every output with a SafeState also gets the SafeQuality bits
// until the runtime writes it again. The scan thread as it ends, and the
// heartbeat thread; neither is a runtime thread.
void drive_outputs_to_safe_state(SafeReason reason);

// After a runtime write to output `index` was made: ends its safe state, if
// the heartbeat put it in one, by clearing the SafeQuality bits.
void leave_safe_state(int index);

// The heartbeat thread, when Heartbeat is set: started by the scan thread
// after its set-up and stopped (joined) by it before it ends.
void start_heartbeat();
void stop_heartbeat();
