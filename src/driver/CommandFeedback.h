// Command feedback: an output's writes recorded with their result (the line's
// read-back, or the tool's exit), and a Feedback input that must follow each
// write within FeedbackMs. The writers only keep each write's result; the
// scan thread, the one producer of records, turns them into records.
#pragma once

#include <chrono>
#include <cstdint>

// Keeps the result of a write of `value` to output `index` for the scan
// thread: whether the line agrees with the command, the write's millisecond
// and its monotonic time. Nothing for an output without ReadBack or
// Feedback. Any writer (runtime, pulse and heartbeat threads, the scan thread
// at stop), under g_tableLock, so that results are kept in the order their
// values were stored. True when kept: the caller then wakes the scan thread.
bool keep_write_result(int index, double value, bool lineAgrees, int64_t stampMs,
                       std::chrono::steady_clock::time_point at);

// The scan thread, every cycle: records the writes kept since the last cycle
// and checks every output's Feedback input against its deadline.
void serve_command_feedback();

// The scan thread: the earliest Feedback deadline still to come, or
// time_point::max(), so that an event wait ends in time for it.
std::chrono::steady_clock::time_point command_feedback_due();
