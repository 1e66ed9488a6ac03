// ksxstream: streams from a module through the client library the way the
// program's receiver does (one frame per request, converted to volts) and
// reports whether it kept up and how much processor time it used.
//
//   ksxstream [--seconds S] [--rate HZ] [--channels N] [--crate SERIAL] [--slot N]
//
// Frame size follows the receiver's rule for a 20 Hz test signal: at least
// four signal periods and 500 samples per channel.
#include "ksxaapi.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

double cpuSeconds()
{
#ifndef _WIN32
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#else
    return double(std::clock()) / CLOCKS_PER_SEC;
#endif
}

int fail(const char *what, int code)
{
    std::fprintf(stderr, "ksxstream: %s failed: %d\n", what, code);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 20, rate = 400000;
    int channels = 32, slot = 1;
    std::string crate = "1A000001";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--rate")
            rate = std::atof(argv[i + 1]);
        else if (a == "--channels")
            channels = std::atoi(argv[i + 1]);
        else if (a == "--crate")
            crate = argv[i + 1];
        else if (a == "--slot")
            slot = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "ksxstream: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (channels < 1 || channels > 32 || seconds <= 0 || rate <= 0)
        return fail("argument check", 0);

    TKSXA m;
    KSXA_Init(&m);
    int rc = KSXA_Open(&m, 2130706433, 11111, crate.c_str(), slot);
    if (rc)
        return fail("KSXA_Open", rc);
    m.channelCount = channels;
    for (int i = 0; i < channels; ++i)
        m.channelTable[i] = KSXA_CreateLChannel(std::uint8_t(i), 1, 0);
    KSXA_FindAdcFreqParams(rate, &m.prescaler, &m.divider, nullptr);
    if ((rc = KSXA_SetADC(&m)))
        return fail("KSXA_SetADC", rc);

    // The receiver's frame: K periods of the 20 Hz test signal, N samples per channel.
    const double f = 0.02, F = m.channelRate;
    int k = std::max(4, int(std::ceil(3 / (1 - 2 * f / F))));
    int n = int(std::ceil(k * F / f));
    while (n < 500)
        n = int(std::ceil(++k * F / f));
    n += n % 2;
    const int frameWords = n * channels;
    const int frameMs = int(std::ceil(n / F));
    std::vector<unsigned> words(static_cast<size_t>(frameWords));
    std::vector<double> samples(static_cast<size_t>(frameWords));

    if ((rc = KSXA_Start(&m)))
        return fail("KSXA_Start", rc);
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    long long total = 0;
    int frames = 0, shortFrames = 0, errors = 0;
    double worstWaitMs = 0, sumWaitMs = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
        const auto a = std::chrono::steady_clock::now();
        const int r = KSXA_Recv(&m, words.data(), nullptr, frameWords, frameMs + 1000);
        const double waitMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
        if (r < 0) {
            ++errors;
            continue;
        }
        total += r;
        if (r < frameWords) {
            ++shortFrames;
            continue;
        }
        int count = r;
        if (KSXA_ProcessData(&m, words.data(), samples.data(), &count, 1, 1))
            ++errors;
        ++frames;
        sumWaitMs += waitMs;
        if (frames > 1 && waitMs > worstWaitMs)
            worstWaitMs = waitMs;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    // What is waiting right now is how far behind the reader is.
    const int backlog = KSXA_Recv(&m, words.data(), nullptr, frameWords, 0);
    KSXA_Stop(&m);
    KSXA_Close(&m);

    const double expected = wall * rate;
    std::printf("rate %.0f Hz, %d channels, frame %d words (%d ms), %.1f s\n", rate, channels,
                frameWords, frameMs, wall);
    std::printf("words %lld (%.4f of real time), frames %d, short %d, errors %d\n", total,
                total / expected, frames, shortFrames, errors);
    std::printf("frame wait: mean %.1f ms, longest %.1f ms; backlog at end %d words (%.1f ms)\n",
                frames ? sumWaitMs / frames : 0.0, worstWaitMs, backlog < 0 ? 0 : backlog,
                backlog < 0 ? 0.0 : backlog / rate * 1000);
    std::printf("client cpu %.3f s = %.2f %% of one core\n", cpu, 100 * cpu / wall);
    return shortFrames || errors ? 1 : 0;
}
