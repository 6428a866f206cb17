// Output lines held by the driver between set-up and the end of the scan
// thread, each set with one ioctl and read back; lines that cannot be held are
// written with gpioset as without the mode.
#pragma once

// Requests every configured output line when HeldOutputs is on; each line keeps
// the level it has. Runs on the scan thread during set-up.
void hold_output_lines();

// Gives every held line back; writes from then on use gpioset.
void release_output_lines();

// Drives one output line: through its held request when it has one, else with
// gpioset. A failed write is logged as gpioset's failure is.
void set_output_level(int chip, int pin, int level);

// How many output lines are held now.
int held_output_count();
