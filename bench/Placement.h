// Where the benchmark's threads run. An observer that spins takes a whole CPU,
// and a reference thread beside the driver changes where the scheduler puts
// the driver's own threads: both move the driver's figures. By default the
// observing thread gets a CPU of its own and the driver's threads the others.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Placement {
    bool pinned = true;           // false: leave every thread where the scheduler puts it
    int observerCpu = -1;         // the benchmark's observing thread
    std::vector<int> driverCpus;  // the driver's threads and the reference threads beside them
    // A single CPU out of driverCpus for rows measured on one core.
    // The last: the first CPUs of a machine take more of its interrupts.
    int oneCpu() const { return driverCpus.empty() ? 0 : driverCpus.back(); }
    std::vector<int> allowed;  // what this process might use when it began
    std::string describe() const;
};

// The CPUs this process may run on, ascending.
std::vector<int> allowedCpus();
// observer: -1 for the highest allowed CPU; driver: empty for all the others.
// False when a CPU named is not allowed, or nothing is left for the driver.
bool choosePlacement(Placement& placement, int observer, const std::vector<int>& driver);

// Pins a thread of this process (0: the calling thread) to the CPUs; false
// when the kernel refuses. A no-op returning true for an empty list.
bool pinThread(pid_t tid, const std::vector<int>& cpus);
// Pins the calling thread as the placement says for the observer, and
// the threads to the driver's CPUs; a no-op when not pinned.
void placeObserver(const Placement& placement);
void placeDriverThreads(const Placement& placement, const std::vector<pid_t>& threads);
