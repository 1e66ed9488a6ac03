#pragma once

#include <cstdint>

// Count, extremes, mean and standard deviation of a stream of values, updated
// per value (Welford) so no history has to be kept or walked.
class RunningStatistics
{
public:
    void add(double value);
    void reset() { *this = RunningStatistics(); }

    std::int64_t count() const { return n_; }
    double minimum() const { return min_; }
    double maximum() const { return max_; }
    double mean() const { return mean_; }
    // Sample standard deviation (divisor count - 1); 0 below two values.
    double standardDeviation() const;

private:
    std::int64_t n_ = 0;
    double min_ = 0.0;
    double max_ = 0.0;
    double mean_ = 0.0;
    double m2_ = 0.0; // sum of squared deviations from the running mean
};
