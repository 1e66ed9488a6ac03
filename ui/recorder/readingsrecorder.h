#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class QIODevice;

// One channel's texts of one display pass, as the panel shows them.
struct RecordedReading
{
    int channel = 0;   // 1 to 32
    QString voltage;   // mV text; "OL" is written instead when overload is set
    QString frequency; // kHz text, empty for a DC channel
    bool overload = false;
};

// What the first row of a recording says about the module.
struct RecordingInfo
{
    QString moduleSerial;
    QString adcFrequency; // "100 кГц"
    QString mode;         // the operating mode's text
};

// Records readings to "trelvo-readings-YYYYMMDD-HHMMSS.csv": UTF-8, RFC 4180,
// one column pair per channel and an event column. Every row reaches the
// operating system before the call that writes it returns, so a crash loses
// at most the row being written. On a write failure the recording stops,
// failed() fires once and the rows already written stay.
class ReadingsRecorder : public QObject
{
    Q_OBJECT
public:
    static constexpr int kChannels = 32;

    // Opens the file at path for writing (a test seam; the default opens a
    // QFile that must not exist yet).
    using DeviceFactory = std::function<std::unique_ptr<QIODevice>(const QString &path)>;

    explicit ReadingsRecorder(QObject *parent = nullptr);
    ~ReadingsRecorder() override;
    void setDeviceFactory(DeviceFactory factory);

    // Starts a new file in folder named after now, writes the header and the
    // start event. Emits failed and returns false if the file can't be made.
    bool start(const QString &folder, const RecordingInfo &info,
               const QDateTime &now = QDateTime::currentDateTime());
    void stop();

    // One row of the pass's readings; nothing when readings is empty.
    void addReadings(const QDateTime &time, const QVector<RecordedReading> &readings);
    // A row with only the time and the event text.
    void addEvent(const QDateTime &time, const QString &text);

    bool isRecording() const { return device_ != nullptr; }
    // Full path of the current or last file.
    QString fileName() const { return fileName_; }
    // Rows written after the header (readings and events).
    int rows() const { return rows_; }

    static QString fileNameFor(const QDateTime &time);
    static QByteArray headerLine();
    static QString timeText(const QDateTime &time);
    // A field as RFC 4180 wants it: quoted when it holds a comma, quote or line break.
    static QString csvField(const QString &text);
    static QString startEventText(const RecordingInfo &info);
    // "Канал 3: 2.5 В, AC", or "Канал 3: выключен" for a channel taken out.
    static QString channelEventText(int channel, bool enabled, const QString &rangeText,
                                    const QString &typeText);
    static QString linkLostText();
    static QString linkBackText();
    // For the status line: "Запись: trelvo-readings-….csv, строк: 12".
    QString statusText() const;

signals:
    void failed(const QString &fileName, const QString &reason);
    void rowsChanged(int rows);

private:
    // A row of empty cells but its time.
    static QStringList emptyRow(const QDateTime &time);
    void writeRow(const QStringList &fields);
    void fail(const QString &reason);

    DeviceFactory factory_;
    std::unique_ptr<QIODevice> device_;
    QString fileName_;
    int rows_ = 0;
};
