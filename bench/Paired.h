// Two pieces of work timed in interleaved pairs (A B, then B A, so that a
// drift of the machine falls on both alike), and their per-pair differences.
#pragma once

#include <functional>

#include "Samples.h"

struct PairedTimes {
    Samples a, b;     // ns per repetition of each
    Samples aMinusB;  // ns per repetition, pair by pair
    // How far below the median difference its lower quartile lies: a median
    // difference no larger than this is within the noise of the pairs.
    double noise() const { return aMinusB.median() - aMinusB.percentile(25.0); }
};

// Each sample runs the work `repetitions` times; the figures are per repetition.
PairedTimes timePaired(const std::function<void()>& a, const std::function<void()>& b, int pairs, int repetitions);
// Repetitions that make one sample of `work` last about `sampleNs`.
int repetitionsFor(const std::function<void()>& work, double sampleNs);
