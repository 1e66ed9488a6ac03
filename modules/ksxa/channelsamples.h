#pragma once

#include <deque>
#include <vector>

// One logical channel's physical channel index (0..31) and its queue of
// samples in volts, appended by the receiver and drained by the display.
struct ChannelSamples
{
    int channel = 0;
    std::deque<double> samples;
};

using ChannelSamplesList = std::vector<ChannelSamples>;
