// The scan thread's scheduling: SCHED_FIFO at the configured priority, so that
// the runtime's other work cannot delay a pass; without the rights to it the
// thread keeps the policy it inherited.
#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "../tagdb/LineModeSettings.h"
#include "EventWait.h"

void applyScanPriority() {
    int priority = g_lineModes.scanPriority.load();
    if (priority == 0) return;
    sched_param parameters{};
    parameters.sched_priority = priority;
    int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    if (refused) {
        gLogger.error(
            "[SCAN] ScanPriority %d refused (%s): the process needs CAP_SYS_NICE or an RLIMIT_RTPRIO of "
            "at least %d; the scan thread keeps its inherited policy",
            priority, std::strerror(refused), priority);
        return;
    }
    gLogger.info("[SCAN] Scan thread runs SCHED_FIFO at priority %d", priority);
}
