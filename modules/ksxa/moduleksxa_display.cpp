// Results display: one pass measures every enabled channel's queue and shows
// the readings through the channel panel.
#include "moduleksxa.h"

#include "channelwindows.h"
#include "modulereceiverksxa.h"

#include <QDateTime>
#include <QMutexLocker>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

namespace {

// Decimals asked of the 'f' format; bounded so that a strange settings value
// neither falls back to the default precision nor builds a huge text.
int boundedPrecision(int decimals)
{
    return std::max(0, std::min(decimals, 16));
}

// Volts text of each range, as the over-range tooltip names it.
const char *const kRangeVoltsText[4] = {"10", "2.5", "0.6", "0.15"};

// A channel shows nothing once it has had no new samples for this long: two
// frame times, or 2 s if that is longer.
long long staleAfterMs(int frameDurationMs)
{
    return std::max<long long>(2LL * frameDurationMs, 2000);
}

// The block a pass measures, kept between passes of this thread so that its
// storage is reused.
std::vector<double> &scratchBlock()
{
    thread_local std::vector<double> block;
    return block;
}

} // namespace

double ModuleKsxa::measureDc(int channelIndex, int n)
{
    ChannelSamples &entry = m_channelSamples[channelIndex];
    std::vector<double> &block = scratchBlock();
    takeSamples(entry.samples, n, block);
    return ::measureDc(block, *sharedAnalysisWindow(entry.frameLength));
}

AcMeasurement ModuleKsxa::measureAc(int channelIndex, int n)
{
    ChannelSamples &entry = m_channelSamples[channelIndex];
    std::vector<double> &block = scratchBlock();
    takeSamples(entry.samples, n, block);
    return ::measureAc(block, *sharedAnalysisWindow(entry.frameLength),
                       m_ksxa.channelRate * 1000.0);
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
    if (m_haltRequested) {
        // A pass queued before a stop or close: what it would show is no
        // longer live (a close has cleared the fields).
        m_displayLock.unlock();
        return;
    }

    // One snapshot of the rows per pass, by channel; a channel without a row
    // reads as neither AC nor DC.
    std::array<ChannelRowState, KSXA_MAX_CHANNELS + 1> rowOf{};
    if (m_panel) {
        for (const ChannelRowState &row : m_panel->rows()) {
            if (row.channel >= 1 && row.channel <= KSXA_MAX_CHANNELS)
                rowOf[static_cast<size_t>(row.channel)] = row;
        }
    }

    const int range = std::min<int>(m_rangeIndex, 3);
    const int acDecimals = boundedPrecision(m_accuracyAc[range]);
    const int dcDecimals = boundedPrecision(m_accuracyDc[range]);
    const int frequencyDecimals = boundedPrecision(m_accuracyFreq);
    const double sampleRateHz = m_ksxa.channelRate * 1000.0;
    const long long now = steadyNowMs();
    const long long staleMs = staleAfterMs(m_receiver ? m_receiver->frameDurationMs() : 0);
    std::vector<double> &block = scratchBlock();
    // The window of the queues' frame length, looked up once per pass.
    std::shared_ptr<const AnalysisWindow> window;

    QVector<ChannelReading> readings;
    readings.reserve(KSXA_MAX_CHANNELS);
    // Blocks for the open channel windows; with none open nothing below is
    // copied or kept.
    ChannelWindows *const windows = m_channelWindows.get();
    std::vector<ChannelBlock> blocks;
    const qint64 passTimeMs =
        windows && windows->openMask() ? QDateTime::currentMSecsSinceEpoch() : 0;
    // The list may be reconfigured between two channels (a start from another
    // thread); the index is checked again each time under the lock.
    for (size_t i = 0;; ++i) {
        QMutexLocker samplesGuard(&m_samplesLock);
        if (i >= m_channelSamples.size())
            break;
        ChannelSamples &entry = m_channelSamples[i];
        const int k = entry.channel + 1;
        const ChannelRowState row =
            k >= 1 && k <= KSXA_MAX_CHANNELS ? rowOf[static_cast<size_t>(k)] : ChannelRowState{};
        const bool ac = row.hasFields && row.voltageType == 0;
        const bool dc = row.hasFields && row.voltageType == 1;
        if (!ac && !dc) {
            // Nobody reads this channel: drop its samples rather than let the
            // queue grow for the whole run.
            entry.samples.clear();
            continue;
        }
        if (entry.frameLength <= 0) {
            // Samples of no configured frame (a failed configuration) have no
            // window to be measured with.
            entry.samples.clear();
        }
        if (entry.samples.empty()) {
            // Old readings must not pass for live ones.
            if (now - entry.lastFrameMs > staleMs) {
                ChannelReading cleared;
                cleared.channel = k;
                readings << cleared;
            }
            continue;
        }
        if (!window || static_cast<int>(window->values.size()) != entry.frameLength)
            window = sharedAnalysisWindow(entry.frameLength);

        takeSamples(entry.samples,
                    static_cast<int>(std::min<size_t>(entry.samples.size(), INT_MAX)), block);
        ChannelReading reading;
        reading.channel = k;
        if (row.rangeIndex >= 0 && row.rangeIndex <= 3 &&
            isOverRange(block, rangeFullScaleVolts(row.rangeIndex))) {
            reading.overload = true;
            reading.overloadTip =
                QStringLiteral("Перегрузка: сигнал выходит за пределы диапазона ±%1 В")
                    .arg(QLatin1String(kRangeVoltsText[row.rangeIndex]));
        }
        const bool wanted = windows && windows->wantsBlocks(k);
        ChannelBlock shown;
        double readingMv = 0.0;
        if (ac) {
            const AcMeasurement m = wanted ? ::measureAc(block, *window, sampleRateHz,
                                                         &shown.magnitudes, &shown.peakBin)
                                           : ::measureAc(block, *window, sampleRateHz);
            readingMv = m.rms * 1000.0;
            reading.voltage = QString::number(readingMv, 'f', acDecimals);
            reading.frequency = QString::number(m.frequency / 1000.0, 'f', frequencyDecimals);
        } else {
            readingMv = ::measureDc(block, *window) * 1000.0;
            reading.voltage = QString::number(readingMv, 'f', dcDecimals);
        }
        if (wanted) {
            // Copied while the lock is held: the samples the reading came from.
            const size_t length = std::min(block.size(), window->values.size());
            shown.samples.assign(block.begin(), block.begin() + static_cast<long>(length));
            shown.channel = k;
            shown.rangeText = ChannelPanel::rangeText(row.rangeIndex);
            shown.ac = ac;
            shown.decimals = ac ? acDecimals : dcDecimals;
            shown.windowLength = static_cast<int>(length);
            shown.sampleRateHz = sampleRateHz;
            shown.transformLength = ac ? static_cast<int>(block.size()) : 0;
            shown.voltageText = reading.overload ? QStringLiteral("OL") : reading.voltage;
            shown.frequencyText = reading.frequency;
            shown.overload = reading.overload;
            shown.readingMv = readingMv;
            shown.timeMs = passTimeMs;
            blocks.push_back(std::move(shown));
        }
        readings << reading;
    }
    if (m_panel && !readings.isEmpty())
        m_panel->showReadings(readings);
    if (windows && !blocks.empty())
        windows->deliver(std::move(blocks));
    // The receiver's trouble stays in the status line until frames come again.
    if (m_panel && m_receiver)
        m_panel->setReceiverFailure(m_receiver->failureText());

    m_displayLock.unlock();
}
