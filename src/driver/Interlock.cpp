// Interlocked outputs: whether a write would turn on both of a pair.
#include "Interlock.h"

#include "../acquisition/ScanInternal.h"
#include "Pulses.h"
#include "gpio/HeldOutputs.h"
#include "tagdb/OutputSafety.h"

namespace {

// The writes that turn an output on with gpioset and have not stored their
// value yet, per tag: under g_tableLock. With the stored value, they say
// whether an interlocked partner is on, or about to be.
int g_onWritesInFlight[kMaxTags];

// Under g_tableLock: the output is on, its write on is under way, a write on
// waits for its line to be held, it is pulsing, or its held line is on
// whatever its tag says.
bool outputIsOn(int index) {
    return readTagValue(index) != 0.0 || g_onWritesInFlight[index] > 0 || held_output_waits_on(index) ||
           output_is_pulsing(index) || held_line_on(index);
}

}  // namespace

int interlocked_partner_on(int index, double value) {
    if (value == 0.0 || static_cast<std::size_t>(index) >= g_outputSafety.interlocks.size()) return -1;
    for (int partner : g_outputSafety.interlocks[static_cast<std::size_t>(index)])
        if (outputIsOn(partner)) return partner;
    return -1;
}

void begin_on_write(int index) { ++g_onWritesInFlight[index]; }

void end_on_write(int index) { --g_onWritesInFlight[index]; }

void report_interlock_refusal(const char* tag, const char* partner) {
    gLogger.error("[INTERLOCK] DO Write: Tag=%s refused: interlocked with %s, which is on; both left as they were", tag,
                  partner);
}
