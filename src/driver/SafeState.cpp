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
        bool written = false;
        if (state != SafeState::hold) {
            end_pulse(index);
            written = write_output(index, state == SafeState::on ? 1.0 : 0.0);
        }
        // Marked before the log line, so that whoever reads the line finds the tag marked.
        if (reason == SafeReason::heartbeat) {
            g_inSafeState[index].store(true);
            markTagQuality(index, 0xFF, quality);
        }
        if (state == SafeState::hold)
            gLogger.info("[SAFE_STATE] Tag=%s kept as it is %s", Tag[index].name, reasonText(reason));
        else if (written)
            gLogger.info("[SAFE_STATE] Tag=%s set to %s %s", Tag[index].name, safeStateText(state), reasonText(reason));
    }
}

void leave_safe_state(int index) {
    if (!g_inSafeState[index].load(std::memory_order_relaxed)) return;
    if (g_inSafeState[index].exchange(false)) markTagQuality(index, static_cast<uint8_t>(~g_safeQuality.load()), 0);
}
