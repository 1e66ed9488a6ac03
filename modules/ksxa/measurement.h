#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class SampleQueue;

// Four-term Blackman-Nuttall window, periodic form, and its gains. DC and AC
// are measured over the first `values.size()` samples of a block weighted by
// it; a block is only ever measured with the window of its own frame length.
struct AnalysisWindow
{
    std::vector<double> values;
    double mean = 1.0; // coherent gain
    double rms = 1.0;
};

struct AcMeasurement
{
    double rms = 0.0;       // volts
    double frequency = 0.0; // hertz
};

AnalysisWindow makeAnalysisWindow(int n);
// The window of length n, built once and shared by every display pass that
// measures frames of that length (building one for 80000 samples costs more
// than measuring with it). Thread-safe.
std::shared_ptr<const AnalysisWindow> sharedAnalysisWindow(int n);

double meanOf(const std::vector<double> &v);
double rmsOf(const std::vector<double> &v);
// Cut v to the window's length, then weight it by window / gain.
void applyWindowMeanGain(std::vector<double> &v, const AnalysisWindow &window);
void applyWindowRmsGain(std::vector<double> &v, const AnalysisWindow &window);
// Frequency of the largest non-DC bin of the magnitude spectrum, in Hz.
// When asked, it also hands out that transform, so that a plot of it needs no
// second one: *bins gets the magnitudes of bins 0 .. n/2 (n = samples.size())
// and *peakBin the number of the peak's bin (0 for an empty block).
double peakFrequency(const std::vector<double> &samples, double sampleRateHz,
                     std::vector<double> *bins = nullptr, int *peakBin = nullptr);

// Moves the first n samples of a queue, in order, into block.
void takeSamples(SampleQueue &queue, int n, std::vector<double> &block);
// Window-weighted mean of the first window-length samples of block: the same
// value as applyWindowMeanGain then meanOf, without a copy.
double measureDc(const std::vector<double> &block, const AnalysisWindow &window);
// RMS about the weighted mean over the first window-length samples, and the
// spectral peak of the whole block (whose transform bins and peakBin receive,
// as peakFrequency hands them out).
AcMeasurement measureAc(const std::vector<double> &block, const AnalysisWindow &window,
                        double sampleRateHz, std::vector<double> *bins = nullptr,
                        int *peakBin = nullptr);

// Full scale of a range index (0 = 10 V, 1 = 2.5 V, 2 = 0.6 V, 3 = 0.15 V), volts;
// 0 for an index outside.
double rangeFullScaleVolts(int rangeIndex);
// True when the converter clipped in this block: a sample lies at the limits
// of its 16-bit code range (-full scale and +full scale less one step), within
// a tolerance of 0.01 % of full scale (about three codes) for calibration.
// A signal that stays further inside is never flagged.
bool isOverRange(const double *samples, std::size_t count, double fullScaleVolts);
inline bool isOverRange(const std::vector<double> &block, double fullScaleVolts)
{
    return isOverRange(block.data(), block.size(), fullScaleVolts);
}
