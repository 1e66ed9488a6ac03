// Bursts of quick operator actions, 20..150 ms apart, on the real panel with
// the module in a thread of its own, as in the program: whatever the timing,
// the panel settles in a state that keeps its own rules.
#include "panelfixture.h"

#include <QtTest>

namespace {

// One random operator action on the channel boxes, range and type selectors,
// the three masters or the mode; disabled widgets ignore it, as they ignore
// the mouse.
QString act(PanelFixture &f, QRandomGenerator &rng)
{
    const int kind = int(rng.bounded(100));
    const int n = 1 + int(rng.bounded(32));
    if (kind < 30) {
        f.click(f.check(n));
        return QStringLiteral("click channel %1").arg(n);
    }
    if (kind < 45) {
        const int item = int(rng.bounded(4));
        f.choose(f.range(n), item);
        return QStringLiteral("channel %1 range %2").arg(n).arg(item);
    }
    if (kind < 57) {
        const int item = int(rng.bounded(2));
        f.choose(f.voltageType(n), item);
        return QStringLiteral("channel %1 type %2").arg(n).arg(item);
    }
    if (kind < 70) {
        f.click(f.master());
        return QStringLiteral("click all channels");
    }
    if (kind < 80) {
        const int item = int(rng.bounded(4));
        f.choose(f.masterRange(), item);
        return QStringLiteral("master range %1").arg(item);
    }
    if (kind < 88) {
        const int item = int(rng.bounded(2));
        f.choose(f.masterVoltageType(), item);
        return QStringLiteral("master type %1").arg(item);
    }
    const int item = int(rng.bounded(2));
    f.choose(f.mode(), item);
    return QStringLiteral("mode %1").arg(item);
}

} // namespace

class TestKsxaChannelsBurst : public QObject
{
    Q_OBJECT

private slots:
    void burstSettlesByTheRules_data();
    void burstSettlesByTheRules();
};

void TestKsxaChannelsBurst::burstSettlesByTheRules_data()
{
    QTest::addColumn<quint32>("seed");
    // SEED in the environment runs one more burst, for hunting.
    if (qEnvironmentVariableIsSet("SEED"))
        QTest::newRow("SEED") << quint32(qEnvironmentVariableIntValue("SEED"));
    // Twenty bursts catch a fault that shows in one burst of ten with a
    // chance of nine in ten.
    for (quint32 seed = 1; seed <= 20; ++seed)
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

// 60 actions 20..150 ms apart, the GUI thread answering in between as it
// does for a user; then the panel settles (bounded) and keeps its rules:
// "Все каналы" agrees with the group, every row follows its box, channels
// 17..32 are unchecked and disabled in differential mode, no token is left.
void TestKsxaChannelsBurst::burstSettlesByTheRules()
{
    QFETCH(quint32, seed);
    qInfo("seed %u", seed);
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    // A restart against the service keeps the module thread busy for a while,
    // as in the program, so that the operator's changes queue up behind it.
    auto restartRng = std::make_shared<QRandomGenerator>(seed ^ 0x5eedu);
    QObject::connect(f.module, &ModuleKsxa::restart,
                     [restartRng] { QThread::msleep(restartRng->bounded(120u)); });
    // The bursts start from a mixed panel in common-ground mode.
    QVERIFY(f.choose(f.mode(), 1));
    QVERIFY(f.settle());

    QRandomGenerator rng(seed);
    QStringList done;
    for (int i = 0; i < 60; ++i) {
        done << act(f, rng);
        const int gapMs = 20 + int(rng.bounded(131));
        waitFor([] { return false; }, gapMs);
    }
    QVERIFY2(f.settle(60000), qPrintable(QStringLiteral("seed %1: no rest").arg(seed)));
    const QString fault = panelFault(f);
    QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("seed %1: %2 after %3")
                                             .arg(seed)
                                             .arg(fault, done.join(QStringLiteral(", ")))));
}

QTEST_MAIN(TestKsxaChannelsBurst)
#include "tst_ksxachannelsburst.moc"
