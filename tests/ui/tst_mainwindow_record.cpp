// The main window with the ADC module against the simulated crate service:
// channel windows opened from the reading fields, readings recorded to a
// file with "Запись", and the receiver's trouble in the status line.

#include "channelwindow.h"
#include "csvread.h"
#include "envguard.h"
#include "mainwindow.h"
#include "moduleksxa.h"
#include "modulereceiverksxa.h"
#include "readingsrecorder.h"
#include "simprocess.h"
#include "uitestsupport.h"

#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_marker.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/types.h>
#endif

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Looks the name up among all descendants of the window, not only its direct children; returns
// null when nothing has that name or the widget is of another type.
template <typename T> T *find(QWidget *window, const QString &name)
{
    return window->findChild<T *>(name);
}

// The visible top-level window titled exactly so; null when there is none.
QWidget *topLevelTitled(const QString &title)
{
    // Hidden windows are skipped, so a channel window that was closed but not yet deleted does not
    // count as open.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle() == title)
            return w;
    }
    return nullptr;
}

// Counts instead of finding, so a test can tell one window from a duplicate; it uses the same rule
// as topLevelTitled: visible and with exactly this title.
int visibleTitled(const QString &title)
{
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        n += w->isVisible() && w->windowTitle() == title ? 1 : 0;
    return n;
}

// The first plot item of a kind on a plot; null when there is none.
template <typename T> T *plotItem(QwtPlot *plot, int rtti)
{
    // A null plot gives an empty list, so the caller gets null rather than a crash; the
    // static_cast holds only when the caller passes the rtti that matches T, e.g. Rtti_PlotCurve
    // with QwtPlotCurve.
    const QwtPlotItemList list = plot ? plot->itemList(rtti) : QwtPlotItemList();
    return list.isEmpty() ? nullptr : static_cast<T *>(list.first());
}

// Only regular files that match the recording pattern count, sorted by name, so a copy such as
// kept.csv in the same folder is not taken for a recording.
QStringList recordings(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("trelvo-readings-*.csv")}, QDir::Files,
                                  QDir::Name);
}

// A file that cannot be opened gives an empty list, so the callers' size checks fail instead of
// reading nothing.
QList<QStringList> readCsv(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseCsv(file.readAll());
}

// Every text a field has shown since the collector was made.
class ShownTexts
{
public:
    // The current text is taken at once because textChanged reports only later changes; empty
    // texts are skipped here and in the slot, as a cleared field holds no reading.
    explicit ShownTexts(QLineEdit *field)
    {
        if (!field->text().isEmpty())
            m_texts << field->text();
        // m_context is the connection's context object: when the collector is destroyed, the
        // connection goes with it, so the lambda never runs on a dead this even if the field lives
        // on.
        QObject::connect(field, &QLineEdit::textChanged, &m_context, [this](const QString &t) {
            if (!t.isEmpty())
                m_texts << t;
        });
    }
    const QSet<QString> &texts() const { return m_texts; }

private:
    // Parent of nothing; it only ties the connection's lifetime to the collector.
    QObject m_context;
    // A set, so a reading shown many times is stored once; the tests only ask whether a recorded
    // cell was ever shown.
    QSet<QString> m_texts;
};

// The window against a running simulator, shown, with channel 1 (AC on
// "10 В" on a first start) showing readings.
struct SimWindow
{
    // Declared first, so it is destroyed last: the window and the work directory go away before
    // the simulator object.
    SimProcess sim;
    WorkDir dir;
    std::unique_ptr<MainWindow> window;
    // The reason start() returned false, for QVERIFY2; it is set before the final wait, so on a
    // timeout it already names the cause.
    QString failure;

    // An empty ini leaves the settings file untouched; a given ini is written before the window is
    // made, so the window already finds it when it is created.
    bool start(const QByteArray &ini = QByteArray())
    {
        if (!sim.start()) {
            failure = sim.errorString();
            return false;
        }
        if (!ini.isEmpty() && !dir.writeIni(ini)) {
            failure = QStringLiteral("trelvo.ini not written");
            return false;
        }
        // reset deletes any earlier window, so start() can be called on a fresh SimWindow only
        // once per window.
        window.reset(new MainWindow);
        window->show();
        // Exposed, not active: these tests drive the window with synthesized mouse events and do
        // not rely on keyboard focus.
        if (!QTest::qWaitForWindowExposed(window.get())) {
            failure = QStringLiteral("window not exposed");
            return false;
        }
        QLineEdit *voltage = field("lineEditVoltageCh1");
        QLineEdit *frequency = field("lineEditFrequencyCh1");
        if (!voltage || !frequency) {
            failure = QStringLiteral("no reading fields");
            return false;
        }
        // The first refresh selects the module and readings follow.
        failure = QStringLiteral("no reading within 60 s");
        // qWaitFor keeps the event loop running until both channel 1 fields hold text or 60 s
        // pass, and returns the predicate's last result, so false means a timeout and failure
        // already says so.
        return QTest::qWaitFor(
            [&] { return !voltage->text().isEmpty() && !frequency->text().isEmpty(); }, 60000);
    }
    // Lookups by object name in the window; each returns null when the window has no such widget.
    QLineEdit *field(const char *name) const
    {
        return find<QLineEdit>(window.get(), QLatin1String(name));
    }
    QPushButton *recordButton() const
    {
        return find<QPushButton>(window.get(), QStringLiteral("pushButtonRecord"));
    }
    QLabel *label(const char *name) const
    {
        return find<QLabel>(window.get(), QLatin1String(name));
    }
    // Rows written, as the status line tells them; -1 while it tells none.
    int rowsShown() const
    {
        // The marker "строк: " is 7 characters long, so mid(at + 7) starts at the digits: a text
        // ending in "строк: 12" gives 12. lastIndexOf takes the last count when the text holds
        // several.
        const QString text = label("labelInfo")->text();
        const int at = text.lastIndexOf(QStringLiteral("строк: "));
        return at < 0 ? -1 : text.mid(at + 7).toInt();
    }
};

} // namespace

// Each test builds its own SimWindow, so every test runs against a fresh simulator process, window
// and work directory.
class TestMainWindowRecord : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void doubleClickOpensTheChannelWindow_data();
    void doubleClickOpensTheChannelWindow();
    void channelWindowFollowsThePasses();
    void closingTheMainWindowClosesChannelWindows();

    void recordButtonSitsBesideOptions();
    void recordingHoldsTheTextsShown();
    void rangeChangeIsRecordedAndRecordingGoesOn();
    void removedFolderStopsRecordingOnce();
    void unusableFolderFallsBackToWorkingDirectory();
    void optionsDialogStoresTheFolder();

    void receiverFailureShownUntilFramesReturn();
    void threadsAreNamed();

private:
    std::unique_ptr<EnvGuard> m_port;
};

// A QSKIP in initTestCase skips every test in the class, since none of them can run without the
// simulator executable.
void TestMainWindowRecord::initTestCase()
{
    MessageLog::install();
    m_port.reset(new EnvGuard("KSX_SERVICE_PORT"));
    if (SimProcess::executable().isEmpty())
        QSKIP("ksxsim is not built");
}

// Runs before each test, so checks on logged messages see only that test's entries.
void TestMainWindowRecord::init()
{
    MessageLog::clear();
}

void TestMainWindowRecord::cleanupTestCase()
{
    MessageLog::uninstall();
    m_port.reset();
}

// An empty title means the double click must open nothing. With the first-start settings only
// channel 1 is checked, so channels 2 and 32 stand for unchecked rows.
void TestMainWindowRecord::doubleClickOpensTheChannelWindow_data()
{
    QTest::addColumn<QString>("fieldName");
    QTest::addColumn<QString>("title"); // empty: nothing opens

    QTest::newRow("voltage of checked 1") << "lineEditVoltageCh1"
                                          << "Канал 1";
    QTest::newRow("frequency of checked 1") << "lineEditFrequencyCh1"
                                            << "Канал 1";
    QTest::newRow("voltage of unchecked 2") << "lineEditVoltageCh2" << QString();
    QTest::newRow("frequency of unchecked 32") << "lineEditFrequencyCh32" << QString();
}

void TestMainWindowRecord::doubleClickOpensTheChannelWindow()
{
    QFETCH(QString, fieldName);
    QFETCH(QString, title);
    SimWindow w;
    QVERIFY2(w.start(), qPrintable(w.failure));
    QLineEdit *field = find<QLineEdit>(w.window.get(), fieldName);
    QVERIFY(field);

    QTest::mouseDClick(field, Qt::LeftButton);
    if (title.isEmpty()) {
        // Several passes go by; no channel window appears.
        QTest::qWait(1500);
        for (int n = 1; n <= 32; ++n)
            QVERIFY2(!topLevelTitled(QStringLiteral("Канал %1").arg(n)), qPrintable(fieldName));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(topLevelTitled(title), 10000);
        // A second double click raises the same window: still one.
        QTest::mouseDClick(field, Qt::LeftButton);
        // Gives a wrongly created second window time to appear before the windows are counted.
        QTest::qWait(300);
        QCOMPARE(visibleTitled(title), 1);
    }
    // close() returns true only when the window accepted the close event, so a refused close fails
    // the test.
    QVERIFY(w.window->close());
}

void TestMainWindowRecord::channelWindowFollowsThePasses()
{
    SimWindow w;
    QVERIFY2(w.start(), qPrintable(w.failure));
    QTest::mouseDClick(w.field("lineEditVoltageCh1"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(topLevelTitled(QStringLiteral("Канал 1")), 10000);
    QWidget *channel = topLevelTitled(QStringLiteral("Канал 1"));
    auto *waveform = find<QwtPlot>(channel, QStringLiteral("plotWaveform"));
    auto *spectrum = find<QwtPlot>(channel, QStringLiteral("plotSpectrum"));
    auto *reading = find<QLabel>(channel, QStringLiteral("labelReading"));
    QVERIFY(waveform && spectrum && reading);
    // The first curve and the first marker of each plot; the test expects one of each kind per
    // plot.
    auto *wave = plotItem<QwtPlotCurve>(waveform, QwtPlotItem::Rtti_PlotCurve);
    auto *marker = plotItem<QwtPlotMarker>(spectrum, QwtPlotItem::Rtti_PlotMarker);
    QVERIFY(wave && marker);

    // Blocks arrive: the waveform has samples and the peak is marked.
    QTRY_VERIFY_WITH_TIMEOUT(wave->dataSize() > 0 && marker->isVisible(), 20000);

    // The marker stands at the frequency the main window shows, within the
    // rounding of its text: the window's spectrum is the measurement's own.
    // The reading label shows the main window's texts of the same pass.
    QTRY_VERIFY_WITH_TIMEOUT(reading->text().contains(w.field("lineEditVoltageCh1")->text()) &&
                                 reading->text().contains(w.field("lineEditFrequencyCh1")->text()),
                             20000);
    const QString shownKhz = w.field("lineEditFrequencyCh1")->text();
    // Digits after the point in the shown text: "1.250" gives 5 - 1 - 1 = 3, so the marker may
    // differ by at most 0.0005, plus 1e-9 of slack for floating-point error.
    const int decimals = shownKhz.size() - shownKhz.indexOf(QLatin1Char('.')) - 1;
    QVERIFY2(std::fabs(marker->xValue() - shownKhz.toDouble()) <=
                 0.5 * std::pow(10.0, -decimals) + 1e-9,
             qPrintable(QStringLiteral("%1 vs %2").arg(marker->xValue()).arg(shownKhz)));
    // Rules out a zero frequency, for which the closeness check alone would also pass.
    QVERIFY2(shownKhz.toDouble() > 0.0, qPrintable(shownKhz));

    // It goes on updating from the passes.
    auto *window = qobject_cast<ChannelWindow *>(channel);
    QVERIFY(window);
    // Three more blocks after the first check show that the window keeps updating from new passes
    // and did not draw a single block once.
    const quint64 shown = window->blocksShown();
    QTRY_VERIFY_WITH_TIMEOUT(window->blocksShown() >= shown + 3, 20000);
    QVERIFY(w.window->close());
}

void TestMainWindowRecord::closingTheMainWindowClosesChannelWindows()
{
    SimWindow w;
    QVERIFY2(w.start(), qPrintable(w.failure));
    QTest::mouseDClick(w.field("lineEditVoltageCh1"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(topLevelTitled(QStringLiteral("Канал 1")), 10000);
    // A QPointer turns null when the channel window is deleted, so the check after closing accepts
    // both deletion and hiding.
    const QPointer<QWidget> channel = topLevelTitled(QStringLiteral("Канал 1"));

    QVERIFY(w.window->close());
    // Closed windows are deleted; none keeps the program running.
    QTRY_VERIFY_WITH_TIMEOUT(!channel || !channel->isVisible(), 10000);
    QCOMPARE(visibleTitled(QStringLiteral("Канал 1")), 0);
}

void TestMainWindowRecord::recordButtonSitsBesideOptions()
{
    SimWindow w;
    QVERIFY2(w.start(), qPrintable(w.failure));
    QPushButton *record = w.recordButton();
    auto *options = find<QPushButton>(w.window.get(), QStringLiteral("pushButtonOptions"));
    QVERIFY(record && options);
    QCOMPARE(record->text(), QStringLiteral("Запись"));
    QVERIFY(record->isCheckable());
    QVERIFY(!record->isChecked());
    QVERIFY(record->isVisible());
    // In the top row, right of "Настройки", and next in the Tab order.
    QVERIFY(record->geometry().left() >= options->geometry().right());
    // The record button's top lies above the options button's bottom, so the two share the row
    // vertically.
    QVERIFY(record->geometry().top() < options->geometry().bottom());
    // nextInFocusChain is the raw chain that setTabOrder edits, so the Tab order is checked
    // without pressing any key.
    QCOMPARE(options->nextInFocusChain(), static_cast<QWidget *>(record));
    QVERIFY(w.window->close());
}

void TestMainWindowRecord::recordingHoldsTheTextsShown()
{
    SimWindow w;
    QVERIFY2(w.start(), qPrintable(w.failure));
    // The collectors start before recording, so every text shown while rows are written is
    // captured.
    ShownTexts voltages(w.field("lineEditVoltageCh1"));
    ShownTexts frequencies(w.field("lineEditFrequencyCh1"));

    QTest::mouseClick(w.recordButton(), Qt::LeftButton);
    QVERIFY(w.recordButton()->isChecked());
    // The wait is on the status line, not on the file: six rows are the start event plus several
    // readings.
    QTRY_VERIFY_WITH_TIMEOUT(w.rowsShown() >= 6, 30000);
    QVERIFY2(w.label("labelInfo")->text().startsWith(QStringLiteral("Запись: trelvo-readings-")),
             qPrintable(w.label("labelInfo")->text()));
    QTest::mouseClick(w.recordButton(), Qt::LeftButton);
    QVERIFY(!w.recordButton()->isChecked());
    // Read after the stop, so it is the final count; the file must hold that many rows plus the
    // header.
    const int rowsWritten = w.rowsShown();

    const QStringList files = recordings(w.dir.path());
    QCOMPARE(files.size(), 1);
    const QList<QStringList> rows = readCsv(QDir(w.dir.path()).filePath(files.first()));
    QCOMPARE(rows.size(), rowsWritten + 1);
    // parseCsv drops the line ending, so the header is joined again with CRLF to match the
    // recorder's header byte for byte.
    QCOMPARE(rows.first().join(QLatin1Char(',')).toUtf8() + "\r\n", ReadingsRecorder::headerLine());
    // The start event first, then the readings.
    QCOMPARE(rows.at(1).size(), 66);
    // Row 1 is the start event, so its last cell holds text.
    QVERIFY2(!rows.at(1).last().isEmpty(), qPrintable(rows.at(1).join('|')));
    int readingRows = 0;
    for (int i = 2; i < rows.size(); ++i) {
        const QStringList &row = rows.at(i);
        QCOMPARE(row.size(), 66);
        QVERIFY(!row.first().isEmpty());
        if (!row.last().isEmpty())
            continue; // an event
        ++readingRows;
        // Channel 1's cells are texts its fields showed, same precision.
        QVERIFY2(voltages.texts().contains(row.at(1)), qPrintable(row.at(1)));
        QVERIFY2(frequencies.texts().contains(row.at(2)), qPrintable(row.at(2)));
        // The unchecked channels 2..32 have empty cells.
        for (int c = 3; c < 65; ++c)
            QVERIFY2(row.at(c).isEmpty(),
                     qPrintable(QStringLiteral("column %1: %2").arg(c).arg(row.at(c))));
    }
    // Four or more reading rows, so a file holding only events fails.
    QVERIFY(readingRows >= 4);
    QVERIFY(w.window->close());
}

void TestMainWindowRecord::rangeChangeIsRecordedAndRecordingGoesOn()
{
    SimWindow w;
    QVERIFY2(w.start(), qPrintable(w.failure));
    QTest::mouseClick(w.recordButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.rowsShown() >= 3, 30000);

    auto *range = find<QComboBox>(w.window.get(), QStringLiteral("comboBoxRangeCh1"));
    QVERIFY(range);
    const int index = range->findText(QStringLiteral("2.5 В"));
    QVERIFY(index >= 0);
    range->setCurrentIndex(index); // the module restarts with the new range
    // Counted after the change, so the wait covers rows written after the module restarts.
    const int rowsAtChange = w.rowsShown();
    QTRY_VERIFY_WITH_TIMEOUT(w.rowsShown() >= rowsAtChange + 4, 30000);
    QVERIFY(w.recordButton()->isChecked());
    QTest::mouseClick(w.recordButton(), Qt::LeftButton);

    const QStringList files = recordings(w.dir.path());
    QCOMPARE(files.size(), 1); // the same file across the restart
    const QList<QStringList> rows = readCsv(QDir(w.dir.path()).filePath(files.first()));
    int eventAt = -1;
    // The scan starts at row 2 so the start event in row 1 cannot match; the last matching row
    // wins.
    for (int i = 2; i < rows.size(); ++i) {
        if (rows.at(i).last() == QStringLiteral("Канал 1: 2.5 В, AC"))
            eventAt = i;
    }
    // Greater than 2 means at least one row lies between the start event and the range event, i.e.
    // the range changed after recording had begun.
    QVERIFY2(eventAt > 2, "no range event after the first readings");
    bool readingAfter = false;
    for (int i = eventAt + 1; i < rows.size(); ++i)
        readingAfter = readingAfter || (rows.at(i).last().isEmpty() && !rows.at(i).at(1).isEmpty());
    QVERIFY(readingAfter);
    QVERIFY(w.window->close());
}

void TestMainWindowRecord::removedFolderStopsRecordingOnce()
{
    SimWindow w;
    const QString folder = QDir(w.dir.path()).filePath(QStringLiteral("records"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY2(w.start("[Global]\nRecordFolder=records\n"), qPrintable(w.failure));
    QTest::mouseClick(w.recordButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.rowsShown() >= 3, 30000);
    const QStringList files = recordings(folder);
    QCOMPARE(files.size(), 1);
    const QString path = QDir(folder).filePath(files.first());
    // Keep what was written so far, as a reader would have it.
    const QString kept = QDir(w.dir.path()).filePath(QStringLiteral("kept.csv"));
    QVERIFY(QFile::copy(path, kept));
    // Minus the header row.
    const int rowsKept = readCsv(kept).size() - 1;
    QVERIFY(rowsKept >= 3);

    int popUps = 0;
    QString popUpText;
    // Counts every message box that shows up, and closes it.
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            if (!box->property("counted").toBool()) {
                box->setProperty("counted", true);
                ++popUps;
                popUpText = box->text();
                box->reject();
            }
        }
    });
    watch.start();
    QVERIFY(QDir(folder).removeRecursively());
    // Recording stops by itself: the button unchecks without any click.
    QTRY_VERIFY_WITH_TIMEOUT(!w.recordButton()->isChecked(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(popUps, 1, 10000);
    // More passes go by: no second pop-up, the button stays unchecked.
    QTest::qWait(1500);
    watch.stop();
    QCOMPARE(popUps, 1);
    QVERIFY(!w.recordButton()->isChecked());
    QVERIFY2(popUpText.contains(files.first()), qPrintable(popUpText));
    QVERIFY2(popUpText.contains(QStringLiteral("удален")), qPrintable(popUpText));
    // The rows written before the failure were all there.
    const QList<QStringList> before = readCsv(kept);
    QCOMPARE(before.size() - 1, rowsKept);
    QCOMPARE(before.first().size(), 66);
    QVERIFY(w.window->close());
}

void TestMainWindowRecord::unusableFolderFallsBackToWorkingDirectory()
{
    SimWindow w;
    QVERIFY2(w.start("[Global]\nRecordFolder=no/such/folder\n"), qPrintable(w.failure));
    // Cleared after start, so only warnings from starting the recording are counted.
    MessageLog::clear();
    QTest::mouseClick(w.recordButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.rowsShown() >= 2, 30000);
    QVERIFY(w.recordButton()->isChecked());
    QTest::mouseClick(w.recordButton(), Qt::LeftButton);
    // With the folder unusable, the file lands in the work directory.
    QCOMPARE(recordings(w.dir.path()).size(), 1);
    int warnings = 0;
    for (const MessageLog::Entry &e : MessageLog::entries())
        warnings += e.type == QtWarningMsg && e.text.contains(QStringLiteral("no/such/folder")) &&
                            e.text.contains(QStringLiteral("рабочую папку"))
                        ? 1
                        : 0;
    // Exactly one warning naming the bad folder and the fallback, so a warning on every pass would
    // fail.
    QCOMPARE(warnings, 1);
    // The operator's value stays in the file.
    QVERIFY(w.window->close());
    // The file is read after the window has closed, so the check also covers what the window
    // stores on its way out.
    QSettings ini(w.dir.iniPath(), QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("Global/RecordFolder")).toString(),
             QStringLiteral("no/such/folder"));
}

void TestMainWindowRecord::optionsDialogStoresTheFolder()
{
    SimWindow w;
    QVERIFY2(w.start(), qPrintable(w.failure));
    const QString folder = QDir(w.dir.path()).filePath(QStringLiteral("chosen"));
    QVERIFY(QDir().mkpath(folder));
    auto *optionsButton = find<QPushButton>(w.window.get(), QStringLiteral("pushButtonOptions"));
    QTRY_VERIFY_WITH_TIMEOUT(optionsButton->isEnabled(), 20000);
    QString shownBefore;
    // The click does not return until the dialog is closed, so the handler is set up first and
    // shownBefore is filled by the time the click returns.
    whenModal([&](QWidget *dialog) {
        QVERIFY(dialog);
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("lineEditRecordFolder"));
        QVERIFY(edit);
        shownBefore = edit->text();
        edit->setText(folder);
        // Queued, so accept runs from the dialog's own event loop after the handler has returned.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    QTest::mouseClick(optionsButton, Qt::LeftButton);
    // The default of a fresh settings file is the working directory.
    QCOMPARE(shownBefore, QStringLiteral("."));

    QTest::mouseClick(w.recordButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.rowsShown() >= 2, 30000);
    QTest::mouseClick(w.recordButton(), Qt::LeftButton);
    // The recording goes only to the chosen folder and none to the work directory.
    QCOMPARE(recordings(folder).size(), 1);
    QCOMPARE(recordings(w.dir.path()).size(), 0);
    QVERIFY(w.window->close());
    QSettings ini(w.dir.iniPath(), QSettings::IniFormat);
    // The path is stored as entered, here absolute.
    QCOMPARE(ini.value(QStringLiteral("Global/RecordFolder")).toString(), folder);
}

void TestMainWindowRecord::receiverFailureShownUntilFramesReturn()
{
#ifndef Q_OS_UNIX
    QSKIP("needs SIGSTOP");
#else
    SimWindow w;
    QVERIFY2(w.start(), qPrintable(w.failure));
    QLabel *message = w.label("labelMessage");
    QLineEdit *voltage = w.field("lineEditVoltageCh1");
    const pid_t pid = pid_t(w.sim.process()->processId());
    // Resumes the simulator on every exit from the test, including a failed QTRY that returns
    // early, so the process is not left stopped.
    struct Resume
    {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};
    // Every text the status line shows from here on.
    QStringList seen;
    // Polls every 10 ms so short-lived texts are caught, and stores only changes, so seen is the
    // sequence of successive distinct texts.
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (seen.isEmpty() || seen.last() != message->text())
            seen << message->text();
    });
    watch.start();
    const auto receiverText = [](const QString &text) {
        return text.startsWith(QStringLiteral("Ошибка при приеме кадра"));
    };
    // No receiver error stands before the pause, so a later one comes from it.
    QVERIFY(!receiverText(message->text()));

    // SIGSTOP freezes the simulator without closing its sockets: frames stop while the connection
    // stays open.
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    // The receiver's own words reach the status line.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(seen.begin(), seen.end(), receiverText), 60000);
    QString shown;
    for (const QString &text : qAsConst(seen))
        shown = receiverText(text) && shown.isEmpty() ? text : shown;
    bool logged = false;
    for (const MessageLog::Entry &e : MessageLog::entries())
        logged = logged || e.text == shown;
    QVERIFY2(logged, qPrintable(shown));

    QCOMPARE(::kill(pid, SIGCONT), 0);
    // Whether the library gave up the module's connection or the link watch
    // saw the whole service go, the module is selected again by itself:
    // frames come, and the failure no longer stands. Nobody clicks "Обновить".
    QTRY_VERIFY_WITH_TIMEOUT(!voltage->text().isEmpty() && !receiverText(message->text()), 60000);
    // A second look a second later checks that the failure does not come back once frames flow
    // again.
    QTest::qWait(1000);
    QVERIFY2(!receiverText(message->text()), qPrintable(message->text()));
    watch.stop();
    QVERIFY(w.window->close());
#endif
}

// Per-thread measurements tell the program's threads apart by these names.
void TestMainWindowRecord::threadsAreNamed()
{
    SimWindow w;
    QVERIFY2(w.start(), qPrintable(w.failure));
    // Each check reads objectName from the thread the object lives in, so an object moved to an
    // unnamed thread fails.
    Engine *engine = w.window->crateEngine();
    QCOMPARE(engine->thread()->objectName(), QStringLiteral("engine"));
    // qobject_cast gives null for any other module type, so this also checks that the ADC module
    // is the one in use.
    auto *module = qobject_cast<ModuleKsxa *>(engine->module());
    QVERIFY(module);
    QCOMPARE(module->thread()->objectName(), QStringLiteral("module"));
    QVERIFY(module->receiver());
    QCOMPARE(module->receiver()->thread()->objectName(), QStringLiteral("receiver"));
    QVERIFY(w.window->close());
}

// Creates the application object and runs every private slot of the class as a test.
QTEST_MAIN(TestMainWindowRecord)
#include "tst_mainwindow_record.moc"
