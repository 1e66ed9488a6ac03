// Module-level start/stop/restart, measurement of the queues, results display.
#include "moduleksxa.h"

#include "modulereceiverksxa.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMetaObject>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

namespace {

const QString kDisplayPeriodName = QStringLiteral("Период отображения");

// Decimals asked of the 'f' format; bounded so that a strange settings value
// neither falls back to the default precision nor builds a huge text.
int boundedPrecision(int decimals)
{
    return std::max(0, std::min(decimals, 16));
}

struct ChannelWidgets
{
    QComboBox *type = nullptr;
    QLineEdit *voltage = nullptr;
    QLineEdit *frequency = nullptr;
};

using ChannelWidgetTable = std::array<ChannelWidgets, KSXA_MAX_CHANNELS + 1>;

void collectChannelWidgets(const QObject *parent, const QRegularExpression &pattern,
                           ChannelWidgetTable &found)
{
    for (QObject *child : parent->children()) {
        QWidget *widget = qobject_cast<QWidget *>(child);
        if (!widget)
            continue;
        const QRegularExpressionMatch match = pattern.match(widget->objectName());
        const int k = match.hasMatch() ? match.capturedRef(2).toInt() : 0;
        if (k >= 1 && k <= KSXA_MAX_CHANNELS) {
            ChannelWidgets &row = found[static_cast<size_t>(k)];
            const QStringRef role = match.capturedRef(1);
            if (role == QLatin1String("comboBoxVoltageType")) {
                if (!row.type)
                    row.type = qobject_cast<QComboBox *>(widget);
            } else if (role == QLatin1String("lineEditVoltage")) {
                if (!row.voltage)
                    row.voltage = qobject_cast<QLineEdit *>(widget);
            } else if (!row.frequency) {
                row.frequency = qobject_cast<QLineEdit *>(widget);
            }
        }
        // The children of selectors and fields are their own internals, which
        // the GUI thread creates on demand (a selector's popup on first use);
        // this walk runs in the module thread and leaves them alone.
        if (!qobject_cast<QComboBox *>(widget) && !qobject_cast<QLineEdit *>(widget))
            collectChannelWidgets(widget, pattern, found);
    }
}

// The type selector and the two result fields of channels 1..32 under host,
// found by name and class. One walk over the panel replaces three searches per
// channel: it visits the widgets in the order each search would (depth first,
// parents before their children), so the first widget taken per name is the
// one that search would return.
ChannelWidgetTable findChannelWidgets(QWidget *host)
{
    ChannelWidgetTable found{};
    if (host) {
        const QRegularExpression pattern(QStringLiteral(
            "^(comboBoxVoltageType|lineEditVoltage|lineEditFrequency)Ch([1-9][0-9]?)$"));
        collectChannelWidgets(host, pattern, found);
    }
    return found;
}

void postText(QLineEdit *edit, const QString &text)
{
    QMetaObject::invokeMethod(edit, "setText", Qt::QueuedConnection, Q_ARG(QString, text));
}

} // namespace

bool ModuleKsxa::start(bool suppress)
{
    if (suppress || !m_receiver)
        return false;
    // Configuring would resize the buffers under the running receive loop.
    if (m_receiver->isRunning()) {
        qWarning("%s", QStringLiteral("Модуль уже запущен").toUtf8().constData());
        return false;
    }
    {
        // A display pass still queued from the previous run must not measure
        // while the window, its gains and the queues are rebuilt. A pass never
        // waits for anything, so this wait is short.
        QMutexLocker displayGuard(&m_displayLock);
        if (!applyChannelConfiguration())
            return false;
    }
    if (!m_receiver->start())
        return false;
    // The timer lives in the GUI thread: its interval is set by the same
    // queued call that starts it there, never from this thread.
    const int interval = std::max(m_displayPeriodMs, m_receiver->frameDurationMs());
    QMetaObject::invokeMethod(&m_displayTimer, "start", Qt::QueuedConnection, Q_ARG(int, interval));
    return true;
}

bool ModuleKsxa::isRunning()
{
    return m_receiver && m_receiver->isRunning();
}

bool ModuleKsxa::stop()
{
    QMetaObject::invokeMethod(&m_displayTimer, "stop", Qt::QueuedConnection);
    // Let a display pass in progress finish; it never waits for this thread.
    while (!m_displayLock.tryLock())
        QThread::yieldCurrentThread();
    m_displayLock.unlock();
    return m_receiver && m_receiver->stop();
}

void ModuleKsxa::restartManual()
{
    QMutexLocker restartGuard(&m_restartLock);
    if (isRunning())
        stop();
    start(false);
}

double ModuleKsxa::measureDc(int channelIndex, int n)
{
    ChannelSamples &entry = m_channelSamples[channelIndex];
    std::vector<double> x;
    takeSamples(entry.samples, n, x);
    return ::measureDc(x, *sharedAnalysisWindow(entry.frameLength));
}

AcMeasurement ModuleKsxa::measureAc(int channelIndex, int n)
{
    ChannelSamples &entry = m_channelSamples[channelIndex];
    std::vector<double> x;
    takeSamples(entry.samples, n, x);
    return ::measureAc(x, *sharedAnalysisWindow(entry.frameLength), m_ksxa.channelRate * 1000.0);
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

    const ChannelWidgetTable widgets = findChannelWidgets(m_controlsHost.data());
    const int range = std::min<int>(m_rangeIndex, 3);
    const int acDecimals = boundedPrecision(m_accuracyAc[range]);
    const int dcDecimals = boundedPrecision(m_accuracyDc[range]);
    const int frequencyDecimals = boundedPrecision(m_accuracyFreq);

    for (size_t i = 0; i < physical.size(); ++i) {
        const int k = physical[i] + 1;
        QComboBox *type = nullptr;
        QLineEdit *voltage = nullptr;
        QLineEdit *frequency = nullptr;
        if (k >= 1 && k <= KSXA_MAX_CHANNELS) {
            type = widgets[static_cast<size_t>(k)].type;
            voltage = widgets[static_cast<size_t>(k)].voltage;
            frequency = widgets[static_cast<size_t>(k)].frequency;
        }
        bool ac = false;
        bool dc = false;
        if (type && voltage && frequency) {
            const int current = type->currentIndex();
            if (current != -1) {
                ac = current == type->findText(QStringLiteral("AC"));
                dc = !ac && current == type->findText(QStringLiteral("DC"));
            }
        }

        QMutexLocker samplesGuard(&m_samplesLock);
        if (i >= m_channelSamples.size() || m_channelSamples[i].channel != physical[i])
            continue;
        SampleQueue &queue = m_channelSamples[i].samples;
        // Samples that belong to no configured frame (a failed configuration)
        // have no window to be measured with.
        if ((!ac && !dc) || m_channelSamples[i].frameLength <= 0) {
            // Nobody reads this channel: drop its samples rather than let the
            // queue grow for the whole run.
            queue.clear();
            continue;
        }
        const int n = static_cast<int>(std::min<size_t>(queue.size(), INT_MAX));
        if (n == 0)
            continue;
        if (ac) {
            const AcMeasurement m = measureAc(static_cast<int>(i), n);
            postText(voltage, QString::number(m.rms * 1000.0, 'f', acDecimals));
            postText(frequency, QString::number(m.frequency / 1000.0, 'f', frequencyDecimals));
        } else {
            const double value = measureDc(static_cast<int>(i), n);
            postText(voltage, QString::number(value * 1000.0, 'f', dcDecimals));
            postText(frequency, QString());
        }
    }

    m_displayLock.unlock();
}

void ModuleKsxa::recalcLineEditWidth(QString text)
{
    QLineEdit *edit = qobject_cast<QLineEdit *>(sender());
    if (!edit)
        return;
    // The edit's signal reaches this object in the module thread; fonts and
    // geometry belong to the GUI thread, so the work is done there.
    auto widen = [edit, text] {
        const int width = QFontMetrics(edit->font()).boundingRect(text).width() + 10;
        if (width > edit->minimumWidth())
            edit->setMinimumWidth(width);
    };
    if (edit->thread() == QThread::currentThread())
        widen();
    else
        QMetaObject::invokeMethod(edit, widen, Qt::QueuedConnection);
}

bool ModuleKsxa::setParameter(const QString &name, double value)
{
    for (ModuleParameter &parameter : m_parameters) {
        if (parameter.numeric) {
            if (parameter.name != name)
                continue;
            if (name == kDisplayPeriodName) {
                // A period that is no number would make the truncation undefined.
                if (std::isnan(value))
                    return false;
                parameter.value = value;
                m_displayPeriodMs =
                    static_cast<int>(std::max(double(INT_MIN), std::min(value, double(INT_MAX))));
            }
            return true;
        }
        if (parameter.choices.contains(name)) {
            parameter.text = name;
            return true;
        }
    }
    return false;
}
