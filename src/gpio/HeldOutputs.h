// Output lines held by the driver between set-up and the end of the scan
// thread, each set with one ioctl and read back; lines that cannot be held are
// written with gpioset as without the mode.
#pragma once

// Requests every configured output line when HeldOutputs is on; each line keeps
// the level it has. Runs on the scan thread during set-up, after the load and
// the chip discovery; records each held line under g_tableLock, which it
// releases during the request itself.
void hold_output_lines();

// Gives every held line back; writes from then on use gpioset. The scan thread
// as it ends, under g_tableLock.
void release_output_lines();

// What a held write did, kept so that its caller can log it once it has left
// g_tableLock.
struct HeldWrite {
    enum class Outcome { Written, BadLevel, SetFailed, ReadBackFailed, Mismatch };
    Outcome outcome = Outcome::Written;
    int chip = 0;
    int pin = 0;
    int level = 0;
    int error = 0;     // the errno of a failed ioctl
    int readBack = 0;  // the level read back, on a mismatch
};

// Drives output tag `index`'s held line with `value` (inverted on expander
// cards, truncated on-board) and reads it back: true with the outcome in
// `write`, false when the tag has no held line and its writes use gpioset.
// Runtime threads, under g_tableLock: the lines are resolved once per hold,
// and the lock keeps them open for the two ioctls.
bool write_held_output(int index, double value, HeldWrite& write);

// Logs a held write that failed as gpioset's failure is, after the ioctl's own
// error. Any thread, without g_tableLock.
void report_held_write(const HeldWrite& write);

// How many output lines are held now. Any thread, under g_tableLock.
int held_output_count();
