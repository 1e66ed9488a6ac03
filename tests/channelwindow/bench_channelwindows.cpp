// Cost a display pass pays for the channel windows: asking per channel whether
// a window wants the block, and with one window open, copying that channel's
// block and handing it over. Run on the offscreen platform.
#include "channelwindow.h"
#include "channelwindows.h"
#include "qtbenchmain.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

ChannelWindows *windows = nullptr;

// One frame of a 16-channel 20 kHz run: 5000 samples, half spectrum of 2501 bins.
const std::vector<double> &frame()
{
    static const std::vector<double> f = [] {
        std::vector<double> v(5000);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = 0.1 + 0.5 * std::sin(2.0 * 3.14159265358979323846 * 4.0 * double(i) / 5000.0);
        return v;
    }();
    return f;
}

const std::vector<double> &spectrum()
{
    static const std::vector<double> s(2501, 1.0);
    return s;
}

// What the display pass adds per pass: 32 questions, and a block for every
// channel that is wanted.
void pass(benchmark::State &state)
{
    const bool windowOpen = state.range(0) != 0;
    if (windowOpen)
        windows->open(5);
    else
        windows->closeAll();
    QApplication::processEvents();
    int delivered = 0;
    for (auto _ : state) {
        std::vector<ChannelBlock> blocks;
        for (int c = 1; c <= 32; ++c) {
            if (!windows->wantsBlocks(c))
                continue;
            ChannelBlock b;
            b.channel = c;
            b.samples = frame();
            b.magnitudes = spectrum();
            b.windowLength = 5000;
            b.transformLength = 5000;
            b.sampleRateHz = 25000.0;
            blocks.push_back(std::move(b));
        }
        if (!blocks.empty()) {
            windows->deliver(std::move(blocks));
            ++delivered;
        }
        benchmark::DoNotOptimize(blocks);
        // Drain the queued hand-overs now and then, outside the timing.
        if (delivered == 64) {
            state.PauseTiming();
            windows->closeAll();
            QApplication::processEvents();
            windows->open(5);
            delivered = 0;
            state.ResumeTiming();
        }
    }
    windows->closeAll();
    QApplication::processEvents();
}
BENCHMARK(pass)->Arg(0)->Arg(1)->ArgName("windowOpen");

// The question alone, for all 32 channels.
void wantsBlocks(benchmark::State &state)
{
    const bool windowOpen = state.range(0) != 0;
    if (windowOpen)
        windows->open(5);
    int wanted = 0;
    for (auto _ : state) {
        for (int c = 1; c <= 32; ++c)
            wanted += windows->wantsBlocks(c);
        benchmark::DoNotOptimize(wanted);
    }
    windows->closeAll();
    QApplication::processEvents();
}
BENCHMARK(wantsBlocks)->Arg(0)->Arg(1)->ArgName("windowOpen");

} // namespace

int main(int argc, char **argv)
{
    return runQtBenchmarks(argc, argv, windows);
}
