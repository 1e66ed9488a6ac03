/*
 * Builds one channel's top-level window and updates it from the ChannelBlock values that the
 * display pass delivers. The constructor lays out a range label and a reading label, the waveform
 * and spectrum plots side by side, a ten-minute trend plot, and a statistics line with a reset
 * button. showBlock is the only entry point for data. It redraws the waveform and spectrum from
 * the block alone, then adds each reading that is not an overload to the TrendBuffer and
 * RunningStatistics, which persist from block to block. Show and hide events emit
 * visibilityChanged, so the producer can tell whether to build blocks for this channel.
 */
#include "channelwindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVector>

#include <qwt_date_scale_draw.h>
#include <qwt_date_scale_engine.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_grid.h>
#include <qwt_plot_marker.h>
#include <qwt_scale_engine.h>
#include <qwt_symbol.h>

#include <algorithm>

namespace {

// The plot is parented to parent and gets both axis titles and a dotted light-grey major grid.
QwtPlot *makePlot(QWidget *parent, const QString &name, const QString &title, const QString &x,
                  const QString &y)
{
    auto *plot = new QwtPlot(parent);
    plot->setObjectName(name);
    plot->setTitle(title);
    plot->setAxisTitle(QwtPlot::xBottom, x);
    plot->setAxisTitle(QwtPlot::yLeft, y);
    plot->setCanvasBackground(Qt::white);
    plot->setMinimumSize(320, 180);
    auto *grid = new QwtPlotGrid;
    grid->setMajorPen(QColor(220, 220, 220), 0.0, Qt::DotLine);
    grid->attach(plot);
    return plot;
}

// Draws a one-pixel curve with antialiasing switched off and attaches it to plot.
QwtPlotCurve *makeCurve(QwtPlot *plot, const QString &title, const QColor &color)
{
    auto *curve = new QwtPlotCurve(title);
    curve->setPen(color, 1.0);
    curve->setRenderHint(QwtPlotItem::RenderAntialiased, false);
    curve->attach(plot);
    return curve;
}

// Fixed notation with the given decimals plus the unit suffix; for example, millivolts(1.5, 3)
// gives "1.500" followed by the suffix.
QString millivolts(double value, int decimals)
{
    return QString::number(value, 'f', decimals) + QStringLiteral(" мВ");
}

} // namespace

// An overload replaces the whole text. voltageText is used exactly as the producer formatted it,
// with only the unit appended, and the frequency part is added only for AC blocks.
QString readingText(const ChannelBlock &block)
{
    if (block.overload)
        return QStringLiteral("OL");
    QString text = block.voltageText + QStringLiteral(" мВ");
    if (block.ac)
        text += QStringLiteral("  ") + block.frequencyText + QStringLiteral(" кГц");
    return text;
}

// With no values counted, the minimum, maximum and mean are still the zeros left by reset, so only
// the count is shown. The four formatted strings go into one arg call, which fills %2 to %5 in a
// single pass.
QString statisticsText(const RunningStatistics &s, int decimals)
{
    if (s.count() == 0)
        return QStringLiteral("Отсчётов: 0");
    return QStringLiteral("Отсчётов: %1  Мин: %2  Макс: %3  Среднее: %4  СКО: %5")
        .arg(s.count())
        .arg(millivolts(s.minimum(), decimals), millivolts(s.maximum(), decimals),
             millivolts(s.mean(), decimals), millivolts(s.standardDeviation(), decimals));
}

// channel_ stays fixed for the window's life. Qt::Window makes the widget top-level even when it
// has a parent.
ChannelWindow::ChannelWindow(int channel, QWidget *parent)
    : QWidget(parent, Qt::Window), channel_(channel)
{
    setObjectName(QStringLiteral("channelWindowCh%1").arg(channel));
    setWindowTitle(QStringLiteral("Канал %1").arg(channel));

    labelRange_ = new QLabel(this);
    labelRange_->setObjectName(QStringLiteral("labelRange"));
    labelReading_ = new QLabel(this);
    labelReading_->setObjectName(QStringLiteral("labelReading"));
    QFont big = labelReading_->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    labelReading_->setFont(big);
    labelReading_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    plotWaveform_ = makePlot(this, QStringLiteral("plotWaveform"), QStringLiteral("Сигнал"),
                             QStringLiteral("мс"), QStringLiteral("мВ"));
    plotSpectrum_ = makePlot(this, QStringLiteral("plotSpectrum"), QStringLiteral("Спектр"),
                             QStringLiteral("кГц"), QStringLiteral("дБ"));
    plotTrend_ =
        makePlot(this, QStringLiteral("plotTrend"), QStringLiteral("Показания за 10 минут"),
                 QStringLiteral("Время"), QStringLiteral("мВ"));
    // A test tone of tens of hertz next to a Nyquist limit of kilohertz: only a
    // logarithmic frequency axis shows both.
    plotSpectrum_->setAxisScaleEngine(QwtPlot::xBottom, new QwtLogScaleEngine);
    // Trend x values are milliseconds since the epoch, and the date scale turns them into local
    // clock times formatted per step size.
    auto *timeDraw = new QwtDateScaleDraw(Qt::LocalTime);
    timeDraw->setDateFormat(QwtDate::Second, QStringLiteral("HH:mm:ss"));
    timeDraw->setDateFormat(QwtDate::Minute, QStringLiteral("HH:mm"));
    plotTrend_->setAxisScaleDraw(QwtPlot::xBottom, timeDraw);
    plotTrend_->setAxisScaleEngine(QwtPlot::xBottom, new QwtDateScaleEngine(Qt::LocalTime));

    curveWaveform_ = makeCurve(plotWaveform_, QStringLiteral("Сигнал"), Qt::darkBlue);
    curveSpectrum_ = makeCurve(plotSpectrum_, QStringLiteral("Спектр"), Qt::darkGreen);
    curveTrend_ = makeCurve(plotTrend_, QStringLiteral("Показания"), Qt::darkRed);
    curveTrend_->setSymbol(
        new QwtSymbol(QwtSymbol::Ellipse, QBrush(Qt::darkRed), QPen(Qt::darkRed), QSize(3, 3)));

    // The dashed vertical line with a diamond stays hidden until a block carries a peak bin inside
    // the plotted range.
    markerPeak_ = new QwtPlotMarker(QStringLiteral("Пик"));
    markerPeak_->setLineStyle(QwtPlotMarker::VLine);
    markerPeak_->setLinePen(Qt::red, 0.0, Qt::DashLine);
    markerPeak_->setSymbol(
        new QwtSymbol(QwtSymbol::Diamond, QBrush(Qt::red), QPen(Qt::red), QSize(8, 8)));
    markerPeak_->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
    markerPeak_->attach(plotSpectrum_);
    markerPeak_->setVisible(false);

    labelStatistics_ = new QLabel(this);
    labelStatistics_->setObjectName(QStringLiteral("labelStatistics"));
    labelStatistics_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    buttonReset_ = new QPushButton(QStringLiteral("Сброс"), this);
    buttonReset_->setObjectName(QStringLiteral("pushButtonResetStatistics"));
    // Reset clears only the statistics; the trend keeps its points.
    connect(buttonReset_, &QPushButton::clicked, this, &ChannelWindow::resetStatistics);

    auto *top = new QHBoxLayout;
    top->addWidget(labelRange_);
    top->addStretch(1);
    top->addWidget(labelReading_);
    auto *plots = new QHBoxLayout;
    plots->addWidget(plotWaveform_);
    plots->addWidget(plotSpectrum_);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(labelStatistics_, 1);
    bottom->addWidget(buttonReset_);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(plots, 1);
    layout->addWidget(plotTrend_, 1);
    layout->addLayout(bottom);

    // Shows the zero-count text before any block arrives.
    showStatistics();
    resize(900, 650);
}

void ChannelWindow::showBlock(const ChannelBlock &block)
{
    // Nobody looks at a hidden window: spend nothing on it.
    if (!isVisible() || block.channel != channel_)
        return;
    // decimals_ must be set before showStatistics below, so that the statistics line uses this
    // pass's decimals. blocksShown_ counts only blocks that got past the visibility and channel
    // checks.
    ++blocksShown_;
    decimals_ = block.decimals;

    labelRange_->setText(block.rangeText +
                         (block.ac ? QStringLiteral(", AC") : QStringLiteral(", DC")));
    labelReading_->setText(readingText(block));

    showWaveform(block);
    showSpectrum(block);

    // An overloaded reading is no measurement: it neither plots nor counts.
    if (!block.overload) {
        trend_.add(block.timeMs, block.readingMv);
        statistics_.add(block.readingMv);
    }
    // Trend and statistics are redrawn even for an overloaded block; their content is then
    // unchanged.
    showTrend();
    showStatistics();
}

void ChannelWindow::resetStatistics()
{
    statistics_.reset();
    showStatistics();
}

void ChannelWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    emit visibilityChanged(channel_, true);
}

void ChannelWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    emit visibilityChanged(channel_, false);
}

// n clamps windowLength to 0..samples.size(), so a negative length plots nothing and a shorter
// copy is never read past its end. At 1000 Hz each sample is 1 ms apart, and a sample of 0.25 V
// plots at 250. A zero rate puts every point at x = 0.
void ChannelWindow::showWaveform(const ChannelBlock &block)
{
    const int n = std::min<int>(std::max(block.windowLength, 0), int(block.samples.size()));
    QVector<double> x(n), y(n);
    const double msPerSample = block.sampleRateHz > 0.0 ? 1000.0 / block.sampleRateHz : 0.0;
    for (int i = 0; i < n; ++i) {
        x[i] = i * msPerSample;
        y[i] = block.samples[size_t(i)] * 1000.0;
    }
    curveWaveform_->setSamples(x, y);
    plotWaveform_->replot();
}

void ChannelWindow::showSpectrum(const ChannelBlock &block)
{
    // Bin 0 (DC) has no place on a logarithmic axis and never is the peak;
    // the waveform shows the offset.
    const int bins = int(block.magnitudes.size());
    // Worked example: with transformLength 1024 at 10240 Hz a bin is 10 Hz, so khzPerBin is 0.01.
    // The 513 magnitudes then give 512 points, from 0.01 to 5.12 kHz.
    const double khzPerBin = block.binWidthHz() / 1000.0;
    const int points = std::max(bins - 1, 0);
    QVector<double> x(points), y(points);
    for (int k = 1; k < bins; ++k) {
        x[k - 1] = k * khzPerBin;
        y[k - 1] = binLevelDb(block.magnitudes[size_t(k)], k, block.transformLength);
    }
    curveSpectrum_->setSamples(x, y);
    // From the first bin to the Nyquist limit, not to the next decade.
    if (points > 1)
        plotSpectrum_->setAxisScale(QwtPlot::xBottom, x.first(), x.last());
    else
        plotSpectrum_->setAxisAutoScale(QwtPlot::xBottom);
    // The peak bin is accepted only when it is one of the plotted bins. Its y value is reused from
    // the curve, so the marker sits on it.
    const bool peak = block.peakBin >= 1 && block.peakBin < bins;
    if (peak) {
        const double peakKhz = block.peakBin * khzPerBin;
        markerPeak_->setValue(peakKhz, y[block.peakBin - 1]);
        markerPeak_->setLabel(QwtText(QString::number(peakKhz, 'f', 3) + QStringLiteral(" кГц")));
    }
    markerPeak_->setVisible(peak);
    plotSpectrum_->replot();
}

void ChannelWindow::showTrend()
{
    // Copies the whole deque, up to TrendBuffer::kMaxPoints points, into fresh vectors on every
    // block.
    const auto &points = trend_.points();
    QVector<double> x(int(points.size())), y(int(points.size()));
    int i = 0;
    for (const auto &p : points) {
        x[i] = double(p.timeMs);
        y[i] = p.value;
        ++i;
    }
    curveTrend_->setSamples(x, y);
    plotTrend_->replot();
}

void ChannelWindow::showStatistics()
{
    labelStatistics_->setText(statisticsText(statistics_, decimals_));
}
