// The channel controls panel of the ADC module, driven as the operator drives
// it: widgets in this (GUI) thread, the module and its rules in a thread of
// their own. Each case is checked on the widgets and on the settings file.
#include "panelfixture.h"
#include "simprocess.h"

#include "customcheckbox.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProxyStyle>
#include <QSpinBox>
#include <QStyleFactory>
#include <QStyleOption>
#include <QtTest>

namespace {

// These item texts must match the mode selector's items exactly; tests compare currentText() with
// them.
const QString kDifferential = QStringLiteral("Дифференциальный (16 каналов)");
const QString kCommonGround = QStringLiteral("С общей землей (32 канала)");
// A range's position in this list is the range code used in the stored keys and the channel table:
// 0 for 10 В up to 3 for 0.15 В.
const QStringList kRanges = {QStringLiteral("10 В"), QStringLiteral("2.5 В"),
                             QStringLiteral("0.6 В"), QStringLiteral("0.15 В")};
const QStringList kTypes = {QStringLiteral("AC"), QStringLiteral("DC")};

// Key layout: enabled and dc have bit n-1 for channel n. r16 packs two range bits per channel 1 to
// 16 at bit 2(n-1), and r32 does the same for channels 17 to 32 from bit 0.
void storeChannelKeys(PanelFixture &f, quint32 enabled, quint32 dc, quint32 r16, quint32 r32)
{
    f.storeKey(QStringLiteral("ChannelsEnabled"), enabled);
    f.storeKey(QStringLiteral("ChannelsSetToDc"), dc);
    f.storeKey(QStringLiteral("Channels16SelectedRange"), r16);
    f.storeKey(QStringLiteral("Channels32SelectedRange"), r32);
}

quint32 stored(PanelFixture &f, const char *key)
{
    bool ok = false;
    const quint32 value = f.storedKey(QLatin1String(key)).toUInt(&ok);
    // A missing key or one that does not convert yields 0xDEADBEEF, which then fails every
    // comparison with an expected key value.
    return ok ? value : 0xDEADBEEF;
}

// Applies operator actions written as space-separated words: "5c" click
// channel 5, "5r2" range item 2 of channel 5, "5t1" voltage type item 1,
// "M" click "Все каналы", "R2" master range item 2, "T1" master type item 1,
// "d0"/"d1" operating mode item, "f2" frequency item; settles after each.
bool operate(PanelFixture &f, const QString &script)
{
    // Leading digits give the channel and trailing digits the item, and either may be empty. An
    // empty capture converts to 0, so "M" gives channel 0 and item 0.
    static const QRegularExpression word(QStringLiteral("^(\\d*)([a-zA-Z])(\\d*)$"));
    for (const QString &w : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = word.match(w);
        if (!m.hasMatch())
            return false;
        const int channel = m.captured(1).toInt();
        const int item = m.captured(3).toInt();
        switch (m.captured(2).at(0).toLatin1()) {
        case 'c':
            // The result of click() or choose() is ignored: a refused action on a disabled widget
            // or the current item is a no-op, and the script goes on.
            f.click(f.check(channel));
            break;
        case 'r':
            f.choose(f.range(channel), item);
            break;
        case 't':
            f.choose(f.voltageType(channel), item);
            break;
        case 'M':
            f.click(f.master());
            break;
        case 'R':
            f.choose(f.masterRange(), item);
            break;
        case 'T':
            f.choose(f.masterVoltageType(), item);
            break;
        case 'd':
            f.choose(f.mode(), item);
            break;
        case 'f':
            f.choose(f.frequency(), item);
            break;
        default:
            return false;
        }
        // Settling after each word lets every rule finish before the next action, so the script
        // fails as soon as the module does not become idle.
        if (!f.settle())
            return false;
    }
    return true;
}

// Runs an action in the GUI thread just before the first queued call reaches
// the widget: the operator acts after a rule has decided on a change of that
// widget but before the change lands.
class JustBefore : public QObject
{
public:
    explicit JustBefore(std::function<void()> action) : m_action(std::move(action)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Queued calls reach a widget as QEvent::MetaCall events, so the filter sees the first
        // queued call aimed at the widget before it is handled.
        if (event->type() == QEvent::MetaCall && m_action) {
            // The action is moved out and cleared before it runs, so it fires once. A MetaCall
            // raised while it runs, or any later one, passes through untouched.
            auto action = std::move(m_action);
            m_action = nullptr;
            action();
        }
        // The event is never consumed, so the queued call still reaches the widget after the
        // action.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_action;
};

} // namespace

class TestKsxaChannels : public QObject
{
    Q_OBJECT

private slots:
    void firstStartWritesDefaults();
    void restore_data();
    void restore();
    void badStoredValues_data();
    void badStoredValues();
    void saveEncoding_data();
    void saveEncoding();
    void roundTripThroughIni();
    void masterSelectorSetsCheckedRows_data();
    void masterSelectorSetsCheckedRows();
    void operatorChangeWinsOverRule();
    void rowChangeBlanksMaster_data();
    void rowChangeBlanksMaster();
    void masterCheckBoxClicks_data();
    void masterCheckBoxClicks();
    void modeSwitchWithUpperChannel();
    void panelsInsideDisabledContainers();
    void tableInPanelOrder_data();
    void tableInPanelOrder();
    void unknownRangeTextSkipsChannel();
    void noCheckedChannel();
    void frequencySelection_data();
    void frequencySelection();
    void withoutSettingsStore();
    void rulesNeedBothPanels();
    void acquisitionFollowsPanel();
    void noRestartOnceHalted_data();
    void noRestartOnceHalted();
    void adcFrequencyIndexKept_data();
    void adcFrequencyIndexKept();
    void rowsFollowTheWidgets();
    void overloadShownInRed();
    void readingFieldsSizedForTheirFormat();
    void readingFieldsLookAsPlainOnes_data();
    void readingFieldsLookAsPlainOnes();
    void readingFieldsKeepTheProgramsOwnStyle();
};

// A first start with no stored keys: build writes the defaults and shows the form's initial panel.
void TestKsxaChannels::firstStartWritesDefaults()
{
    MessageLog log;
    PanelFixture f;
    QVERIFY(!f.hasStoredKey(QStringLiteral("ChannelsEnabled")));
    QVERIFY(f.build());

    // ChannelsEnabled 1 means channel 1 only; zero type and range keys mean AC and 10 В for every
    // channel.
    QCOMPARE(stored(f, "ChannelsEnabled"), 1u);
    QCOMPARE(stored(f, "ChannelsSetToDc"), 0u);
    QCOMPARE(stored(f, "Channels16SelectedRange"), 0u);
    QCOMPARE(stored(f, "Channels32SelectedRange"), 0u);

    QVERIFY(f.check(1)->isChecked());
    QCOMPARE(f.range(1)->currentText(), kRanges[0]);
    QCOMPARE(f.voltageType(1)->currentText(), kTypes[0]);
    for (int n = 2; n <= 32; ++n)
        QVERIFY2(!f.check(n)->isChecked(), qPrintable(QString::number(n)));
    QCOMPARE(panelFault(f), QString());
    QCOMPARE(f.mode()->currentText(), kDifferential);
    // Only channel 1 of the 16-channel differential group is checked, so the master is partial.
    QCOMPARE(f.master()->checkState(), Qt::PartiallyChecked);
    QCOMPARE(f.masterRange()->currentText(), kRanges[0]);
    QCOMPARE(f.masterVoltageType()->currentText(), kTypes[0]);
    // Building a panel from the defaults asks for no restart.
    QCOMPARE(f.restarts(), 0);

    QStringList frequencies;
    for (int i = 0; i < f.frequency()->count(); ++i)
        frequencies << f.frequency()->itemText(i);
    QCOMPARE(frequencies, (QStringList{QStringLiteral("20 кГц"), QStringLiteral("100 кГц"),
                                       QStringLiteral("400 кГц")}));
    QCOMPARE(f.frequency()->currentIndex(), 0);

    // "Все каналы" is the three-state box, alone in its holder's grid.
    QCheckBox *master = f.master();
    // The master must be the project's custom check box type, not a plain QCheckBox.
    QVERIFY(qobject_cast<Ui::CustomCheckBox *>(master));
    QCOMPARE(master->text(), QStringLiteral("Все каналы"));
    QWidget *holder = master->parentWidget();
    QCOMPARE(holder->objectName(), QStringLiteral("widgetCustomCheckBox"));
    auto *grid = qobject_cast<QGridLayout *>(holder->layout());
    QVERIFY(grid);
    QCOMPARE(grid->objectName(), QStringLiteral("gridLayoutCheckBox"));
    QCOMPARE(grid->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(grid->indexOf(master), 0);

    // The options panel: three precisions of 0..6, the error precision hidden.
    for (const char *name : {"spinBoxAccuracyAC", "spinBoxAccuracyDC", "spinBoxAccuracyFreq"}) {
        // Each precision spin box must exist, range over 0 to 6 and be visible.
        auto *spin = f.optionsHost->findChild<QSpinBox *>(QLatin1String(name));
        QVERIFY2(spin, name);
        QCOMPARE(spin->minimum(), 0);
        QCOMPARE(spin->maximum(), 6);
        QVERIFY(!spin->isHidden());
    }
    QVERIFY(
        f.optionsHost->findChild<QSpinBox *>(QStringLiteral("spinBoxAccuracyError"))->isHidden());
    QVERIFY(f.optionsHost->findChild<QLabel *>(QStringLiteral("labelAccuracyError"))->isHidden());
    QVERIFY(f.infoHost->findChild<QLineEdit *>(QStringLiteral("lineEditModuleSerial")));
}

void TestKsxaChannels::restore_data()
{
    QTest::addColumn<quint32>("enabled");
    QTest::addColumn<quint32>("dc");
    QTest::addColumn<quint32>("r16");
    QTest::addColumn<quint32>("r32");
    QTest::addColumn<QList<int>>("checked");
    QTest::addColumn<QList<int>>("ranges");
    QTest::addColumn<QList<int>>("onDc");
    QTest::addColumn<bool>("commonGround");
    QTest::addColumn<int>("masterState");
    QTest::addColumn<int>("masterRange");
    QTest::addColumn<int>("masterType");
    QTest::addColumn<int>("restarts");

    // Each row gives the four stored keys, then the expected checked channels with their range
    // codes, the DC channels, the mode, the master state, range and type indexes, and the restart
    // count. In the next row, 2u << 6 puts range 2 on channel 20.
    QTest::newRow("stored 0 restores channel 1")
        << 0u << 0u << 0u << 0u << QList<int>{1} << QList<int>{0} << QList<int>{} << false
        << int(Qt::PartiallyChecked) << 0 << 0 << 0;
    // The mode rule runs after the restore and takes channel 20 as reference.
    QTest::newRow("channel 20 switches to common ground")
        << (1u << 19) << 0u << 0u << (2u << 6) << QList<int>{20} << QList<int>{2} << QList<int>{}
        << true << int(Qt::PartiallyChecked) << 2 << 0 << 1;
    // 1u << 16 is channel 17, and r32 1 gives it range 1. An upper channel switches the mode to
    // common ground, which costs one restart.
    QTest::newRow("channel 17 on 2.5 V")
        << (1u << 16) << 0u << 0u << 1u << QList<int>{17} << QList<int>{1} << QList<int>{} << true
        << int(Qt::PartiallyChecked) << 1 << 0 << 1;
    // Re-derived against channel 1, which is unchecked and on "10 В", "AC".
    QTest::newRow("channel 16 on 0.15 V and DC")
        << (1u << 15) << (1u << 15) << 0xC0000000u << 0u << QList<int>{16} << QList<int>{3}
        << QList<int>{16} << false << int(Qt::PartiallyChecked) << -1 << -1 << 0;
    // r16 0x5 sets range 1 on channels 1 and 2. The rows agree, so the master range shows 1.
    QTest::newRow("channels 1 and 2 on 2.5 V")
        << 3u << 0u << 0x5u << 0u << QList<int>{1, 2} << QList<int>{1, 1} << QList<int>{} << false
        << int(Qt::PartiallyChecked) << 1 << 0 << 0;
    QList<int> all;
    QList<int> zeros;
    for (int n = 1; n <= 32; ++n) {
        all << n;
        zeros << 0;
    }
    // All 32 checked: common ground, master Checked, one restart for the mode switch.
    QTest::newRow("all 32 channels") << 0xFFFFFFFFu << 0u << 0u << 0u << all << zeros
                                     << QList<int>{} << true << int(Qt::Checked) << 0 << 0 << 1;
    // Only channel 1 is checked; the all-ones type and range bits of the other rows are not
    // applied, so those rows stay AC and 10 В.
    QTest::newRow("unchecked rows keep the form's state")
        << 1u << 0xFFFFFFFEu << 0xFFFFFFFCu << 0xFFFFFFFFu << QList<int>{1} << QList<int>{0}
        << QList<int>{} << false << int(Qt::PartiallyChecked) << 0 << 0 << 0;
}

void TestKsxaChannels::restore()
{
    QFETCH(quint32, enabled);
    QFETCH(quint32, dc);
    QFETCH(quint32, r16);
    QFETCH(quint32, r32);
    QFETCH(QList<int>, checked);
    QFETCH(QList<int>, ranges);
    QFETCH(QList<int>, onDc);
    QFETCH(bool, commonGround);
    QFETCH(int, masterState);
    QFETCH(int, masterRange);
    QFETCH(int, masterType);
    QFETCH(int, restarts);

    MessageLog log;
    PanelFixture f;
    storeChannelKeys(f, enabled, dc, r16, r32);
    QVERIFY(f.build());

    for (int n = 1; n <= 32; ++n) {
        // at indexes the parallel ranges list; unchecked channels must show the form's first
        // range.
        const int at = checked.indexOf(n);
        const QString where = QStringLiteral("channel %1").arg(n);
        QVERIFY2(f.check(n)->isChecked() == (at >= 0), qPrintable(where));
        QCOMPARE(f.range(n)->currentText(), kRanges[at >= 0 ? ranges[at] : 0]);
        QCOMPARE(f.voltageType(n)->currentText(), kTypes[onDc.contains(n) ? 1 : 0]);
    }
    QCOMPARE(f.mode()->currentText(), commonGround ? kCommonGround : kDifferential);
    QCOMPARE(int(f.module->channelMode()), commonGround ? 1 : 0);
    QCOMPARE(panelFault(f), QString());
    QCOMPARE(int(f.master()->checkState()), masterState);
    QCOMPARE(f.masterRange()->currentIndex(), masterRange);
    QCOMPARE(f.masterVoltageType()->currentIndex(), masterType);
    QCOMPARE(f.restarts(), restarts);
    // Keys that exist are read, not rewritten.
    QCOMPARE(stored(f, "ChannelsEnabled"), enabled);
}

// Each row stores one bad or odd text under a key and gives the channels expected checked and
// whether a warning naming the key is logged.
void TestKsxaChannels::badStoredValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("checked");
    QTest::addColumn<bool>("warned");

    QTest::newRow("not a number") << "ChannelsEnabled"
                                  << "abc" << QList<int>{1} << true;
    // 4294967296 does not fit in 32 bits, so the default channel 1 is used, with a warning.
    QTest::newRow("beyond 32 bits") << "ChannelsEnabled"
                                    << "4294967296" << QList<int>{1} << true;
    QTest::newRow("negative") << "ChannelsEnabled"
                              << "-6" << QList<int>{1} << true;
    // "0x6" is read as hexadecimal without a warning: bits 1 and 2, i.e. channels 2 and 3.
    QTest::newRow("hexadecimal by hand") << "ChannelsEnabled"
                                         << "0x6" << QList<int>{2, 3} << false;
    QTest::newRow("range not a number") << "Channels16SelectedRange"
                                        << "x" << QList<int>{1} << true;
}

void TestKsxaChannels::badStoredValues()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(QList<int>, checked);
    QFETCH(bool, warned);

    MessageLog log;
    PanelFixture f;
    f.storeKey(key, text);
    QVERIFY(f.build());
    for (int n = 1; n <= 32; ++n)
        QVERIFY2(f.check(n)->isChecked() == checked.contains(n), qPrintable(QString::number(n)));
    QCOMPARE(f.range(1)->currentText(), kRanges[0]);
    // The warning is looked up by the key's name in the captured log.
    QCOMPARE(log.contains(QtWarningMsg, key), warned);
    QCOMPARE(panelFault(f), QString());
}

void TestKsxaChannels::saveEncoding_data()
{
    QTest::addColumn<quint32>("initial");
    QTest::addColumn<QString>("actions");
    QTest::addColumn<quint32>("enabled");
    QTest::addColumn<quint32>("dc");
    QTest::addColumn<quint32>("r16");
    QTest::addColumn<quint32>("r32");

    // 0xC0000000 is 3 << 30: range code 3 on channel 16.
    QTest::newRow("channel 16 on 0.15 V")
        << (1u << 15) << "16r3" << (1u << 15) << 0u << 0xC0000000u << 0u;
    QTest::newRow("channel 17 on 2.5 V") << (1u << 16) << "17r1" << (1u << 16) << 0u << 0u << 1u;
    // 0x80000000 in r32 is 2 << 30: range 2 on channel 32, and dc bit 31 marks it DC.
    QTest::newRow("channel 32 on 0.6 V and DC")
        << (1u << 31) << "32r2 32t1" << (1u << 31) << (1u << 31) << 0u << 0x80000000u;
    // Channels 1 and 5 start checked. Channel 5 is set to range 2 and DC and then unchecked, so
    // enabled drops to 1 while dc keeps bit 4 and r16 0x200 (2 << 8) keeps its range.
    QTest::newRow("unchecked row keeps its range")
        << ((1u << 0) | (1u << 4)) << "5r2 5t1 5c" << 1u << (1u << 4) << 0x200u << 0u;
    QTest::newRow("no channel checked is saved as 0") << 1u << "1c" << 0u << 0u << 0u << 0u;
    // Channels 2 and 3 get range 3 from the master: 0x3C = (3 << 2) | (3 << 4).
    QTest::newRow("master range on checked rows") << 6u << "R3" << 6u << 0u << 0x3Cu << 0u;
    // Channels 2 and 21 are checked. The switch to differential unchecks and disables channel 21,
    // so the master type reaches channel 2 only.
    QTest::newRow("master type on checked rows, upper rows disabled")
        << ((1u << 1) | (1u << 20)) << "d0 T1" << (1u << 1) << (1u << 1) << 0u << 0u;
}

void TestKsxaChannels::saveEncoding()
{
    QFETCH(quint32, initial);
    QFETCH(QString, actions);
    QFETCH(quint32, enabled);
    QFETCH(quint32, dc);
    QFETCH(quint32, r16);
    QFETCH(quint32, r32);

    MessageLog log;
    PanelFixture f;
    storeChannelKeys(f, initial, 0, 0, 0);
    QVERIFY(f.build());
    QVERIFY(operate(f, actions));
    QCOMPARE(panelFault(f), QString());
    // The module's destructor writes the rows, as at the end of a run.
    QVERIFY(f.destroy());
    QCOMPARE(stored(f, "ChannelsEnabled"), enabled);
    QCOMPARE(stored(f, "ChannelsSetToDc"), dc);
    QCOMPARE(stored(f, "Channels16SelectedRange"), r16);
    QCOMPARE(stored(f, "Channels32SelectedRange"), r32);
}

// Every channel is set to a random range, type and check state, saved, and read back by a new
// module.
void TestKsxaChannels::roundTripThroughIni()
{
    MessageLog log;
    PanelFixture f;
    QCOMPARE(QFileInfo(f.iniPath()).fileName(), QStringLiteral("trelvo.ini"));
    QVERIFY(f.build());

    // Every channel gets its own state, set by hand as an operator would.
    QRandomGenerator rng(20261212);
    // "d1" selects common ground. Clicking the partial master then checks all 32 rows and enables
    // them, so their selectors accept choices.
    QVERIFY(operate(f, QStringLiteral("d1 M")));
    QVector<int> rangeOf(33), typeOf(33);
    QVector<bool> checkedOf(33);
    QString script;
    for (int n = 1; n <= 32; ++n) {
        rangeOf[n] = int(rng.bounded(4));
        typeOf[n] = int(rng.bounded(2));
        // About two channels in three stay checked.
        checkedOf[n] = rng.bounded(3) != 0;
        // Range and type are chosen before a row is unchecked, since choose() refuses the disabled
        // selectors of an unchecked row.
        script += QStringLiteral(" %1r%2 %1t%3").arg(n).arg(rangeOf[n]).arg(typeOf[n]);
        if (!checkedOf[n])
            script += QStringLiteral(" %1c").arg(n);
    }
    // Channel 20 is kept checked by dropping its click word from the script.
    checkedOf[20] = true; // at least one upper channel, so the mode follows
    script.replace(QStringLiteral(" 20c"), QString());
    QVERIFY(operate(f, script));
    QCOMPARE(panelFault(f), QString());

    quint32 enabled = 0, dc = 0, r16 = 0, r32 = 0;
    for (int n = 1; n <= 32; ++n) {
        QCOMPARE(f.check(n)->isChecked(), bool(checkedOf[n]));
        QCOMPARE(f.range(n)->currentIndex(), rangeOf[n]);
        // The expected keys are built with the same layout storeChannelKeys() uses.
        enabled |= checkedOf[n] ? 1u << (n - 1) : 0u;
        dc |= typeOf[n] ? 1u << (n - 1) : 0u;
        if (n <= 16)
            r16 |= quint32(rangeOf[n]) << (2 * (n - 1));
        else
            r32 |= quint32(rangeOf[n]) << (2 * (n - 17));
    }
    QVERIFY(f.destroy());
    // All 32 rows are in the file, unchecked ones included.
    QCOMPARE(stored(f, "ChannelsEnabled"), enabled);
    QCOMPARE(stored(f, "ChannelsSetToDc"), dc);
    QCOMPARE(stored(f, "Channels16SelectedRange"), r16);
    QCOMPARE(stored(f, "Channels32SelectedRange"), r32);

    // The next run shows every checked row as it was.
    QVERIFY(f.rebuild());
    // Checked channel 20 makes the new module restore common ground.
    QCOMPARE(f.mode()->currentText(), kCommonGround);
    for (int n = 1; n <= 32; ++n) {
        const QString where = QStringLiteral("channel %1").arg(n);
        QVERIFY2(f.check(n)->isChecked() == checkedOf[n], qPrintable(where));
        // Only checked rows are compared, since unchecked rows come back in the form's state.
        if (checkedOf[n]) {
            QVERIFY2(f.range(n)->currentIndex() == rangeOf[n], qPrintable(where));
            QVERIFY2(f.voltageType(n)->currentIndex() == typeOf[n], qPrintable(where));
        }
    }
    QCOMPARE(panelFault(f), QString());
}

void TestKsxaChannels::masterSelectorSetsCheckedRows_data()
{
    QTest::addColumn<bool>("range");
    QTest::addColumn<int>("item");
    QTest::newRow("range 0.6 V") << true << 2;
    QTest::newRow("voltage type DC") << false << 1;
}

void TestKsxaChannels::masterSelectorSetsCheckedRows()
{
    QFETCH(bool, range);
    QFETCH(int, item);

    MessageLog log;
    PanelFixture f;
    // Channels 2 and 5 are checked; every row starts on item 0.
    storeChannelKeys(f, (1u << 1) | (1u << 4), 0, 0, 0);
    QVERIFY(f.build());
    const int before = f.restarts();

    QVERIFY(f.choose(range ? f.masterRange() : f.masterVoltageType(), item));
    QVERIFY(f.settle());

    for (int n = 1; n <= 32; ++n) {
        QComboBox *row = range ? f.range(n) : f.voltageType(n);
        // Only the checked rows 2 and 5 take the master's item; all others keep item 0.
        const int wanted = (n == 2 || n == 5) ? item : 0;
        QVERIFY2(row->currentIndex() == wanted, qPrintable(row->objectName()));
    }
    // The two rows' own notifications were absorbed: one restart only.
    QCOMPARE(f.restarts(), before + 1);
    QCOMPARE(panelFault(f), QString());
    QCOMPARE((range ? f.masterRange() : f.masterVoltageType())->currentIndex(), item);
}

// The master range rule has decided to set channel 5 when the operator picks
// another range for channel 5: the operator's choice stays, and channel 5's
// own rule blanks the master.
void TestKsxaChannels::operatorChangeWinsOverRule()
{
    MessageLog log;
    PanelFixture f;
    storeChannelKeys(f, (1u << 1) | (1u << 4), 0, 0, 0);
    QVERIFY(f.build());
    const int before = f.restarts();
    QComboBox *row5 = f.range(5);
    // The operator's change of row 5 to item 3 fires on the first queued call reaching that combo,
    // i.e. the master rule's change of row 5.
    JustBefore operatorActs([&] { row5->setCurrentIndex(3); });
    row5->installEventFilter(&operatorActs);

    QVERIFY(f.choose(f.masterRange(), 2));
    QVERIFY(f.settle());
    QCOMPARE(f.range(2)->currentIndex(), 2);
    QCOMPARE(row5->currentIndex(), 3);
    QCOMPARE(f.masterRange()->currentIndex(), -1);
    // Two restarts are expected, one more than when the master's change lands undisturbed.
    QCOMPARE(f.restarts(), before + 2);
    QCOMPARE(panelFault(f), QString());
}

void TestKsxaChannels::rowChangeBlanksMaster_data()
{
    QTest::addColumn<bool>("range");
    QTest::addColumn<int>("common");
    QTest::addColumn<int>("other");
    QTest::newRow("range") << true << 1 << 3;
    QTest::newRow("voltage type") << false << 0 << 1;
}

void TestKsxaChannels::rowChangeBlanksMaster()
{
    QFETCH(bool, range);
    QFETCH(int, common);
    QFETCH(int, other);

    MessageLog log;
    PanelFixture f;
    storeChannelKeys(f, (1u << 1) | (1u << 4), 0, 0, 0);
    QVERIFY(f.build());
    // The range case uses items 1 and 3; the type case uses AC (0) and DC (1).
    QComboBox *master = range ? f.masterRange() : f.masterVoltageType();
    QComboBox *row5 = range ? f.range(5) : f.voltageType(5);
    // Not verified: for the voltage type the master already shows item 0, so choose() returns
    // false.
    f.choose(master, common);
    QVERIFY(f.settle());
    QCOMPARE(master->currentIndex(), common);
    const int before = f.restarts();

    QVERIFY(f.choose(row5, other));
    QVERIFY(f.settle());
    // A checked row that differs from the others blanks the master: index -1 and empty text.
    QCOMPARE(master->currentIndex(), -1);
    QCOMPARE(master->currentText(), QString());
    QCOMPARE(f.restarts(), before + 1);
    QCOMPARE(panelFault(f), QString());

    QVERIFY(f.choose(row5, common));
    QVERIFY(f.settle());
    // With row 5 back on the common value, the master shows it again.
    QCOMPARE(master->currentIndex(), common);
    QCOMPARE(f.restarts(), before + 2);
    QCOMPARE(panelFault(f), QString());
}

void TestKsxaChannels::masterCheckBoxClicks_data()
{
    QTest::addColumn<bool>("commonGround");
    QTest::newRow("differential") << false;
    QTest::newRow("common ground") << true;
}

void TestKsxaChannels::masterCheckBoxClicks()
{
    QFETCH(bool, commonGround);

    MessageLog log;
    PanelFixture f;
    // Differential: channel 1 only. Common ground: 0x10001 is channels 1 and 17. r16 0x2 puts
    // range 2 on channel 1 in both cases.
    storeChannelKeys(f, commonGround ? 0x10001u : 1u, 0, 0x2u, 0);
    QVERIFY(f.build());
    QCOMPARE(f.master()->checkState(), Qt::PartiallyChecked);
    const int before = f.restarts();
    const int group = commonGround ? 32 : 16;

    // A click on the partial master checks the whole group; a second click clears it.
    QVERIFY(f.click(f.master()));
    QVERIFY(f.settle());
    QCOMPARE(f.master()->checkState(), Qt::Checked);
    for (int n = 1; n <= 32; ++n)
        QVERIFY2(f.check(n)->isChecked() == (n <= group), qPrintable(QString::number(n)));
    QCOMPARE(f.range(1)->currentText(), kRanges[2]); // ranges are not touched
    QCOMPARE(f.restarts(), before + 1);
    QCOMPARE(panelFault(f), QString());

    QVERIFY(f.click(f.master()));
    QVERIFY(f.settle());
    QCOMPARE(f.master()->checkState(), Qt::Unchecked);
    for (int n = 1; n <= 32; ++n)
        QVERIFY2(!f.check(n)->isChecked(), qPrintable(QString::number(n)));
    QCOMPARE(f.restarts(), before + 2);
    QCOMPARE(panelFault(f), QString());
}

void TestKsxaChannels::modeSwitchWithUpperChannel()
{
    MessageLog log;
    PanelFixture f;
    // Channels 3 and 20 are checked, channel 3 on range 2 (2u << 4). Channel 20 makes the restore
    // choose common ground.
    storeChannelKeys(f, (1u << 2) | (1u << 19), 0, 2u << 4, 0);
    QVERIFY(f.build());
    QCOMPARE(f.mode()->currentText(), kCommonGround);
    const int before = f.restarts();

    QVERIFY(f.choose(f.mode(), 0));
    QVERIFY(f.settle());
    QCOMPARE(int(f.module->channelMode()), 0);
    QVERIFY(!f.check(20)->isChecked());
    // Differential mode both unchecks channel 20 and clears its own enabled flag, along with those
    // of its row widgets.
    QVERIFY(!ownEnabled(f.check(20)));
    for (QWidget *w : f.rowWidgets(20))
        QVERIFY2(!ownEnabled(w), qPrintable(w->objectName()));
    QVERIFY(f.check(3)->isChecked());
    QCOMPARE(f.range(3)->currentText(), kRanges[2]);
    for (QWidget *w : f.rowWidgets(3))
        QVERIFY2(ownEnabled(w), qPrintable(w->objectName()));
    QCOMPARE(f.master()->checkState(), Qt::PartiallyChecked);
    QCOMPARE(f.restarts(), before + 1);
    QCOMPARE(panelFault(f), QString());

    // Back to common ground, channels 17 to 32 are enabled again, but channel 20 stays unchecked.
    QVERIFY(f.choose(f.mode(), 1));
    QVERIFY(f.settle());
    QCOMPARE(int(f.module->channelMode()), 1);
    for (int n = 17; n <= 32; ++n)
        QVERIFY2(ownEnabled(f.check(n)), qPrintable(QString::number(n)));
    QVERIFY(!f.check(20)->isChecked());
    QVERIFY(f.check(3)->isChecked());
    QCOMPARE(f.restarts(), before + 2);
    QCOMPARE(panelFault(f), QString());
}

// The main window keeps the module's containers disabled until a module is
// selected; the restore and the mode rule it triggers work all the same,
// judging the widgets by their own enabled flags.
void TestKsxaChannels::panelsInsideDisabledContainers()
{
    MessageLog log;
    PanelFixture f;
    f.disabledHosts = true;
    // Channels 3 and 20, both on range 2, so the master range can show 2.
    storeChannelKeys(f, (1u << 2) | (1u << 19), 0, 2u << 4, 2u << 6);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(f.build());
    // Restore and the mode rule must finish within 4 s even with every widget disabled through its
    // container.
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!log.contains(QtWarningMsg, QStringLiteral("не принял")));
    // isEnabled() is false through the disabled host, even though panelFault(), which uses own
    // flags, finds the panel consistent.
    QVERIFY(!f.check(20)->isEnabled());

    QCOMPARE(f.mode()->currentText(), kCommonGround);
    QCOMPARE(f.masterRange()->currentText(), kRanges[2]);
    QCOMPARE(f.restarts(), 1);
    QCOMPARE(panelFault(f), QString());

    // click() honours isEnabled(), so the hosts are enabled before the master is clicked.
    f.settingsHost->setEnabled(true);
    f.controlsHost->setEnabled(true);
    QVERIFY(f.click(f.master()));
    QVERIFY(f.settle());
    QCOMPARE(f.master()->checkState(), Qt::Checked);
    QCOMPARE(panelFault(f), QString());
}

void TestKsxaChannels::tableInPanelOrder_data()
{
    QTest::addColumn<quint32>("enabled");
    QTest::addColumn<quint32>("r16");
    QTest::addColumn<quint32>("r32");
    QTest::addColumn<QList<int>>("channels"); // user numbers, in table order
    QTest::addColumn<QList<int>>("ranges");
    QTest::addColumn<int>("mode");

    // Each row gives the keys, the channel numbers in panel table order with their range codes,
    // and the mode code. In the first row, 2u << 2 puts range 2 on channel 2 and r32 3 puts range
    // 3 on channel 17, so the table is 1, 17, 2 with ranges 0, 3, 2.
    QTest::newRow("channels 1, 2 and 17")
        << 0x10003u << (2u << 2) << 3u << QList<int>{1, 17, 2} << QList<int>{0, 3, 2} << 1;
    // 1u << 30 is range 1 on channel 16.
    QTest::newRow("channels 1 to 16")
        << 0xFFFFu << (1u << 30) << 0u
        << QList<int>{1, 2, 9, 10, 11, 12, 13, 14, 15, 16, 3, 4, 5, 6, 7, 8}
        << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0} << 0;
    QList<int> all = {1,  17, 2,  9,  25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15,
                      31, 16, 32, 18, 3,  19, 4,  20, 5,  21, 6,  22, 7,  23, 8,  24};
    QList<int> ranges;
    for (int n : all)
        ranges << (n == 24 ? 2 : 0);
    // 2u << 14 is range 2 on channel 24, the last entry of the table.
    QTest::newRow("all 32 channels") << 0xFFFFFFFFu << 0u << (2u << 14) << all << ranges << 1;
}

void TestKsxaChannels::tableInPanelOrder()
{
    QFETCH(quint32, enabled);
    QFETCH(quint32, r16);
    QFETCH(quint32, r32);
    QFETCH(QList<int>, channels);
    QFETCH(QList<int>, ranges);
    QFETCH(int, mode);

    MessageLog log;
    PanelFixture f;
    storeChannelKeys(f, enabled, 0, r16, r32);
    QVERIFY(f.build());
    // Zeroing the count makes the checked count come only from the table that the next call
    // builds.
    f.module->descriptor().channelCount = 0;

    f.module->applyChannelConfiguration(); // fails later without a module; the table is made
    const TKSXA &d = f.module->descriptor();
    QCOMPARE(d.channelCount, channels.size());
    for (int i = 0; i < channels.size(); ++i) {
        const unsigned char entry = d.channelTable[i];
        // Each entry must carry the zero-based physical channel and equal the library's encoding
        // of channel, mode and range.
        QCOMPARE(physicalChannel(entry), channels[i] - 1);
        QCOMPARE(entry, KSXA_CreateLChannel(static_cast<unsigned char>(channels[i] - 1),
                                            static_cast<unsigned char>(mode),
                                            static_cast<unsigned char>(ranges[i])));
    }
    // rangeIndex() is the range of the last table entry.
    QCOMPARE(int(f.module->rangeIndex()), ranges.last());
}

void TestKsxaChannels::unknownRangeTextSkipsChannel()
{
    MessageLog log;
    PanelFixture f;
    storeChannelKeys(f, 0x7u, 0, 0x10u, 0); // channels 1..3, channel 3 on "2.5 В"
    QVERIFY(f.build());
    // The added item's index, 4, has no range code.
    f.range(2)->addItem(QStringLiteral("5 В"));
    QVERIFY(f.choose(f.range(2), 4));
    QVERIFY(f.settle());
    log.clear();

    f.module->applyChannelConfiguration();
    // The row with the unknown range is logged as critical and left out of the table. Only
    // channels 1 and 3 remain, as physical channels 0 and 2.
    QVERIFY(log.texts(QtCriticalMsg).contains(QStringLiteral("Недопустимый индекс диапазона 4")));
    const TKSXA &d = f.module->descriptor();
    QCOMPARE(d.channelCount, 2);
    QCOMPARE(d.channelTable[0], KSXA_CreateLChannel(0, 0, 0));
    QCOMPARE(d.channelTable[1], KSXA_CreateLChannel(2, 0, 1));

    QVERIFY(f.destroy());
    // The saved key keeps channel 3's range 1 (0x10) and encodes channel 2's unknown range as 0.
    QCOMPARE(stored(f, "Channels16SelectedRange"), 0x10u); // the unknown range as 0
}

void TestKsxaChannels::noCheckedChannel()
{
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    TKSXA &d = f.module->descriptor();
    // Odd values in the descriptor show whether the failed apply and start below touch it.
    d.channelCount = 7;
    d.prescaler = -5;
    d.divider = -6;
    const int before = f.restarts();

    // Unchecking channel 1, the only checked channel, leaves none: one restart and an unchecked
    // master.
    QVERIFY(f.click(f.check(1)));
    QVERIFY(f.settle());
    QCOMPARE(f.restarts(), before + 1);
    QCOMPARE(f.master()->checkState(), Qt::Unchecked);
    QVERIFY(!f.module->applyChannelConfiguration());
    QVERIFY(!f.module->start(false));
    QVERIFY(!f.module->isRunning());
    QCOMPARE(d.channelCount, 7);
    QCOMPARE(d.prescaler, -5);
    QCOMPARE(d.divider, -6);
    QCOMPARE(panelFault(f), QString());
}

void TestKsxaChannels::frequencySelection_data()
{
    QTest::addColumn<int>("item");
    QTest::addColumn<double>("hz");
    QTest::newRow("20 кГц") << 0 << 20000.0;
    QTest::newRow("100 кГц") << 1 << 100000.0;
    QTest::newRow("400 кГц") << 2 << 400000.0;
}

void TestKsxaChannels::frequencySelection()
{
    QFETCH(int, item);
    QFETCH(double, hz);

    int prescaler20 = 0, divider20 = 0;
    KSXA_FindAdcFreqParams(20000.0, &prescaler20, &divider20, nullptr);
    int prescaler = 0, divider = 0;
    KSXA_FindAdcFreqParams(hz, &prescaler, &divider, nullptr);
    // The test means something only if each frequency gives the library a clock different from the
    // 20 kHz one.
    if (item != 0)
        QVERIFY2(prescaler != prescaler20 || divider != divider20,
                 "the library gives the same clock for different frequencies");

    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    const int before = f.restarts();
    // Not verified: item 0 is already current, so choose() returns false and no restart follows.
    f.choose(f.frequency(), item);
    QVERIFY(f.settle());
    QCOMPARE(f.restarts(), before + (item != 0 ? 1 : 0));

    // -1 in both fields shows whether applying the configuration writes the library's values.
    f.module->descriptor().prescaler = -1;
    f.module->descriptor().divider = -1;
    f.module->applyChannelConfiguration();
    QCOMPARE(f.module->descriptor().prescaler, prescaler);
    QCOMPARE(f.module->descriptor().divider, divider);
}

void TestKsxaChannels::withoutSettingsStore()
{
    MessageLog log;
    PanelFixture f;
    // Built without loadSettings: nothing is restored and no key is written, before or after
    // destroy().
    QVERIFY(f.build(false));
    for (int n = 1; n <= 32; ++n) {
        QVERIFY(!f.check(n)->isChecked());
        QCOMPARE(ownEnabled(f.check(n)), n <= 16);
    }
    // The master keeps its initial partial state, although no channel is checked.
    QCOMPARE(f.master()->checkState(), Qt::PartiallyChecked); // not re-derived
    QVERIFY(!f.hasStoredKey(QStringLiteral("ChannelsEnabled")));

    // The rules work all the same.
    QVERIFY(f.click(f.check(3)));
    QVERIFY(f.settle());
    QCOMPARE(f.restarts(), 1);
    QCOMPARE(panelFault(f), QString());

    QVERIFY(f.destroy());
    QVERIFY(!f.hasStoredKey(QStringLiteral("ChannelsEnabled")));
}

void TestKsxaChannels::rulesNeedBothPanels()
{
    MessageLog log;
    PanelFixture f;
    // Without the settings panel the rules do not run. Clicking channel 2 neither restarts nor
    // enables its range, but the save still records channels 1 and 2 (3).
    QVERIFY(f.build(true, false));
    QVERIFY(f.check(1)->isChecked());
    QVERIFY(f.settingsHost->findChildren<QWidget *>().isEmpty());

    QVERIFY(f.click(f.check(2)));
    QVERIFY(f.settle());
    QCOMPARE(f.restarts(), 0);
    QVERIFY(!ownEnabled(f.range(2)));
    QVERIFY(f.destroy());
    QCOMPARE(stored(f, "ChannelsEnabled"), 3u);
}

// Against the simulated crate service: the panel decides what runs.
void TestKsxaChannels::acquisitionFollowsPanel()
{
    MessageLog log;
    SimProcess sim;
    // The simulated service must be running before the module opens a device.
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    PanelFixture f;
    QVERIFY(f.build());
    QVERIFY(f.module->open(QStringLiteral("1A000001"), 1));

    // One channel at 20 kHz and the 20 Hz test signal make 200 ms frames; the
    // display never runs more often than one frame.
    QVERIFY(f.module->applyChannelConfiguration());
    // The display interval is displayPeriodMs() but never less than the 200 ms frame.
    QCOMPARE(f.module->displayTimerInterval(), std::max(200, f.module->displayPeriodMs()));

    // Choosing the 400 kHz item restarts the acquisition, which must be running within 10 s.
    QVERIFY(f.choose(f.frequency(), 2));
    QVERIFY(f.settle());
    QVERIFY(waitFor([&] { return f.module->isRunning(); }, 10000));
    const TKSXA &d = f.module->descriptor();
    QCOMPARE(d.channelCount, 1);
    // A single channel must get the whole 400 rate to within 4, i.e. 1%.
    QVERIFY2(qAbs(d.channelRate * d.channelCount - 400.0) < 4.0,
             qPrintable(QString::number(d.channelRate)));

    // The last channel unchecked: the acquisition stops and stays stopped.
    QVERIFY(f.click(f.check(1)));
    QVERIFY(f.settle());
    QVERIFY(!f.module->isRunning());
    QVERIFY(!f.module->start(false));
    QVERIFY(!f.module->isRunning());

    QVERIFY(f.module->close());
}

void TestKsxaChannels::noRestartOnceHalted_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("restarts");
    // restarts is the count per operator action: one while nothing was requested, none after a
    // stop or close, and one again after a later start.
    QTest::newRow("nothing asked") << "" << 1;
    QTest::newRow("stopped") << "stop" << 0;
    QTest::newRow("closed") << "close" << 0;
    QTest::newRow("stopped, then started") << "stop start" << 1;
    QTest::newRow("closed, then started") << "close start" << 1;
}

// Once the engine has stopped or closed the module (as at shutdown), the
// rules still keep the panel consistent but ask for no restart, until the
// next explicit start.
void TestKsxaChannels::noRestartOnceHalted()
{
    QFETCH(QString, request);
    QFETCH(int, restarts);
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    for (const QString &step : request.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (step == QLatin1String("stop"))
            f.module->stop();
        else if (step == QLatin1String("close"))
            f.module->close(); // fails without a module; the request stands all the same
        else if (step == QLatin1String("start"))
            QVERIFY(!f.module->start(false)); // no module: nothing starts
    }
    const int before = f.restarts();
    // Two actions, each settled separately, so the expected difference is twice the per-action
    // count.
    QVERIFY(operate(f, QStringLiteral("2c 2r3")));
    QCOMPARE(f.restarts() - before, 2 * restarts);
    QCOMPARE(panelFault(f), QString());
    // Even without restarts, the rules still enable row 2 and blank the master.
    QVERIFY(ownEnabled(f.range(2)));
    QCOMPARE(f.masterRange()->currentIndex(), -1);
}

void TestKsxaChannels::adcFrequencyIndexKept_data()
{
    QTest::addColumn<QVariant>("stored"); // invalid: the key is missing
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("warned");
    QTest::newRow("missing") << QVariant() << 0 << false;
    QTest::newRow("first") << QVariant(QStringLiteral("0")) << 0 << false;
    QTest::newRow("last") << QVariant(QStringLiteral("2")) << 2 << false;
    // Values outside 0 to 2, or not numbers, fall back to item 0 with a warning naming the key.
    QTest::newRow("past the end") << QVariant(QStringLiteral("3")) << 0 << true;
    QTest::newRow("negative") << QVariant(QStringLiteral("-1")) << 0 << true;
    QTest::newRow("not a number") << QVariant(QStringLiteral("fast")) << 0 << true;
}

// The ADC frequency chosen last is selected again when the panel is built,
// takes effect at the next start, and is saved with the channel keys.
void TestKsxaChannels::adcFrequencyIndexKept()
{
    QFETCH(QVariant, stored);
    QFETCH(int, index);
    QFETCH(bool, warned);
    MessageLog log;
    PanelFixture f;
    if (stored.isValid())
        f.storeKey(QStringLiteral("AdcFrequencyIndex"), stored);
    QVERIFY(f.build());
    QCOMPARE(f.frequency()->currentIndex(), index);
    QCOMPARE(f.module->adcFrequencyIndex(), index);
    QCOMPARE(log.contains(QtWarningMsg, QStringLiteral("AdcFrequencyIndex")), warned);
    // After build the key is present, even when it was missing before.
    QCOMPARE(f.storedKey(QStringLiteral("AdcFrequencyIndex")).isValid(), true);
    QCOMPARE(panelFault(f), QString());

    // The next start asks the library for the clock of the restored frequency.
    f.module->descriptor().prescaler = -1;
    f.module->applyChannelConfiguration();
    const int restored = f.module->descriptor().prescaler;
    // Applying the configuration must write a prescaler for the restored frequency.
    QVERIFY(restored != -1);

    // Always a different item, so choose() succeeds: 0 gives 1, 1 gives 2, 2 gives 0.
    const int chosen = (index + 1) % 3;
    QVERIFY(f.choose(f.frequency(), chosen));
    QVERIFY(f.settle());
    QVERIFY(f.destroy());
    QCOMPARE(f.storedKey(QStringLiteral("AdcFrequencyIndex")).toInt(), chosen);
    QVERIFY(f.rebuild());
    QCOMPARE(f.frequency()->currentIndex(), chosen);
    QCOMPARE(f.module->adcFrequencyIndex(), chosen);
}

// What the display pass reads: every row of the snapshot agrees with its
// widgets, in panel order, after the rules have run.
void TestKsxaChannels::rowsFollowTheWidgets()
{
    MessageLog log;
    PanelFixture f;
    // Channels 1, 5 and 20 are checked. Channel 5 is DC on range 3 (3u << 8), and channel 20 on
    // range 1 (1u << 6).
    storeChannelKeys(f, (1u << 0) | (1u << 4) | (1u << 19), 1u << 4, 3u << 8, 1u << 6);
    QVERIFY(f.build());
    // "9c 9c" checks and unchecks channel 9 again. "d1" may already be current, as channel 20 has
    // switched the mode to common ground.
    QVERIFY(operate(f, QStringLiteral("7c 7r2 7t1 9c 9c 20t1 d1 25c 25r3")));
    ChannelPanel *panel = f.module->panel();
    QVERIFY(panel);
    const QVector<ChannelRowState> rows = panel->rows();
    QList<int> order;
    for (const ChannelRowState &row : rows)
        order << row.channel;
    // The snapshot's rows come in panel order, not channel order.
    QCOMPARE(order, f.panelOrder());
    for (const ChannelRowState &row : rows) {
        const int n = row.channel;
        const QString name = QString::number(n);
        QCOMPARE(row.checked, f.check(n)->isChecked());
        QCOMPARE(row.enabled, ownEnabled(f.check(n)));
        // Range and type are compared as positions in the item lists, i.e. as codes.
        QCOMPARE(row.rangeIndex, kRanges.indexOf(f.range(n)->currentText()));
        QCOMPARE(row.voltageType, kTypes.indexOf(f.voltageType(n)->currentText()));
        QVERIFY(row.hasFields);
        const ChannelRowState one = panel->row(n);
        QCOMPARE(one.checked, row.checked);
        QCOMPARE(one.rangeIndex, row.rangeIndex);
    }
    // Spot checks against what the script and the keys set.
    QCOMPARE(panel->row(5).voltageType, 1);
    QCOMPARE(panel->row(5).rangeIndex, 3);
    QCOMPARE(panel->row(7).rangeIndex, 2);
    QCOMPARE(panel->row(25).rangeIndex, 3);
    QVERIFY(panel->row(25).checked);
    QVERIFY(!panel->row(9).checked);
    // Channels outside 1 to 32 return a row with channel 0.
    QCOMPARE(panel->row(0).channel, 0);
    QCOMPARE(panel->row(33).channel, 0);
}

// A reading beyond the range shows "OL" in red with the reason as its
// tooltip; the next good reading shows plainly again.
void TestKsxaChannels::overloadShownInRed()
{
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    ChannelPanel *panel = f.module->panel();
    auto *voltage = f.controlsHost->findChild<QLineEdit *>(QStringLiteral("lineEditVoltageCh3"));
    auto *frequency =
        f.controlsHost->findChild<QLineEdit *>(QStringLiteral("lineEditFrequencyCh3"));
    auto *other = f.controlsHost->findChild<QLineEdit *>(QStringLiteral("lineEditVoltageCh4"));
    QVERIFY(voltage && frequency && other);
    // A marker text in channel 4 shows that readings for channel 3 touch no other row.
    other->setText(QStringLiteral("untouched"));
    const QString tip = QStringLiteral("Перегрузка: сигнал выходит за пределы диапазона ±10 В");

    ChannelReading over;
    over.channel = 3;
    over.voltage = QStringLiteral("10000.000");
    over.frequency = QStringLiteral("0.050");
    over.overload = true;
    over.overloadTip = tip;
    panel->showReadings({over});
    // QTRY_COMPARE polls, since the reading may reach the field later.
    QTRY_COMPARE(voltage->text(), QStringLiteral("OL"));
    QCOMPARE(frequency->text(), QStringLiteral("0.050"));
    QVERIFY2(voltage->styleSheet().contains(QStringLiteral("red")),
             qPrintable(voltage->styleSheet()));
    QCOMPARE(voltage->toolTip(), tip);
    QCOMPARE(other->text(), QStringLiteral("untouched"));

    ChannelReading good;
    good.channel = 3;
    good.voltage = QStringLiteral("1.250");
    panel->showReadings({good});
    QTRY_COMPARE(voltage->text(), QStringLiteral("1.250"));
    // A reading without a frequency clears that field, and a good one drops the red style and the
    // tooltip.
    QCOMPARE(frequency->text(), QString());
    QCOMPARE(voltage->styleSheet(), QString());
    QCOMPARE(voltage->toolTip(), QString());
    // Channels outside 1..32 are ignored.
    ChannelReading stray;
    stray.channel = 33;
    stray.voltage = QStringLiteral("x");
    panel->showReadings({stray, good});
    // The wait gives an update for the stray channel time to land before channel 3 is checked
    // again.
    QTest::qWait(50);
    QCOMPARE(voltage->text(), QStringLiteral("1.250"));
}

// The reading fields are sized when the configuration is applied, for the
// widest text the range and precision can give: the readings that follow
// never widen them; another range or precision sizes them again, also
// smaller.
void TestKsxaChannels::readingFieldsSizedForTheirFormat()
{
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    auto *voltage = f.controlsHost->findChild<QLineEdit *>(QStringLiteral("lineEditVoltageCh1"));
    auto *frequency =
        f.controlsHost->findChild<QLineEdit *>(QStringLiteral("lineEditFrequencyCh1"));
    QVERIFY(voltage && frequency);
    const QFontMetrics metrics(voltage->font());
    const auto fits = [&](const QLineEdit *edit, const QString &text) {
        // A field fits a text when its minimum width is at least the text's width plus 10 pixels.
        return edit->minimumWidth() >= metrics.boundingRect(text).width() + 10;
    };

    f.module->applyChannelConfiguration(); // 10 V, 3 decimals
    // The widest 10 В text at three decimals is "-10000.000".
    QTRY_VERIFY(fits(voltage, QStringLiteral("-10000.000")));
    QVERIFY(fits(voltage, QStringLiteral("OL")));
    QVERIFY(fits(frequency, QStringLiteral("200.000")));
    const int wide = voltage->minimumWidth();
    const int frequencyWide = frequency->minimumWidth();

    // Readings of that range never widen the field (no widening pass fires).
    ChannelPanel *panel = f.module->panel();
    for (const QString &text :
         {QStringLiteral("-10000.000"), QStringLiteral("9999.999"), QStringLiteral("-0.001")}) {
        ChannelReading reading;
        reading.channel = 1;
        reading.voltage = text;
        reading.frequency = QStringLiteral("199.999");
        panel->showReadings({reading});
        QTRY_COMPARE(voltage->text(), text);
        QVERIFY(f.settle());
        QTest::qWait(20);
        // Across readings of that range the minimum widths stay exactly as they were.
        QCOMPARE(voltage->minimumWidth(), wide);
        QCOMPARE(frequency->minimumWidth(), frequencyWide);
    }

    // A narrower range: sized again, smaller, and still fits its widest text.
    QVERIFY(f.choose(f.range(1), 3));
    QVERIFY(f.settle());
    f.module->applyChannelConfiguration();
    QTRY_VERIFY(voltage->minimumWidth() < wide);
    QVERIFY(fits(voltage, QStringLiteral("-150.000")));
    QCOMPARE(frequency->minimumWidth(), frequencyWide);
    // Applied again unchanged: the width stays.
    const int narrow = voltage->minimumWidth();
    // A second apply with nothing changed must not resize the field.
    f.module->applyChannelConfiguration();
    QTest::qWait(50);
    QCOMPARE(voltage->minimumWidth(), narrow);
}

void TestKsxaChannels::readingFieldsLookAsPlainOnes_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("focused");
    QTest::addColumn<QString>("styleSheet");
    QTest::addColumn<QColor>("base"); // invalid: the palette as it comes
    // Each state right after another of the same size: a frame drawn for one
    // must not be shown for the next.
    QTest::newRow("enabled") << true << false << QString() << QColor();
    QTest::newRow("disabled") << false << false << QString() << QColor();
    QTest::newRow("enabled again") << true << false << QString() << QColor();
    QTest::newRow("focused") << true << true << QString() << QColor();
    QTest::newRow("over-range red") << true << false << QStringLiteral("color: red;") << QColor();
    QTest::newRow("other base colour") << true << false << QString() << QColor(Qt::yellow);
}

// The reading fields repaint with every new text; however their frame is
// drawn, it looks exactly as a plain field's of the same size and state.
void TestKsxaChannels::readingFieldsLookAsPlainOnes()
{
    QFETCH(bool, enabled);
    QFETCH(bool, focused);
    QFETCH(QString, styleSheet);
    QFETCH(QColor, base);
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    f.controlsHost->setEnabled(true);
    auto *field = f.controlsHost->findChild<QLineEdit *>(QStringLiteral("lineEditVoltageCh1"));
    QVERIFY(field);
    field->setEnabled(enabled);
    field->setText(QStringLiteral("707.107"));
    field->setStyleSheet(styleSheet);
    if (base.isValid()) {
        QPalette palette = field->palette();
        palette.setColor(QPalette::Base, base);
        field->setPalette(palette);
    }
    // A fixed size, so both fields and all rows compare at the same geometry.
    field->resize(97, 23);

    // The plain field copies everything that affects the frame: font, palette, alignment,
    // read-only and enabled state, text, style sheet and size.
    QLineEdit plain;
    plain.setFont(field->font());
    plain.setPalette(field->palette());
    plain.setAlignment(field->alignment());
    plain.setReadOnly(field->isReadOnly());
    plain.setEnabled(field->isEnabled());
    plain.setText(field->text());
    plain.setStyleSheet(styleSheet);
    plain.resize(field->size());
    // Both fields are drawn the same way: a sunken frame option, plus read-only and focus flags
    // where they apply, painted through the widget's own style.
    const auto render = [focused](QLineEdit *edit) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.rect = edit->rect();
        option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        option.midLineWidth = 0;
        option.state |= QStyle::State_Sunken;
        if (edit->isReadOnly())
            option.state |= QStyle::State_ReadOnly;
        if (focused)
            option.state |= QStyle::State_HasFocus;
        QImage image(edit->size(), QImage::Format_ARGB32_Premultiplied);
        // The same opaque fill under both images means pixels the frame leaves untouched compare
        // equal.
        image.fill(QColor(0x12, 0x34, 0x56));
        QPainter painter(&image);
        edit->style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, edit);
        painter.end();
        return image;
    };
    // Twice: the second time from whatever the first one kept.
    for (int pass = 0; pass < 2; ++pass) {
        const QImage got = render(field);
        const QImage want = render(&plain);
        QCOMPARE(got.size(), want.size());
        int worst = 0;
        for (int y = 0; y < got.height(); ++y) {
            for (int x = 0; x < got.width(); ++x) {
                const QRgb a = got.pixel(x, y);
                const QRgb b = want.pixel(x, y);
                // worst is the largest difference in any colour channel over all pixels; alpha is
                // not compared.
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)),
                                  std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            }
        }
        // Rounding of the blend may differ by a step or two, no more.
        QVERIFY2(worst <= 2,
                 qPrintable(QStringLiteral("pass %1: a pixel differs by %2").arg(pass).arg(worst)));
    }
}

// A style of the program's own, which no style factory can make.
class OwnStyle : public QProxyStyle
{
public:
    // A proxy over Fusion; only the application can hold this style, as no factory creates it.
    OwnStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        // Counting panel draws shows whether a field was painted through this style.
        if (element == PE_PanelLineEdit)
            ++panels;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
    mutable int panels = 0;
};

// Whatever the reading fields do to draw faster, they keep the look of the
// application's style, also one the program brings itself.
void TestKsxaChannels::readingFieldsKeepTheProgramsOwnStyle()
{
    const QString before = QApplication::style()->objectName();
    auto *own = new OwnStyle;
    // setStyle() takes ownership, so own is not deleted here.
    QApplication::setStyle(own); // the application owns it from here
    {
        MessageLog log;
        PanelFixture f;
        QVERIFY(f.build());
        auto *field = f.controlsHost->findChild<QLineEdit *>(QStringLiteral("lineEditVoltageCh1"));
        QVERIFY(field);
        field->resize(97, 23);
        // The counter is reset after build, so only the grab() below counts.
        own->panels = 0;
        field->grab();
        QVERIFY(own->panels > 0);
    }
    // The previous style is made again from its object name, and setting it frees the proxy.
    QApplication::setStyle(QStyleFactory::create(before));
}

QTEST_MAIN(TestKsxaChannels)
#include "tst_ksxachannels.moc"
