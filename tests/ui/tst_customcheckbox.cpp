// The three-state check box whose partial state only the program can set.

#include "customcheckbox.h"

#include <QTest>

// Each test shows a real Ui::CustomCheckBox and sends it genuine mouse and key events, so the
// box's own click handling is what gets checked.
class TestCustomCheckBox : public QObject
{
    Q_OBJECT

private slots:
    void oneClick_data();
    void oneClick();
    void partialThenCheckedThenUnchecked();
};

void TestCustomCheckBox::oneClick_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");

    // The state is set by code before the click, so the rows reach the partial state without user
    // input; a single click takes both unchecked and partial to checked, and checked to unchecked.
    QTest::newRow("unchecked") << int(Qt::Unchecked) << int(Qt::Checked);
    QTest::newRow("partially checked") << int(Qt::PartiallyChecked) << int(Qt::Checked);
    QTest::newRow("checked") << int(Qt::Checked) << int(Qt::Unchecked);
}

void TestCustomCheckBox::oneClick()
{
    QFETCH(int, before);
    QFETCH(int, after);

    Ui::CustomCheckBox box;
    box.setText(QStringLiteral("Канал 1"));
    QVERIFY(box.isTristate());
    box.show();
    // Events sent before the window is exposed might not reach the box, so the click waits for
    // exposure.
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.setCheckState(Qt::CheckState(before));
    QTest::mouseClick(&box, Qt::LeftButton);
    QCOMPARE(int(box.checkState()), after);
}

void TestCustomCheckBox::partialThenCheckedThenUnchecked()
{
    Ui::CustomCheckBox box;
    box.setText(QStringLiteral("Канал 2"));
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.setCheckState(Qt::PartiallyChecked);
    // Clicks and the space key alike never lead back to the partial state.
    const QList<Qt::CheckState> expected{Qt::Checked, Qt::Unchecked, Qt::Checked, Qt::Unchecked};
    for (int i = 0; i < expected.size(); ++i) {
        // Even steps click and odd steps press space, so the trace runs from partial to checked by
        // click, unchecked by space, checked by click and unchecked by space.
        if (i % 2)
            QTest::keyClick(&box, Qt::Key_Space);
        else
            QTest::mouseClick(&box, Qt::LeftButton);
        QCOMPARE(box.checkState(), expected.at(i));
    }
}

QTEST_MAIN(TestCustomCheckBox)
#include "tst_customcheckbox.moc"
