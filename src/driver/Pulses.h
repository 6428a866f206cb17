// Pulse commands: an output with PulseMs is turned off again by the driver's
// pulse thread, PulseCount times with PulseOffMs between, so that a pulse's
// width does not depend on the runtime's timing. The runtime's thread only
// hands the pulse over; it never waits for one.
#pragma once

#include <chrono>

// The pulse thread, when any output has PulseMs: started by the scan thread
// after its set-up; stopped by it before the safe states, ending every pulse
// under way with its output written 0.
void start_pulses();
void stop_pulses();

// An output's pulse as the table gave it when a write on was made: read under
// the table lock with the write, so that a load running meanwhile cannot tear
// it. onMs 0: the output has no pulse, or the write was of 0.
struct PulsePlan {
    int onMs = 0;
    int count = 0;
    std::chrono::steady_clock::time_point began;  // just before the write (the line goes on within it)
};

// After a runtime write to output `index` was made: a plan with onMs begins
// its pulse from `began`, and a pulse under way begins anew.
void after_runtime_write(int index, double value, const PulsePlan& plan);

// Ends the pulse of `index`, if one is under way, without writing: before a
// write of 0 by the runtime or by the safe state, so that no pulse step can
// come after it. Any thread but the pulse thread.
void end_pulse(int index);

// Under g_tableLock or none: the output's pulse is under way (on or between
// two of its repeats), which counts as on for its interlock.
bool output_is_pulsing(int index);
