#include "measurement.h"

// TODO(skeleton): replaced by the real implementation.
std::vector<double> analysisWindow;
double windowMean = 1.0;
double windowRms = 1.0;

void buildAnalysisWindow(int) {}
double meanOf(const std::vector<double> &)
{
    return 0.0;
}
double rmsOf(const std::vector<double> &)
{
    return 0.0;
}
void applyWindowMeanGain(std::vector<double> &) {}
void applyWindowRmsGain(std::vector<double> &) {}
double peakFrequency(const std::vector<double> &, double)
{
    return 0.0;
}
