// A set of measured values and the order statistics the table reports.
#pragma once

#include <cstddef>
#include <vector>

class Samples {
public:
    void add(double value) {
        values_.push_back(value);
        sorted_ = false;
    }
    // Every value of `other` too: figures pooled over runs.
    void addAll(const Samples& other) {
        values_.insert(values_.end(), other.values_.begin(), other.values_.end());
        sorted_ = false;
    }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    // Nearest-rank percentile, p in 0..100; NaN when there are no samples.
    double percentile(double p) const;
    double median() const { return percentile(50.0); }
    double max() const { return percentile(100.0); }

private:
    mutable std::vector<double> values_;
    mutable bool sorted_ = true;
};
