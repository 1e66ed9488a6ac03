/*
 * Fixtures and probes for the UI tests. WorkDir moves the process into a fresh temporary directory
 * for its lifetime, so a trelvo.ini opened relative to the current directory is the test's own,
 * and it moves back on destruction. The other helpers build crates of like modules, bring images
 * to one pixel format, poll for the next modal widget and find an unused port.
 */
#include "uitestsupport.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

// ---------------------------------------------------------------- WorkDir

WorkDir::WorkDir() : m_previous(QDir::currentPath())
{
    if (m_dir.isValid())
        QDir::setCurrent(m_dir.path());
}

WorkDir::~WorkDir()
{
    // The body runs before m_dir's destructor, so the process has left the temporary directory by
    // the time it is removed.
    QDir::setCurrent(m_previous);
}

bool WorkDir::writeIni(const QByteArray &text)
{
    QFile f(iniPath());
    // False when the file cannot be opened or fewer bytes than given were written; Truncate drops
    // any earlier content.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

QByteArray WorkDir::readIni() const
{
    QFile f(iniPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ---------------------------------------------------------------- helpers

Engine::Crate crate(const QString &serial, const QList<int> &slotNumbers, const QString &moduleName)
{
    Engine::Crate c;
    c.serial = serial;
    for (int slot : slotNumbers) {
        Engine::CrateModule m;
        m.slot = slot;
        m.typeId = 2827;
        m.name = moduleName;
        c.modules << m;
    }
    return c;
}

QImage labelImage(const QLabel *label)
{
    return label->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage resourceImage(const QString &path)
{
    // Through a pixmap, as the window loads it, so both sides convert alike.
    return QPixmap(path).toImage().convertToFormat(QImage::Format_ARGB32);
}

void whenModal(std::function<void(QWidget *)> handle, int timeoutMs)
{
    // Both outlive this call, which returns at once; the tick that finishes deletes them, so the
    // ticks need a running event loop such as a dialog's exec().
    auto *timer = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, clock, handle, timeoutMs] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            handle(modal);
            return;
        }
        // Rejecting every visible dialog lets any exec() still waiting return before handle gets
        // nullptr.
        if (clock->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<QDialog *>(w); d && d->isVisible())
                    d->reject();
            handle(nullptr);
        }
    });
    timer->start();
}

quint16 closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1; // nothing listens on port 1 without privileges
    const quint16 port = server.serverPort();
    server.close();
    return port;
}
