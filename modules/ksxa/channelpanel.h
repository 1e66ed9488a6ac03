#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>

#include "customcheckbox.h"

class QCheckBox;
class QComboBox;
#include <QGridLayout>
class QLineEdit;
class QWidget;

namespace Ui {
class KsxaSettings;
class KsxaControls;
} // namespace Ui

// One channel row as the panel's snapshot holds it.
struct ChannelRowState
{
    int channel = 0;      // 1..32
    bool checked = false; // the check box is checked
    bool enabled = false; // the check box's own enabled flag
    int rangeIndex = -1; // 0..3 ("10 В","2.5 В","0.6 В","0.15 В") by the selector's text, -1 none
    int voltageType = -1;   // 0 = "AC", 1 = "DC", -1 = neither
    bool hasFields = false; // both reading fields exist (a form may lack one)
};

// What one display pass shows in one row.
struct ChannelReading
{
    int channel = 0;       // 1..32
    QString voltage;       // text of lineEditVoltageChN; empty clears it
    QString frequency;     // text of lineEditFrequencyChN; empty clears it
    bool overload = false; // voltage field shows "OL" in red with overloadTip as tooltip
    QString overloadTip;
};

// How the reading fields of one row are to be formatted from now on: they
// are sized once for the widest text this allows.
struct ReadingFormat
{
    int channel = 0;           // 1..32
    int rangeIndex = 0;        // 0..3, the row's own range (its full scale)
    int voltageDecimals = 0;   // decimals of the voltage, mV
    int frequencyDecimals = 0; // decimals of the frequency, kHz
};
Q_DECLARE_METATYPE(QVector<ChannelReading>)
Q_DECLARE_METATYPE(QVector<ReadingFormat>)

// The module's two panels: the settings panel's masters and the 32 channel
// rows of the controls panel. It lives in the GUI thread. Only that thread
// touches a widget; every other thread reads the SNAPSHOT, a copy of each
// control's state that the GUI thread writes from the controls' own change
// signals, and changes a control with setWidgetAndWait. The six suppression
// tokens of the rules live here too, with the record of which change each
// released token belongs to.
class ChannelPanel : public QObject
{
    Q_OBJECT
public:
    // Kinds of control state the rules read and change.
    enum class Value
    {
        Checked,
        CheckState,
        Enabled, // the control's own enabled flag, not the effective state
        CurrentIndex
    };
    // The suppression tokens: one per group of controls that the rules also
    // change by program; each counts the change notifications still to come.
    enum Token
    {
        NoToken = -1,
        MasterChannels,
        MasterRange,
        MasterVoltageType,
        ChannelCheck,
        ChannelRange,
        ChannelVoltageType,
        TokenCount
    };
    // Ids of the settings panel's controls; the row controls come after them.
    enum MasterId
    {
        FrequencyId,
        MasterRangeId,
        MasterVoltageTypeId,
        ModeId,
        MasterCheckId,
        MasterIdCount
    };
    // A row by control id; -1 for a control the form lacks.
    struct Row
    {
        int channel = 0;
        int check = -1;
        int range = -1;
        int voltageType = -1;
        QVector<int> widgets; // the six row widgets (selectors, fields, unit labels)
    };

    static const int kChannels = 32;

    // GUI thread.
    explicit ChannelPanel(QObject *parent = nullptr);
    ~ChannelPanel() override;

    // --- Building (GUI thread) -------------------------------------------
    // Builds the settings form on host with "Все каналы", the frequency items
    // and the partial master state, and takes its controls into the snapshot.
    void buildSettings(Ui::KsxaSettings *form, QWidget *host, const QVector<double> &frequencies);
    // Builds the controls form on host and takes the rows, in the creation
    // order of their check boxes, into the snapshot.
    void buildControls(Ui::KsxaControls *form, QWidget *host);
    bool hasSettings() const; // any thread
    bool hasControls() const; // any thread
    // The master check box and its layout, which the module deletes at its end. GUI thread.
    Ui::CustomCheckBox *masterCheckBox() const { return m_masterCheck.data(); }
    QGridLayout *masterCheckLayout() const { return m_masterLayout.data(); }
    QWidget *widget(int id) const;              // GUI thread; null when gone
    QVector<QLineEdit *> readingFields() const; // GUI thread, every row's two fields

    // --- Snapshot (any thread) ---------------------------------------------
    int value(int id, Value what) const; // -2 for no such control
    bool checked(int id) const { return value(id, Value::Checked) == 1; }
    bool enabled(int id) const { return value(id, Value::Enabled) == 1; }
    int currentIndex(int id) const { return value(id, Value::CurrentIndex); }
    // Position of the item with exactly this text in a selector, -1 when none.
    int itemIndex(int id, const QString &text) const;
    // True when the selector currently shows the item with exactly this text.
    bool shows(int id, const QString &text) const;
    // Range index (0..3) of a selector's current item by its text, -1 when none.
    int rangeIndexOf(int id) const;
    QVector<Row> rowTable() const; // panel order
    Row rowOf(int channel) const;  // channel 0 when there is no such row
    // Channel of a row control (check box or selector) given as a signal's
    // sender; 0 when it is none. The pointer is only compared.
    int channelOf(const QObject *control) const;
    int idOf(const QObject *control) const; // -1 when unknown; only compared
    int channelOfId(int id) const;          // channel of a row's check box or selector, else 0

    ChannelRowState row(int channel) const; // channel 1..32
    QVector<ChannelRowState> rows() const;  // panel order (creation order of the check boxes)

    // True once a host or one of the controls has started to go: nothing of
    // the panel is changed any more.
    bool isClosed() const { return m_closed.load(); }

    // --- Tokens (any thread) -------------------------------------------
    // Takes a token only for the notification that a program change caused:
    // same control, same new value.
    bool takeToken(Token token, const QObject *control, int value);
    QVector<int> tokens() const; // counts, in Token order

    // --- Changes (any thread) ------------------------------------------
    // Applies the change in the GUI thread and returns once the control shows
    // it and the snapshot is updated; false when the change did not land. It
    // gives up when this thread is asked to end (interruption) or the panel
    // closes. With a token, one is released just before a change that will
    // notify, unless the control changed since the caller read it (the
    // operator's own notification then runs its rule).
    bool setWidgetAndWait(int id, Value what, int wanted, Token token = NoToken);
    // Shows one display pass: one queued call to the GUI thread per pass.
    void showReadings(const QVector<ChannelReading> &readings);
    // Sizes the reading fields for the widest text each row's format can
    // produce. One queued call to the GUI thread.
    void setReadingFormats(const QVector<ReadingFormat> &formats);
    // The receiver's trouble as the status line shows it, empty when frames
    // arrive; receiverFailureChanged follows in the GUI thread when it changes.
    // Any thread.
    void setReceiverFailure(const QString &text);

    // The panel's own texts: a range selector's item for a range index (empty
    // for none), and the two operating-mode items.
    static QString rangeText(int rangeIndex);
    static QString differentialText();
    static QString commonGroundText();
    // Ends the program at once when a connection the panel needs was not made:
    // a panel without its wiring would silently ignore the operator.
    static void ensureConnected(const QMetaObject::Connection &connection, const char *what);

    // Widest text a reading field can show in this format (GUI-free, for tests too).
    static QString widestVoltageText(int rangeIndex, int decimals);
    static QString widestFrequencyText(int decimals);

signals:
    // GUI thread. The texts one display pass put in the rows, two cells per
    // channel in channel order (mV, kHz): empty for a channel without a new
    // reading in the pass, "OL" for an overloaded one. Not emitted for a pass
    // that only cleared fields.
    void readingsShown(const QStringList &cells);
    // GUI thread. A row's check box, range or type changed (by the operator or
    // a rule): its state after the change. rangeIndex and voltageType as in
    // ChannelRowState.
    void channelRowChanged(int channel, bool checked, int rangeIndex, int voltageType);
    // GUI thread. The receiver's failure text changed; empty once frames arrive.
    void receiverFailureChanged(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Control
    {
        QPointer<QWidget> widget; // GUI thread only
        QStringList items;        // a selector's item texts; fixed once built
        // The snapshot: written by the GUI thread, read under m_lock.
        bool checked = false;
        int checkState = 0;
        bool enabled = false;
        int currentIndex = -1;
    };
    struct Fields
    {
        QPointer<QLineEdit> voltage;
        QPointer<QLineEdit> frequency;
        int voltageKey = -1; // format the voltage field was last sized for
        int frequencyKey = -1;
    };

    int addControl(QWidget *widget); // GUI thread
    void refresh(int id);            // GUI thread: copies the control's state
    void closeWhenDestroyed(QObject *object);
    void close();
    // Runs work on this panel in the GUI thread, later; dropped with the panel.
    void postToGui(const std::function<void(ChannelPanel *)> &work);
    void applyReadings(const QVector<ChannelReading> &readings); // GUI thread
    void applyFormats(const QVector<ReadingFormat> &formats);    // GUI thread
    void releaseToken(Token token, int id, int value);           // GUI thread

    // guards m_controls (snapshot fields, items, and each widget pointer while
    // another thread posts to it), m_rows, m_rowOf, m_hasFields, m_idOf, and
    // the moment m_closed is set
    mutable QMutex m_lock;
    QVector<Control> m_controls;
    QVector<Row> m_rows;                  // panel order
    int m_rowOf[kChannels + 1];           // channel -> index into m_rows, -1 when absent
    bool m_hasFields[kChannels + 1] = {}; // both reading fields of the channel exist
    QHash<const QObject *, int> m_idOf;   // control -> id
    bool m_settingsBuilt = false;
    bool m_controlsBuilt = false;
    std::atomic<bool> m_closed{false};

    // One counting semaphore per Token: guards nothing, it counts the change
    // notifications still to be absorbed by the rules.
    QSemaphore m_tokens[TokenCount];
    mutable QMutex m_tokenLock; // guards m_pendingTokens, so that its counts match m_tokens
    // (control id, value shown after the change) -> tokens released for it, not yet taken
    QHash<QPair<int, int>, int> m_pendingTokens;

    mutable QMutex m_failureLock; // guards m_receiverFailure
    QString m_receiverFailure;    // last text handed to the GUI thread

    QPointer<Ui::CustomCheckBox> m_masterCheck; // GUI thread only
    QPointer<QGridLayout> m_masterLayout;       // GUI thread only
    Fields m_fields[kChannels + 1];             // GUI thread only
};
