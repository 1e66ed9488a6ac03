#include "measurement.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

std::vector<double> analysisWindow;
double windowMean = 1.0;
double windowRms = 1.0;

namespace {

// FFTW's planner keeps global state and is not thread-safe: every plan
// creation and destruction in the process goes under this lock. Executing a
// plan and allocating arrays are safe without it.
std::mutex fftwPlannerLock;

// Four-term Blackman-Nuttall coefficients, signs applied in the sum.
constexpr double kWindowCoefficients[4] = {0.3635819267707609, 0.489177437145017,
                                           0.1365995139786921, 0.01064112210553003};
constexpr double kTwoPi = 6.283185307179586;

void applyWindowGain(std::vector<double> &v, double gain)
{
    if (v.size() > analysisWindow.size())
        v.resize(analysisWindow.size());
    for (size_t i = 0; i < v.size(); ++i)
        v[i] *= analysisWindow[i] / gain;
}

} // namespace

void buildAnalysisWindow(int n)
{
    analysisWindow.assign(n > 0 ? static_cast<size_t>(n) : 0, 0.0);
    double sum = 0.0;
    double sumSquares = 0.0;
    for (int i = 0; i < n; ++i) {
        double w = 0.0;
        for (int j = 0; j < 4; ++j) {
            const double sign = (j % 2 == 0) ? 1.0 : -1.0;
            w += sign * kWindowCoefficients[j] * std::cos(j * kTwoPi * i / n);
        }
        analysisWindow[i] = w;
        sum += w;
        sumSquares += w * w;
    }
    if (n > 0) {
        windowRms = std::sqrt(sumSquares / n);
        windowMean = sum / n;
    }
}

double meanOf(const std::vector<double> &v)
{
    if (v.empty())
        return 0.0;
    double sum = 0.0;
    for (double x : v)
        sum += x;
    return sum / static_cast<double>(v.size());
}

double rmsOf(const std::vector<double> &v)
{
    if (v.empty())
        return 0.0;
    double sum = 0.0;
    for (double x : v)
        sum += x * x;
    return std::sqrt(sum / static_cast<double>(v.size()));
}

void applyWindowMeanGain(std::vector<double> &v)
{
    applyWindowGain(v, windowMean);
}

void applyWindowRmsGain(std::vector<double> &v)
{
    applyWindowGain(v, windowRms);
}

double peakFrequency(const std::vector<double> &samples, double sampleRateHz)
{
    const int n = static_cast<int>(samples.size());
    if (n <= 0)
        return 0.0;
    double *in = fftw_alloc_real(static_cast<size_t>(n));
    double *out = fftw_alloc_real(static_cast<size_t>(n));
    if (!in || !out) {
        fftw_free(in);
        fftw_free(out);
        return 0.0;
    }
    std::copy(samples.begin(), samples.end(), in);
    std::vector<double> magnitude(static_cast<size_t>(n / 2), 0.0);

    fftw_plan plan;
    {
        std::lock_guard<std::mutex> guard(fftwPlannerLock);
        plan = fftw_plan_r2r_1d(n, in, out, FFTW_R2HC, FFTW_ESTIMATE);
    }
    if (!plan) {
        fftw_free(in);
        fftw_free(out);
        return 0.0;
    }
    // FFTW_ESTIMATE leaves the input alone while planning, so the copy above
    // is still in place.
    fftw_execute(plan);

    // Half-complex layout: out[k] is the real part of bin k, out[n - k] its
    // imaginary part; for even n, bin n/2 is real only.
    for (int i = 0; i <= (n + 1) / 2 - 2; ++i)
        magnitude[i] = std::sqrt(out[i + 1] * out[i + 1] + out[n - 1 - i] * out[n - 1 - i]);
    if (n % 2 == 0 && n >= 2)
        magnitude[n / 2 - 1] = std::fabs(out[n / 2]);

    // The first of equal maxima wins.
    size_t peak = 0;
    for (size_t i = 1; i < magnitude.size(); ++i) {
        if (magnitude[i] > magnitude[peak])
            peak = i;
    }

    {
        std::lock_guard<std::mutex> guard(fftwPlannerLock);
        fftw_destroy_plan(plan);
    }
    fftw_free(in);
    fftw_free(out);
    return static_cast<double>(peak + 1) * sampleRateHz / n;
}
