#include "TaskCpu.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string taskFile(pid_t tid, const char* name) { return "/proc/self/task/" + std::to_string(tid) + "/" + name; }

// The first field of schedstat is the time spent on a CPU, in nanoseconds.
std::optional<int64_t> scheduledNs(pid_t tid) {
    std::FILE* file = std::fopen(taskFile(tid, "schedstat").c_str(), "re");
    if (!file) return std::nullopt;
    long long runNs = 0;
    bool read = std::fscanf(file, "%lld", &runNs) == 1;
    std::fclose(file);
    if (!read) return std::nullopt;
    return runNs;
}

// Fields 14 and 15 of stat: user and system time in clock ticks. The command
// name in field 2 may hold blanks, so fields are counted after its ')'.
std::optional<int64_t> tickedNs(pid_t tid) {
    std::FILE* file = std::fopen(taskFile(tid, "stat").c_str(), "re");
    if (!file) return std::nullopt;
    char line[1024] = {};
    bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // The name may itself hold a ')', so the last one counts: in "7 (a) b) S 1" the fields begin
    // at " S 1".
    const char* fields = read ? std::strrchr(line, ')') : nullptr;
    if (!fields) return std::nullopt;
    unsigned long long user = 0, system = 0;
    // Eleven fields, 3 to 13, are skipped. Suppressed conversions do not add to the result, so 2
    // means both times were read.
    if (std::sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return std::nullopt;
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    // At 100 ticks a second one tick is 10000000 ns, so 250 user and 50 system ticks give
    // 3000000000.
    return static_cast<int64_t>((user + system) * (1000000000ULL / static_cast<unsigned long long>(ticksPerSecond)));
}

// The cast comes before the multiplication because 3 s is already too many nanoseconds for 32
// bits.
int64_t nanosecondsOf(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

int64_t nanosecondsOf(const timeval& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_usec) * 1000;
}

}  // namespace

std::vector<pid_t> threadIds() {
    std::vector<pid_t> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return ids;
    while (dirent* entry = readdir(tasks)) {
        // Skips "." and "..", which atoi would turn into thread 0.
        if (entry->d_name[0] == '.') continue;
        ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(tasks);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<pid_t> threadsAdded(const std::vector<pid_t>& before, const std::vector<pid_t>& now) {
    std::vector<pid_t> added;
    for (pid_t tid : now)
        if (std::find(before.begin(), before.end(), tid) == before.end()) added.push_back(tid);
    return added;
}

std::optional<int64_t> threadCpuNs(pid_t tid) {
    if (auto ns = scheduledNs(tid)) return ns;
    return tickedNs(tid);
}

std::optional<int64_t> threadsCpuNs(const std::vector<pid_t>& threads) {
    int64_t total = 0;
    for (pid_t tid : threads) {
        std::optional<int64_t> used = threadCpuNs(tid);
        if (!used) return std::nullopt;
        total += *used;
    }
    return total;
}

int64_t callingThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return nanosecondsOf(now);
}

int64_t waitedChildrenCpuNs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return nanosecondsOf(usage.ru_utime) + nanosecondsOf(usage.ru_stime);
}

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return nanosecondsOf(now);
}
