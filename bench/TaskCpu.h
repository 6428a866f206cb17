// CPU time of threads and child processes, read from the kernel's own
// accounting rather than estimated from wall time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

// The threads of this process, by kernel thread ID.
std::vector<pid_t> threadIds();
// The threads in `now` that are not in `before`.
std::vector<pid_t> threadsAdded(const std::vector<pid_t>& before, const std::vector<pid_t>& now);

// CPU time that a thread of this process has used, in nanoseconds: the
// scheduler's run time when the kernel keeps it, else user + system ticks.
std::optional<int64_t> threadCpuNs(pid_t tid);
// The CPU time of all of `threads`; nothing when one of them is gone: a thread
// that exits mid-window has used no CPU after it, which is no measurement.
std::optional<int64_t> threadsCpuNs(const std::vector<pid_t>& threads);

int64_t callingThreadCpuNs();
// User + system time of the children that have been waited for.
int64_t waitedChildrenCpuNs();

int64_t monotonicNs();
