#include "programlog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QTextCodec>
#include <QTextStream>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char logFileName[] = "trelvo.log";
const char archiveNamePattern[] = "trelvo-%1.log.zip";
const char archiveEntryName[] = "trelvo.log";
const char archiveNameCodec[] = "IBM866";
constexpr qint64 copyChunk = 64 * 1024;

// One writer at a time: guards the log file and its archives (every append
// and every rotation) and windowForLog. Allocated once and never destroyed,
// so a message logged during static destruction still finds it. While it is
// held the handler never waits for another thread. A message emitted from
// inside the handler (by Qt's file classes, the zip library, a failed
// invokeMethod) never comes back here: Qt's per-thread guard on the installed
// handler writes it straight to stderr, so the lock is never taken twice.
QMutex &writerMutex()
{
    static QMutex *const mutex = new QMutex;
    return *mutex;
}

QObject *windowForLog = nullptr; // guarded by writerMutex()

// The one-letter label, or an empty string when the message is dropped.
QString labelFor(QtMsgType type, const QString &message)
{
    switch (type) {
    case QtDebugMsg:
        return QString();
    case QtWarningMsg:
        // Qt's own complaints about window geometry flood the log otherwise.
        return message.startsWith(QLatin1String("setGeometry")) ? QString() : QStringLiteral("W");
    case QtCriticalMsg:
        return QStringLiteral("E");
    case QtFatalMsg:
        return QStringLiteral("F");
    case QtInfoMsg:
        return QStringLiteral("I");
    }
    return QStringLiteral("W");
}

QString formatLine(const QString &label, const QString &message)
{
    // The C locale keeps the time stamp in ASCII digits whatever the system locale.
    const QString stamp = QLocale::c().toString(QDateTime::currentDateTime(),
                                                QStringLiteral("yyyy.MM.dd hh:mm:ss:zzz"));
    // One part after the other, so "%1" or "%3" inside the message stays as it is.
    return QStringLiteral("[%1 %2] %3").arg(stamp).arg(label).arg(message);
}

void echoToStderr(const QString &line)
{
    QByteArray bytes = line.toLocal8Bit();
    // A line end on every platform, or the copies run together into one line
    // on the console; on Windows the C runtime's text-mode stderr makes it CR LF.
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void appendToFile(QFile &file, const QString &line)
{
    QTextStream out(&file);
    out.setCodec(logFileCodec());
    out << line << Qt::endl;
}

QString freeArchiveName()
{
    // The first free number wins, so numbers freed by deleting an archive are
    // reused. Anything already there, a directory too, keeps its number.
    for (int n = 1;; ++n) {
        const QString name = QString::fromLatin1(archiveNamePattern).arg(n);
        if (!QFileInfo::exists(name))
            return name;
    }
}

// Copies the log file into a new archive holding the one entry. Reports the
// size and CRC-32 of what was copied. False when anything failed.
bool writeArchive(const QString &archiveName, qint64 *copied, quint32 *crc)
{
    QFile log(QString::fromLatin1(logFileName));
#ifdef _WIN32
    // Text mode: the archived copy gets bare line feeds.
    const QIODevice::OpenMode mode = QIODevice::ReadOnly | QIODevice::Text;
#else
    // Lines already end in bare line feeds; text mode would only drop every
    // carriage return inside a message.
    const QIODevice::OpenMode mode = QIODevice::ReadOnly;
#endif
    if (!log.open(mode))
        return false;

    // Our own file object: its error after closing tells whether the last
    // buffered bytes reached the disk, which QuaZip does not check.
    QFile archiveFile(archiveName);
    QuaZip zip(&archiveFile);
    zip.setFileNameCodec(archiveNameCodec);
    if (!zip.open(QuaZip::mdCreate))
        return false;

    bool ok = true;
    *copied = 0;
    uLong sum = crc32(0L, Z_NULL, 0);
    {
        QuaZipFile entry(&zip);
        // QuaZipNewInfo stamps the entry with the current time, the time of rotation.
        ok = entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QString::fromLatin1(archiveEntryName)));
        QByteArray chunk;
        while (ok) {
            chunk = log.read(copyChunk);
            if (chunk.isEmpty()) {
                ok = log.error() == QFileDevice::NoError;
                break;
            }
            ok = entry.write(chunk) == chunk.size();
            *copied += chunk.size();
            sum =
                crc32(sum, reinterpret_cast<const Bytef *>(chunk.constData()), uInt(chunk.size()));
        }
        if (entry.isOpen()) {
            entry.close();
            ok = ok && entry.getZipError() == ZIP_OK;
        }
    }
    zip.close(); // closes archiveFile as well
    *crc = quint32(sum);
    return ok && zip.getZipError() == ZIP_OK && archiveFile.error() == QFileDevice::NoError;
}

// Reads the archive back: exactly one entry with the expected name, size and
// CRC-32. Catches what a buffered write or a close may fail to report.
bool archiveHolds(const QString &archiveName, qint64 size, quint32 crc)
{
    QuaZip zip(archiveName);
    zip.setFileNameCodec(archiveNameCodec);
    if (!zip.open(QuaZip::mdUnzip))
        return false;
    bool ok = zip.getEntriesCount() == 1 && zip.goToFirstFile() &&
              zip.getCurrentFileName() == QLatin1String(archiveEntryName);
    if (ok) {
        QuaZipFile entry(&zip);
        ok = entry.open(QIODevice::ReadOnly);
        qint64 read = 0;
        uLong sum = crc32(0L, Z_NULL, 0);
        while (ok) {
            const QByteArray chunk = entry.read(copyChunk);
            if (chunk.isEmpty())
                break;
            read += chunk.size();
            sum =
                crc32(sum, reinterpret_cast<const Bytef *>(chunk.constData()), uInt(chunk.size()));
        }
        if (entry.isOpen()) {
            entry.close();
            ok = ok && entry.getZipError() == UNZ_OK;
        }
        ok = ok && read == size && quint32(sum) == crc;
    }
    zip.close();
    return ok;
}

// Moves the log into the first free archive and empties it. When the archive
// cannot be written in full, the log stays as it is, an archive created here
// is removed, and the next message tries again.
void rotate()
{
    const QString archiveName = freeArchiveName();
    qint64 copied = 0;
    quint32 crc = 0;
    if (!writeArchive(archiveName, &copied, &crc) || !archiveHolds(archiveName, copied, crc)) {
        // The name was free a moment ago, so whatever is there now is ours.
        if (QFileInfo(archiveName).isFile())
            QFile::remove(archiveName);
        return;
    }
    // Reopening for writing empties the log. Should that fail, the log keeps
    // lines that are in the archive as well: doubled, but nothing lost.
    QFile log(QString::fromLatin1(logFileName));
    if (log.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        log.close();
}

bool rotationDue()
{
    const QFileInfo info(QString::fromLatin1(logFileName));
    return info.isFile() && info.size() > ProgramLog::rotateAbove;
}

} // namespace

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Q_UNUSED(context)
    const QString label = labelFor(type, message);
    if (label.isEmpty())
        return;
    const QMutexLocker lock(&writerMutex());
    // Only posts an event: the box is shown later on the window's thread.
    if (type == QtCriticalMsg && windowForLog)
        QMetaObject::invokeMethod(windowForLog, "popupError", Qt::QueuedConnection,
                                  Q_ARG(QString, message));

    const QString line = formatLine(label, message);
    if (rotationDue())
        rotate();
    QFile file(QString::fromLatin1(logFileName));
    // When the log cannot be opened the line still reaches stderr.
    const bool open = file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    echoToStderr(line);
    if (open)
        appendToFile(file, line);
    if (type == QtFatalMsg)
        std::abort();
}

void setMainWindowForLog(QObject *window)
{
    const QMutexLocker lock(&writerMutex());
    windowForLog = window;
}

void clearMainWindowForLog()
{
    // Taking the lock waits out a handler that is posting to the window now.
    const QMutexLocker lock(&writerMutex());
    windowForLog = nullptr;
}

QObject *mainWindowForLog()
{
    const QMutexLocker lock(&writerMutex());
    return windowForLog;
}

void setupTextCodecs()
{
#ifdef _WIN32
    // Missing codec: the default locale codec stays and start-up goes on.
    if (QTextCodec *codec = QTextCodec::codecForName("Windows-1251"))
        QTextCodec::setCodecForLocale(codec);
#endif
    logFileCodec();
}

QTextCodec *logFileCodec()
{
    static QTextCodec *const windows1251 = QTextCodec::codecForName("Windows-1251");
    return windows1251 ? windows1251 : QTextCodec::codecForLocale();
}
