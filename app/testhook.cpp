/*
 * Gives an external test client control of the running GUI over a local socket. installTestHook
 * takes the server name from the environment and creates a TestHook parented to the main window,
 * keeping it only if it listens. Each connected socket's complete lines are parsed as JSON
 * requests by handle, routed to one command method, and answered with one compact JSON object per
 * line. Widgets are found by object name, searching the main window first and then every other
 * top-level widget. Commands that change the UI only validate and answer at once; the change
 * itself is posted to the event loop through later(), and QPointer guards skip a widget destroyed
 * in the meantime.
 */
#include "testhook.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QWidget>

#include <functional>

namespace {

// A client that sends this much without a line end is not speaking the protocol.
constexpr int maxLineBytes = 1 << 20;

// Every error answer carries "ok": false and a readable "error"; callers return it as it stands.
QJsonObject failure(const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// Carries only "ok": true; dump, finishDialog and closeMessageBoxes add their own fields to it.
QJsonObject success()
{
    return QJsonObject{{QStringLiteral("ok"), true}};
}

// Gives a fixed name for each icon in the JSON; the empty string after the switch covers a value
// outside the listed enumerators.
QString iconName(QMessageBox::Icon icon)
{
    switch (icon) {
    case QMessageBox::NoIcon:
        return QStringLiteral("NoIcon");
    case QMessageBox::Information:
        return QStringLiteral("Information");
    case QMessageBox::Warning:
        return QStringLiteral("Warning");
    case QMessageBox::Critical:
        return QStringLiteral("Critical");
    case QMessageBox::Question:
        return QStringLiteral("Question");
    }
    return QString();
}

// Builds one widget's record: common fields for every widget, a title only for windows, then the
// state of the first matching kind. Because of the else-if chain each widget gets at most one
// kind-specific set; a QCheckBox reaches the button branch and adds checkState there.
QJsonObject describeWidget(QWidget *w)
{
    QJsonObject o;
    o[QStringLiteral("name")] = w->objectName();
    o[QStringLiteral("class")] = QString::fromLatin1(w->metaObject()->className());
    // isVisible(): shown within its window and the window itself is shown.
    o[QStringLiteral("visible")] = w->isVisible();
    o[QStringLiteral("enabled")] = w->isEnabled();
    o[QStringLiteral("minimumWidth")] = w->minimumWidth();
    if (w->isWindow())
        o[QStringLiteral("windowTitle")] = w->windowTitle();
    if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        o[QStringLiteral("text")] = edit->text();
    } else if (auto *label = qobject_cast<QLabel *>(w)) {
        o[QStringLiteral("text")] = label->text();
    } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
        o[QStringLiteral("text")] = button->text();
        o[QStringLiteral("checkable")] = button->isCheckable();
        o[QStringLiteral("checked")] = button->isChecked();
        // checkState is the Qt::CheckState number: 0 unchecked, 1 partially checked, 2 checked.
        if (auto *box = qobject_cast<QCheckBox *>(w))
            o[QStringLiteral("checkState")] = int(box->checkState());
    } else if (auto *combo = qobject_cast<QComboBox *>(w)) {
        o[QStringLiteral("currentIndex")] = combo->currentIndex();
        o[QStringLiteral("currentText")] = combo->currentText();
        QJsonArray items;
        for (int i = 0; i < combo->count(); ++i)
            items.append(combo->itemText(i));
        o[QStringLiteral("items")] = items;
    } else if (auto *spin = qobject_cast<QSpinBox *>(w)) {
        o[QStringLiteral("value")] = spin->value();
        o[QStringLiteral("minimum")] = spin->minimum();
        o[QStringLiteral("maximum")] = spin->maximum();
    } else if (auto *dspin = qobject_cast<QDoubleSpinBox *>(w)) {
        o[QStringLiteral("value")] = dspin->value();
        o[QStringLiteral("minimum")] = dspin->minimum();
        o[QStringLiteral("maximum")] = dspin->maximum();
    } else if (auto *tabs = qobject_cast<QTabWidget *>(w)) {
        o[QStringLiteral("currentIndex")] = tabs->currentIndex();
    } else if (auto *stack = qobject_cast<QStackedWidget *>(w)) {
        o[QStringLiteral("currentIndex")] = stack->currentIndex();
    } else if (auto *group = qobject_cast<QGroupBox *>(w)) {
        o[QStringLiteral("text")] = group->title();
        o[QStringLiteral("checkable")] = group->isCheckable();
        o[QStringLiteral("checked")] = group->isChecked();
    }
    return o;
}

// Serves every client connection; the hook is a child of the main window, so it is destroyed along
// with that window.
class TestHook : public QObject
{
public:
    TestHook(QWidget *mainWindow, const QString &serverName)
        : QObject(mainWindow), mainWindow(mainWindow), server(new QLocalServer(this))
    {
        // Only the user running the program may connect to the socket.
        server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server, &QLocalServer::newConnection, this, &TestHook::acceptConnections);
        // Retries once after removing the name. If the second listen also fails, isListening()
        // stays false and installTestHook deletes the hook.
        if (!server->listen(serverName)) {
            // A stale socket file left by a crashed run.
            QLocalServer::removeServer(serverName);
            server->listen(serverName);
        }
    }

    bool isListening() const { return server->isListening(); }
    QString errorString() const { return server->errorString(); }

private:
    // Drains the queue, since one newConnection signal may stand for several pending clients. Each
    // socket deletes itself once it disconnects, which also drops its readyRead connection.
    void acceptConnections()
    {
        while (QLocalSocket *socket = server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLines(socket); });
        }
    }

    void readLines(QLocalSocket *socket)
    {
        // Answers every complete line already buffered, in order, so several requests that arrive
        // together each get their own answer; blank lines get none.
        while (socket->canReadLine()) {
            const QByteArray line = socket->readLine(maxLineBytes).trimmed();
            if (line.isEmpty())
                continue;
            const QJsonObject answer = handle(line);
            socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
            socket->flush();
        }
        // A partial line beyond the limit means no line end is coming. For example, 1048577 bytes
        // without a newline is more than 1 << 20, so the client gets one error line and is
        // disconnected.
        if (socket->bytesAvailable() > maxLineBytes) {
            socket->write(QJsonDocument(failure(QStringLiteral("line too long")))
                              .toJson(QJsonDocument::Compact) +
                          '\n');
            socket->flush();
            socket->disconnectFromServer();
        }
    }

    // Runs after the answer has gone out, on a posted event: it is handled
    // before the client's next request, and a modal dialog it opens runs its
    // own event loop, in which the hook goes on answering.
    void later(std::function<void()> action)
    {
        QMetaObject::invokeMethod(this, std::move(action), Qt::QueuedConnection);
    }

    // The main window comes first, so a name it holds wins. topLevelWidgets also returns hidden
    // windows, so they are searched as well.
    QList<QWidget *> roots() const
    {
        QList<QWidget *> list;
        if (mainWindow)
            list.append(mainWindow);
        const QList<QWidget *> topLevels = QApplication::topLevelWidgets();
        for (QWidget *w : topLevels) {
            if (w != mainWindow)
                list.append(w);
        }
        return list;
    }

    // The first match wins: the root itself, then findChild's recursive search, root by root. An
    // empty name gives null, so a request without "name" fails with "no widget named".
    QWidget *findWidget(const QString &name) const
    {
        if (name.isEmpty())
            return nullptr;
        for (QWidget *root : roots()) {
            if (root->objectName() == name)
                return root;
            if (QWidget *w = root->findChild<QWidget *>(name))
                return w;
        }
        return nullptr;
    }

    // Parse errors and non-object documents fail before the window check. A missing "cmd" becomes
    // an empty string and ends in "unknown command: ". openOptions is click with a fixed name, so
    // it gets the same checks.
    QJsonObject handle(const QByteArray &line)
    {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError)
            return failure(QStringLiteral("bad JSON: ") + error.errorString());
        if (!doc.isObject())
            return failure(QStringLiteral("a request is a JSON object"));
        const QJsonObject request = doc.object();
        const QString cmd = request.value(QStringLiteral("cmd")).toString();
        if (!mainWindow)
            return failure(QStringLiteral("main window is gone"));
        if (cmd == QLatin1String("dump"))
            return dump();
        if (cmd == QLatin1String("click"))
            return click(request);
        if (cmd == QLatin1String("select"))
            return select(request);
        if (cmd == QLatin1String("setValue"))
            return setValue(request);
        if (cmd == QLatin1String("acceptDialog") || cmd == QLatin1String("rejectDialog"))
            return finishDialog(cmd == QLatin1String("acceptDialog"));
        if (cmd == QLatin1String("closeMessageBoxes"))
            return closeMessageBoxes();
        if (cmd == QLatin1String("openOptions")) {
            return click(
                QJsonObject{{QStringLiteral("name"), QStringLiteral("pushButtonOptions")}});
        }
        if (cmd == QLatin1String("close")) {
            // A QPointer copy, so a window destroyed before the posted call runs is not touched.
            const QPointer<QWidget> window = mainWindow;
            later([window] {
                if (window)
                    window->close();
            });
            return success();
        }
        return failure(QStringLiteral("unknown command: ") + cmd);
    }

    // "windows" lists only visible roots, but "widgets" is gathered from every root, hidden ones
    // included, keeping named widgets only. A parented dialog is both a top-level root and a child
    // of the main window, so seen keeps it from being reported twice.
    QJsonObject dump() const
    {
        QJsonArray windows;
        QJsonArray widgets;
        QSet<QWidget *> seen;
        const QList<QWidget *> rootList = roots();
        for (QWidget *root : rootList) {
            if (root->isVisible()) {
                QJsonObject o;
                o[QStringLiteral("class")] = QString::fromLatin1(root->metaObject()->className());
                o[QStringLiteral("objectName")] = root->objectName();
                o[QStringLiteral("windowTitle")] = root->windowTitle();
                o[QStringLiteral("modal")] = root->isModal();
                if (auto *box = qobject_cast<QMessageBox *>(root)) {
                    o[QStringLiteral("text")] = box->text();
                    o[QStringLiteral("icon")] = iconName(box->icon());
                }
                windows.append(o);
            }
            QList<QWidget *> all{root};
            all += root->findChildren<QWidget *>();
            for (QWidget *w : all) {
                if (w->objectName().isEmpty() || seen.contains(w))
                    continue;
                seen.insert(w);
                widgets.append(describeWidget(w));
            }
        }
        QJsonObject answer = success();
        answer[QStringLiteral("title")] = mainWindow->windowTitle();
        answer[QStringLiteral("windows")] = windows;
        answer[QStringLiteral("widgets")] = widgets;
        return answer;
    }

    // Looks up the named widget an operator could work: it must exist, be of
    // the expected kind and be enabled (a disabled widget ignores the operator).
    template <typename T> T *operable(const QJsonObject &request, QJsonObject *error) const
    {
        const QString name = request.value(QStringLiteral("name")).toString();
        QWidget *w = findWidget(name);
        if (!w) {
            *error = failure(QStringLiteral("no widget named \"%1\"").arg(name));
            return nullptr;
        }
        // The checks run in this order, and the first one that fails sets the error: no such
        // widget, wrong class (e.g. "\"x\" is a QLabel, not a QAbstractButton"), disabled.
        T *typed = qobject_cast<T *>(w);
        if (!typed) {
            *error = failure(QStringLiteral("\"%1\" is a %2, not a %3")
                                 .arg(name, QString::fromLatin1(w->metaObject()->className()),
                                      QString::fromLatin1(T::staticMetaObject.className())));
            return nullptr;
        }
        // isEnabled() is also false when any ancestor is disabled.
        if (!w->isEnabled()) {
            *error = failure(QStringLiteral("\"%1\" is disabled").arg(name));
            return nullptr;
        }
        return typed;
    }

    QJsonObject click(const QJsonObject &request)
    {
        QJsonObject error;
        // A QPointer, so the posted click is skipped if the button is destroyed before it runs.
        QPointer<QAbstractButton> button = operable<QAbstractButton>(request, &error);
        if (!button)
            return error;
        // click() goes through nextCheckState(), as an operator's click does.
        later([button] {
            if (button)
                button->click();
        });
        return success();
    }

    QJsonObject select(const QJsonObject &request)
    {
        QJsonObject error;
        QPointer<QComboBox> combo = operable<QComboBox>(request, &error);
        if (!combo)
            return error;
        const QJsonValue value = request.value(QStringLiteral("index"));
        const int index = value.toInt(-1);
        // The index must be a JSON number with no fraction and inside the item range. toInt(-1)
        // yields -1 for 2.5, so it fails. A combo with 3 items answers "index out of range 0..2"
        // for index 3, and an empty combo rejects every index.
        if (!value.isDouble() || value.toDouble() != index || index < 0 || index >= combo->count())
            return failure(QStringLiteral("index out of range 0..%1").arg(combo->count() - 1));
        later([combo, index] {
            if (combo)
                combo->setCurrentIndex(index);
        });
        return success();
    }

    QJsonObject setValue(const QJsonObject &request)
    {
        const QJsonValue value = request.value(QStringLiteral("value"));
        if (!value.isDouble())
            return failure(QStringLiteral("value must be a number"));
        const QString name = request.value(QStringLiteral("name")).toString();
        // This lookup only chooses the branch; operable repeats the search with its checks. A
        // double spin box takes any number; otherwise the widget must be a QSpinBox, where 3.0
        // passes as 3 and 3.5 fails.
        if (qobject_cast<QDoubleSpinBox *>(findWidget(name))) {
            QJsonObject error;
            QPointer<QDoubleSpinBox> spin = operable<QDoubleSpinBox>(request, &error);
            if (!spin)
                return error;
            const double v = value.toDouble();
            later([spin, v] {
                if (spin)
                    spin->setValue(v);
            });
            return success();
        }
        QJsonObject error;
        QPointer<QSpinBox> spin = operable<QSpinBox>(request, &error);
        if (!spin)
            return error;
        const double v = value.toDouble();
        if (v != double(qRound(v)))
            return failure(QStringLiteral("\"%1\" takes whole numbers").arg(name));
        const int whole = qRound(v);
        later([spin, whole] {
            if (spin)
                spin->setValue(whole);
        });
        return success();
    }

    QJsonObject finishDialog(bool accept)
    {
        // A modal widget that is not a QDialog gives null here and the "no modal dialog" failure.
        // The title is read now, before the dialog is finished.
        QPointer<QDialog> dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return failure(QStringLiteral("no modal dialog is open"));
        QJsonObject answer = success();
        answer[QStringLiteral("windowTitle")] = dialog->windowTitle();
        later([dialog, accept] {
            if (!dialog)
                return;
            if (accept)
                dialog->accept();
            else
                dialog->reject();
        });
        return answer;
    }

    // Reports and closes every visible top-level message box; an empty list still succeeds.
    // Clicking the box's own OK button makes it react as to an operator; a box without one is
    // ended with done(Ok).
    QJsonObject closeMessageBoxes()
    {
        QJsonArray boxes;
        QList<QPointer<QMessageBox>> toClose;
        const QList<QWidget *> topLevels = QApplication::topLevelWidgets();
        for (QWidget *w : topLevels) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible())
                continue;
            boxes.append(QJsonObject{{QStringLiteral("title"), box->windowTitle()},
                                     {QStringLiteral("text"), box->text()},
                                     {QStringLiteral("icon"), iconName(box->icon())}});
            toClose.append(box);
        }
        later([toClose] {
            for (const QPointer<QMessageBox> &box : toClose) {
                if (!box)
                    continue;
                if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                    ok->click();
                else
                    box->done(QMessageBox::Ok);
            }
        });
        QJsonObject answer = success();
        answer[QStringLiteral("boxes")] = boxes;
        return answer;
    }

    // Becomes null once the window is destroyed, and handle then refuses every command.
    QPointer<QWidget> mainWindow;
    // A child of the hook, so it is deleted with it and stops listening.
    QLocalServer *server;
};

} // namespace

// An unset or empty variable, or a null window, does nothing. A failure to listen is logged as a
// warning, and the hook, with its server, is deleted.
bool installTestHook(QWidget *mainWindow)
{
    const QString serverName = qEnvironmentVariable("TRELVO_TEST_HOOK");
    if (serverName.isEmpty() || !mainWindow)
        return false;
    auto *hook = new TestHook(mainWindow, serverName);
    if (hook->isListening())
        return true;
    qWarning("test hook: cannot listen on %s: %s", qPrintable(serverName),
             qPrintable(hook->errorString()));
    delete hook;
    return false;
}
