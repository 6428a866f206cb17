// Output lines held by the driver between set-up and the end of the scan
// thread, each set with one ioctl and read back; lines that cannot be held are
// written with gpioset as without the mode.
#pragma once

#include "../tagdb/Limits.h"

struct TagInfo;

// A start, before its scan thread loads the configuration: from then on until
// hold_output_lines has routed them, output writes wait for their lines while
// HeldOutputs is on (as the last load left it, then as this one sets it), so
// that no gpioset races the set-up for a line. withdraw_output_hold undoes it
// for a start whose scan thread was never created. Any thread, no lock.
void announce_output_hold();
void withdraw_output_hold();

// A load fills the tag table afresh under g_tableLock, its count growing tag
// by tag: while the hold is announced, a write to an index the count has not
// reached yet may be to an output of that load, so its index is checked under
// the lock instead, once the load is done. True when it may (any thread, no
// lock).
bool held_write_may_wait_for_load(int index);

// Requests every configured output line when HeldOutputs is on. A line that is
// an output keeps its level; a line that is an input stays undriven until its
// first write. Writes that came before their line was held are applied here,
// as their line is taken (with gpioset when it cannot be, or when this load
// turned the mode off). Runs on the scan thread during set-up, after the load
// and the chip discovery; records each held line under g_tableLock, which it
// releases during the request itself and while a tool write runs.
void hold_output_lines();

// Gives every held line back; writes from then on use gpioset. The scan thread
// as it ends, under g_tableLock.
void release_output_lines();

// What a held write did, kept so that its caller can log it once it has left
// g_tableLock.
struct HeldWrite {
    enum class Outcome { Written, BadLevel, SetFailed, ReadBackFailed, Mismatch };
    Outcome outcome = Outcome::Written;
    char tag[kTagNameSize] = {};
    int chip = 0;
    int pin = 0;
    int level = 0;
    int error = 0;      // the errno of a failed ioctl
    int readBack = 0;   // the level read back, on a mismatch
    bool kept = false;  // its result was kept for the scan thread's record (ReadBack)
};

// Where write_held_output sent a write.
enum class HeldRoute {
    Tool,     // the tag has no held line: the caller writes it with gpioset
    Written,  // set on its held line and stored; the outcome is in the HeldWrite
    Waiting,  // its line is about to be held: the write is kept and applied then
};

// Drives output tag `index`'s held line with `value` (inverted on expander
// cards, truncated on-board) and reads it back, or keeps the write for the set-up
// that is about to hold the line. Runtime threads, under g_tableLock: the lines
// are resolved once per hold, and the lock keeps them open for the two ioctls.
HeldRoute write_held_output(int index, double value, HeldWrite& write);

// Logs a held write that failed as gpioset's failure is, after the ioctl's own
// error. Any thread, without g_tableLock.
void report_held_write(const HeldWrite& write);

// The chip and level of a gpioset write of `value` to output tag `tag`
// (inverted on expander cards, truncated on-board); false when the tag's card
// has no chip. Under g_tableLock.
bool tool_write_target(const TagInfo& tag, double value, int& chip, int& level);
// Logs that a write found no chip for the tag's card. Without g_tableLock.
void report_missing_chip(int i2cBus, int id);

// How many output lines are held now. Any thread, under g_tableLock.
int held_output_count();

// Output tag `index`'s held line is on, as it was found when taken or last
// read back, whatever the tag's value says (a line left on by an earlier run
// reads 0 in its tag until written). Under g_tableLock.
bool held_line_on(int index);

// A write of a value other than 0 to output tag `index` waits for its line to
// be held. Under g_tableLock.
bool held_output_waits_on(int index);
