// Results display: one pass measures every enabled channel's queue and shows
// the readings through the channel panel.
#include "moduleksxa.h"

#include <QMutexLocker>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Decimals asked of the 'f' format; bounded so that a strange settings value
// neither falls back to the default precision nor builds a huge text.
int boundedPrecision(int decimals)
{
    return std::max(0, std::min(decimals, 16));
}

// Takes the first n samples off a queue, in order.
std::vector<double> takeSamples(std::deque<double> &queue, int n)
{
    const auto count =
        static_cast<std::ptrdiff_t>(std::min(static_cast<size_t>(std::max(n, 0)), queue.size()));
    std::vector<double> taken(queue.begin(), queue.begin() + count);
    queue.erase(queue.begin(), queue.begin() + count);
    return taken;
}

} // namespace

double ModuleKsxa::measureDc(int channelIndex, int n)
{
    std::vector<double> x = takeSamples(m_channelSamples[channelIndex].samples, n);
    applyWindowMeanGain(x);
    return meanOf(x);
}

AcMeasurement ModuleKsxa::measureAc(int channelIndex, int n)
{
    std::vector<double> x = takeSamples(m_channelSamples[channelIndex].samples, n);
    AcMeasurement result;
    result.frequency = peakFrequency(x, m_ksxa.channelRate * 1000.0);
    // Only the first window length takes part in DC and RMS; the offset is
    // taken over the same samples.
    std::vector<double> y(x.begin(), x.begin() + std::min(x.size(), analysisWindow.size()));
    applyWindowMeanGain(x);
    const double dc = meanOf(x);
    for (double &v : y)
        v -= dc;
    applyWindowRmsGain(y);
    result.rms = rmsOf(y);
    return result;
}

void ModuleKsxa::announceReadingFormats(const QVector<QPair<int, int>> &channelRanges)
{
    if (!m_panel)
        return;
    // Every voltage uses the precision of the range applied last; its size
    // comes from the row's own range.
    const int range = std::min<int>(m_rangeIndex, 3);
    const int voltageDecimals =
        std::max(boundedPrecision(m_accuracyAc[range]), boundedPrecision(m_accuracyDc[range]));
    QVector<ReadingFormat> formats;
    for (const auto &channelRange : channelRanges) {
        ReadingFormat format;
        format.channel = channelRange.first;
        format.rangeIndex = channelRange.second;
        format.voltageDecimals = voltageDecimals;
        format.frequencyDecimals = boundedPrecision(m_accuracyFreq);
        formats << format;
    }
    m_panel->setReadingFormats(formats);
}

void ModuleKsxa::displayResults()
{
    if (!m_displayLock.tryLock())
        return;

    // The list may be reconfigured while this pass runs (a start from another
    // thread); each entry is checked again under the lock before it is used.
    std::vector<int> physical;
    {
        QMutexLocker samplesGuard(&m_samplesLock);
        physical.reserve(m_channelSamples.size());
        for (const ChannelSamples &entry : m_channelSamples)
            physical.push_back(entry.channel);
    }

    const int range = std::min<int>(m_rangeIndex, 3);
    const int acDecimals = boundedPrecision(m_accuracyAc[range]);
    const int dcDecimals = boundedPrecision(m_accuracyDc[range]);
    const int frequencyDecimals = boundedPrecision(m_accuracyFreq);

    QVector<ChannelReading> readings;
    for (size_t i = 0; i < physical.size(); ++i) {
        const int k = physical[i] + 1;
        bool ac = false;
        bool dc = false;
        if (m_panel && k >= 1 && k <= KSXA_MAX_CHANNELS) {
            const ChannelRowState row = m_panel->row(k);
            ac = row.hasFields && row.voltageType == 0;
            dc = row.hasFields && row.voltageType == 1;
        }

        QMutexLocker samplesGuard(&m_samplesLock);
        if (i >= m_channelSamples.size() || m_channelSamples[i].channel != physical[i])
            continue;
        std::deque<double> &queue = m_channelSamples[i].samples;
        if (!ac && !dc) {
            // Nobody reads this channel: drop its samples rather than let the
            // queue grow for the whole run.
            queue.clear();
            continue;
        }
        const int n = static_cast<int>(std::min<size_t>(queue.size(), INT_MAX));
        if (n == 0)
            continue;
        ChannelReading reading;
        reading.channel = k;
        if (ac) {
            const AcMeasurement m = measureAc(static_cast<int>(i), n);
            reading.voltage = QString::number(m.rms * 1000.0, 'f', acDecimals);
            reading.frequency = QString::number(m.frequency / 1000.0, 'f', frequencyDecimals);
        } else {
            const double value = measureDc(static_cast<int>(i), n);
            reading.voltage = QString::number(value * 1000.0, 'f', dcDecimals);
        }
        readings << reading;
    }
    if (m_panel && !readings.isEmpty())
        m_panel->showReadings(readings);

    m_displayLock.unlock();
}
