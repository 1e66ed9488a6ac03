#pragma once

#include <QtGlobal>

#include <deque>

// Readings of the last span of time, oldest first. Points older than the span
// before the newest one drop off as new ones arrive, so memory stays bounded
// however long a window stays open.
class TrendBuffer
{
public:
    static constexpr qint64 kDefaultSpanMs = 10 * 60 * 1000;
    // Guards memory even if readings arrive far faster than display passes do.
    static constexpr size_t kMaxPoints = 50000;

    struct Point
    {
        qint64 timeMs;
        double value;
    };

    explicit TrendBuffer(qint64 spanMs = kDefaultSpanMs) : spanMs_(spanMs) {}

    void add(qint64 timeMs, double value);
    void clear() { points_.clear(); }

    const std::deque<Point> &points() const { return points_; }
    qint64 spanMs() const { return spanMs_; }

private:
    qint64 spanMs_;
    std::deque<Point> points_;
};
