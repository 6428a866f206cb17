// The time quality of records: a time tag taken while the kernel says the
// system clock is not synchronised carries Drv's ClockQuality bits, so that
// the runtime can mark it as an untrustworthy time.
#include <sys/timex.h>

#include "../tagdb/PointSettings.h"
#include "ScanInternal.h"

bool kernelClockUnsynchronised() {
    timex state{};  // modes 0: a read, which needs no privilege
    const int clock = adjtimex(&state);
    // A failed call says nothing about the clock; it is taken as synchronised
    // rather than marking every record on a guess.
    if (clock < 0) return false;
    return clock == TIME_ERROR || (state.status & STA_UNSYNC) != 0;
}

ClockUnsynchronisedProbe g_clockUnsynchronised = kernelClockUnsynchronised;

void checkClockQuality() {
    if (g_clockQualityBits == 0) return;
    const uint8_t bits = g_clockUnsynchronised() ? g_clockQualityBits : 0;
    if (bits == g_clockQualityNow.load()) return;
    g_clockQualityNow.store(bits);
    if (bits)
        gLogger.warn("[CLOCK] The system clock is not synchronised: records and time tags carry quality 0x%02x", bits);
    else
        gLogger.info("[CLOCK] The system clock is synchronised again");
}
