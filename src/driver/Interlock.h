// Interlocked outputs: a write that would turn one of a pair on while the
// other is on, about to be, or pulsing is refused. "On" is what the line is
// where the driver holds it, so a line left on by an earlier run counts
// before the runtime has written it.
#pragma once

// Under g_tableLock: the interlocked partner that is on when output `index` is
// to be given `value`, or -1. A write of 0 is never refused.
int interlocked_partner_on(int index, double value);

// Under g_tableLock: a gpioset write turning output `index` on begins, or has
// stored its value (or given up); between the two it counts as on.
void begin_on_write(int index);
void end_on_write(int index);

// Logs a refused write, naming both outputs. Without g_tableLock, so that no
// other write waits behind the log line on a stalled stream.
void report_interlock_refusal(const char* tag, const char* partner);
