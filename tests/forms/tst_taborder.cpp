// The tab order helpers on a window of their own: widgets created in a
// scrambled order end up in the listed order, names only a dialog of the
// window carries are not taken, and missing widgets are skipped with one
// warning instead of breaking the chain.

#include "taborder.h"

#include <QDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// The window's focus chain is a ring; Tab walks it round. These are the
// names among `among` in ring order, starting from among's first name.
QStringList chainOrder(QWidget *window, const QStringList &among)
{
    QStringList order;
    for (QWidget *w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain()) {
        if (among.contains(w->objectName()) && !order.contains(w->objectName()))
            order << w->objectName();
    }
    const int start = among.isEmpty() ? -1 : order.indexOf(among.first());
    if (start > 0)
        order = order.mid(start) + order.mid(0, start);
    return order;
}

} // namespace

class TestTabOrder : public QObject
{
    Q_OBJECT

private slots:
    void mainOrderIsTheLayoutOrder();
    void scrambledCreationEndsInListedOrder_data();
    void scrambledCreationEndsInListedOrder();
    void dialogNamesAreNotTaken();
    void hiddenTabBarIsNoStop();
    void nullWindowsAreIgnored();
};

void TestTabOrder::mainOrderIsTheLayoutOrder()
{
    const QStringList names = mainTabOrder();
    QCOMPARE(names.size(), 9 + 3 * 32);
    QCOMPARE(names.mid(0, 9),
             (QStringList{"pushButtonUpdate", "comboBoxCrate", "comboBoxSlot", "pushButtonOptions",
                          "comboBoxFrequency", "comboBoxMode", "comboBoxRange",
                          "comboBoxVoltageType", "checkBoxChannels"}));
    // Rows 1..32 one after the other, not in the panel's creation order.
    QCOMPARE(names.mid(9, 6),
             (QStringList{"checkBoxCh1", "comboBoxRangeCh1", "comboBoxVoltageTypeCh1",
                          "checkBoxCh2", "comboBoxRangeCh2", "comboBoxVoltageTypeCh2"}));
    QCOMPARE(names.mid(9 + 3 * 16, 3),
             (QStringList{"checkBoxCh17", "comboBoxRangeCh17", "comboBoxVoltageTypeCh17"}));
    QCOMPARE(names.last(), QStringLiteral("comboBoxVoltageTypeCh32"));
    for (const QString &name : names)
        QVERIFY2(!name.startsWith(QLatin1String("lineEdit")), qPrintable(name));
}

void TestTabOrder::scrambledCreationEndsInListedOrder_data()
{
    QTest::addColumn<QStringList>("absent");

    QTest::newRow("all present") << QStringList();
    QTest::newRow("first missing") << QStringList{"pushButtonUpdate"};
    QTest::newRow("some rows missing")
        << QStringList{"checkBoxCh5", "comboBoxRangeCh17", "comboBoxVoltageTypeCh32"};
}

void TestTabOrder::scrambledCreationEndsInListedOrder()
{
    QFETCH(QStringList, absent);

    QWidget window;
    QStringList created = mainTabOrder();
    for (const QString &name : absent)
        created.removeAll(name);
    QStringList scrambled = created;
    std::reverse(scrambled.begin(), scrambled.end());
    std::rotate(scrambled.begin(), scrambled.begin() + scrambled.size() / 3, scrambled.end());
    for (const QString &name : qAsConst(scrambled)) {
        auto *button = new QPushButton(name, &window);
        button->setObjectName(name);
    }
    QVERIFY(chainOrder(&window, created) != created);

    if (!absent.isEmpty()) {
        // One line naming every missing widget.
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("^Порядок перехода по Tab: нет элементов ") +
                               QRegularExpression::escape(absent.join(QStringLiteral(", "))) +
                               QLatin1Char('$')));
    }
    applyMainTabOrder(&window);
    QCOMPARE(chainOrder(&window, created), created);
    if (created.contains(QStringLiteral("comboBoxCrate")))
        QCOMPARE(window.focusWidget()->objectName(), QStringLiteral("comboBoxCrate"));
}

void TestTabOrder::dialogNamesAreNotTaken()
{
    QWidget window;
    const QStringList names = optionsTabOrder();
    // The window has three of the dialog's names, created back to front; its
    // child dialog has all of them.
    const QStringList own{names.at(1), names.at(3), names.at(4)};
    for (int i = own.size() - 1; i >= 0; --i) {
        auto *button = new QPushButton(&window);
        button->setObjectName(own.at(i));
    }
    auto *dialog = new QDialog(&window);
    for (const QString &name : names) {
        auto *button = new QPushButton(dialog);
        button->setObjectName(name);
    }
    QVERIFY(chainOrder(&window, own) != own);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^Порядок перехода по Tab: нет элементов "
                                           "spinBoxDisplayPeriod, spinBoxAccuracyAC$")));
    applyOptionsTabOrder(&window);
    // Only the window's own widgets were linked, in list order.
    QCOMPARE(chainOrder(&window, own), own);

    // The dialog on its own is complete: no warning, list order.
    QStringList reversed = names;
    std::reverse(reversed.begin(), reversed.end());
    QDialog scrambled;
    for (const QString &name : qAsConst(reversed)) {
        auto *button = new QPushButton(&scrambled);
        button->setObjectName(name);
    }
    applyOptionsTabOrder(&scrambled);
    QCOMPARE(chainOrder(&scrambled, names), names);
}

void TestTabOrder::hiddenTabBarIsNoStop()
{
    QWidget window;
    auto *tabs = new QTabWidget(&window);
    tabs->addTab(new QWidget, QStringLiteral("page"));
    QCOMPARE(tabs->tabBar()->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Порядок перехода")));
    applyMainTabOrder(&window);
    QCOMPARE(tabs->tabBar()->focusPolicy(), Qt::NoFocus);
}

void TestTabOrder::nullWindowsAreIgnored()
{
    applyMainTabOrder(nullptr);
    applyOptionsTabOrder(nullptr);
}

QTEST_MAIN(TestTabOrder)
#include "tst_taborder.moc"
