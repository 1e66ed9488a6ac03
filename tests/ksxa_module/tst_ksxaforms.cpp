// The four module forms as the channel logic and the options rely on them:
// names, classes, grid cells, texts, items, initial states and creation order.
#include "ui_ksxacontrols.h"
#include "ui_ksxainfo.h"
#include "ui_ksxaoptions.h"
#include "ui_ksxasettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QSpinBox>
#include <QtTest>

#include <memory>

namespace {

// Items of every range selector, in index order; the tests compare item lists exactly, so
// reordering or renaming one breaks both the per-channel and the options rows.
const QStringList kRanges = {QStringLiteral("10 В"), QStringLiteral("2.5 В"),
                             QStringLiteral("0.6 В"), QStringLiteral("0.15 В")};
// Index 0 is AC and index 1 is DC for every voltage-type selector checked below.
const QStringList kVoltageTypes = {QStringLiteral("AC"), QStringLiteral("DC")};
// Index 0 is the 16-channel differential mode, index 1 the 32-channel common-ground mode.
const QStringList kModes = {QStringLiteral("Дифференциальный (16 каналов)"),
                            QStringLiteral("С общей землей (32 канала)")};
// Expected alignment of read-only line edits and right-aligned labels, compared by exact equality,
// so for example AlignRight | AlignTop would fail.
const Qt::Alignment kRight = Qt::AlignRight | Qt::AlignVCenter;

// Builds a form on a fresh host the way the module does; the form object
// itself only holds pointers, the widgets belong to the host.
std::unique_ptr<QWidget> build(const QString &form, const QString &hostName = QString())
{
    // The host is the only owner the caller gets back; the Ui object is a local that goes out of
    // scope after setupUi, while the widgets stay parented to the host.
    auto host = std::make_unique<QWidget>();
    // The name is set before setupUi because uic-generated setupUi only names a host whose name is
    // still empty, which the hosts test relies on.
    if (!hostName.isEmpty())
        host->setObjectName(hostName);
    if (form == QLatin1String("KsxaSettings")) {
        Ui::KsxaSettings ui;
        ui.setupUi(host.get());
    } else if (form == QLatin1String("KsxaControls")) {
        Ui::KsxaControls ui;
        ui.setupUi(host.get());
    } else if (form == QLatin1String("KsxaInfo")) {
        Ui::KsxaInfo ui;
        ui.setupUi(host.get());
    } else if (form == QLatin1String("KsxaOptions")) {
        Ui::KsxaOptions ui;
        ui.setupUi(host.get());
    } else {
        // Unknown form names give null; only hosts checks for it, and the other tests pass known
        // names and dereference directly.
        return nullptr;
    }
    return host;
}

// Position of a widget in a grid; the defaults of -1 and zero spans stay when the widget is not an
// item of that layout, so a comparison with an expected cell fails visibly.
struct Cell
{
    int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
};

// indexOf finds only items directly in this layout, so a widget nested in a group box's grid is
// looked up in that grid, not the host's.
Cell cellOf(QGridLayout *layout, QWidget *w)
{
    Cell c;
    const int index = layout->indexOf(w);
    if (index >= 0)
        layout->getItemPosition(index, &c.row, &c.column, &c.rowSpan, &c.columnSpan);
    return c;
}

// The text a test compares for one widget: button text (which covers check boxes), label or
// line-edit text, or a group box title; combo boxes, spin boxes, frames and plain widgets give an
// empty string, which is why their rows expect none.
QString textOf(QWidget *w)
{
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text();
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return g->title();
    return QString();
}

// Display texts in index order; an empty selector gives an empty list.
QStringList itemsOf(QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// Scans every item rather than calling itemAtPosition, because itemAtPosition also returns a
// spanning item from any cell it covers; this finds the spacer whose own top-left cell is (row,
// column) and reports its row span. rowSpan is written only on success, so callers set it
// beforehand.
QSpacerItem *spacerAt(QGridLayout *layout, int row, int column, int *rowSpan)
{
    for (int i = 0; i < layout->count(); ++i) {
        int r, c, rs, cs;
        layout->getItemPosition(i, &r, &c, &rs, &cs);
        if (r == row && c == column && layout->itemAt(i)->spacerItem()) {
            *rowSpan = rs;
            return layout->itemAt(i)->spacerItem();
        }
    }
    return nullptr;
}

} // namespace

// Checks the four generated forms one property at a time, each test building a fresh host so that
// no test sees another's widgets.
class TestKsxaForms : public QObject
{
    Q_OBJECT
private slots:
    void hosts_data();
    void hosts();
    void controlsWidgets_data();
    void controlsWidgets();
    void controlsAnchors_data();
    void controlsAnchors();
    void controlsLayout();
    void controlsCheckBoxOrder();
    void rowPattern_data();
    void rowPattern();
    void panelWidgets_data();
    void panelWidgets();
    void settingsEmptyCells();
    void infoFields();
    void optionsDetails();
};

// One row per form class name understood by build.
void TestKsxaForms::hosts_data()
{
    QTest::addColumn<QString>("form");
    QTest::newRow("settings") << QStringLiteral("KsxaSettings");
    QTest::newRow("controls") << QStringLiteral("KsxaControls");
    QTest::newRow("info") << QStringLiteral("KsxaInfo");
    QTest::newRow("options") << QStringLiteral("KsxaOptions");
}

void TestKsxaForms::hosts()
{
    QFETCH(QString, form);
    auto host = build(form);
    QVERIFY(host);
    // An unnamed host takes the form's name; a named one keeps its own.
    QCOMPARE(host->objectName(), form);
    QCOMPARE(host->windowTitle(), QStringLiteral("Form"));
    auto *grid = qobject_cast<QGridLayout *>(host->layout());
    QVERIFY(grid);
    QCOMPARE(grid->objectName(), QStringLiteral("gridLayout"));
    // Zero outer margins on each form's top grid.
    QCOMPARE(grid->contentsMargins(), QMargins(0, 0, 0, 0));

    // The same form built on a named host, as the module does, still gets its grid.
    auto named = build(form, QStringLiteral("widgetModuleHost"));
    QCOMPARE(named->objectName(), QStringLiteral("widgetModuleHost"));
    QVERIFY(qobject_cast<QGridLayout *>(named->layout()));
}

// Generates 32 × 7 = 224 rows, one for each widget of the controls form, with the cell, enabled
// state, text and items expected of it.
void TestKsxaForms::controlsWidgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("items");

    struct Kind
    {
        const char *prefix;
        const char *className;
    };
    // Index k is also the column offset of that widget inside a channel's seven-column block.
    const Kind kinds[] = {{"checkBox", "QCheckBox"},
                          {"comboBoxRange", "QComboBox"},
                          {"comboBoxVoltageType", "QComboBox"},
                          {"lineEditVoltage", "QLineEdit"},
                          {"labelVoltageUnit", "QLabel"},
                          {"lineEditFrequency", "QLineEdit"},
                          {"labelFrequencyUnit", "QLabel"}};
    for (int n = 1; n <= 32; ++n) {
        // Channels 1..16 take rows 0..15 of the left half and channels 17..32 the same rows of the
        // right half; channel 25 gives row 8, first column 8, so its voltage edit (k = 3) lands at
        // column 11, as controlsAnchors also checks.
        const int row = n <= 16 ? n - 1 : n - 17;
        // Column 7 is left for the spacer between the two halves, so the right block starts at 8.
        const int first = n <= 16 ? 0 : 8;
        for (int k = 0; k < 7; ++k) {
            const QString name =
                QStringLiteral("%1Ch%2").arg(QLatin1String(kinds[k].prefix)).arg(n);
            bool enabled = false;
            QString text;
            QStringList items;
            switch (k) {
            case 0:
                // Only the check boxes of channels 1..16 start enabled; every other controls
                // widget, including all selectors and edits, keeps enabled = false.
                enabled = n <= 16;
                text = QStringLiteral("Канал %1").arg(n);
                break;
            case 1:
                items = kRanges;
                break;
            case 2:
                items = kVoltageTypes;
                break;
            case 4:
                text = QStringLiteral("мВ");
                break;
            case 6:
                text = QStringLiteral("кГц");
                break;
            default:
                break;
            }
            // Rows are named after the widget, so a failure names it directly.
            QTest::newRow(qPrintable(name)) << name << QString::fromLatin1(kinds[k].className)
                                            << row << first + k << enabled << text << items;
        }
    }
}

void TestKsxaForms::controlsWidgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(bool, enabled);
    QFETCH(QString, text);
    QFETCH(QStringList, items);

    auto host = build(QStringLiteral("KsxaControls"));
    // Direct children only: each channel widget must sit on the host itself, not inside a
    // container.
    auto *w = host->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    const Cell cell = cellOf(qobject_cast<QGridLayout *>(host->layout()), w);
    QCOMPARE(cell.row, row);
    QCOMPARE(cell.column, column);
    QCOMPARE(cell.rowSpan, 1);
    QCOMPARE(cell.columnSpan, 1);
    // The host is never disabled, so isEnabled here reflects the widget's own flag.
    QCOMPARE(w->isEnabled(), enabled);
    QCOMPARE(textOf(w), text);
    if (auto *box = qobject_cast<QComboBox *>(w)) {
        QCOMPARE(itemsOf(box), items);
        QCOMPARE(box->currentIndex(), 0);
    }
    if (auto *check = qobject_cast<QCheckBox *>(w)) {
        QVERIFY(!check->isChecked());
        QVERIFY(!check->isTristate());
    }
    // Voltage and frequency edits are display-only and right-aligned.
    if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        QVERIFY(edit->isReadOnly());
        QCOMPARE(edit->alignment(), kRight);
    }
}

// Spot checks in the other direction: from a grid cell to the widget found there.
void TestKsxaForms::controlsAnchors_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("name");
    QTest::newRow("channel 1 check box") << 0 << 0 << QStringLiteral("checkBoxCh1");
    QTest::newRow("channel 17 beside channel 1") << 0 << 8 << QStringLiteral("checkBoxCh17");
    // Channel 32 is row 32 - 17 = 15, and its frequency unit label (k = 6) is column 8 + 6 = 14,
    // the last cell of the 16 × 15 grid.
    QTest::newRow("last cell") << 15 << 14 << QStringLiteral("labelFrequencyUnitCh32");
    QTest::newRow("channel 16 range") << 15 << 1 << QStringLiteral("comboBoxRangeCh16");
    QTest::newRow("channel 25 voltage") << 8 << 11 << QStringLiteral("lineEditVoltageCh25");
    // Channel 9 is row 8 of the left half, and its frequency edit (k = 5) is column 5.
    QTest::newRow("channel 9 frequency") << 8 << 5 << QStringLiteral("lineEditFrequencyCh9");
}

void TestKsxaForms::controlsAnchors()
{
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, name);
    auto host = build(QStringLiteral("KsxaControls"));
    auto *grid = qobject_cast<QGridLayout *>(host->layout());
    // itemAtPosition gives null for an empty cell, so the check guards before reading the widget.
    QLayoutItem *item = grid->itemAtPosition(row, column);
    QVERIFY(item && item->widget());
    QCOMPARE(item->widget()->objectName(), name);
}

void TestKsxaForms::controlsLayout()
{
    auto host = build(QStringLiteral("KsxaControls"));
    auto *grid = qobject_cast<QGridLayout *>(host->layout());
    // 224 direct child widgets are the 32 × 7 channel widgets; the grid's 225 items are those plus
    // one spacer.
    QCOMPARE(host->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).size(), 224);
    QCOMPARE(grid->count(), 225);
    // 15 columns are two seven-column blocks and the spacer column.
    QCOMPARE(grid->rowCount(), 16);
    QCOMPARE(grid->columnCount(), 15);

    int rowSpan = 0;
    // The gap between the halves is one spacer starting at row 0, column 7 and spanning all 16
    // rows.
    QSpacerItem *spacer = spacerAt(grid, 0, 7, &rowSpan);
    QVERIFY(spacer);
    QCOMPARE(rowSpan, 16);
    QCOMPARE(spacer->sizeHint(), QSize(40, 20));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    // Each cell of column 7 resolves to that same spacer, so no widget sits in the gap.
    for (int r = 0; r < 16; ++r) {
        QLayoutItem *item = grid->itemAtPosition(r, 7);
        QVERIFY(item && item->spacerItem() == spacer);
    }
}

// findChildren returns objects in the order they were created under their parent, so this table
// pins the form's creation order of the 32 check boxes; moving a check box in the form changes the
// logical-channel table that depends on it.
void TestKsxaForms::controlsCheckBoxOrder()
{
    auto host = build(QStringLiteral("KsxaControls"));
    // The logical-channel table follows the order in which a search finds them.
    const QList<QCheckBox *> boxes = host->findChildren<QCheckBox *>(
        QRegularExpression(QStringLiteral("^checkBoxCh[0-9]{1,2}$")));
    QStringList names;
    for (QCheckBox *b : boxes)
        names << b->objectName();
    const int order[] = {1,  17, 2,  9,  25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15,
                         31, 16, 32, 18, 3,  19, 4,  20, 5,  21, 6,  22, 7,  23, 8,  24};
    QStringList expected;
    for (int n : order)
        expected << QStringLiteral("checkBoxCh%1").arg(n);
    QCOMPARE(names, expected);
}

void TestKsxaForms::rowPattern_data()
{
    QTest::addColumn<int>("channel");
    for (int n = 1; n <= 32; ++n)
        QTest::addRow("channel %d", n) << n;
}

// Each channel must own exactly its six non-check-box widgets, found by the same kind of name
// pattern the channel logic can use.
void TestKsxaForms::rowPattern()
{
    QFETCH(int, channel);
    auto host = build(QStringLiteral("KsxaControls"));
    // Prefix letters cannot match digits and the channel number is anchored to the end, so for
    // channel 1 the name comboBoxRangeCh11 does not match.
    const QRegularExpression pattern(
        QStringLiteral("^(comboBox|lineEdit|label)[A-Z|a-z]*Ch%1$").arg(channel));
    QStringList found;
    for (QWidget *w : host->findChildren<QWidget *>(pattern))
        found << w->objectName();
    // Both lists are sorted, so only membership counts here, unlike the check-box order test.
    found.sort();
    QStringList expected;
    for (const char *prefix : {"comboBoxRange", "comboBoxVoltageType", "lineEditVoltage",
                               "labelVoltageUnit", "lineEditFrequency", "labelFrequencyUnit"})
        expected << QStringLiteral("%1Ch%2").arg(QLatin1String(prefix)).arg(channel);
    expected.sort();
    // Channel 1 must not pick up the rows of channels 10..19.
    QCOMPARE(found, expected);
}

// One row per named widget of the settings, info and options forms; layoutName is the grid the
// widget sits in directly, which is the top grid for group boxes and the group's own grid for
// their contents.
void TestKsxaForms::panelWidgets_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("layoutName");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("columnSpan");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("rightAligned");

    const QString s = QStringLiteral("KsxaSettings");
    const QString gs = QStringLiteral("gridLayoutSettings");
    const QString top = QStringLiteral("gridLayout");
    // Rows are named form/name, keeping them unique where two forms both have a labelRange.
    auto row = [](const QString &form, const char *name, const char *cls, const QString &layout,
                  int r, int c, int cs, const QString &text, const QStringList &items, bool right) {
        QTest::addRow("%s/%s", qPrintable(form), name)
            << form << QString::fromLatin1(name) << QString::fromLatin1(cls) << layout << r << c
            << cs << text << items << right;
    };
    row(s, "groupBoxSettings", "QGroupBox", top, 0, 0, 1, QStringLiteral("KSXA"), {}, false);
    // The empty holder for the master check box; its empty text comes from textOf returning
    // nothing for a plain widget.
    row(s, "widgetCustomCheckBox", "QWidget", gs, 0, 1, 1, QString(), {}, false);
    row(s, "labelFrequency", "QLabel", gs, 1, 0, 1, QStringLiteral("Частота преобразований АЦП"),
        {}, true);
    // The frequency selector has no items in the form, so its row expects an empty list and,
    // below, index -1.
    row(s, "comboBoxFrequency", "QComboBox", gs, 1, 1, 1, QString(), {}, false);
    row(s, "labelRange", "QLabel", gs, 1, 2, 1, QStringLiteral("Предел измерений"), {}, true);
    row(s, "comboBoxRange", "QComboBox", gs, 1, 3, 1, QString(), kRanges, false);
    row(s, "labelMode", "QLabel", gs, 2, 0, 1, QStringLiteral("Режим работы"), {}, true);
    row(s, "comboBoxMode", "QComboBox", gs, 2, 1, 1, QString(), kModes, false);
    row(s, "labelVoltageType", "QLabel", gs, 2, 2, 1, QStringLiteral("Режим измерений"), {}, true);
    row(s, "comboBoxVoltageType", "QComboBox", gs, 2, 3, 1, QString(), kVoltageTypes, false);

    const QString i = QStringLiteral("KsxaInfo");
    const QString gi = QStringLiteral("gridLayoutInfo");
    row(i, "groupBoxInfo", "QGroupBox", top, 0, 0, 1, QStringLiteral("Сведения о модуле KSXA"), {},
        false);
    row(i, "labelModuleSerial", "QLabel", gi, 0, 0, 1, QStringLiteral("Серийный номер"), {}, false);
    row(i, "lineEditModuleSerial", "QLineEdit", gi, 0, 1, 1, QString(), {}, false);
    row(i, "labelModuleFirmware", "QLabel", gi, 1, 0, 1, QStringLiteral("Версия микропрограммы"),
        {}, false);
    row(i, "lineEditModuleFirmware", "QLineEdit", gi, 1, 1, 1, QString(), {}, false);

    const QString o = QStringLiteral("KsxaOptions");
    const QString ga = QStringLiteral("gridLayoutAccuracy");
    row(o, "groupBoxAccuracy", "QGroupBox", top, 0, 0, 1, QStringLiteral("Точность"), {}, false);
    row(o, "labelRange", "QLabel", ga, 0, 1, 1, QStringLiteral("Предел измерений"), {}, true);
    row(o, "comboBoxRangeOptions", "QComboBox", ga, 0, 2, 1, QString(), kRanges, false);
    row(o, "labelAccuracyAC", "QLabel", ga, 1, 1, 1, QStringLiteral("Точность AC"), {}, true);
    row(o, "spinBoxAccuracyAC", "QSpinBox", ga, 1, 2, 1, QString(), {}, false);
    row(o, "labelAccuracyDC", "QLabel", ga, 2, 1, 1, QStringLiteral("Точность DC"), {}, true);
    row(o, "spinBoxAccuracyDC", "QSpinBox", ga, 2, 2, 1, QString(), {}, false);
    // The horizontal rule is the only widget spanning two columns.
    row(o, "line", "QFrame", ga, 3, 1, 2, QString(), {}, false);
    row(o, "labelAccuracyFreq", "QLabel", ga, 4, 1, 1, QStringLiteral("Точность частоты"), {},
        true);
    row(o, "spinBoxAccuracyFreq", "QSpinBox", ga, 4, 2, 1, QString(), {}, false);
    row(o, "labelAccuracyError", "QLabel", ga, 5, 1, 1, QStringLiteral("Точность погрешности"), {},
        true);
    row(o, "spinBoxAccuracyError", "QSpinBox", ga, 5, 2, 1, QString(), {}, false);
}

void TestKsxaForms::panelWidgets()
{
    QFETCH(QString, form);
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, layoutName);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, columnSpan);
    QFETCH(QString, text);
    QFETCH(QStringList, items);
    QFETCH(bool, rightAligned);

    auto host = build(form);
    // The search is recursive, so exactly one match also rules out a duplicate name anywhere in
    // the form, group boxes included.
    const QList<QWidget *> matches = host->findChildren<QWidget *>(name);
    QCOMPARE(matches.size(), 1);
    QWidget *w = matches.first();
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    // The grid is taken from the widget's parent, which ties each widget to the grid named in its
    // row.
    auto *grid = qobject_cast<QGridLayout *>(w->parentWidget()->layout());
    QVERIFY(grid);
    QCOMPARE(grid->objectName(), layoutName);
    const Cell cell = cellOf(grid, w);
    QCOMPARE(cell.row, row);
    QCOMPARE(cell.column, column);
    QCOMPARE(cell.rowSpan, 1);
    QCOMPARE(cell.columnSpan, columnSpan);
    QCOMPARE(textOf(w), text);
    QVERIFY(w->isEnabled());
    // isHidden checks the widget's own flag; the host is never shown, so visibility would be false
    // for every widget.
    QVERIFY(!w->isHidden());
    if (auto *box = qobject_cast<QComboBox *>(w)) {
        QCOMPARE(itemsOf(box), items);
        // Filled selectors start on their first item; the frequency one starts empty.
        QCOMPARE(box->currentIndex(), items.isEmpty() ? -1 : 0);
    }
    // Right-aligned labels must match kRight exactly; the others must carry no right-alignment bit
    // at all.
    if (auto *label = qobject_cast<QLabel *>(w)) {
        if (rightAligned)
            QCOMPARE(label->alignment(), kRight);
        else
            QVERIFY(!(label->alignment() & Qt::AlignRight));
    }
}

// Row 0 of the settings grid holds only the holder in column 1; columns 0, 2 and 3 stay empty.
void TestKsxaForms::settingsEmptyCells()
{
    auto host = build(QStringLiteral("KsxaSettings"));
    auto *grid = host->findChild<QGridLayout *>(QStringLiteral("gridLayoutSettings"));
    QVERIFY(grid);
    QVERIFY(!grid->itemAtPosition(0, 0));
    QVERIFY(!grid->itemAtPosition(0, 2));
    QVERIFY(!grid->itemAtPosition(0, 3));
    // The master check box is created in code inside this plain container.
    auto *holder = host->findChild<QWidget *>(QStringLiteral("widgetCustomCheckBox"));
    // The holder must be empty and have no layout, leaving both for the code that creates the
    // master check box in it.
    QVERIFY(holder->children().isEmpty());
    QVERIFY(!holder->layout());
}

// Serial number and firmware edits are read-only and of fixed height while stretching
// horizontally.
void TestKsxaForms::infoFields()
{
    auto host = build(QStringLiteral("KsxaInfo"));
    for (const char *name : {"lineEditModuleSerial", "lineEditModuleFirmware"}) {
        auto *edit = host->findChild<QLineEdit *>(QLatin1String(name));
        QVERIFY(edit);
        QVERIFY(edit->isReadOnly());
        QCOMPARE(edit->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
        QCOMPARE(edit->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    }
}

void TestKsxaForms::optionsDetails()
{
    auto host = build(QStringLiteral("KsxaOptions"));
    // The form leaves the toolkit's defaults; the module narrows three of them.
    for (const char *name : {"spinBoxAccuracyAC", "spinBoxAccuracyDC", "spinBoxAccuracyFreq",
                             "spinBoxAccuracyError"}) {
        auto *spin = host->findChild<QSpinBox *>(QLatin1String(name));
        // Each accuracy spin box is checked at QSpinBox's defaults: range 0..99, step 1, value 0.
        QVERIFY(spin);
        QCOMPARE(spin->minimum(), 0);
        QCOMPARE(spin->maximum(), 99);
        QCOMPARE(spin->singleStep(), 1);
        QCOMPARE(spin->value(), 0);
    }
    auto *line = host->findChild<QFrame *>(QStringLiteral("line"));
    QVERIFY(line);
    QCOMPARE(line->frameShape(), QFrame::HLine);
    QCOMPARE(line->frameShadow(), QFrame::Sunken);

    auto *grid = host->findChild<QGridLayout *>(QStringLiteral("gridLayoutAccuracy"));
    QVERIFY(grid);
    // Expanding spacers of zero size hint in columns 0 and 3, each spanning all six rows, frame
    // the labels and spin boxes in columns 1 and 2.
    for (int column : {0, 3}) {
        int rowSpan = 0;
        QSpacerItem *spacer = spacerAt(grid, 0, column, &rowSpan);
        QVERIFY2(spacer, qPrintable(QString::number(column)));
        QCOMPARE(rowSpan, 6);
        QCOMPARE(spacer->sizeHint(), QSize(0, 0));
        QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    }
}

// QTEST_MAIN creates the application object that widgets need and runs every private slot; the moc
// include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestKsxaForms)
#include "tst_ksxaforms.moc"
