#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <vector>

// What one display pass measured on one channel, copied out for the channel
// window. The display pass fills it (samples copied while it holds the sample
// lock) only for channels whose window is open, and hands it to the GUI thread.
struct ChannelBlock
{
    int channel = 0;   // 1 to 32
    QString rangeText; // "2.5 В"
    bool ac = false;
    int decimals = 3; // voltage decimals used for this pass's text

    // Block samples in volts. The first windowLength of them are the ones the
    // DC and RMS values come from and the only ones plotted; the producer may
    // copy just those.
    std::vector<double> samples;
    int windowLength = 0;
    double sampleRateHz = 0.0; // per-channel rate

    // Magnitude of bin k of the block's real transform for k = 0 .. n/2, from
    // the same transform whose peak gives the frequency; n = transformLength.
    // Empty for DC channels.
    std::vector<double> magnitudes;
    int transformLength = 0;
    int peakBin = 0; // bin number k of the peak (frequency = k * binWidthHz())

    // Texts exactly as the panel shows them for this pass.
    QString voltageText;
    QString frequencyText;
    bool overload = false;

    double readingMv = 0.0; // numeric reading behind voltageText
    qint64 timeMs = 0;      // when the pass ran, ms since the epoch

    double binWidthHz() const { return transformLength > 0 ? sampleRateHz / transformLength : 0.0; }
};

Q_DECLARE_METATYPE(ChannelBlock)

// Turns the half-complex output of an n-point real-to-half-complex transform
// (out[0] = bin 0; bin k's real part at out[k], its imaginary part at out[n-k];
// for even n bin n/2 is out[n/2]) into the magnitudes of bins 0 .. n/2.
std::vector<double> magnitudesFromHalfComplex(const double *out, int n);

// Magnitude of bin k as the amplitude in volts of the sine it stands for, in dB
// re 1 V; silent bins are clamped at kSpectrumFloorDb.
constexpr double kSpectrumFloorDb = -200.0;
double binLevelDb(double magnitude, int bin, int n);
