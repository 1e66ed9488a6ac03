#include "measurement.h"

#include "channelsamples.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// FFTW's planner keeps global state and is not thread-safe: every plan
// creation and destruction in the process goes under this lock. Executing a
// plan and allocating arrays are safe without it.
std::mutex fftwPlannerLock;

// Four-term Blackman-Nuttall coefficients, signs applied in the sum.
constexpr double kWindowCoefficients[4] = {0.3635819267707609, 0.489177437145017,
                                           0.1365995139786921, 0.01064112210553003};
constexpr double kTwoPi = 6.283185307179586;

// Full scale per range index, volts.
constexpr double kFullScaleVolts[4] = {10.0, 2.5, 0.6, 0.15};
// 16-bit codes: the positive limit is one step below full scale.
constexpr double kCodeSteps = 32768.0;
// Clipped samples sit at a limit; calibration may move them by a few codes.
constexpr double kOverRangeTolerance = 1e-4;

void applyWindowGain(std::vector<double> &v, const AnalysisWindow &window, double gain)
{
    if (v.size() > window.values.size())
        v.resize(window.values.size());
    for (size_t i = 0; i < v.size(); ++i)
        v[i] *= window.values[i] / gain;
}

// Σ x_i·w_i over the measured part, and its length.
double weightedSum(const std::vector<double> &block, const AnalysisWindow &window, size_t *count)
{
    const size_t m = std::min(block.size(), window.values.size());
    const double *x = block.data();
    const double *w = window.values.data();
    double sum = 0.0;
    for (size_t i = 0; i < m; ++i)
        sum += x[i] * w[i];
    *count = m;
    return sum;
}

} // namespace

AnalysisWindow makeAnalysisWindow(int n)
{
    AnalysisWindow window;
    window.values.assign(n > 0 ? static_cast<size_t>(n) : 0, 0.0);
    double sum = 0.0;
    double sumSquares = 0.0;
    for (int i = 0; i < n; ++i) {
        double w = 0.0;
        for (int j = 0; j < 4; ++j) {
            const double sign = (j % 2 == 0) ? 1.0 : -1.0;
            w += sign * kWindowCoefficients[j] * std::cos(j * kTwoPi * i / n);
        }
        window.values[i] = w;
        sum += w;
        sumSquares += w * w;
    }
    if (n > 0) {
        window.rms = std::sqrt(sumSquares / n);
        window.mean = sum / n;
    }
    return window;
}

std::shared_ptr<const AnalysisWindow> sharedAnalysisWindow(int n)
{
    // A few lengths are kept: one per module in use, most recent first.
    constexpr size_t kKept = 4;
    // guards recent
    static std::mutex lock;
    static std::vector<std::shared_ptr<const AnalysisWindow>> recent;
    const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::shared_ptr<const AnalysisWindow> &window : recent) {
            if (window->values.size() == length)
                return window;
        }
    }
    // Built outside the lock: a module measuring another length waits for
    // nobody.
    auto built = std::make_shared<const AnalysisWindow>(makeAnalysisWindow(n));
    std::lock_guard<std::mutex> guard(lock);
    recent.insert(recent.begin(), built);
    if (recent.size() > kKept)
        recent.pop_back();
    return built;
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

void applyWindowMeanGain(std::vector<double> &v, const AnalysisWindow &window)
{
    applyWindowGain(v, window, window.mean);
}

void applyWindowRmsGain(std::vector<double> &v, const AnalysisWindow &window)
{
    applyWindowGain(v, window, window.rms);
}

void takeSamples(SampleQueue &queue, int n, std::vector<double> &block)
{
    queue.take(static_cast<size_t>(std::max(n, 0)), block);
}

double measureDc(const std::vector<double> &block, const AnalysisWindow &window)
{
    size_t m = 0;
    const double sum = weightedSum(block, window, &m);
    return m == 0 ? 0.0 : sum / window.mean / static_cast<double>(m);
}

AcMeasurement measureAc(const std::vector<double> &block, const AnalysisWindow &window,
                        double sampleRateHz, std::vector<double> *bins, int *peakBin)
{
    AcMeasurement result;
    result.frequency = peakFrequency(block, sampleRateHz, bins, peakBin);
    const double dc = measureDc(block, window);
    const size_t m = std::min(block.size(), window.values.size());
    if (m == 0)
        return result;
    const double *x = block.data();
    const double *w = window.values.data();
    double sumSquares = 0.0;
    for (size_t i = 0; i < m; ++i) {
        const double v = (x[i] - dc) * w[i];
        sumSquares += v * v;
    }
    result.rms = std::sqrt(sumSquares / static_cast<double>(m)) / window.rms;
    return result;
}

double rangeFullScaleVolts(int rangeIndex)
{
    return rangeIndex >= 0 && rangeIndex < 4 ? kFullScaleVolts[rangeIndex] : 0.0;
}

bool isOverRange(const double *samples, std::size_t count, double fullScaleVolts)
{
    if (!(fullScaleVolts > 0.0))
        return false;
    const double tolerance = kOverRangeTolerance * fullScaleVolts;
    const double high = fullScaleVolts * (kCodeSteps - 1.0) / kCodeSteps - tolerance;
    const double low = -fullScaleVolts + tolerance;
    for (std::size_t i = 0; i < count; ++i) {
        if (samples[i] >= high || samples[i] <= low)
            return true;
    }
    return false;
}

double peakFrequency(const std::vector<double> &samples, double sampleRateHz,
                     std::vector<double> *bins, int *peakBin)
{
    const int n = static_cast<int>(samples.size());
    if (bins)
        bins->clear();
    if (peakBin)
        *peakBin = 0;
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
    // imaginary part; for even n, bin n/2 is real only. Magnitudes are
    // compared in bin order and the first of equal maxima wins.
    int peak = 0;
    double peakMagnitude = -1.0;
    if (bins) {
        bins->assign(static_cast<size_t>(n / 2 + 1), 0.0);
        (*bins)[0] = std::fabs(out[0]);
    }
    const auto consider = [&](int index, double magnitude) {
        if (bins)
            (*bins)[static_cast<size_t>(index + 1)] = magnitude;
        if (magnitude > peakMagnitude) {
            peakMagnitude = magnitude;
            peak = index;
        }
    };
    for (int i = 0; i <= (n + 1) / 2 - 2; ++i)
        consider(i, std::sqrt(out[i + 1] * out[i + 1] + out[n - 1 - i] * out[n - 1 - i]));
    if (n % 2 == 0 && n >= 2)
        consider(n / 2 - 1, std::fabs(out[n / 2]));

    {
        std::lock_guard<std::mutex> guard(fftwPlannerLock);
        fftw_destroy_plan(plan);
    }
    fftw_free(in);
    fftw_free(out);
    if (peakBin)
        *peakBin = n >= 2 ? peak + 1 : 0;
    return static_cast<double>(peak + 1) * sampleRateHz / n;
}
