// The options dialog on its own: the display period's range and clamping,
// the size fixed at first show, the hidden groups and the buttons.

#include "options.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

// Exercises the Options dialog on its own, with no main window or module.
class TestOptions : public QObject
{
    Q_OBJECT

private slots:
    void displayPeriodIsClampedToTheRange_data();
    void displayPeriodIsClampedToTheRange();
    void typedValuesStayInTheRange_data();
    void typedValuesStayInTheRange();
    void sizeIsFixedAfterTheFirstShow();
    void onlyTheLiveGroupsShow();
    void moduleOptionsPanelFollowsTheModule();
    void buttonsAcceptAndReject_data();
    void buttonsAcceptAndReject();
};

// Every row uses the range 100..2000. Values outside it become the nearer bound: 99, 0 and -5 give
// 100, and 2001 gives 2000. The bounds themselves are kept.
void TestOptions::displayPeriodIsClampedToTheRange_data()
{
    QTest::addColumn<int>("given");
    QTest::addColumn<int>("shown");

    QTest::newRow("inside") << 500 << 500;
    QTest::newRow("lower bound") << 100 << 100;
    QTest::newRow("upper bound") << 2000 << 2000;
    QTest::newRow("below") << 99 << 100;
    QTest::newRow("zero") << 0 << 100;
    QTest::newRow("negative") << -5 << 100;
    QTest::newRow("above") << 2001 << 2000;
}

void TestOptions::displayPeriodIsClampedToTheRange()
{
    QFETCH(int, given);
    QFETCH(int, shown);

    Options dialog;
    // The range is set before the value, so the value is checked against this range.
    dialog.setDisplayPeriodRange(100, 2000);
    dialog.setDisplayPeriod(given);
    QCOMPARE(dialog.displayPeriod(), shown);
    auto *spin = dialog.findChild<QSpinBox *>(QStringLiteral("spinBoxDisplayPeriod"));
    QVERIFY(spin);
    // The spin box must show the same clamped value that the getter returns.
    QCOMPARE(spin->value(), shown);
}

// Typing behaves differently from setDisplayPeriod: out-of-range text is refused and the previous
// 500 stays, with no clamping to a bound.
void TestOptions::typedValuesStayInTheRange_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("result");

    QTest::newRow("in range") << "1234" << 1234;
    QTest::newRow("too large") << "5000" << 500; // refused, the old value stays
    QTest::newRow("too small") << "50" << 500;
}

void TestOptions::typedValuesStayInTheRange()
{
    QFETCH(QString, typed);
    QFETCH(int, result);

    Options dialog;
    dialog.setDisplayPeriodRange(100, 2000);
    dialog.setDisplayPeriod(500);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *spin = dialog.findChild<QSpinBox *>(QStringLiteral("spinBoxDisplayPeriod"));
    spin->setFocus();
    // Selecting everything first makes the typed text replace the old value rather than being
    // inserted into it.
    spin->selectAll();
    QTest::keyClicks(spin, typed);
    QTest::keyClick(spin, Qt::Key_Tab); // leaving the field commits or reverts the entry
    QCOMPARE(dialog.displayPeriod(), result);
}

void TestOptions::sizeIsFixedAfterTheFirstShow()
{
    Options dialog;
    dialog.setDisplayPeriodRange(100, 2000);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // After the first show the minimum and maximum sizes both equal the shown size, which fixes
    // the dialog's size.
    const QSize first = dialog.size();
    QCOMPARE(dialog.minimumSize(), first);
    QCOMPARE(dialog.maximumSize(), first);

    // Doubling the size has no effect because the minimum and maximum sizes pin it.
    dialog.resize(first * 2);
    QCOMPARE(dialog.size(), first);

    // Content added later (as the module panel could be) changes nothing.
    dialog.hide();
    // A wide label is added to the module panel while the dialog is hidden; the size must still be
    // the first one after it is shown again.
    auto *extra = new QLabel(QStringLiteral("Очень длинный текст, которому нужна ширина"),
                             dialog.moduleOptionsWidget());
    // The label is parented to the module panel and is not used further.
    Q_UNUSED(extra);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.size(), first);
}

// Only the view group and the button box are visible; the autotest and multimeter groups exist but
// stay hidden.
void TestOptions::onlyTheLiveGroupsShow()
{
    Options dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Настройки"));
    auto *view = dialog.findChild<QGroupBox *>(QStringLiteral("groupBoxView"));
    QVERIFY(view && view->isVisible());
    QCOMPARE(view->title(), QStringLiteral("Вид"));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("labelDisplayPeriod"))->text(),
             QStringLiteral("Период обновления"));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("labelDisplayPeriodUnit"))->text(),
             QStringLiteral("мс"));
    for (const char *hidden : {"groupBoxAutotest", "groupBoxMultimeter"}) {
        auto *group = dialog.findChild<QGroupBox *>(QLatin1String(hidden));
        QVERIFY2(group, hidden);
        QVERIFY2(!group->isVisible(), hidden);
    }
    QVERIFY(dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->isVisible());
}

void TestOptions::moduleOptionsPanelFollowsTheModule()
{
    Options dialog;
    QWidget *panel = dialog.moduleOptionsWidget();
    QVERIFY(panel);
    QCOMPARE(panel->objectName(), QStringLiteral("widgetModuleOptions"));
    QVERIFY(!panel->isEnabled()); // no module at start
    // The panel's enabled state follows each call, in both directions.
    dialog.setModuleOptionsEnabled(true);
    QVERIFY(panel->isEnabled());
    dialog.setModuleOptionsEnabled(false);
    QVERIFY(!panel->isEnabled());
}

void TestOptions::buttonsAcceptAndReject_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");

    QTest::newRow("OK") << int(QDialogButtonBox::Ok) << int(QDialog::Accepted);
    QTest::newRow("Cancel") << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
}

void TestOptions::buttonsAcceptAndReject()
{
    QFETCH(int, button);
    QFETCH(int, result);

    Options dialog;
    auto *box = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    // The buttons must also be centred.
    QVERIFY(box->centerButtons());
    QPushButton *b = box->button(QDialogButtonBox::StandardButton(button));
    QVERIFY(b);
    // exec() runs its own event loop, so the click is queued with a zero-delay timer; it fires
    // inside that loop, and the button ends exec with the expected result.
    QTimer::singleShot(0, b, [b] { QTest::mouseClick(b, Qt::LeftButton); });
    QCOMPARE(dialog.exec(), result);
}

QTEST_MAIN(TestOptions)
#include "tst_options.moc"
