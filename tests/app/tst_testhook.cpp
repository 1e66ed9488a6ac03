/*
 * These tests drive the test hook installed on a fake main window through HookClient, over a local
 * server named by the TRELVO_TEST_HOOK environment variable. initTestCase sets that variable once,
 * and init builds, shows and hooks a fresh FakeWindow for each test. runClient then runs a request
 * script on a worker thread, while the main thread's event loop answers those requests. The
 * answers are captured by reference and checked after the worker ends. The tests cover refused
 * requests leaving the window untouched, the dump's contents, operator-like actions, modal
 * dialogs, message boxes and closing the window.
 */
#include "customcheckbox.h"
#include "hookclient.h"
#include "testhook.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace {

// A window shaped like the program's: named widgets, a modal options dialog
// and an error box.
class FakeWindow : public QMainWindow
{
public:
    // Every widget a request or dump lookup refers to gets its object name here, and the tests
    // compare against the starting values set below.
    FakeWindow()
    {
        setObjectName(QStringLiteral("MainWindow"));
        setWindowTitle(QStringLiteral("KSXA_razo - 1.4.27"));
        auto *central = new QWidget(this);
        auto *layout = new QVBoxLayout(central);
        // Only widgets passed through add get an object name; the unnamed label further down skips
        // it so the dump can be checked to leave unnamed widgets out.
        const auto add = [layout](QWidget *w, const char *name) {
            w->setObjectName(QString::fromLatin1(name));
            layout->addWidget(w);
        };
        auto *options = new QPushButton(QStringLiteral("Настройки"));
        add(options, "pushButtonOptions");
        auto *error = new QPushButton(QStringLiteral("Ошибка"));
        add(error, "pushButtonError");
        auto *disabled = new QPushButton(QStringLiteral("Старт"));
        // A disabled button lets badRequests check that a click on it is refused with "is
        // disabled".
        disabled->setEnabled(false);
        add(disabled, "pushButtonDisabled");
        slot = new QComboBox;
        slot->addItems({QStringLiteral("Слот 1 - KSXA"), QStringLiteral("Слот 5 - KSXA")});
        // dumpDescribesWindowAndWidgets reads 158 back as the dump's minimumWidth.
        slot->setMinimumWidth(158);
        add(slot, "comboBoxSlot");
        period = new QSpinBox;
        // With a range of 100 to 2000 and a start of 500, setValue 800 is accepted, and 500 is the
        // value badRequests expects to survive every refused request.
        period->setRange(100, 2000);
        period->setValue(500);
        add(period, "spinBoxPeriod");
        frequency = new QDoubleSpinBox;
        // The range 0 to 100 admits the 2.5 set in actionsActLikeAnOperator.
        frequency->setRange(0, 100);
        add(frequency, "doubleSpinBoxFrequency");
        add(new QLabel(QStringLiteral("Готово")), "labelMessage");
        add(new QLineEdit(QStringLiteral("1.000")), "lineEditVoltageCh1");
        channel = new Ui::CustomCheckBox;
        // Tristate and partly checked, so the dump reports checkState 1, and the test expects
        // Checked after one click.
        channel->setTristate(true);
        channel->setCheckState(Qt::PartiallyChecked);
        add(channel, "checkBoxCh1");
        auto *hidden = new QWidget;
        auto *inside = new QLabel(QStringLiteral("скрыто"), hidden);
        inside->setObjectName(QStringLiteral("labelInside"));
        // The container is hidden after it is added, so labelInside is listed in the dump but
        // reported as not visible.
        add(hidden, "widgetHidden");
        hidden->setVisible(false);
        auto *unnamed = new QLabel(QStringLiteral("без имени"));
        layout->addWidget(unnamed);
        setCentralWidget(central);

        // The dialog is parented to the window and stays hidden until exec, so the dump lists its
        // spin box without listing it as a window.
        dialog = new QDialog(this);
        dialog->setObjectName(QStringLiteral("Options"));
        dialog->setWindowTitle(QStringLiteral("Настройки"));
        auto *dialogLayout = new QVBoxLayout(dialog);
        displayPeriod = new QSpinBox;
        displayPeriod->setObjectName(QStringLiteral("spinBoxDisplayUpdate"));
        displayPeriod->setRange(100, 2000);
        dialogLayout->addWidget(displayPeriod);
        // Ok and Cancel end exec with Accepted or Rejected, and that result lands in dialogResult.
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        dialogLayout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

        // exec runs a nested event loop and only returns once the dialog is finished. Until then,
        // dialogResult stays -1 and the hook has to answer from inside that loop.
        connect(options, &QPushButton::clicked, this, [this] { dialogResult = dialog->exec(); });
        connect(error, &QPushButton::clicked, this, [this] {
            // critical also blocks in its own loop; boxResult then holds the button that closed
            // the box, and messageBoxesAreClosed expects Ok.
            boxResult = QMessageBox::critical(this, QStringLiteral("Ошибка"),
                                              QStringLiteral("Модуль не отвечает"));
        });
    }

    QComboBox *slot;
    QSpinBox *period;
    QDoubleSpinBox *frequency;
    Ui::CustomCheckBox *channel;
    QDialog *dialog;
    QSpinBox *displayPeriod;
    // -1 means the dialog or box never returned; badRequests relies on dialogResult staying -1.
    int dialogResult = -1;
    int boxResult = -1;
};

// Builds the request fields that name a target widget; callers add index or value keys to the
// returned object.
QJsonObject named(const char *name)
{
    return QJsonObject{{QStringLiteral("name"), QString::fromLatin1(name)}};
}

} // namespace

class TestTestHook : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void inertWithoutVariable();
    void badRequests_data();
    void badRequests();
    void dumpDescribesWindowAndWidgets();
    void actionsActLikeAnOperator();
    void modalDialogKeepsHookAnswering_data();
    void modalDialogKeepsHookAnswering();
    void messageBoxesAreClosed();
    void closeClosesMainWindow();

private:
    // Runs the client side in a thread of its own while this thread's event
    // loop serves the hook. A watchdog closes modal windows left open, so a
    // failing script cannot hold the test in a dialog's event loop.
    void runClient(const std::function<void(HookClient &)> &script, int timeoutMs = 20000);

    // The name includes the process id, so test processes running at the same time use different
    // server names.
    QString m_serverName;
    std::unique_ptr<FakeWindow> m_window;
};

void TestTestHook::initTestCase()
{
    m_serverName = QStringLiteral("trelvo-hook-test-%1").arg(QCoreApplication::applicationPid());
    // Set before any init runs, because installTestHook only installs when this variable is
    // present (see inertWithoutVariable).
    qputenv("TRELVO_TEST_HOOK", m_serverName.toLocal8Bit());
}

void TestTestHook::init()
{
    // Each test gets a new window, so actions from one test never show up in another's starting
    // values.
    m_window = std::make_unique<FakeWindow>();
    m_window->show();
    // The window is exposed before the hook is installed, so the first dump already sees it as
    // shown.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QVERIFY(installTestHook(m_window.get()));
}

void TestTestHook::cleanup()
{
    // Destroys the window together with everything parented to it, the dialog included.
    m_window.reset();
}

void TestTestHook::runClient(const std::function<void(HookClient &)> &script, int timeoutMs)
{
    // done and connectError are shared with the worker. connectError is written only before done
    // is set, and it is read only after done is seen true.
    std::atomic<bool> done{false};
    QString connectError;
    // The client is created and used only on the worker thread, so its blocking waits never stall
    // the main thread that serves the hook.
    std::thread worker([&] {
        HookClient client;
        if (client.connectTo(m_serverName, 5000))
            script(client);
        else
            connectError = client.errorString();
        done = true;
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Runs on the main thread after timeoutMs and keeps closing the active modal widget until none
    // is left. This lets a pending exec or critical return even if the script never finished the
    // dialog.
    connect(&watchdog, &QTimer::timeout, [] {
        while (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });
    watchdog.start(timeoutMs);
    // The client's own waits are bounded, so the join below is too.
    struct Join
    {
        std::thread &thread;
        // Joins on every exit path, including the early return a failed QTRY_VERIFY makes. A
        // std::thread still joinable at destruction would call std::terminate.
        ~Join() { thread.join(); }
    } join{worker};
    // Polling done processes events, and that is what lets the hook read and answer the worker's
    // requests. The extra 5000 ms makes the watchdog fire before this gives up.
    QTRY_VERIFY_WITH_TIMEOUT(done, timeoutMs + 5000);
    // An empty connectError means the connection succeeded and the script ran.
    QVERIFY2(connectError.isEmpty(), qPrintable(connectError));
}

void TestTestHook::inertWithoutVariable()
{
    // The saved value is restored before any check, so a failing check cannot leave later tests
    // without the variable.
    const QByteArray saved = qgetenv("TRELVO_TEST_HOOK");
    qunsetenv("TRELVO_TEST_HOOK");
    QMainWindow other;
    const bool installed = installTestHook(&other);
    qputenv("TRELVO_TEST_HOOK", saved);
    QVERIFY(!installed);
    // No local server may appear under the window when the hook was not installed.
    QVERIFY(other.findChildren<QLocalServer *>().isEmpty());
}

void TestTestHook::badRequests_data()
{
    // Each row pairs a raw request line with a substring that must appear in the refusal's error
    // text.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("error");
    QTest::newRow("bad JSON") << QByteArray("{\"cmd\":") << "bad JSON";
    QTest::newRow("not an object") << QByteArray("[1,2]") << "JSON object";
    // An object without cmd is reported the same way as an unrecognised command.
    QTest::newRow("no command") << QByteArray("{}") << "unknown command";
    QTest::newRow("unknown command") << QByteArray(R"({"cmd":"fly"})") << "unknown command: fly";
    QTest::newRow("no such widget")
        << QByteArray(R"({"cmd":"click","name":"nope"})") << "no widget named \"nope\"";
    QTest::newRow("click on a combo box")
        << QByteArray(R"({"cmd":"click","name":"comboBoxSlot"})") << "not a QAbstractButton";
    QTest::newRow("disabled button")
        << QByteArray(R"({"cmd":"click","name":"pushButtonDisabled"})") << "is disabled";
    QTest::newRow("index past the end")
        << QByteArray(R"({"cmd":"select","name":"comboBoxSlot","index":2})") << "out of range";
    // An index sent as a string is refused as out of range, just like index 2 on a two-item combo
    // box.
    QTest::newRow("index as text")
        << QByteArray(R"({"cmd":"select","name":"comboBoxSlot","index":"1"})") << "out of range";
    QTest::newRow("select on a spin box")
        << QByteArray(R"({"cmd":"select","name":"spinBoxPeriod","index":0})") << "not a QComboBox";
    QTest::newRow("value as text")
        << QByteArray(R"({"cmd":"setValue","name":"spinBoxPeriod","value":"800"})")
        << "must be a number";
    QTest::newRow("fraction for an int")
        << QByteArray(R"({"cmd":"setValue","name":"spinBoxPeriod","value":1.5})")
        << "whole numbers";
    QTest::newRow("no modal dialog")
        << QByteArray(R"({"cmd":"acceptDialog"})") << "no modal dialog";
}

void TestTestHook::badRequests()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, error);
    QJsonObject answer;
    QJsonObject after;
    runClient([&](HookClient &client) {
        // rawRequest sends the bytes unchanged, so malformed JSON reaches the hook as it is.
        answer = client.rawRequest(line);
        // The connection survives a bad request.
        after = client.command(QStringLiteral("dump"));
    });
    QCOMPARE(answer.value(QStringLiteral("ok")), QJsonValue(false));
    const QString got = answer.value(QStringLiteral("error")).toString();
    QVERIFY2(got.contains(error), qPrintable(got));
    QCOMPARE(after.value(QStringLiteral("ok")), QJsonValue(true));
    // Nothing was changed by a refused request.
    QCOMPARE(m_window->slot->currentIndex(), 0);
    QCOMPARE(m_window->period->value(), 500);
    QCOMPARE(m_window->dialogResult, -1);
}

void TestTestHook::dumpDescribesWindowAndWidgets()
{
    QJsonObject dump;
    runClient([&](HookClient &client) { dump = client.command(QStringLiteral("dump")); });
    QCOMPARE(dump.value(QStringLiteral("ok")), QJsonValue(true));
    QCOMPARE(dump.value(QStringLiteral("title")).toString(), QStringLiteral("KSXA_razo - 1.4.27"));

    // Only shown windows; the options dialog is hidden.
    const QJsonArray windows = dump.value(QStringLiteral("windows")).toArray();
    QCOMPARE(windows.size(), 1);
    QCOMPARE(windows.at(0).toObject().value(QStringLiteral("objectName")).toString(),
             QStringLiteral("MainWindow"));

    const QJsonObject combo = HookClient::widget(dump, QStringLiteral("comboBoxSlot"));
    QCOMPARE(combo.value(QStringLiteral("class")).toString(), QStringLiteral("QComboBox"));
    QCOMPARE(combo.value(QStringLiteral("currentIndex")).toInt(), 0);
    QCOMPARE(combo.value(QStringLiteral("currentText")).toString(),
             QStringLiteral("Слот 1 - KSXA"));
    QCOMPARE(combo.value(QStringLiteral("items")).toArray(),
             QJsonArray({QStringLiteral("Слот 1 - KSXA"), QStringLiteral("Слот 5 - KSXA")}));
    QCOMPARE(combo.value(QStringLiteral("minimumWidth")).toInt(), 158);
    QCOMPARE(combo.value(QStringLiteral("visible")), QJsonValue(true));

    QCOMPARE(HookClient::widget(dump, QStringLiteral("spinBoxPeriod"))
                 .value(QStringLiteral("value"))
                 .toInt(),
             500);
    QCOMPARE(HookClient::widget(dump, QStringLiteral("labelMessage"))
                 .value(QStringLiteral("text"))
                 .toString(),
             QStringLiteral("Готово"));
    QCOMPARE(HookClient::widget(dump, QStringLiteral("lineEditVoltageCh1"))
                 .value(QStringLiteral("text"))
                 .toString(),
             QStringLiteral("1.000"));
    const QJsonObject channel = HookClient::widget(dump, QStringLiteral("checkBoxCh1"));
    QCOMPARE(channel.value(QStringLiteral("class")).toString(),
             QStringLiteral("Ui::CustomCheckBox"));
    // The check state arrives as the integer value of Qt::CheckState, 1 for partly checked.
    QCOMPARE(channel.value(QStringLiteral("checkState")).toInt(), int(Qt::PartiallyChecked));
    QCOMPARE(HookClient::widget(dump, QStringLiteral("pushButtonDisabled"))
                 .value(QStringLiteral("enabled")),
             QJsonValue(false));
    // Inside a hidden container, and inside the hidden dialog: listed, not visible.
    QCOMPARE(
        HookClient::widget(dump, QStringLiteral("labelInside")).value(QStringLiteral("visible")),
        QJsonValue(false));
    // The dialog's spin box is present while the dialog is hidden, and an empty object here would
    // mean it was missing.
    const QJsonObject dialogSpin = HookClient::widget(dump, QStringLiteral("spinBoxDisplayUpdate"));
    QVERIFY(!dialogSpin.isEmpty());
    QCOMPARE(dialogSpin.value(QStringLiteral("visible")), QJsonValue(false));

    // Each named widget once; unnamed ones are left out.
    QStringList names;
    // The dialog is both a window and a child of the main window, so a count of 1 shows its
    // widgets are not listed twice.
    for (const QJsonValue &w : dump.value(QStringLiteral("widgets")).toArray())
        names.append(w.toObject().value(QStringLiteral("name")).toString());
    QVERIFY(!names.contains(QString()));
    QCOMPARE(names.count(QStringLiteral("spinBoxDisplayUpdate")), 1);
    QCOMPARE(names.count(QStringLiteral("comboBoxSlot")), 1);
}

void TestTestHook::actionsActLikeAnOperator()
{
    // Spies confirm that actions emit the same signals operator input would, exactly once per
    // action.
    QSignalSpy slotChanged(m_window->slot, QOverload<int>::of(&QComboBox::currentIndexChanged));
    QSignalSpy periodChanged(m_window->period, QOverload<int>::of(&QSpinBox::valueChanged));
    QSignalSpy channelClicked(m_window->channel, &QAbstractButton::clicked);
    QJsonObject dump;
    QList<QJsonObject> answers;
    runClient([&](HookClient &client) {
        QJsonObject select = named("comboBoxSlot");
        select[QStringLiteral("index")] = 1;
        answers << client.command(QStringLiteral("select"), select);
        QJsonObject period = named("spinBoxPeriod");
        period[QStringLiteral("value")] = 800;
        answers << client.command(QStringLiteral("setValue"), period);
        QJsonObject frequency = named("doubleSpinBoxFrequency");
        frequency[QStringLiteral("value")] = 2.5;
        answers << client.command(QStringLiteral("setValue"), frequency);
        answers << client.command(QStringLiteral("click"), named("checkBoxCh1"));
        // The actions are done before the next request is read.
        dump = client.command(QStringLiteral("dump"));
    });
    for (const QJsonObject &answer : answers)
        QCOMPARE(answer.value(QStringLiteral("ok")), QJsonValue(true));

    QCOMPARE(slotChanged.count(), 1);
    // The single signal carries the new index 1, which is "Слот 5 - KSXA" in the dump below.
    QCOMPARE(slotChanged.at(0).at(0).toInt(), 1);
    QCOMPARE(periodChanged.count(), 1);
    QCOMPARE(m_window->frequency->value(), 2.5);
    // An operator's click on a partly checked box checks it.
    QCOMPARE(channelClicked.count(), 1);
    QCOMPARE(m_window->channel->checkState(), Qt::Checked);

    QCOMPARE(HookClient::widget(dump, QStringLiteral("comboBoxSlot"))
                 .value(QStringLiteral("currentText"))
                 .toString(),
             QStringLiteral("Слот 5 - KSXA"));
    QCOMPARE(HookClient::widget(dump, QStringLiteral("spinBoxPeriod"))
                 .value(QStringLiteral("value"))
                 .toInt(),
             800);
    QCOMPARE(HookClient::widget(dump, QStringLiteral("checkBoxCh1"))
                 .value(QStringLiteral("checkState"))
                 .toInt(),
             int(Qt::Checked));
}

void TestTestHook::modalDialogKeepsHookAnswering_data()
{
    QTest::addColumn<QString>("finish");
    QTest::addColumn<int>("result");
    // Each row names the finishing command and the exec result dialogResult must end up holding.
    QTest::newRow("accept") << "acceptDialog" << int(QDialog::Accepted);
    QTest::newRow("reject") << "rejectDialog" << int(QDialog::Rejected);
}

void TestTestHook::modalDialogKeepsHookAnswering()
{
    QFETCH(QString, finish);
    QFETCH(int, result);
    QJsonObject opened;
    QJsonObject setAnswer;
    QJsonObject finished;
    QJsonObject closed;
    runClient([&](HookClient &client) {
        client.command(QStringLiteral("openOptions"));
        // The dialog opens inside the main thread's nested loop, so the script polls dumps until a
        // window titled "Настройки" appears.
        opened = client.waitForDump([](const QJsonObject &d) {
            return !HookClient::window(d, QStringLiteral("Настройки")).isEmpty();
        });
        QJsonObject value = named("spinBoxDisplayUpdate");
        value[QStringLiteral("value")] = 1500;
        // This value is set while exec is still running, which is the point of the test.
        setAnswer = client.command(QStringLiteral("setValue"), value);
        finished = client.command(finish);
        // Polls until the dialog's window has left the dump, because exec returns after the
        // finishing command is answered.
        closed = client.waitForDump([](const QJsonObject &d) {
            return HookClient::window(d, QStringLiteral("Настройки")).isEmpty();
        });
    });
    const QJsonObject window = HookClient::window(opened, QStringLiteral("Настройки"));
    QCOMPARE(window.value(QStringLiteral("modal")), QJsonValue(true));
    QCOMPARE(window.value(QStringLiteral("objectName")).toString(), QStringLiteral("Options"));
    QCOMPARE(HookClient::widget(opened, QStringLiteral("spinBoxDisplayUpdate"))
                 .value(QStringLiteral("visible")),
             QJsonValue(true));
    QCOMPARE(setAnswer.value(QStringLiteral("ok")), QJsonValue(true));
    // The finishing command's answer names the dialog it finished.
    QCOMPARE(finished.value(QStringLiteral("windowTitle")).toString(), QStringLiteral("Настройки"));
    QVERIFY(HookClient::window(closed, QStringLiteral("Настройки")).isEmpty());
    QCOMPARE(m_window->dialogResult, result);
    // 1500 stays in place even after reject, because the fake dialog never restores the old value.
    QCOMPARE(m_window->displayPeriod->value(), 1500);
}

void TestTestHook::messageBoxesAreClosed()
{
    QJsonObject answer;
    QJsonObject shown;
    QJsonObject after;
    runClient([&](HookClient &client) {
        client.command(QStringLiteral("click"), named("pushButtonError"));
        // The box opens in critical's nested loop, so the script waits for a window titled
        // "Ошибка" to appear.
        shown = client.waitForDump([](const QJsonObject &d) {
            return !HookClient::window(d, QStringLiteral("Ошибка")).isEmpty();
        });
        answer = client.command(QStringLiteral("closeMessageBoxes"));
        after = client.waitForDump([](const QJsonObject &d) {
            return HookClient::window(d, QStringLiteral("Ошибка")).isEmpty();
        });
    });
    const QJsonObject box = HookClient::window(shown, QStringLiteral("Ошибка"));
    QCOMPARE(box.value(QStringLiteral("class")).toString(), QStringLiteral("QMessageBox"));
    QCOMPARE(box.value(QStringLiteral("text")).toString(), QStringLiteral("Модуль не отвечает"));
    QCOMPARE(box.value(QStringLiteral("icon")).toString(), QStringLiteral("Critical"));

    const QJsonArray boxes = answer.value(QStringLiteral("boxes")).toArray();
    // The answer lists each box it closed with its title and text, and exactly one was open here.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.at(0).toObject().value(QStringLiteral("title")).toString(),
             QStringLiteral("Ошибка"));
    QCOMPARE(boxes.at(0).toObject().value(QStringLiteral("text")).toString(),
             QStringLiteral("Модуль не отвечает"));
    QVERIFY(HookClient::window(after, QStringLiteral("Ошибка")).isEmpty());
    // The box was closed as if Ok had been pressed.
    QCOMPARE(m_window->boxResult, int(QMessageBox::Ok));
}

void TestTestHook::closeClosesMainWindow()
{
    QJsonObject answer;
    runClient([&](HookClient &client) { answer = client.command(QStringLiteral("close")); });
    QCOMPARE(answer.value(QStringLiteral("ok")), QJsonValue(true));
    // Hiding may happen after the answer arrives, so visibility is polled for up to 5000 ms.
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 5000);
}

QTEST_MAIN(TestTestHook)
#include "tst_testhook.moc"
