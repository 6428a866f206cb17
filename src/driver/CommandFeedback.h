// Command feedback: an output's writes recorded with their result (the line's
// read-back, or the tool's exit), and a Feedback input that must follow each
// write within FeedbackMs. The writers only keep each write's result; the
// scan thread, the one producer of records, turns them into records.
#pragma once

#include <chrono>
#include <cstdint>

// Stores a write of `value` to output `index` once it is made. Without
// ReadBack or Feedback: the value alone, as always. With them: the value, the
// quality by `lineAgrees` (0, or the FeedbackQuality bits) and the write's
// millisecond as one update, so that no reader sees the new value with the old
// time, and the result is kept for the scan thread to record. Any writer
// (runtime, pulse and heartbeat threads, the scan thread's set-up and stop),
// under g_tableLock, so that results are kept in the order their values were
// stored. True when kept: a writer off the scan thread then wakes it.
bool store_output_write(int index, double value, bool lineAgrees);

// The scan thread, every cycle: records the writes kept since the last cycle
// and checks every output's Feedback input against its deadline.
void serve_command_feedback();

// The scan thread: the earliest Feedback deadline still to come, or
// time_point::max(), so that an event wait ends in time for it.
std::chrono::steady_clock::time_point command_feedback_due();
