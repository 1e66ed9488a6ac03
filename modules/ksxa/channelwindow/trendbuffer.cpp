#include "trendbuffer.h"

void TrendBuffer::add(qint64 timeMs, double value)
{
    // A clock set back would leave the points out of order; start afresh.
    if (!points_.empty() && timeMs < points_.back().timeMs)
        points_.clear();
    points_.push_back({timeMs, value});
    const qint64 oldest = timeMs - spanMs_;
    while (!points_.empty() && points_.front().timeMs < oldest)
        points_.pop_front();
    while (points_.size() > kMaxPoints)
        points_.pop_front();
}
