/*
 * Picks percentiles by nearest rank, sorting only when values were added since the last sort.
 */
#include "Samples.h"

#include <algorithm>
#include <cmath>
#include <limits>

double Samples::percentile(double p) const {
    if (values_.empty()) return std::numeric_limits<double>::quiet_NaN();
    if (!sorted_) {
        std::sort(values_.begin(), values_.end());
        sorted_ = true;
    }
    // Of 30 values, p = 99 gives rank 30, index 29.
    double rank = std::ceil(p / 100.0 * static_cast<double>(values_.size()));
    std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
    return values_[std::min(index, values_.size() - 1)];
}
