/*
 * Writes readings to a CSV file that each recording opens anew. start() picks a free file name,
 * opens it through the device factory and writes the header and a start event. addReadings() and
 * addEvent() fill a row that holds only its time and pass it to writeRow(). writeRow() quotes,
 * writes, flushes, checks the file and counts the row. Any write error goes through fail(), which
 * closes the device before emitting failed(). After that every add does nothing until start() is
 * called again.
 */
#include "readingsrecorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

// A time column, a voltage and frequency pair for each channel, and the event column: 1 + 64 + 1 =
// 66.
constexpr int kColumns = 1 + 2 * ReadingsRecorder::kChannels + 1;

std::unique_ptr<QIODevice> openFile(const QString &path)
{
    auto file = std::make_unique<QFile>(path);
    // Unbuffered: each write goes straight to the system, nothing waits in
    // our own buffer when the program dies. NewOnly: never overwrite a record.
    // A file that did not open is returned closed; the caller reports its error.
    file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
    return file;
}

} // namespace

ReadingsRecorder::ReadingsRecorder(QObject *parent) : QObject(parent), factory_(openFile) {}

ReadingsRecorder::~ReadingsRecorder()
{
    stop();
}

void ReadingsRecorder::setDeviceFactory(DeviceFactory factory)
{
    // A null factory puts back the default, which opens a new unbuffered QFile.
    factory_ = factory ? std::move(factory) : DeviceFactory(openFile);
}

QString ReadingsRecorder::fileNameFor(const QDateTime &time)
{
    return QStringLiteral("trelvo-readings-%1.csv")
        .arg(time.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

QByteArray ReadingsRecorder::headerLine()
{
    QStringList fields{QStringLiteral("time")};
    for (int c = 1; c <= kChannels; ++c)
        fields << QStringLiteral("ch%1_mV").arg(c) << QStringLiteral("ch%1_kHz").arg(c);
    fields << QStringLiteral("event");
    return fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
}

QString ReadingsRecorder::timeText(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString ReadingsRecorder::csvField(const QString &text)
{
    // Fields without special characters pass unchanged. Otherwise inner quotes are doubled and the
    // field is wrapped, so a"b becomes "a""b".
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString ReadingsRecorder::startEventText(const RecordingInfo &info)
{
    return QStringLiteral("Начало записи: модуль %1, частота АЦП %2, режим %3")
        .arg(info.moduleSerial, info.adcFrequency, info.mode);
}

QString ReadingsRecorder::channelEventText(int channel, bool enabled, const QString &rangeText,
                                           const QString &typeText)
{
    if (!enabled)
        return QStringLiteral("Канал %1: выключен").arg(channel);
    return QStringLiteral("Канал %1: %2, %3").arg(channel).arg(rangeText, typeText);
}

QString ReadingsRecorder::linkLostText()
{
    return QStringLiteral("Связь с сервисом потеряна");
}

QString ReadingsRecorder::linkBackText()
{
    return QStringLiteral("Связь с сервисом восстановлена");
}

QString ReadingsRecorder::statusText() const
{
    return QStringLiteral("Запись: %1, строк: %2").arg(QFileInfo(fileName_).fileName()).arg(rows_);
}

bool ReadingsRecorder::start(const QString &folder, const RecordingInfo &info, const QDateTime &now)
{
    // Closes any file still open from an earlier recording, so one recorder never holds two
    // devices.
    stop();
    rows_ = 0;
    // An empty folder means the process's current directory.
    const QDir dir(folder.isEmpty() ? QDir::currentPath() : folder);
    QString path = dir.absoluteFilePath(fileNameFor(now));
    // Two starts within one second must not share (or overwrite) a file.
    for (int i = 2; QFileInfo::exists(path) && i < 100; ++i)
        path = dir.absoluteFilePath(
            fileNameFor(now).replace(QStringLiteral(".csv"), QStringLiteral("-%1.csv").arg(i)));
    // The suffixes run from -2 to -99. If all of them exist, the -99 path is kept, the default
    // NewOnly open fails and start() reports it through failed().
    fileName_ = path;

    std::unique_ptr<QIODevice> device = factory_(path);
    if (!device || !device->isOpen() || !device->isWritable()) {
        // A factory that returned null gives an empty reason text.
        const QString why = device ? device->errorString() : QString();
        emit failed(fileName_, QStringLiteral("не удалось создать файл: %1").arg(why));
        return false;
    }
    device_ = std::move(device);
    // A short header write stops the recording through fail(), which emits failed() once.
    if (device_->write(headerLine()) != headerLine().size()) {
        fail(QStringLiteral("ошибка записи: %1").arg(device_->errorString()));
        return false;
    }
    addEvent(now, startEventText(info));
    // addEvent() may itself have failed and stopped, so the result comes from isRecording() rather
    // than a plain true.
    return isRecording();
}

void ReadingsRecorder::stop()
{
    if (!device_)
        return;
    device_->close();
    device_.reset();
}

QStringList ReadingsRecorder::emptyRow(const QDateTime &time)
{
    QStringList fields;
    fields.reserve(kColumns);
    for (int i = 0; i < kColumns; ++i)
        fields << QString();
    fields[0] = timeText(time);
    return fields;
}

void ReadingsRecorder::addReadings(const QDateTime &time, const QVector<RecordedReading> &readings)
{
    if (!device_ || readings.isEmpty())
        return;
    QStringList fields = emptyRow(time);
    bool any = false;
    for (const RecordedReading &r : readings) {
        // Channels outside 1 to 32 are skipped. If no reading has a valid channel, no row is
        // written.
        if (r.channel < 1 || r.channel > kChannels)
            continue;
        // Channel c fills cells 2c-1 and 2c. For example, channel 3 goes to cells 5 and 6, after
        // the time in cell 0.
        fields[2 * r.channel - 1] = r.overload ? QStringLiteral("OL") : r.voltage;
        fields[2 * r.channel] = r.frequency;
        any = true;
    }
    if (any)
        writeRow(fields);
}

void ReadingsRecorder::addEvent(const QDateTime &time, const QString &text)
{
    if (!device_)
        return;
    QStringList fields = emptyRow(time);
    // The event text takes the last cell, index 65. All channel cells stay empty.
    fields[kColumns - 1] = text;
    writeRow(fields);
}

void ReadingsRecorder::writeRow(const QStringList &fields)
{
    QStringList quoted;
    quoted.reserve(fields.size());
    for (const QString &f : fields)
        quoted << csvField(f);
    const QByteArray line = quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
    if (device_->write(line) != line.size()) {
        fail(QStringLiteral("ошибка записи: %1").arg(device_->errorString()));
        return;
    }
    // A file in a removed folder still takes writes on some systems, which
    // then vanish with it: check that the file is still there.
    if (auto *file = qobject_cast<QFileDevice *>(device_.get())) {
        // Only QFileDevice gets the flush and the existence check. Other devices from a custom
        // factory are trusted on their write count alone.
        if (!file->flush()) {
            fail(QStringLiteral("ошибка записи: %1").arg(file->errorString()));
            return;
        }
        if (!QFileInfo::exists(fileName_)) {
            fail(QStringLiteral("файл или его папка удалены"));
            return;
        }
    }
    // Only rows that were written and checked are counted. The header is never counted.
    ++rows_;
    emit rowsChanged(rows_);
}

void ReadingsRecorder::fail(const QString &reason)
{
    // Stopping first makes this the one and only report of the failure.
    stop();
    emit failed(fileName_, reason);
}
