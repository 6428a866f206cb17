/*
 * Times two pieces of work against each other: blocks of repetitions are averaged to ns per
 * repetition, the order within a pair alternates, and a trial of 16 repetitions sizes the blocks
 * beforehand.
 */
#include "Paired.h"

#include <algorithm>
#include <cmath>

#include "TaskCpu.h"

namespace {

double timeOnce(const std::function<void()>& work, int repetitions) {
    int64_t begin = monotonicNs();
    for (int i = 0; i < repetitions; ++i) work();
    return static_cast<double>(monotonicNs() - begin) / repetitions;
}

}  // namespace

PairedTimes timePaired(const std::function<void()>& a, const std::function<void()>& b, int pairs, int repetitions) {
    PairedTimes times;
    for (int pair = 0; pair < pairs; ++pair) {
        double aNs, bNs;
        if (pair % 2 == 0) {
            aNs = timeOnce(a, repetitions);
            bNs = timeOnce(b, repetitions);
        } else {
            bNs = timeOnce(b, repetitions);
            aNs = timeOnce(a, repetitions);
        }
        times.a.add(aNs);
        times.b.add(bNs);
        times.aMinusB.add(aNs - bNs);
    }
    return times;
}

int repetitionsFor(const std::function<void()>& work, double sampleNs) {
    double once = timeOnce(work, 16);
    // A trial too short for the clock to register would otherwise be a division by zero.
    if (!(once > 0.0)) return 1000;
    // A trial of 40 ns with a 20000 ns sample gives 500 repetitions.
    return std::clamp(static_cast<int>(sampleNs / once), 1, 100000);
}
