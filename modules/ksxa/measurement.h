#pragma once

#include <vector>

// Process-wide analysis window; written only while acquisition is configured
// (display stopped), read by the display pass without a lock.
extern std::vector<double> analysisWindow;
extern double windowMean;
extern double windowRms;

struct AcMeasurement
{
    double rms = 0.0;       // volts
    double frequency = 0.0; // hertz
};

// Four-term Blackman-Nuttall window, periodic form, length n; sets the gains.
void buildAnalysisWindow(int n);
double meanOf(const std::vector<double> &v);
double rmsOf(const std::vector<double> &v);
void applyWindowMeanGain(std::vector<double> &v);
void applyWindowRmsGain(std::vector<double> &v);
// Frequency of the largest non-DC bin of the magnitude spectrum, in Hz.
double peakFrequency(const std::vector<double> &samples, double sampleRateHz);
