// Cost in the GUI thread of one display pass's texts: 64 reading fields of the
// real controls panel, shown on the offscreen platform, including the repaint
// the changed texts cause. Three cases: every text changes (noisy inputs),
// half of them change, none change (a steady input).
#include "channelpanel.h"
#include "moduleksxa.h"
#include "qtbenchmain.h"

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct PanelRig
{
    QWidget window;
    QWidget *settingsHost = new QWidget(&window);
    QWidget *controlsHost = new QWidget(&window);
    std::unique_ptr<ModuleKsxa> module = std::make_unique<ModuleKsxa>();

    PanelRig()
    {
        module->createControls(settingsHost, controlsHost, nullptr, nullptr, nullptr);
        window.resize(1200, 700);
        window.show();
        QCoreApplication::processEvents();
    }
    ~PanelRig() { module.reset(); }
};

PanelRig *rig = nullptr;

// Texts of one pass; `changing` of the 32 channels get new digits each pass.
QVector<ChannelReading> passTexts(long pass, int changing)
{
    QVector<ChannelReading> readings;
    readings.reserve(32);
    for (int channel = 1; channel <= 32; ++channel) {
        const long wobble = channel <= changing ? pass % 97 : 0;
        ChannelReading reading;
        reading.channel = channel;
        reading.voltage = QString::number(707.1 + 0.001 * double(wobble) + channel, 'f', 3);
        reading.frequency = QString::number(0.02 + 0.000001 * double(wobble), 'f', 3);
        readings.append(reading);
    }
    return readings;
}

void BM_PanelTexts(benchmark::State &state)
{
    const int changing = static_cast<int>(state.range(0));
    ChannelPanel *panel = rig->module->panel();
    long pass = 0;
    for (auto _ : state) {
        panel->showReadings(passTexts(++pass, changing));
        // Delivers the one queued update and paints what it changed.
        QCoreApplication::processEvents();
    }
}

} // namespace

BENCHMARK(BM_PanelTexts)->Arg(32)->Arg(16)->Arg(0)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    return runQtBenchmarks(argc, argv, rig);
}
