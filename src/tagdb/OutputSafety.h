// The outputs' safety settings: each output's safe state (driven at stop and
// when the runtime falls silent), its interlocked partners, and the
// heartbeat's period and quality bits. Absent attributes leave every output
// as it always was: nothing is driven at stop and no write is refused.
#pragma once

#include <tinyxml2.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "Limits.h"

// An output's SafeState: the positions of its words "0", "1", "hold".
enum class SafeState : int8_t { none = -1, off = 0, on = 1, hold = 2 };

// Written by the configuration load under g_tableLock; read by output writes
// under g_tableLock, and by the scan and heartbeat threads, which are the
// only ones that load, without it.
struct OutputSafetyTable {
    OutputSafetyTable();
    SafeState safeState[kMaxTags];
    // The outputs each output is interlocked with, both ways round. Built by
    // the load; a write only reads it, so it allocates nothing.
    std::vector<std::vector<int>> interlocks;
    bool anySafeState = false;
    // Pulse commands: PulseMs 0 is no pulse.
    int32_t pulseMs[kMaxTags] = {};
    int32_t pulseCount[kMaxTags] = {};
    int32_t pulseOffMs[kMaxTags] = {};
    bool anyPulse = false;
    // Command feedback: each write recorded with its verdict (ReadBack, or a
    // Feedback input), and the input that must follow it (-1: none) within
    // feedbackMs.
    bool writeRecords[kMaxTags] = {};
    int32_t feedbackInput[kMaxTags];
    int32_t feedbackMs[kMaxTags] = {};
    bool anyWriteRecords = false;
};
extern OutputSafetyTable g_outputSafety;

// The Drv's Heartbeat in ms (0: off) and SafeQuality. Written by the load,
// read by the heartbeat thread and by output writes.
extern std::atomic<int32_t> g_heartbeatMs;
extern std::atomic<uint8_t> g_safeQuality;
// The Drv's FeedbackQuality: written by the load, read by the scan thread.
extern std::atomic<uint8_t> g_feedbackQuality;

// Resolves SafeState (Tag > interface > Drv), Interlock (Tag), Heartbeat and
// SafeQuality (Drv) for the tags just loaded, logging a bad value's warning.
// The load, under g_tableLock, after the tags are in the table.
void loadOutputSafety(const tinyxml2::XMLElement& options);

// "0", "1", "hold" or "-", as the console and the log show it.
const char* safeStateText(SafeState state);
