#include "channelblock.h"

#include <algorithm>
#include <cmath>

std::vector<double> magnitudesFromHalfComplex(const double *out, int n)
{
    if (n <= 0 || !out)
        return {};
    const int half = n / 2;
    std::vector<double> m(static_cast<size_t>(half) + 1, 0.0);
    m[0] = std::fabs(out[0]);
    for (int k = 1; k <= half; ++k) {
        if (2 * k == n)
            m[k] = std::fabs(out[k]); // Nyquist bin has no imaginary part
        else
            m[k] = std::hypot(out[k], out[n - k]);
    }
    return m;
}

double binLevelDb(double magnitude, int bin, int n)
{
    if (n <= 0)
        return kSpectrumFloorDb;
    // Bins 0 and n/2 stand alone; every other bin holds half of its sine.
    const bool single = bin == 0 || 2 * bin == n;
    const double amplitude = magnitude * (single ? 1.0 : 2.0) / n;
    if (!(amplitude > 0.0))
        return kSpectrumFloorDb;
    return std::max(kSpectrumFloorDb, 20.0 * std::log10(amplitude));
}
