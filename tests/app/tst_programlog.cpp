/*
 * Tests the program log handler. Each Qt message either becomes one line of the form "[yyyy.MM.dd
 * hh:mm:ss:zzz X] text" in trelvo.log in the current directory, stored in Windows-1251 and echoed
 * to stderr, or is dropped without trace. Further cases cover rotation into the lowest free
 * trelvo-N.log.zip once the old log reaches 1048576 bytes, archive failures that must lose
 * nothing, concurrent writers, queued forwarding of critical messages to a registered window's
 * popupError slot, and codec setup. init gives every test a fresh working directory and no
 * registered window, StderrCapture lets the echo be compared, and the binary reruns itself as a
 * child for the fatal case.
 */
#include "programlog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>
#include <QThread>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// When this variable is set, main runs the child mode that logs one fatal message instead of the
// tests.
const char fatalChildVariable[] = "TST_PROGRAMLOG_FATAL";
const QString workDirName = QStringLiteral("Испытания");

// Every test works in a directory named like the bench's own, so paths with
// Cyrillic letters are exercised throughout.
const QRegularExpression linePattern(
    QStringLiteral("^\\[(\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3}) ([IWEF])\\] (.*)$"));

// Calls the handler directly with an empty context, so most tests exercise it without installing
// it as Qt's global handler.
void logMessage(QtMsgType type, const QString &text)
{
    logMessageHandler(type, QMessageLogContext(), text);
}

// Null when Qt lacks the codec; initTestCase verifies it exists so every later use can dereference
// it.
QTextCodec *cp1251()
{
    return QTextCodec::codecForName("Windows-1251");
}

// An empty result means either an empty file or one that could not be opened; tests that must tell
// these apart check existence separately.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// True only if the file opened and every byte was written.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The log's lines, decoded from Windows-1251, line ends dropped.
QStringList logLines(const QByteArray &bytes)
{
    QByteArray text = bytes;
    // Folds CRLF so the same checks work on Windows, where the log ends lines with \r\n; a lone \r
    // stays part of the text.
    text.replace("\r\n", "\n");
    QStringList lines = cp1251()->toUnicode(text).split(QLatin1Char('\n'));
    // A final newline leaves an empty last piece, dropped so the count equals the number of lines.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A log of exactly `size` bytes that looks like a real one (Windows-1251,
// Cyrillic text, line feeds).
QByteArray makeLog(qint64 size)
{
    QByteArray log;
    // Appends numbered lines until the size is reached, then truncates, so the last line is
    // normally cut off without its line feed.
    for (int i = 0; log.size() < size; ++i)
        log += cp1251()->fromUnicode(
            QStringLiteral("[2021.04.26 14:38:38:017 I] Строка журнала %1\n").arg(i));
    log.truncate(int(size));
    return log;
}

// Describes only the first entry of an archive; opened stays false when the file cannot be opened
// as a zip.
struct ArchiveContent
{
    bool opened = false;
    int entries = 0;
    QString name;
    QByteArray data;
    int method = -1;
    bool encrypted = false;
    QDateTime dateTime;
    qint64 compressedSize = 0;
};

ArchiveContent readArchive(const QString &path)
{
    ArchiveContent content;
    QuaZip zip(path);
    // Entry names are decoded as IBM866 here, so archiveEntry compares the name in that encoding.
    zip.setFileNameCodec("IBM866");
    if (!zip.open(QuaZip::mdUnzip))
        return content;
    content.opened = true;
    content.entries = zip.getEntriesCount();
    if (zip.goToFirstFile()) {
        QuaZipFileInfo64 info;
        zip.getCurrentFileInfo(&info);
        content.name = info.name;
        content.method = info.method;
        // Bit 0 of the zip general purpose flags marks an encrypted entry.
        content.encrypted = (info.flags & 1) != 0;
        content.dateTime = info.dateTime;
        content.compressedSize = qint64(info.compressedSize);
        QuaZipFile entry(&zip);
        if (entry.open(QIODevice::ReadOnly))
            content.data = entry.readAll();
    }
    return content;
}

// Sends everything written to stderr into a file until finish().
class StderrCapture
{
public:
    explicit StderrCapture(const QString &path) : m_path(path)
    {
        // Flushes stdio first so output buffered before the switch still reaches the old stderr,
        // not the capture file.
        std::fflush(stderr);
#ifdef _WIN32
        // Keeps a duplicate of the original descriptor 2 for restore.
        m_saved = _dup(2);
        const int fd = _wopen(reinterpret_cast<const wchar_t *>(path.utf16()),
                              _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        // Descriptor 2 now refers to the file, so the descriptor from the open call is no longer
        // needed.
        _dup2(fd, 2);
        _close(fd);
#else
        m_saved = dup(2);
        const int fd =
            open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
#endif
    }
    ~StderrCapture()
    {
        restore();
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Restores stderr before reading, so everything written has been flushed into the file.
    QByteArray finish()
    {
        restore();
        return readBytes(m_path);
    }

private:
    void restore()
    {
        // m_saved is -1 after the first restore, so finish followed by the destructor switches
        // back only once.
        if (m_saved < 0)
            return;
        // Flushes before switching back so buffered output still lands in the capture file.
        std::fflush(stderr);
#ifdef _WIN32
        _dup2(m_saved, 2);
        _close(m_saved);
#else
        dup2(m_saved, 2);
        close(m_saved);
#endif
        m_saved = -1;
    }

    QString m_path;
    int m_saved = -1;
};

} // namespace

// Stands in for the main window: records what reaches its popupError slot.
class PopupSink : public QObject
{
    Q_OBJECT
public:
    // Parallel to threads: entry i was delivered on threads[i].
    QStringList messages;
    QList<QThread *> threads;

public slots:
    void popupError(QString message)
    {
        messages.append(message);
        threads.append(QThread::currentThread());
    }
};

class TestProgramLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void messageHandling_data();
    void messageHandling();
    void lineFormatAndEncoding();
    void droppedMessagesLeaveNoTrace_data();
    void droppedMessagesLeaveNoTrace();
    void fatalIsLoggedThenAborts();
    void logFileCannotBeOpened();

    void rotationThreshold_data();
    void rotationThreshold();
    void archiveNumbering_data();
    void archiveNumbering();
    void archiveEntry();
    void archiveCannotBeCreated();
    void archiveWriteFails_data();
    void archiveWriteFails();
    void concurrentWriters();

    void forwarding_data();
    void forwarding();
    void forwardingIsQueuedAndEndsWithClear();
    void forwardingFromAnotherThread();
    void nestedMessageDoesNotDeadlock();

    void codecsKeepPathsWorking();

private:
    // Relative to the current directory, which init points at this test's own directory.
    QString logPath() const { return QDir::current().filePath(QStringLiteral("trelvo.log")); }
    QString path(const QString &name) const { return QDir::current().filePath(name); }
    // Outside the log directory, so it never looks like part of the log.
    QString capturePath() const
    {
        return QDir(m_tmp->path()).filePath(QStringLiteral("stderr.txt"));
    }

    QString m_startDir;
    std::unique_ptr<QTemporaryDir> m_tmp;
};

void TestProgramLog::initTestCase()
{
    QVERIFY(cp1251());
    // Kept so cleanup can leave the temporary directory before it is deleted.
    m_startDir = QDir::currentPath();
}

void TestProgramLog::init()
{
    // A new directory for every test function and data row, so no log or archive carries over.
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    QVERIFY(QDir(m_tmp->path()).mkdir(workDirName));
    QVERIFY(QDir::setCurrent(QDir(m_tmp->path()).filePath(workDirName)));
    // Starts without a registered window, whatever an earlier test left.
    clearMainWindowForLog();
}

void TestProgramLog::cleanup()
{
    clearMainWindowForLog();
    QDir::setCurrent(m_startDir);
    // Deleted only after leaving it, since a current directory cannot be removed on Windows.
    m_tmp.reset();
}

void TestProgramLog::messageHandling_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label"); // empty: dropped

    // An empty label means the message is dropped; otherwise it is the level letter expected in
    // the line.
    QTest::newRow("info") << int(QtInfoMsg) << QStringLiteral("Запуск программы") << "I";
    QTest::newRow("warning") << int(QtWarningMsg) << QStringLiteral("Нет ответа") << "W";
    QTest::newRow("critical") << int(QtCriticalMsg)
                              << QStringLiteral("Ошибка открытия модуля. Ошибка 5 (нет связи)")
                              << "E";
    // Debug messages are never written.
    QTest::newRow("debug") << int(QtDebugMsg) << QStringLiteral("Сборка от") << "";
    // Dropped only for warnings that begin with "setGeometry", case-sensitively, as the next three
    // rows show.
    QTest::newRow("setGeometry warning")
        << int(QtWarningMsg) << QStringLiteral("setGeometry: Unable to set geometry") << "";
    QTest::newRow("SetGeometry warning")
        << int(QtWarningMsg) << QStringLiteral("SetGeometry: x") << "W";
    QTest::newRow("setGeometry later")
        << int(QtWarningMsg) << QStringLiteral("x setGeometry") << "W";
    QTest::newRow("setGeometry as info") << int(QtInfoMsg) << QStringLiteral("setGeometry") << "I";
    // The %-markers must appear literally: the text may not pass through QString::arg.
    QTest::newRow("place markers")
        << int(QtInfoMsg) << QStringLiteral("значение %1 и %3, 100%2%") << "I";
    QTest::newRow("place markers critical")
        << int(QtCriticalMsg) << QStringLiteral("%3%2%1") << "E";
    // An empty text still yields a full line, ending right after the label.
    QTest::newRow("empty text") << int(QtInfoMsg) << QString() << "I";
}

void TestProgramLog::messageHandling()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QString, label);

    StderrCapture capture(capturePath());
    logMessage(QtMsgType(type), text);
    const QByteArray echoed = capture.finish();

    if (label.isEmpty()) {
        // A dropped message does not even create the log file.
        QVERIFY(!QFileInfo::exists(logPath()));
        QVERIFY(echoed.isEmpty());
        return;
    }
    const QStringList lines = logLines(readBytes(logPath()));
    QCOMPARE(lines.size(), 1);
    const QRegularExpressionMatch match = linePattern.match(lines.first());
    QVERIFY2(match.hasMatch(), qPrintable(lines.first()));
    QCOMPARE(match.captured(2), label);
    QCOMPARE(match.captured(3), text);
    // The same line on stderr, in the local 8-bit encoding, one per line.
    QCOMPARE(QString::fromLocal8Bit(echoed), lines.first() + QLatin1Char('\n'));
}

void TestProgramLog::lineFormatAndEncoding()
{
    const QString text = QStringLiteral("Завершение работы");
    // before and after bracket the time stamp; the 1 ms slack below allows for millisecond
    // truncation.
    const QDateTime before = QDateTime::currentDateTime();
    {
        StderrCapture capture(capturePath());
        logMessage(QtInfoMsg, text);
    }
    const QDateTime after = QDateTime::currentDateTime();

    const QByteArray raw = readBytes(logPath());
    // Windows-1251 on disk, whatever the locale: no UTF-8 in the file.
    QVERIFY(raw.contains(cp1251()->fromUnicode(text)));
    QVERIFY(!raw.contains(text.toUtf8()));
#ifdef _WIN32
    // Line endings follow the platform: CRLF on Windows, a bare LF elsewhere.
    QVERIFY(raw.endsWith("\r\n"));
#else
    QVERIFY(raw.endsWith('\n') && !raw.endsWith("\r\n"));
#endif
    const QString line = logLines(raw).value(0);
    const QRegularExpressionMatch match = linePattern.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    // Exactly one space separates the stamp, the label and the text.
    QCOMPARE(line, QStringLiteral("[%1 I] Завершение работы").arg(match.captured(1)));
    const QDateTime stamp =
        QDateTime::fromString(match.captured(1), QStringLiteral("yyyy.MM.dd hh:mm:ss:zzz"));
    QVERIFY(stamp.isValid());
    QVERIFY2(stamp >= before.addMSecs(-1) && stamp <= after.addMSecs(1),
             qPrintable(match.captured(1)));
}

void TestProgramLog::droppedMessagesLeaveNoTrace_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::newRow("debug") << int(QtDebugMsg) << QStringLiteral("отладка");
    QTest::newRow("setGeometry") << int(QtWarningMsg)
                                 << QStringLiteral("setGeometry: Unable to set geometry");
}

void TestProgramLog::droppedMessagesLeaveNoTrace()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    // Over the threshold: a logged message would rotate; a dropped one must not.
    const QByteArray old = makeLog(ProgramLog::rotateAbove + 100);
    // The old log is 100 bytes over ProgramLog::rotateAbove, so any message that is written would
    // archive it first.
    QVERIFY(writeBytes(logPath(), old));

    StderrCapture capture(capturePath());
    logMessage(QtMsgType(type), text);
    // Neither an echo, nor a change to the file, nor an archive: the message is discarded before
    // anything happens.
    QVERIFY(capture.finish().isEmpty());
    QCOMPARE(readBytes(logPath()), old);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("trelvo-1.log.zip"))));
}

void TestProgramLog::fatalIsLoggedThenAborts()
{
    // The child is this same test binary; the variable makes main log one fatal message with the
    // handler installed, and the shared working directory puts its log here.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(fatalChildVariable), QStringLiteral("Сбой питания %1"));
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(QDir::currentPath());
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted(10000));
    QVERIFY(child.waitForFinished(30000));
    // abort(): a crash on Unix, a non-zero exit code on Windows.
    QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);

    // The fatal line was written before the process aborted, with its %1 kept literally.
    const QStringList lines = logLines(readBytes(logPath()));
    QCOMPARE(lines.size(), 1);
    const QRegularExpressionMatch match = linePattern.match(lines.first());
    QVERIFY2(match.hasMatch(), qPrintable(lines.first()));
    QCOMPARE(match.captured(2), QStringLiteral("F"));
    QCOMPARE(match.captured(3), QStringLiteral("Сбой питания %1"));
    // The echo is in the local 8-bit encoding, unlike the file.
    QVERIFY(child.readAllStandardError().contains(lines.first().toLocal8Bit()));
}

void TestProgramLog::logFileCannotBeOpened()
{
    // A directory where the log should be: the line still reaches stderr.
    QVERIFY(QDir::current().mkdir(QStringLiteral("trelvo.log")));
    // A directory named trelvo.log makes opening the log file fail.
    StderrCapture capture(capturePath());
    logMessage(QtCriticalMsg, QStringLiteral("Нет связи"));
    const QByteArray echoed = capture.finish();
    // The handler leaves the obstacle in place and writes only to stderr.
    QVERIFY(QFileInfo(logPath()).isDir());
    QVERIFY(QString::fromLocal8Bit(echoed).endsWith(QStringLiteral(" E] Нет связи\n")));
}

void TestProgramLog::rotationThreshold_data()
{
    QTest::addColumn<qint64>("oldSize");
    QTest::addColumn<bool>("rotates");
    // The threshold is 1048576 bytes: one byte less and the line is appended; that size or more
    // and the old log is archived before the line is written.
    QTest::newRow("1 048 575 bytes: appended") << qint64(1048575) << false;
    QTest::newRow("1 048 576 bytes: archived first") << qint64(1048576) << true;
    QTest::newRow("far over the threshold") << qint64(3 * 1048576 + 7) << true;
}

void TestProgramLog::rotationThreshold()
{
    QFETCH(qint64, oldSize);
    QFETCH(bool, rotates);
    const QByteArray old = makeLog(oldSize);
    QVERIFY(writeBytes(logPath(), old));

    {
        StderrCapture capture(capturePath());
        logMessage(QtInfoMsg, QStringLiteral("Новая строка"));
    }
    const QByteArray now = readBytes(logPath());
    const QString archive = path(QStringLiteral("trelvo-1.log.zip"));
    if (!rotates) {
        QVERIFY(!QFileInfo::exists(archive));
        QVERIFY(now.startsWith(old));
        // Everything after the old bytes is exactly the one new line.
        const QStringList added = logLines(now.mid(old.size()));
        QCOMPARE(added.size(), 1);
        QVERIFY(added.first().endsWith(QStringLiteral(" I] Новая строка")));
        return;
    }
    const ArchiveContent content = readArchive(archive);
    QVERIFY(content.opened);
    // The archive holds the old log byte for byte and the fresh log only the new line.
    QCOMPARE(content.data, old);
    const QStringList lines = logLines(now);
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().endsWith(QStringLiteral(" I] Новая строка")));
    // One rotation, even at three times the threshold: the log is never split across several
    // archives.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("trelvo-2.log.zip"))));
}

void TestProgramLog::archiveNumbering_data()
{
    QTest::addColumn<QList<int>>("files");
    QTest::addColumn<QList<int>>("directories");
    QTest::addColumn<int>("expected");
    QTest::newRow("none") << QList<int>() << QList<int>() << 1;
    // The lowest free number is used, filling gaps, and existing archives are never overwritten.
    QTest::newRow("gap at 2") << QList<int>{1, 3} << QList<int>() << 2;
    QTest::newRow("1 and 2 taken") << QList<int>{1, 2} << QList<int>() << 3;
    QTest::newRow("gap at 1") << QList<int>{2} << QList<int>() << 1;
    // A directory with an archive's name is left alone; the next number is used.
    QTest::newRow("directory at 1") << QList<int>() << QList<int>{1} << 2;
}

void TestProgramLog::archiveNumbering()
{
    QFETCH(QList<int>, files);
    QFETCH(QList<int>, directories);
    QFETCH(int, expected);
    // Archive name for number n, relative to the test's directory.
    const auto name = [](int n) { return QStringLiteral("trelvo-%1.log.zip").arg(n); };
    for (int n : files)
        QVERIFY(writeBytes(path(name(n)), "keep " + QByteArray::number(n)));
    for (int n : directories)
        QVERIFY(QDir::current().mkdir(name(n)));
    // Exactly at the threshold, so the warning below forces a rotation.
    const QByteArray old = makeLog(1048576);
    QVERIFY(writeBytes(logPath(), old));

    {
        StderrCapture capture(capturePath());
        logMessage(QtWarningMsg, QStringLiteral("Поворот"));
    }
    QCOMPARE(readArchive(path(name(expected))).data, old);
    for (int n : files)
        QCOMPARE(readBytes(path(name(n))), "keep " + QByteArray::number(n));
    for (int n : directories)
        QVERIFY(QFileInfo(path(name(n))).isDir());
    // Exactly one new archive.
    const QStringList zips = QDir::current().entryList({QStringLiteral("*.zip")}, QDir::Files);
    // Counts files only, so the directory row expects just one zip.
    QCOMPARE(zips.size(), files.size() + 1);
}

void TestProgramLog::archiveEntry()
{
    // 4321 bytes over the threshold, enough to archive.
    QByteArray old = makeLog(1048576 + 4321);
#ifndef _WIN32
    // A carriage return inside a message is text too and must survive.
    old.replace(100, 20, cp1251()->fromUnicode(QStringLiteral("возврат \r каретки")));
#endif
    QVERIFY(writeBytes(logPath(), old));
    const QDateTime before = QDateTime::currentDateTime();
    {
        StderrCapture capture(capturePath());
        logMessage(QtInfoMsg, QStringLiteral("x"));
    }
    const QDateTime after = QDateTime::currentDateTime();

    const ArchiveContent content = readArchive(path(QStringLiteral("trelvo-1.log.zip")));
    QVERIFY(content.opened);
    // A single deflated entry named trelvo.log, unencrypted and smaller than the log; method 8 is
    // deflate in the zip format.
    QCOMPARE(content.entries, 1);
    QCOMPARE(content.name, QStringLiteral("trelvo.log"));
    QCOMPARE(content.data, old);
    QCOMPARE(content.method, 8); // deflate
    QVERIFY(!content.encrypted);
    QVERIFY(content.compressedSize < old.size());
    // Zip time stamps have a resolution of two seconds.
    QVERIFY2(content.dateTime >= before.addSecs(-2) && content.dateTime <= after.addSecs(2),
             qPrintable(content.dateTime.toString(Qt::ISODate)));
}

void TestProgramLog::archiveCannotBeCreated()
{
#ifdef _WIN32
    // Windows test runs cannot rely on creating a dangling symbolic link.
    QSKIP("needs a dangling symbolic link");
#else
    // A link to a place that does not exist: the name counts as free, but the
    // archive cannot be created there (works whatever the user's rights).
    const QString archive = path(QStringLiteral("trelvo-1.log.zip"));
    // The relative target missing/trelvo-1.log.zip does not exist, so creating the archive through
    // the link fails.
    QVERIFY(QFile::link(QStringLiteral("missing/trelvo-1.log.zip"), archive));
    const QByteArray old = makeLog(1048576);
    QVERIFY(writeBytes(logPath(), old));

    StderrCapture capture(capturePath());
    // This message hits the failed archive attempt; the log must keep growing instead.
    logMessage(QtInfoMsg, QStringLiteral("первое"));
    // Nothing lost: the log kept its content and grew by the new line.
    QByteArray now = readBytes(logPath());
    QVERIFY(now.startsWith(old));
    QCOMPARE(logLines(now.mid(old.size())).size(), 1);
    // The link is left untouched and no fallback number is tried.
    QVERIFY(QFileInfo(archive).isSymLink());
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("trelvo-2.log.zip"))));

    // Obstacle gone: the next message rotates everything written so far.
    QVERIFY(QFile::remove(archive));
    logMessage(QtInfoMsg, QStringLiteral("второе"));
    // Restored before reading so stderr is back even if a comparison fails.
    capture.finish();
    QCOMPARE(readArchive(archive).data, now);
    const QStringList lines = logLines(readBytes(logPath()));
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().endsWith(QStringLiteral(" I] второе")));
#endif
}

void TestProgramLog::archiveWriteFails_data()
{
    // Room for the log plus one short line (limit above the log's size by
    // that much) or for all of the archive but its last byte.
    QTest::addColumn<bool>("lastByteOnly");
    QTest::newRow("fails part way") << false;
    QTest::newRow("fails on the last byte") << true;
}

void TestProgramLog::archiveWriteFails()
{
#ifndef Q_OS_LINUX
    QSKIP("needs RLIMIT_FSIZE");
#else
    QFETCH(bool, lastByteOnly);
    // Incompressible content, so the archive needs more room than the log.
    QByteArray old(1048576 + 500000, Qt::Uninitialized);
    QRandomGenerator random(2021);
    random.fillRange(reinterpret_cast<quint32 *>(old.data()), old.size() / 4);

    // Room to append one short line to the log but not for the archive, which needs more than the
    // log's size.
    qint64 limit = old.size() + 64;
    if (lastByteOnly) {
        // The same rotation next door gives the archive's full size.
        const QString here = QDir::currentPath();
        QVERIFY(QDir(m_tmp->path()).mkdir(QStringLiteral("calibration")));
        QVERIFY(QDir::setCurrent(QDir(m_tmp->path()).filePath(QStringLiteral("calibration"))));
        QVERIFY(writeBytes(logPath(), old));
        {
            StderrCapture capture(capturePath());
            logMessage(QtInfoMsg, QStringLiteral("первое"));
        }
        limit = QFileInfo(path(QStringLiteral("trelvo-1.log.zip"))).size() - 1;
        QVERIFY(QDir::setCurrent(here));
        // The limit must still leave room to append the line to the log after the failed rotation.
        QVERIFY(limit > old.size() + 64);
    }
    QVERIFY(writeBytes(logPath(), old));

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = rlim_t(limit);
    // With SIGXFSZ ignored, crossing the file size limit makes the write fail instead of killing
    // the process.
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    {
        StderrCapture capture(capturePath());
        logMessage(QtInfoMsg, QStringLiteral("первое"));
    }
    // The limit and signal disposition are restored before any check, so a failing comparison
    // cannot leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);

    const QString archive = path(QStringLiteral("trelvo-1.log.zip"));
    // The failed archive must be removed, not left half written.
    QVERIFY2(!QFileInfo::exists(archive), "an incomplete archive was left behind");
    const QByteArray now = readBytes(logPath());
    // The log kept all its bytes and gained exactly the new line.
    QVERIFY(now.startsWith(old));
    QCOMPARE(logLines(now.mid(old.size())).size(), 1);

    // Room again: the next message rotates everything written so far.
    {
        StderrCapture capture(capturePath());
        logMessage(QtInfoMsg, QStringLiteral("второе"));
    }
    // With the limit lifted, the next message archives everything written so far.
    QCOMPARE(readArchive(archive).data, now);
    QCOMPARE(logLines(readBytes(logPath())).size(), 1);
#endif
}

void TestProgramLog::concurrentWriters()
{
    constexpr int threadCount = 4;
    constexpr int perThread = 1300;
    // About 930 bytes a line: some 4.6 MiB in all, four rotations or more.
    const QString padding(900, QChar(0x0436));

    StderrCapture capture(capturePath());
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // Each thread alternates warning and info, so the label check below also confirms
        // per-thread order.
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < perThread; ++i)
                logMessage(i % 2 ? QtInfoMsg : QtWarningMsg,
                           QStringLiteral("поток %1 сообщение %2 ").arg(t).arg(i) + padding);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const QByteArray echoed = capture.finish();

    // Archives numbered 1..n without a gap, each holding a full log.
    const QStringList zips = QDir::current().entryList({QStringLiteral("*.zip")}, QDir::Files);
    // About 4.6 MiB over a 1 MiB threshold must have rotated at least four times.
    QVERIFY2(zips.size() >= 4, qPrintable(zips.join(QLatin1Char(' '))));
    QByteArray all;
    // Archives are read as 1 to n; a gap in the numbering makes one of them fail to open.
    for (int n = 1; n <= zips.size(); ++n) {
        const ArchiveContent content =
            readArchive(path(QStringLiteral("trelvo-%1.log.zip").arg(n)));
        QVERIFY2(content.opened, qPrintable(QString::number(n)));
        QCOMPARE(content.entries, 1);
        // Each archive reached the threshold before it was rotated.
        QVERIFY(content.data.size() >= 1048576);
        all += content.data;
    }
    // Archives in number order followed by the current log give everything in the order it was
    // written.
    all += readBytes(logPath());

    // Every line whole, once, and each thread's lines in the order it logged them.
    const QRegularExpression text(QStringLiteral("^поток (\\d+) сообщение (\\d+) (\\x{0436}+)$"));
    // The index each thread's next line must carry.
    QVector<int> next(threadCount, 0);
    const QStringList lines = logLines(all);
    // No line lost or duplicated across rotations.
    QCOMPARE(lines.size(), threadCount * perThread);
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = linePattern.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line.left(80)));
        const QRegularExpressionMatch t = text.match(m.captured(3));
        // The padding must be complete, so no line was cut or mixed with another.
        QVERIFY2(t.hasMatch() && t.captured(3).size() == padding.size(), qPrintable(line.left(80)));
        const int thread = t.captured(1).toInt();
        QVERIFY(thread >= 0 && thread < threadCount);
        QCOMPARE(t.captured(2).toInt(), next[thread]);
        // Even indices were logged as warnings, odd ones as info.
        QCOMPARE(m.captured(2), QString::fromLatin1(next[thread] % 2 ? "I" : "W"));
        ++next[thread];
    }
    // stderr got the same lines, none torn apart by another thread's.
    const QStringList echoedLines =
        QString::fromLocal8Bit(echoed).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // As many echoed lines as logged lines, each with intact text.
    QCOMPARE(echoedLines.size(), threadCount * perThread);
    for (const QString &line : echoedLines)
        QVERIFY2(text.match(linePattern.match(line).captured(3)).hasMatch(),
                 qPrintable(line.left(80)));
}

void TestProgramLog::forwarding_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<bool>("forwarded");
    // Only critical messages reach the slot, and only while a window is registered.
    QTest::newRow("critical, registered") << int(QtCriticalMsg) << true << true;
    QTest::newRow("critical, not registered") << int(QtCriticalMsg) << false << false;
    QTest::newRow("warning") << int(QtWarningMsg) << true << false;
    QTest::newRow("info") << int(QtInfoMsg) << true << false;
    QTest::newRow("debug") << int(QtDebugMsg) << true << false;
}

void TestProgramLog::forwarding()
{
    QFETCH(int, type);
    QFETCH(bool, registered);
    QFETCH(bool, forwarded);
    PopupSink sink;
    if (registered)
        setMainWindowForLog(&sink);
    // mainWindowForLog reports exactly what was registered, or null.
    QCOMPARE(mainWindowForLog(), registered ? static_cast<QObject *>(&sink) : nullptr);

    const QString text = QStringLiteral("Ошибка 7 (%1 нет ответа)");
    {
        StderrCapture capture(capturePath());
        logMessage(QtMsgType(type), text);
    }
    // The forwarding is a queued call; delivering posted events here lets it arrive before the
    // comparison.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(sink.messages, forwarded ? QStringList{text} : QStringList());
    if (type == QtCriticalMsg) {
        // Logged as well, whether or not it was forwarded.
        QVERIFY(logLines(readBytes(logPath())).value(0).endsWith(QStringLiteral(" E] ") + text));
    }
}

void TestProgramLog::forwardingIsQueuedAndEndsWithClear()
{
    PopupSink sink;
    StderrCapture capture(capturePath());
    // Logged before a window exists, so it is never shown later.
    logMessage(QtCriticalMsg, QStringLiteral("до регистрации"));
    setMainWindowForLog(&sink);
    logMessage(QtCriticalMsg, QStringLiteral("после регистрации"));
    // Queued: nothing is shown from inside the handler.
    QVERIFY(sink.messages.isEmpty());
    // QTRY processes events until the queued call arrives or 5 s pass.
    QTRY_COMPARE_WITH_TIMEOUT(sink.messages, QStringList{QStringLiteral("после регистрации")},
                              5000);

    // Once cleared, no further critical message reaches the sink.
    clearMainWindowForLog();
    QVERIFY(!mainWindowForLog());
    logMessage(QtCriticalMsg, QStringLiteral("после снятия"));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(sink.messages.size(), 1);
    capture.finish();
    // All three messages were logged, forwarded or not.
    QCOMPARE(logLines(readBytes(logPath())).size(), 3);
}

void TestProgramLog::forwardingFromAnotherThread()
{
    PopupSink sink;
    setMainWindowForLog(&sink);
    StderrCapture capture(capturePath());
    // Logged from a thread without an event loop; the call must be queued to the sink's thread.
    std::thread engine([] { logMessage(QtCriticalMsg, QStringLiteral("Ошибка в потоке")); });
    engine.join();
    // Spins this thread's event loop until the queued call is delivered.
    QTRY_COMPARE_WITH_TIMEOUT(sink.messages.size(), 1, 5000);
    QCOMPARE(sink.messages.first(), QStringLiteral("Ошибка в потоке"));
    // The box is always built on the window's (GUI) thread.
    QCOMPARE(sink.threads.first(), QThread::currentThread());
}

void TestProgramLog::nestedMessageDoesNotDeadlock()
{
    // A window without popupError: Qt warns from inside the handler. Through
    // the installed handler, as in the program, the warning must neither
    // deadlock on the writer lock nor be lost: it reaches stderr.
    QObject noSlot;
    setMainWindowForLog(&noSlot);
    // Installed globally so the warning Qt issues about the missing popupError slot comes back
    // into the handler while it is still running.
    const QtMessageHandler previous = qInstallMessageHandler(logMessageHandler);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    StderrCapture capture(capturePath());
    // On a worker thread, so the main thread can detect a hang by timeout.
    std::thread worker([&done] {
        qCritical("%s", QStringLiteral("внешнее сообщение").toUtf8().constData());
        done.set_value();
    });
    const bool returned = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Restored before any check, so a failure cannot leave the handler installed.
    qInstallMessageHandler(previous);
    const QByteArray err = capture.finish();
    if (!returned) {
        // The writer lock is stuck: nothing later can run safely.
        std::fprintf(stderr, "FAIL: the handler deadlocked on a nested message\n");
        std::fflush(stderr);
        // _Exit ends the process without running destructors, since destroying the still-joinable
        // worker would call std::terminate.
        std::_Exit(EXIT_FAILURE);
    }
    worker.join();
    clearMainWindowForLog();

    const QStringList lines = logLines(readBytes(logPath()));
    // Only the outer message is in the file; the nested warning is expected on stderr alone.
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.at(0).endsWith(QStringLiteral(" E] внешнее сообщение")));
    QVERIFY2(err.contains("popupError"), err.constData());
    // Either encoding is accepted for the echo of the outer message.
    QVERIFY2(err.contains(cp1251()->fromUnicode(QStringLiteral(" E] внешнее сообщение"))) ||
                 err.contains(QStringLiteral(" E] внешнее сообщение").toLocal8Bit()),
             err.constData());
}

void TestProgramLog::codecsKeepPathsWorking()
{
#ifndef _WIN32
    const QByteArray localeBefore = QTextCodec::codecForLocale()->name();
#endif
    // After setup the log file codec is Windows-1251; the locale codec is switched to it only on
    // Windows.
    setupTextCodecs();
    QCOMPARE(logFileCodec()->name(), QByteArray("windows-1251"));
#ifdef _WIN32
    QCOMPARE(QTextCodec::codecForLocale()->name(), QByteArray("windows-1251"));
#else
    // File names keep the system's encoding, so Cyrillic paths survive.
    QCOMPARE(QTextCodec::codecForLocale()->name(), localeBefore);
    // File names are still encoded as UTF-8, so the Cyrillic working directory resolves.
    QCOMPARE(QFile::encodeName(workDirName), workDirName.toUtf8());
    {
        StderrCapture capture(capturePath());
        logMessage(QtInfoMsg, QStringLiteral("Запуск программы"));
    }
    // Opened by the UTF-8 bytes of its path, bypassing Qt's own encoding.
    const QByteArray utf8Path =
        (m_tmp->path() + QLatin1Char('/') + workDirName + QStringLiteral("/trelvo.log")).toUtf8();
    // Opening by the raw UTF-8 path proves the file really sits under the Cyrillic directory name.
    FILE *file = std::fopen(utf8Path.constData(), "rb");
    QVERIFY2(file, utf8Path.constData());
    char buffer[256] = {};
    const size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    QVERIFY(QByteArray(buffer, int(got)).contains(cp1251()->fromUnicode(QStringLiteral("Запуск"))));
    // Nothing with a mangled name appeared next to it.
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("stderr.txt"), workDirName}));
#endif
}

int main(int argc, char *argv[])
{
    // Child mode of fatalIsLoggedThenAborts: a fresh process that logs one
    // fatal message through the installed handler.
    const QByteArray fatalText = qgetenv(fatalChildVariable);
    // Child mode for fatalIsLoggedThenAborts.
    if (!fatalText.isEmpty()) {
        QCoreApplication app(argc, argv);
        // Installed as the program does, so qFatal goes through the handler.
        qInstallMessageHandler(logMessageHandler);
        // Qt aborts after the handler returns for a fatal message, so the return below is not
        // reached.
        qFatal("%s", fatalText.constData());
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestProgramLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_programlog.moc"
