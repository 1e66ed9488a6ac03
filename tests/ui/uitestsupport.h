#pragma once

#include "engine.h"
#include "module.h"

#include <QDir>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>

class QLabel;
class QSettings;
class QWidget;

// Stand-in for the ADC module: records what the engine asks of it and
// refuses to open the slots named in failOpen. The engine calls it from the
// GUI thread and from its own thread, so every member is guarded by `lock`.
class FakeModule : public Module
{
public:
    FakeModule() = default;

    void loadSettings(QSettings *settings) override;
    QString name(bool fromModule) override;
    quint16 typeId() override { return 2827; }
    QPixmap icon() override;
    void createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                        QWidget *infoHost, QWidget *optionsHost) override;
    bool open(const QString &crateSerial, int slot) override;
    QString serialNumber() override;
    void revertOptions() override;
    void saveSettings(QSettings *settings) override;
    bool setParameter(const QString &name, double value) override;
    bool checkParameter(const QString &name, double value, QString *errorText) override;
    bool isOpened() override;
    bool start(bool suppress) override;
    bool isRunning() override;
    bool stop() override;
    bool close() override;
    bool optionalFeature() override { return false; }

    // "<serial>/<slot>" of every open call, in order.
    QStringList opens() const;
    // Mutating calls in order: "open A1/2", "start", "stop", "close",
    // "loadSettings", "saveSettings", "revertOptions", "setParameter <name> <value>",
    // "createControls".
    QStringList calls() const;
    void clearCalls();
    void setFailOpen(const QSet<QString> &serialSlots);
    QSettings *settingsSeen() const;
    // Called (on whatever thread) at the module's stop and close.
    void setOnStop(std::function<void()> f);
    void setOnClose(std::function<void()> f);

private:
    mutable QMutex lock; // guards every member below
    QStringList m_calls;
    QStringList m_opens;
    QSet<QString> m_failOpen;
    QSettings *m_settings = nullptr;
    bool m_opened = false;
    bool m_running = false;
    QString m_openedSerial;
    std::function<void()> m_onStop;
    std::function<void()> m_onClose;
};

// Collects the program's log messages of every thread while installed.
class MessageLog
{
public:
    struct Entry
    {
        QtMsgType type;
        QString text;
        int sequence;
    };
    static void install();
    static void uninstall();
    static void clear();
    static QList<Entry> entries();
    static int count(QtMsgType type, const QString &text);
    // Index in the shared sequence of the first message with this text; -1 if none.
    static int sequenceOf(const QString &text);
};

// One counter shared by log messages and module doubles, to check the order
// of events on different threads.
int nextSequence();

// Runs the body in its own temporary working directory and returns to the
// previous one afterwards.
class WorkDir
{
public:
    WorkDir();
    ~WorkDir();
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString iniPath() const { return m_dir.filePath(QStringLiteral("trelvo.ini")); }
    // Writes trelvo.ini with the given text.
    bool writeIni(const QByteArray &text);
    QByteArray readIni() const;

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

Engine::Crate crate(const QString &serial, const QList<int> &slotNumbers,
                    const QString &moduleName = QStringLiteral("KSXA"));

// The image a label shows, in a form comparable to a loaded resource image.
QImage labelImage(const QLabel *label);
QImage resourceImage(const QString &path);

// Calls `handle` with the next modal widget as soon as one is shown (polled,
// bounded by timeoutMs); if none appears in time every visible dialog is
// rejected so that no exec() is left hanging, and `handle` gets nullptr.
void whenModal(std::function<void(QWidget *)> handle, int timeoutMs = 5000);

// A local TCP port on which nothing listens.
quint16 closedPort();
