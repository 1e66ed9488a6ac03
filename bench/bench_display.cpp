// Speed of measureDc/measureAc per block length and of one whole display pass
// over 32 AC channels, on the real controls panel (offscreen platform), with
// no channel window open and with one.
#include "channelwindow.h"
#include "channelwindows.h"
#include "measurement.h"
#include "moduleksxa.h"
#include "qtbenchmain.h"

#include <QApplication>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Four periods of a 20 Hz signal per frame with a little noise, as a frame of
// n samples at the matching per-channel rate carries it.
std::vector<double> frameOf(int n, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1e-4);
    std::vector<double> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[i] = 0.1 + 0.5 * std::sin(2.0 * kPi * 4.0 * i / n) + noise(random);
    return v;
}

struct ModuleRig
{
    QWidget host;
    std::unique_ptr<ModuleKsxa> module = std::make_unique<ModuleKsxa>();
    ModuleRig() { module->createControls(nullptr, &host, nullptr, nullptr, nullptr); }
    ~ModuleRig() { module.reset(); }

    // frames frames of the given samples per channel, measured with the
    // window of the frame's length.
    void fill(int channels, const std::vector<double> &frame, int frames)
    {
        QMutexLocker guard(&module->samplesLock());
        ChannelSamplesList &list = module->channelSamples();
        list.resize(static_cast<size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            list[c].channel = c;
            list[c].frameLength = static_cast<int>(frame.size());
            list[c].samples.clear();
            for (int f = 0; f < frames; ++f)
                list[c].samples.appendStrided(frame.data(), frame.size(), 1);
        }
    }
};

ModuleRig *rig = nullptr;

// One frame of n samples per call; the queue holds many frames, refilled
// outside the timing when it runs dry.
template <bool Ac> void measure(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    constexpr int kFrames = 32;
    rig->module->descriptor().channelRate = n / 200.0; // 200 ms frames
    const std::vector<double> frame = frameOf(n, 1);
    rig->fill(1, frame, kFrames);
    int left = kFrames;
    QMutexLocker guard(&rig->module->samplesLock());
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            guard.unlock();
            rig->fill(1, frame, kFrames);
            guard.relock();
            left = kFrames;
            state.ResumeTiming();
        }
        if (Ac)
            benchmark::DoNotOptimize(rig->module->measureAc(0, n));
        else
            benchmark::DoNotOptimize(rig->module->measureDc(0, n));
        --left;
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_MeasureDc(benchmark::State &state)
{
    measure<false>(state);
}

void BM_MeasureAc(benchmark::State &state)
{
    measure<true>(state);
}

// The spectral peak alone: a fresh FFTW plan per call, as measureAc makes it.
void BM_PeakFrequency(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> frame = frameOf(n, 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(peakFrequency(frame, 20000.0));
    state.SetItemsProcessed(state.iterations() * n);
}

// One display pass with 32 AC channels, each holding one frame: the 20 Hz
// test signal at an ADC frequency of range(0) kHz shared by 32 channels;
// range(1) channel windows open (channels 1..range(1)), which the pass hands
// a copy of the block and the transform.
void BM_DisplayPass32Ac(benchmark::State &state)
{
    ChannelWindows *windows = rig->module->channelWindows();
    const int open = static_cast<int>(state.range(1));
    for (int c = 1; c <= open; ++c)
        windows->open(c);
    QCoreApplication::processEvents();
    if (static_cast<int>(__builtin_popcount(windows->openMask())) != open) {
        state.SkipWithError("channel windows did not open");
        return;
    }
    const double channelRate = state.range(0) / 32.0;
    // Frame length as the receiver sizes it for 20 Hz.
    const double f = 0.02;
    double periods = std::max(4.0, std::ceil(3.0 / (1.0 - 2.0 * f / channelRate)));
    double samples = std::ceil(periods * channelRate / f);
    while (samples < 500.0)
        samples = std::ceil(++periods * channelRate / f);
    const int n = static_cast<int>(samples) + static_cast<int>(samples) % 2;
    rig->module->descriptor().channelRate = channelRate;
    const std::vector<double> frame = frameOf(n, 2);
    for (auto _ : state) {
        state.PauseTiming();
        rig->fill(32, frame, 1);
        QCoreApplication::processEvents(); // the texts of the previous pass
        state.ResumeTiming();
        QMetaObject::invokeMethod(rig->module.get(), "displayResults", Qt::DirectConnection);
    }
    state.counters["samplesPerChannel"] = n;
    windows->closeAll();
    QCoreApplication::processEvents();
}

} // namespace

BENCHMARK(BM_MeasureDc)
    ->Arg(500)
    ->Arg(2500)
    ->Arg(4000)
    ->Arg(11430)
    ->Arg(80000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeasureAc)
    ->Arg(500)
    ->Arg(2500)
    ->Arg(4000)
    ->Arg(11430)
    ->Arg(80000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeakFrequency)
    ->Arg(500)
    ->Arg(626)
    ->Arg(2500)
    ->Arg(11430)
    ->Arg(80000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DisplayPass32Ac)
    ->ArgNames({"adcKHz", "windows"})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({400, 0})
    ->Args({400, 1})
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return runQtBenchmarks(argc, argv, rig);
}
