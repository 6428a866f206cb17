/*
 * Decides which CPUs the observer and the driver's threads run on, and applies the choice. The
 * choice is made from the affinity mask and the caller's wishes, and the place functions then pin
 * by it, or do nothing while pinned is false. The mask is the calling thread's own, so the choice
 * has to come before that thread is pinned, or only its one CPU would look allowed.
 */
#include "Placement.h"

#include <sched.h>

#include <algorithm>

#include "Report.h"

std::vector<int> allowedCpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

bool choosePlacement(Placement& placement, int observer, const std::vector<int>& driver) {
    std::vector<int> allowed = allowedCpus();
    placement.allowed = allowed;
    auto isAllowed = [&](int cpu) { return std::find(allowed.begin(), allowed.end(), cpu) != allowed.end(); };
    if (allowed.size() < 2) {
        // One CPU: everything shares it, which the header says.
        placement.pinned = false;
        placement.observerCpu = allowed.empty() ? 0 : allowed.front();
        placement.driverCpus = allowed;
        return true;
    }
    // A negative observer takes the last allowed CPU, and an empty driver list means the rest:
    // with 0 to 3 allowed, that gives observer 3 and driver 0, 1, 2. The result is false when a
    // CPU asked for is not allowed or none is left for the driver.
    placement.observerCpu = observer >= 0 ? observer : allowed.back();
    if (!isAllowed(placement.observerCpu)) return false;
    placement.driverCpus.clear();
    for (int cpu : driver.empty() ? allowed : driver) {
        if (!isAllowed(cpu)) return false;
        if (cpu != placement.observerCpu) placement.driverCpus.push_back(cpu);
    }
    return !placement.driverCpus.empty();
}

std::string Placement::describe() const {
    if (!pinned) return "threads not pinned (the scheduler places the observer and the driver's threads)";
    std::string cpus;
    for (int cpu : driverCpus) {
        if (!cpus.empty()) cpus += ',';
        cpus += std::to_string(cpu);
    }
    return formatted("observer pinned to CPU %d, the driver's threads to CPUs %s; one-core rows on CPU %d", observerCpu,
                     cpus.c_str(), oneCpu());
}

// A tid of 0 pins the calling thread. An empty list changes nothing and counts as success.
bool pinThread(pid_t tid, const std::vector<int>& cpus) {
    if (cpus.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

void placeObserver(const Placement& placement) {
    if (placement.pinned) pinThread(0, {placement.observerCpu});
}

void placeDriverThreads(const Placement& placement, const std::vector<pid_t>& threads) {
    if (!placement.pinned) return;
    for (pid_t tid : threads) pinThread(tid, placement.driverCpus);
}
