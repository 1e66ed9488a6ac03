/*
 * Updates the count, extremes, mean and sum of squared deviations per value, skipping non-finite
 * values so that one NaN or infinity cannot spoil them.
 */
#include "runningstatistics.h"

#include <cmath>

void RunningStatistics::add(double value)
{
    if (!std::isfinite(value))
        return;
    ++n_;
    if (n_ == 1) {
        min_ = max_ = value;
    } else {
        if (value < min_)
            min_ = value;
        if (value > max_)
            max_ = value;
    }
    const double delta = value - mean_;
    mean_ += delta / static_cast<double>(n_);
    // Multiplies the old-mean delta by the new-mean deviation.
    m2_ += delta * (value - mean_);
}

double RunningStatistics::standardDeviation() const
{
    if (n_ < 2)
        return 0.0;
    return std::sqrt(m2_ / static_cast<double>(n_ - 1));
}
