// Output lines held by the driver between set-up and the end of the scan
// thread, each set with one ioctl and read back; lines that cannot be held are
// written with gpioset as without the mode.
#pragma once

// Requests every configured output line when HeldOutputs is on; each line keeps
// the level it has. Runs on the scan thread during set-up; adds each held line
// under the held-lines mutex (a PiMutex), released during the request itself.
void hold_output_lines();

// Gives every held line back; writes from then on use gpioset. The scan thread
// as it ends, under the held-lines mutex.
void release_output_lines();

// Drives one output line: through its held request when it has one, else with
// gpioset. A failed write is logged as gpioset's failure is. Runtime threads:
// holds the held-lines mutex for the set and read-back ioctls only; without
// held lines it takes no lock (an atomic count says so).
void set_output_level(int chip, int pin, int level);

// How many output lines are held now. Any thread, under the held-lines mutex.
int held_output_count();
