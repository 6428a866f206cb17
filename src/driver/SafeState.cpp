// The outputs' safe state at stop and at the heartbeat.
#include "SafeState.h"

#include "Pulses.h"

#include "tagdb/OutputSafety.h"
#include "tagdb/TagDatabase.h"

namespace {

// The outputs the heartbeat put in their safe state, until the runtime writes them.
std::atomic<bool> g_inSafeState[kMaxTags];

const char* reasonText(SafeReason reason) { return reason == SafeReason::stop ? "at stop" : "by the heartbeat"; }

}  // namespace

void drive_outputs_to_safe_state(SafeReason reason) {
    // The load that fills the table runs on the scan thread, which is this
    // thread or the one that stops the heartbeat before it loads again.
    if (!g_outputSafety.anySafeState) return;
    const uint8_t quality = g_safeQuality.load();
    for (int index = 0; index < tagCountNow(); ++index) {
        const SafeState state = g_outputSafety.safeState[index];
        if (state == SafeState::none) continue;
        if (state != SafeState::hold) {
            const double value = state == SafeState::on ? 1.0 : 0.0;
            end_pulse(index);
            if (write_output(index, value))
                gLogger.info("[SAFE_STATE] Tag=%s set to %s %s", Tag[index].name, safeStateText(state),
                             reasonText(reason));
        } else {
            gLogger.info("[SAFE_STATE] Tag=%s kept as it is %s", Tag[index].name, reasonText(reason));
        }
        if (reason == SafeReason::heartbeat) {
            g_inSafeState[index].store(true);
            markTagQuality(index, 0xFF, quality);
        }
    }
}

void leave_safe_state(int index) {
    if (!g_inSafeState[index].load(std::memory_order_relaxed)) return;
    if (g_inSafeState[index].exchange(false)) markTagQuality(index, static_cast<uint8_t>(~g_safeQuality.load()), 0);
}
