// The main window with the ADC module's panels (emulator mode, no service):
// the keyboard order through the top row, the settings box and the 32 channel
// rows; the first focus; read-only value fields out of the Tab cycle; the
// mouse wheel on selectors; and a layout that gives extra space to the
// channel grid's margins and never squeezes the grid.

#include "mainwindow.h"
#include "options.h"
#include "uitestsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <memory>

// Delivers an event as coming from the window system: only such a wheel event
// moves the focus and goes on to the parent. QCoreApplication names this
// function as its friend and leaves its definition to whoever needs it.
bool qt_sendSpontaneousEvent(QObject *receiver, QEvent *event)
{
    return QCoreApplication::sendSpontaneousEvent(receiver, event);
}

namespace {

const QString kCommonGround = QStringLiteral("С общей землей (32 канала)");
const QString kDifferential = QStringLiteral("Дифференциальный (16 каналов)");

// The order the operator meets the controls in, independent of the code
// that sets it up.
QStringList expectedCycle(int channels, bool rowsChecked)
{
    QStringList names{"pushButtonUpdate",  "comboBoxCrate",    "comboBoxSlot",
                      "pushButtonOptions", "pushButtonRecord", "comboBoxFrequency",
                      "comboBoxMode",      "comboBoxRange",    "comboBoxVoltageType",
                      "checkBoxChannels"};
    for (int n = 1; n <= channels; ++n) {
        names << QStringLiteral("checkBoxCh%1").arg(n);
        if (rowsChecked)
            names << QStringLiteral("comboBoxRangeCh%1").arg(n)
                  << QStringLiteral("comboBoxVoltageTypeCh%1").arg(n);
    }
    return names;
}

QString nameOf(const QWidget *w)
{
    return w ? w->objectName() : QStringLiteral("(none)");
}

// The real window with the ADC module behind the engine in emulator mode,
// shown, active and with its first refresh done.
struct AdcWindow
{
    WorkDir dir;
    std::unique_ptr<MainWindow> window;

    AdcWindow()
    {
        // Emulator mode needs no service; a closed port makes sure none is used.
        qputenv("KSX_SERVICE_PORT", QByteArray::number(closedPort()));
        dir.writeIni("[Global]\nModuleMode=Emulator\nDisplayUpdateMs=300\n");
        window.reset(new MainWindow);
    }
    ~AdcWindow()
    {
        if (window)
            window->close();
    }

    template <typename T> T *find(const QString &name) const
    {
        return window->findChild<T *>(name);
    }

    bool showAndSettle()
    {
        window->show();
        QApplication::setActiveWindow(window.get());
        if (!QTest::qWaitForWindowActive(window.get(), 20000))
            return false;
        auto *update = find<QPushButton>(QStringLiteral("pushButtonUpdate"));
        auto *controls = find<QWidget>(QStringLiteral("widgetModuleControls"));
        QElapsedTimer timer;
        timer.start();
        // The first refresh selects the emulated module, which enables the panels.
        while (!(update->isEnabled() && controls->isEnabled() && window->isActiveWindow())) {
            if (timer.elapsed() > 30000)
                return false;
            QTest::qWait(20);
        }
        return true;
    }

    // Mode and "Все каналы" as the operator sets them; waits until the
    // module's rules have brought the rows into line. On failure, says which
    // row is out of line.
    QString setRows(bool commonGround, bool allChecked)
    {
        auto *mode = find<QComboBox>(QStringLiteral("comboBoxMode"));
        auto *all = find<QCheckBox>(QStringLiteral("checkBoxChannels"));
        if (!mode || !all)
            return QStringLiteral("no mode selector or no \"Все каналы\"");
        mode->setCurrentIndex(mode->findText(commonGround ? kCommonGround : kDifferential));
        const int channels = commonGround ? 32 : 16;
        const Qt::CheckState want = allChecked ? Qt::Checked : Qt::Unchecked;
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            QString outOfLine;
            for (int n = 1; n <= 32 && outOfLine.isEmpty(); ++n) {
                auto *box = find<QCheckBox>(QStringLiteral("checkBoxCh%1").arg(n));
                auto *range = find<QComboBox>(QStringLiteral("comboBoxRangeCh%1").arg(n));
                auto *type = find<QComboBox>(QStringLiteral("comboBoxVoltageTypeCh%1").arg(n));
                const bool live = n <= channels;
                if (box->isEnabled() != live || box->isChecked() != (live && allChecked) ||
                    range->isEnabled() != (live && allChecked) ||
                    type->isEnabled() != (live && allChecked))
                    outOfLine = QStringLiteral("channel %1: box enabled %2 checked %3, range "
                                               "enabled %4, type enabled %5")
                                    .arg(n)
                                    .arg(box->isEnabled())
                                    .arg(box->isChecked())
                                    .arg(range->isEnabled())
                                    .arg(type->isEnabled());
            }
            if (outOfLine.isEmpty() && all->checkState() != want)
                outOfLine = QStringLiteral("\"Все каналы\" in state %1").arg(all->checkState());
            if (outOfLine.isEmpty())
                return QString();
            if (timer.elapsed() > 30000)
                return outOfLine + QStringLiteral("; \"Все каналы\" in state %1, enabled %2")
                                       .arg(all->checkState())
                                       .arg(all->isEnabled());
            // Click "Все каналы" only when the rules have caught up with the
            // last click (the live boxes agree with it); partial goes to
            // checked, checked to unchecked.
            bool caughtUp = true;
            if (all->checkState() != Qt::PartiallyChecked) {
                for (int n = 1; n <= channels; ++n)
                    caughtUp =
                        caughtUp &&
                        find<QCheckBox>(QStringLiteral("checkBoxCh%1").arg(n))->isChecked() ==
                            (all->checkState() == Qt::Checked);
            }
            if (all->checkState() != want && all->isEnabled() && caughtUp) {
                // On the box itself: the widget is wider than what reacts.
                QTest::mouseClick(all, Qt::LeftButton, Qt::NoModifier,
                                  QPoint(8, all->height() / 2));
            }
            QTest::qWait(300);
        }
    }

    // Presses Tab (or Shift+Tab) until the focus is back where it started, at
    // most limit times; returns the names in the order they got the focus.
    QStringList walk(bool backward, int limit) const
    {
        QStringList visited;
        QWidget *start = QApplication::focusWidget();
        for (int i = 0; i < limit; ++i) {
            QWidget *current = QApplication::focusWidget();
            if (!current)
                break;
            QTest::keyClick(current, Qt::Key_Tab, backward ? Qt::ShiftModifier : Qt::NoModifier);
            QWidget *next = QApplication::focusWidget();
            visited << nameOf(next);
            if (next == start)
                break;
        }
        return visited;
    }
};

void turnWheel(QWidget *widget)
{
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    QWheelEvent event(local, QPointF(widget->mapToGlobal(local.toPoint())), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    qt_sendSpontaneousEvent(widget, &event); // as the window system delivers it
}

// Geometry of a widget in window coordinates.
QRect inWindow(const QWidget *w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

} // namespace

class TestMainWindowPanels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void firstFocusIsTheCrateSelector();
    void tabCyclesInLayoutOrder_data();
    void tabCyclesInLayoutOrder();
    void optionsDialogTabOrder();
    void readOnlyFieldsTakeFocusByClickOnly();
    void wheelChangesOnlyTheFocusedSelector();
    void extraSpaceLeavesTheSettingsBoxAlone_data();
    void extraSpaceLeavesTheSettingsBoxAlone();
    void squeezedWindowKeepsTheGridReadable_data();
    void squeezedWindowKeepsTheGridReadable();

private:
    QByteArray m_savedPort;
};

void TestMainWindowPanels::initTestCase()
{
    MessageLog::install();
    m_savedPort = qgetenv("KSX_SERVICE_PORT");
}

void TestMainWindowPanels::cleanupTestCase()
{
    MessageLog::uninstall();
    if (m_savedPort.isEmpty())
        qunsetenv("KSX_SERVICE_PORT");
    else
        qputenv("KSX_SERVICE_PORT", m_savedPort);
}

void TestMainWindowPanels::firstFocusIsTheCrateSelector()
{
    AdcWindow w;
    // Set before the first show: whenever the window becomes active (before
    // or after the first refresh), the focus goes there and not to the first
    // widget of the chain.
    QCOMPARE(nameOf(w.window->focusWidget()), QStringLiteral("comboBoxCrate"));
    QVERIFY(w.showAndSettle());
    QCOMPARE(nameOf(QApplication::focusWidget()), QStringLiteral("comboBoxCrate"));
}

void TestMainWindowPanels::tabCyclesInLayoutOrder_data()
{
    QTest::addColumn<bool>("commonGround");
    QTest::addColumn<bool>("allChecked");
    QTest::addColumn<bool>("backward");

    QTest::newRow("32 channels, all checked, Tab") << true << true << false;
    QTest::newRow("32 channels, all checked, Shift+Tab") << true << true << true;
    QTest::newRow("16 channels, all checked, Tab") << false << true << false;
    QTest::newRow("32 channels, none checked, Tab") << true << false << false;
    QTest::newRow("16 channels, none checked, Shift+Tab") << false << false << true;
}

void TestMainWindowPanels::tabCyclesInLayoutOrder()
{
    QFETCH(bool, commonGround);
    QFETCH(bool, allChecked);
    QFETCH(bool, backward);

    AdcWindow w;
    QVERIFY(w.showAndSettle());
    const QString rows = w.setRows(commonGround, allChecked);
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    auto *crate = w.find<QComboBox>(QStringLiteral("comboBoxCrate"));
    crate->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(crate->hasFocus(), 5000);

    QStringList expected = expectedCycle(commonGround ? 32 : 16, allChecked);
    // A full cycle from the crate selector ends on it again.
    expected = expected.mid(2) + expected.mid(0, 2);
    if (backward) {
        std::reverse(expected.begin(), expected.end());
        expected = expected.mid(1) + expected.mid(0, 1);
    }
    QCOMPARE(expected.last(), QStringLiteral("comboBoxCrate"));

    // Twice the length bounds the walk when the focus gets stuck (a trap) or
    // goes round without passing the start.
    const QStringList visited = w.walk(backward, 2 * expected.size());
    QCOMPARE(visited, expected);
    QCOMPARE(QSet<QString>(visited.begin(), visited.end()).size(), visited.size()); // each once
}

void TestMainWindowPanels::optionsDialogTabOrder()
{
    AdcWindow w;
    QVERIFY(w.showAndSettle());
    auto *dialog = w.window->findChild<Options *>();
    QVERIFY(dialog);
    auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    QVERIFY(buttons);
    // Shown without its own event loop, so that the test can go on.
    dialog->show();
    QApplication::setActiveWindow(dialog);
    QVERIFY(QTest::qWaitForWindowActive(dialog, 20000));
    auto *period = dialog->findChild<QWidget *>(QStringLiteral("spinBoxDisplayPeriod"));
    period->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(period->hasFocus(), 5000);

    // The period, the recording folder and its chooser, the module's
    // precision panel in layout order, the two buttons, and back to the period.
    QList<QWidget *> visited;
    for (int i = 0; i < 20 && QApplication::focusWidget(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget();
        if (visited.last() == period)
            break;
    }
    QStringList names;
    for (QWidget *v : qAsConst(visited))
        names << (v && v->parentWidget() == buttons ? QStringLiteral("(button)") : nameOf(v));
    QCOMPARE(names,
             (QStringList{"lineEditRecordFolder", "pushButtonRecordFolder", "comboBoxRangeOptions",
                          "spinBoxAccuracyAC", "spinBoxAccuracyDC", "spinBoxAccuracyFreq",
                          "(button)", "(button)", "spinBoxDisplayPeriod"}));
    QVERIFY(visited.at(6) != visited.at(7));
    dialog->hide();
}

void TestMainWindowPanels::readOnlyFieldsTakeFocusByClickOnly()
{
    AdcWindow w;
    QVERIFY(w.showAndSettle());
    const QString rows = w.setRows(true, true);
    QVERIFY2(rows.isEmpty(), qPrintable(rows));

    QStringList readOnly;
    for (int n = 1; n <= 32; ++n)
        readOnly << QStringLiteral("lineEditVoltageCh%1").arg(n)
                 << QStringLiteral("lineEditFrequencyCh%1").arg(n);
    readOnly << QStringLiteral("lineEditModuleSerial") << QStringLiteral("lineEditModuleFirmware");
    for (const QString &name : qAsConst(readOnly)) {
        auto *field = w.find<QLineEdit>(name);
        QVERIFY2(field, qPrintable(name));
        QVERIFY2(field->isReadOnly(), qPrintable(name));
        QCOMPARE(field->focusPolicy(), Qt::ClickFocus);
    }

    // A click gives the field the focus, so its text can be selected and
    // copied; Tab from there goes on in the cycle, not into the next field.
    auto *field = w.find<QLineEdit>(QStringLiteral("lineEditVoltageCh1"));
    QTRY_VERIFY_WITH_TIMEOUT(field->isEnabled(), 20000);
    QTest::mouseClick(field, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), 5000);
    QTest::keyClick(field, Qt::Key_Tab);
    const QString next = nameOf(QApplication::focusWidget());
    QVERIFY2(!readOnly.contains(next), qPrintable(next));
    QVERIFY2(expectedCycle(32, true).contains(next), qPrintable(next));
}

void TestMainWindowPanels::wheelChangesOnlyTheFocusedSelector()
{
    AdcWindow w;
    QVERIFY(w.showAndSettle());
    const QString rows = w.setRows(true, true);
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    auto *crate = w.find<QComboBox>(QStringLiteral("comboBoxCrate"));
    crate->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(crate->hasFocus(), 5000);

    for (const char *name : {"comboBoxRangeCh5", "comboBoxVoltageTypeCh20", "comboBoxFrequency",
                             "comboBoxRange", "comboBoxMode", "comboBoxSlot"}) {
        auto *combo = w.find<QComboBox>(QLatin1String(name));
        QVERIFY2(combo, name);
        QCOMPARE(combo->focusPolicy(), Qt::StrongFocus);
        const int before = combo->currentIndex();
        turnWheel(combo);
        QVERIFY2(combo->currentIndex() == before, name);
        QVERIFY2(crate->hasFocus(), name); // the wheel took no focus
    }
}

void TestMainWindowPanels::extraSpaceLeavesTheSettingsBoxAlone_data()
{
    QTest::addColumn<QSize>("extra");

    QTest::newRow("taller") << QSize(0, 250);
    QTest::newRow("wider") << QSize(400, 0);
    QTest::newRow("both") << QSize(500, 400);
}

void TestMainWindowPanels::extraSpaceLeavesTheSettingsBoxAlone()
{
    QFETCH(QSize, extra);

    AdcWindow w;
    QVERIFY(w.showAndSettle());
    QMainWindow *window = w.window.get();
    auto *settings = w.find<QGroupBox>(QStringLiteral("groupBoxSettings"));
    auto *controls = w.find<QWidget>(QStringLiteral("widgetModuleControls"));
    QVERIFY(settings && controls);

    window->resize(window->minimumSizeHint());
    QTRY_COMPARE_WITH_TIMEOUT(window->size(), window->minimumSizeHint(), 10000);
    QTest::qWait(100); // the layout settles after the resize
    const QSize settingsAtMinimum = settings->size();
    const QSize gridAtMinimum = controls->size();
    const QRect gridFirstRow =
        inWindow(w.find<QWidget>(QStringLiteral("checkBoxCh1")))
            .united(inWindow(w.find<QWidget>(QStringLiteral("labelFrequencyUnitCh17"))));

    const QSize target = window->size() + extra;
    window->resize(target);
    QTRY_COMPARE_WITH_TIMEOUT(window->size(), target, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(settings->size(), settingsAtMinimum, 10000);
    QCOMPARE(controls->size(), gridAtMinimum);
    // The rows keep their places: the extra space is around the grid.
    QCOMPARE(inWindow(w.find<QWidget>(QStringLiteral("checkBoxCh1")))
                 .united(inWindow(w.find<QWidget>(QStringLiteral("labelFrequencyUnitCh17")))),
             gridFirstRow);
}

void TestMainWindowPanels::squeezedWindowKeepsTheGridReadable_data()
{
    QTest::addColumn<QSize>("requested");

    QTest::newRow("600 x 500") << QSize(600, 500);
    QTest::newRow("tiny") << QSize(100, 100);
    QTest::newRow("narrow, tall") << QSize(400, 1200);
}

void TestMainWindowPanels::squeezedWindowKeepsTheGridReadable()
{
    QFETCH(QSize, requested);

    AdcWindow w;
    QVERIFY(w.showAndSettle());
    QMainWindow *window = w.window.get();
    auto *controls = w.find<QWidget>(QStringLiteral("widgetModuleControls"));
    QVERIFY(controls);

    window->resize(requested);
    QTest::qWait(200);
    QTRY_VERIFY_WITH_TIMEOUT(window->width() >= window->minimumSizeHint().width() &&
                                 window->height() >= window->minimumSizeHint().height(),
                             10000);
    // The whole grid is inside the window, at the size it asks for.
    QVERIFY(window->rect().contains(inWindow(controls)));
    QCOMPARE(controls->size(), controls->sizeHint());

    // No row widget is cut below its own minimum or overlaps another one.
    QList<QWidget *> cells;
    for (QWidget *child : controls->findChildren<QWidget *>()) {
        if (child->parentWidget() == controls && child->isVisible())
            cells << child;
    }
    QCOMPARE(cells.size(), 224);
    for (int i = 0; i < cells.size(); ++i) {
        QWidget *a = cells.at(i);
        QVERIFY2(a->width() >= a->minimumSizeHint().width(), qPrintable(a->objectName()));
        QVERIFY2(a->height() >= a->minimumSizeHint().height(), qPrintable(a->objectName()));
        for (int j = i + 1; j < cells.size(); ++j) {
            QWidget *b = cells.at(j);
            QVERIFY2(!a->geometry().intersects(b->geometry()),
                     qPrintable(a->objectName() + QStringLiteral(" / ") + b->objectName()));
        }
    }
}

QTEST_MAIN(TestMainWindowPanels)
#include "tst_mainwindow_panels.moc"
