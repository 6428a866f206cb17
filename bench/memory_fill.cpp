// Fills every tag's change queue with more changes than it keeps, from one
// producer thread round by round as the scan thread appends them, and prints
// this process's peak resident size before and after:
//   baseline_kib=<n> peak_kib=<n> records=<n>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tagdb/TagDatabase.h"

namespace {

// More rounds than a queue keeps, so that the oldest records are dropped too.
constexpr std::size_t kRounds = kQueueCapacity + 100;

long statusKib(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') std::sscanf(line + length + 1, "%ld", &kib);
    std::fclose(status);
    return kib;
}

}  // namespace

int main() {
    long baselineKib = statusKib("VmHWM");
    setTagCount(kMaxTags);
    replaceChangeQueues(kMaxTags);
    std::thread producer([] {
        for (std::size_t round = 0; round < kRounds; ++round)
            for (int index = 0; index < kMaxTags; ++index)
                appendChangeRecord(index,
                                   ExternTagData{static_cast<double>(round & 1), 0, static_cast<int64_t>(round)});
    });
    producer.join();
    std::size_t records = 0;
    for (const auto& queue : g_tagBuffers) records += queue.size();
    std::printf("baseline_kib=%ld peak_kib=%ld records=%zu\n", baselineKib, statusKib("VmHWM"), records);
    return 0;
}
