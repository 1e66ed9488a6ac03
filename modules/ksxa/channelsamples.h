#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <vector>

// Milliseconds on the monotonic clock that the receiver stamps the queues with
// and the display compares against.
inline long long steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// First-in-first-out queue of samples in volts. One flat buffer with a read
// position: appending a frame's worth costs no allocation once the buffer has
// grown to a display period's worth, and taking samples is one copy.
class SampleQueue
{
public:
    using const_iterator = std::vector<double>::const_iterator;

    SampleQueue() = default;
    SampleQueue(std::initializer_list<double> values) : m_buffer(values) {}
    SampleQueue &operator=(std::initializer_list<double> values)
    {
        m_buffer.assign(values);
        m_head = 0;
        return *this;
    }

    std::size_t size() const { return m_buffer.size() - m_head; }
    bool empty() const { return size() == 0; }
    double front() const { return m_buffer[m_head]; }
    double back() const { return m_buffer.back(); }
    const_iterator begin() const { return m_buffer.begin() + static_cast<std::ptrdiff_t>(m_head); }
    const_iterator end() const { return m_buffer.end(); }

    // Empties the queue and keeps the buffer for the next samples.
    void clear()
    {
        m_buffer.clear();
        m_head = 0;
    }
    template <typename It> void assign(It first, It last)
    {
        m_buffer.assign(first, last);
        m_head = 0;
    }
    void push_back(double v) { m_buffer.push_back(v); }

    // Appends every stride-th value of src[0..count), starting at src[0].
    void appendStrided(const double *src, std::size_t count, std::size_t stride)
    {
        if (stride == 0 || count == 0)
            return;
        compact();
        const std::size_t n = (count + stride - 1) / stride;
        const std::size_t at = m_buffer.size();
        m_buffer.resize(at + n);
        double *dst = m_buffer.data() + at;
        for (std::size_t i = 0, p = 0; i < n; ++i, p += stride)
            dst[i] = src[p];
    }

    // Moves the first min(n, size()) samples into out (resized to that count).
    void take(std::size_t n, std::vector<double> &out)
    {
        if (n > size())
            n = size();
        const auto first = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_head);
        out.assign(first, first + static_cast<std::ptrdiff_t>(n));
        m_head += n;
        if (m_head == m_buffer.size())
            clear();
    }

private:
    // Drops the samples already taken, once they are the larger part of the
    // buffer, so that a queue drained in parts does not grow for ever.
    void compact()
    {
        if (m_head > 0 && m_head >= m_buffer.size() / 2) {
            m_buffer.erase(m_buffer.begin(),
                           m_buffer.begin() + static_cast<std::ptrdiff_t>(m_head));
            m_head = 0;
        }
    }

    std::vector<double> m_buffer;
    std::size_t m_head = 0; // index of the first sample still queued
};

// One logical channel's physical channel index (0..31) and its queue of
// samples in volts, appended by the receiver and drained by the display.
struct ChannelSamples
{
    int channel = 0;
    SampleQueue samples;
    // Samples per channel of the frames these samples came from: the length of
    // the analysis window they are measured with. 0 when the queue belongs to
    // no configured frame (nothing is measured then).
    int frameLength = 0;
    // steadyNowMs() of the last frame appended; 0 before the first.
    long long lastFrameMs = 0;
};

using ChannelSamplesList = std::vector<ChannelSamples>;
