#pragma once

#include "messagelog.h"
#include "moduleksxa.h"

#include <QCheckBox>
#include <QComboBox>
#include <QList>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

// Runs the GUI thread's event loop until the condition holds or the time is
// up; returns the condition. Wakes at least every millisecond, so a module
// thread waiting for a widget change is answered at once.
bool waitFor(const std::function<bool()> &condition, int timeoutMs);

// The ADC module as the program arranges it: the module object in a thread
// of its own, its panels built on host widgets in this (GUI) thread, its
// settings on "trelvo.ini" in a temporary directory.
class PanelFixture
{
public:
    PanelFixture();
    ~PanelFixture();
    PanelFixture(const PanelFixture &) = delete;
    PanelFixture &operator=(const PanelFixture &) = delete;

    // Stores a channel key (group "KSXA") before the panel is built.
    void storeKey(const QString &key, const QVariant &value);
    // Reads a key of group "KSXA" as the file holds it now.
    QVariant storedKey(const QString &key);
    bool hasStoredKey(const QString &key);

    // Creates the module, moves it to its thread, lets it load the settings
    // (unless withSettings is false) and builds the panels (the settings panel
    // only when withSettingsPanel); then settles.
    bool build(bool withSettings = true, bool withSettingsPanel = true);
    // Same panels, built again from the file by a new module (after destroy()).
    bool rebuild() { return build(true); }

    // Waits until the module thread has handled everything queued for it and
    // no suppression token is outstanding.
    bool settle(int timeoutMs = 30000);

    // Ends the module thread (bounded) and deletes the module, whose
    // destructor saves the channel rows. The hosts stay.
    bool destroy(int timeoutMs = 10000);

    // Operator actions, as a click or a choice in the GUI would make them:
    // nothing happens on a disabled widget. Return whether a value changed.
    bool click(QAbstractButton *button);
    bool choose(QComboBox *combo, int index);

    QCheckBox *check(int channel) const;
    QComboBox *range(int channel) const;
    QComboBox *voltageType(int channel) const;
    QList<QWidget *> rowWidgets(int channel) const;
    QCheckBox *master() const;
    QComboBox *masterRange() const;
    QComboBox *masterVoltageType() const;
    QComboBox *mode() const;
    QComboBox *frequency() const;

    // Channel numbers of the check boxes in the order the panel holds them.
    QList<int> panelOrder() const;

    QString iniPath() const { return m_dir.filePath(QStringLiteral("trelvo.ini")); }
    // restart emissions since the fixture was made (all modules it built)
    int restarts() const { return m_restartCounter->load(); }

    // Builds the panels into disabled containers, as the main window's form
    // holds them while no module is selected.
    bool disabledHosts = false;

    ModuleKsxa *module = nullptr;
    QThread *moduleThread = nullptr;
    QSettings *settings = nullptr;
    QPointer<QWidget> settingsHost;
    QPointer<QWidget> controlsHost;
    QPointer<QWidget> reportHost;
    QPointer<QWidget> infoHost;
    QPointer<QWidget> optionsHost;

private:
    QTemporaryDir m_dir;
    std::shared_ptr<std::atomic<int>> m_restartCounter;
};

// The widget's own enabled flag (what setEnabled set), as the panel rules see it.
bool ownEnabled(const QWidget *widget);

// Physical channel (0..31) of a logical-channel byte, as the receiver reads it.
int physicalChannel(unsigned char logicalChannel);

// Checks what must hold whenever the panel has settled; returns an empty
// string when it does, else the first thing that is wrong.
QString panelFault(const PanelFixture &f);
