// The wheel guard: a selector changes under the mouse wheel only while it has
// the keyboard focus, the wheel never hands it the focus, and an unwanted
// wheel goes on to the parent.

#include "wheelguard.h"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

// Delivers an event as coming from the window system: only such a wheel event
// moves the focus and goes on to the parent. QCoreApplication names this
// function as its friend and leaves its definition to whoever needs it.
bool qt_sendSpontaneousEvent(QObject *receiver, QEvent *event)
{
    return QCoreApplication::sendSpontaneousEvent(receiver, event);
}

namespace {

// Parent that counts the wheel events reaching it, as a scroll area would.
class WheelCounter : public QWidget
{
public:
    int wheels = 0;

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        ++wheels;
        event->accept();
    }
};

// A window with one selector of each kind and a line edit that can hold
// the focus instead.
struct Panel
{
    WheelCounter window;
    QWidget *inner = new QWidget(&window); // selectors sit one level down
    QComboBox *combo = new QComboBox(inner);
    QSpinBox *spin = new QSpinBox(inner);
    QDoubleSpinBox *doubleSpin = new QDoubleSpinBox(inner);
    QLineEdit *edit = new QLineEdit(&window);

    Panel()
    {
        combo->setObjectName(QStringLiteral("combo"));
        spin->setObjectName(QStringLiteral("spin"));
        doubleSpin->setObjectName(QStringLiteral("doubleSpin"));
        combo->addItems({"a", "b", "c", "d", "e"});
        combo->setCurrentIndex(2);
        spin->setRange(0, 100);
        spin->setValue(50);
        doubleSpin->setRange(0, 10);
        doubleSpin->setValue(5);
        auto *innerLayout = new QVBoxLayout(inner);
        innerLayout->addWidget(combo);
        innerLayout->addWidget(spin);
        innerLayout->addWidget(doubleSpin);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(inner);
        layout->addWidget(edit);
    }

    QWidget *selector(const QString &name) const { return window.findChild<QWidget *>(name); }

    QString valueOf(const QString &name) const
    {
        if (name == QLatin1String("combo"))
            return QString::number(combo->currentIndex());
        if (name == QLatin1String("spin"))
            return QString::number(spin->value());
        return QString::number(doubleSpin->value());
    }
};

// One notch of the wheel over the widget's centre, delivered the way the
// window system delivers it (focus rules and propagation to the parent).
void turnWheel(QWidget *widget, int notches)
{
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    QWheelEvent event(local, QPointF(widget->mapToGlobal(local.toPoint())), QPoint(),
                      QPoint(0, -120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    qt_sendSpontaneousEvent(widget, &event);
}

} // namespace

class TestWheelGuard : public QObject
{
    Q_OBJECT

private slots:
    void wheelActsOnlyOnTheFocusedSelector_data();
    void wheelActsOnlyOnTheFocusedSelector();
    void installGuardsSelectorsOnly();
    void rootSelectorAndLaterSelectors();
};

void TestWheelGuard::wheelActsOnlyOnTheFocusedSelector_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("guarded");
    QTest::addColumn<bool>("focused");
    QTest::addColumn<bool>("changes");
    QTest::addColumn<int>("parentWheels");
    QTest::addColumn<bool>("focusStays");

    for (const char *name : {"combo", "spin", "doubleSpin"}) {
        const QString n = QLatin1String(name);
        QTest::newRow(qPrintable(n + ", guarded, without focus"))
            << n << true << false << false << 1 << true;
        QTest::newRow(qPrintable(n + ", guarded, with focus"))
            << n << true << true << true << 0 << true;
        // Without the guard the wheel takes the focus and changes the value
        // at once: the fault the guard is for.
        QTest::newRow(qPrintable(n + ", unguarded, without focus"))
            << n << false << false << true << 0 << false;
    }
}

void TestWheelGuard::wheelActsOnlyOnTheFocusedSelector()
{
    QFETCH(QString, name);
    QFETCH(bool, guarded);
    QFETCH(bool, focused);
    QFETCH(bool, changes);
    QFETCH(int, parentWheels);
    QFETCH(bool, focusStays);

    Panel panel;
    if (guarded)
        QVERIFY(WheelGuard::install(&panel.window));
    panel.window.show();
    QApplication::setActiveWindow(&panel.window);
    QVERIFY(QTest::qWaitForWindowActive(&panel.window, 10000));
    QWidget *selector = panel.selector(name);
    QVERIFY(selector);
    QWidget *focusTarget = focused ? selector : static_cast<QWidget *>(panel.edit);
    focusTarget->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(focusTarget->hasFocus(), 5000);

    const QString before = panel.valueOf(name);
    turnWheel(selector, 1);
    QCOMPARE(panel.valueOf(name) != before, changes);
    QCOMPARE(panel.window.wheels, parentWheels);
    QCOMPARE(focusTarget->hasFocus(), focusStays);

    // A second notch behaves the same: nothing builds up.
    const QString middle = panel.valueOf(name);
    turnWheel(selector, 1);
    QCOMPARE(panel.valueOf(name) != middle, changes);
    QCOMPARE(panel.window.wheels, 2 * parentWheels);
}

void TestWheelGuard::installGuardsSelectorsOnly()
{
    Panel panel;
    const Qt::FocusPolicy editPolicy = panel.edit->focusPolicy();
    // Qt's default for these is WheelFocus: the wheel alone would focus them.
    QCOMPARE(panel.combo->focusPolicy(), Qt::WheelFocus);
    QVERIFY(WheelGuard::install(&panel.window));
    for (QWidget *w : {static_cast<QWidget *>(panel.combo), static_cast<QWidget *>(panel.spin),
                       static_cast<QWidget *>(panel.doubleSpin)})
        QCOMPARE(w->focusPolicy(), Qt::StrongFocus);
    QCOMPARE(panel.edit->focusPolicy(), editPolicy);
    QVERIFY(!WheelGuard::install(nullptr));

    // Installing twice does no harm: a focused selector still takes exactly
    // one step per notch.
    QVERIFY(WheelGuard::install(&panel.window));
    panel.window.show();
    QApplication::setActiveWindow(&panel.window);
    QVERIFY(QTest::qWaitForWindowActive(&panel.window, 10000));
    panel.spin->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(panel.spin->hasFocus(), 5000);
    turnWheel(panel.spin, 1);
    QCOMPARE(panel.spin->value(), 49);
}

void TestWheelGuard::rootSelectorAndLaterSelectors()
{
    WheelCounter window;
    auto *layout = new QVBoxLayout(&window);
    auto *root = new QComboBox(&window);
    root->addItems({"a", "b", "c"});
    auto *edit = new QLineEdit(&window);
    layout->addWidget(root);
    layout->addWidget(edit);
    WheelGuard *guard = WheelGuard::install(root);
    QVERIFY(guard);
    QCOMPARE(root->focusPolicy(), Qt::StrongFocus);

    auto *later = new QComboBox(&window);
    later->addItems({"a", "b", "c"});
    layout->addWidget(later);
    guard->guard(later);

    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window, 10000));
    edit->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(edit->hasFocus(), 5000);
    turnWheel(root, 1);
    turnWheel(later, 1);
    QCOMPARE(root->currentIndex(), 0);
    QCOMPARE(later->currentIndex(), 0);
    QCOMPARE(window.wheels, 2);
}

QTEST_MAIN(TestWheelGuard)
#include "tst_wheelguard.moc"
