#pragma once

#include "channelblock.h"
#include "runningstatistics.h"
#include "trendbuffer.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QwtPlot;
class QwtPlotCurve;
class QwtPlotMarker;

// One channel's waveform, spectrum, reading trend and reading statistics.
// Top-level and non-modal; lives in the GUI thread and is fed by showBlock.
class ChannelWindow : public QWidget
{
    Q_OBJECT
public:
    explicit ChannelWindow(int channel, QWidget *parent = nullptr);

    int channel() const { return channel_; }

    // Shows one display pass's block. A hidden window ignores it, and blocks
    // for another channel are ignored too.
    void showBlock(const ChannelBlock &block);

    // Statistics since the window opened or since "Сброс".
    const RunningStatistics &statistics() const { return statistics_; }
    const TrendBuffer &trend() const { return trend_; }
    // Blocks actually drawn; lets a caller see that a hidden window did nothing.
    quint64 blocksShown() const { return blocksShown_; }

public slots:
    void resetStatistics();

signals:
    void visibilityChanged(int channel, bool visible);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showWaveform(const ChannelBlock &block);
    void showSpectrum(const ChannelBlock &block);
    void showTrend();
    void showStatistics();

    const int channel_;
    int decimals_ = 3;
    RunningStatistics statistics_;
    TrendBuffer trend_;
    quint64 blocksShown_ = 0;

    QLabel *labelRange_ = nullptr;
    QLabel *labelReading_ = nullptr;
    QLabel *labelStatistics_ = nullptr;
    QPushButton *buttonReset_ = nullptr;
    QwtPlot *plotWaveform_ = nullptr;
    QwtPlot *plotSpectrum_ = nullptr;
    QwtPlot *plotTrend_ = nullptr;
    QwtPlotCurve *curveWaveform_ = nullptr;
    QwtPlotCurve *curveSpectrum_ = nullptr;
    QwtPlotCurve *curveTrend_ = nullptr;
    QwtPlotMarker *markerPeak_ = nullptr;
};

// The reading as the panel shows it, with units: "707.107 мВ  0.020 кГц" for
// AC, "123.456 мВ" for DC, "OL" when the input is overloaded.
QString readingText(const ChannelBlock &block);
// "Отсчётов: 3  Мин: 1.000 мВ  Макс: ..." with the given decimals.
QString statisticsText(const RunningStatistics &statistics, int decimals);
