// Recording readings to CSV: the file's name, header and rows, events, RFC 4180
// quoting, and what a failing disk or a removed folder leaves behind; the
// recording folder taken from the settings.
#include "csvread.h"
#include "readingsrecorder.h"
#include "recordfolder.h"

#include "messagelog.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Fixed local start time shared by the tests: its whole seconds form the file name stamp (040506),
// and its milliseconds (.789) show up in the start row's time cell, so later rows are checked as
// offsets from it.
const QDateTime kStart(QDate(2026, 12, 13), QTime(4, 5, 6, 789), Qt::LocalTime);

// Returns an empty array when the file cannot be opened, so a missing or removed file parses as no
// records rather than failing the read.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Looks a header name up in the recorder's own header line, built once and trimmed of its line
// ending before splitting; an unknown name gives -1.
int column(const QString &name)
{
    static const QStringList header =
        QString::fromUtf8(ReadingsRecorder::headerLine()).trimmed().split(QLatin1Char(','));
    return header.indexOf(name);
}

// A file that takes a given number of bytes and then fails like a full disk.
class FillingFile : public QFile
{
public:
    // room is the number of bytes the file still accepts before it starts failing.
    FillingFile(const QString &path, qint64 room) : QFile(path), room_(room) {}

protected:
    // A write larger than the room left fails whole and writes nothing, so a row is never half on
    // disk; with room 10, a 6-byte write passes and leaves 4, then a 5-byte write fails.
    qint64 writeData(const char *data, qint64 len) override
    {
        if (len > room_) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        room_ -= len;
        return QFile::writeData(data, len);
    }

private:
    qint64 room_;
};

// Module, ADC rate and mode texts that the start row quotes word for word.
RecordingInfo info()
{
    return {QStringLiteral("KSXA-0042"), QStringLiteral("100 кГц"),
            QStringLiteral("С общей землей (32 канала)")};
}

} // namespace

using Readings = QVector<RecordedReading>;
// Lets QFETCH carry Readings, a vector of RecordedReading, through the data tables.
Q_DECLARE_METATYPE(RecordedReading)
using Cells = QMap<QString, QString>;

class TestReadingsRecorder : public QObject
{
    Q_OBJECT
private slots:
    void fileNameAndHeader();
    void startRowNamesModule();
    void rowsCarryTextsAsShown_data();
    void rowsCarryTextsAsShown();
    void eventsAndQuoting_data();
    void eventsAndQuoting();
    void rowsAreOnDiskAtOnce();
    void eventTexts_data();
    void eventTexts();
    void statusNamesFileAndRows();
    void stopClosesAndIgnoresLaterRows();
    void twoStartsInOneSecondMakeTwoFiles();
    void startFails_data();
    void startFails();
    void diskFullMidwayKeepsEarlierRows();
    void removedFolderStopsRecording();
    void recordFolder_data();
    void recordFolder();
};

// The header has 66 cells: time, then an mV and a kHz column for each of channels 1 to 32 (64
// cells), then event.
void TestReadingsRecorder::fileNameAndHeader()
{
    QTemporaryDir dir;
    ReadingsRecorder recorder;
    QVERIFY(recorder.start(dir.path(), info(), kStart));
    QVERIFY(recorder.isRecording());
    QCOMPARE(recorder.fileName(), dir.filePath("trelvo-readings-20261213-040506.csv"));
    const QList<QStringList> records = parseCsv(readAll(recorder.fileName()));
    QVERIFY(!records.isEmpty());
    const QStringList header = records.first();
    QCOMPARE(header.size(), 66);
    QCOMPARE(header.mid(0, 5), (QStringList{"time", "ch1_mV", "ch1_kHz", "ch2_mV", "ch2_kHz"}));
    QCOMPARE(header.mid(61), (QStringList{"ch31_mV", "ch31_kHz", "ch32_mV", "ch32_kHz", "event"}));
    // Checks the raw bytes as well, so nothing such as a byte order mark comes before the header.
    QVERIFY(readAll(recorder.fileName()).startsWith("time,ch1_mV,"));
}

void TestReadingsRecorder::startRowNamesModule()
{
    QTemporaryDir dir;
    ReadingsRecorder recorder;
    QVERIFY(recorder.start(dir.path(), info(), kStart));
    const QList<QStringList> records = parseCsv(readAll(recorder.fileName()));
    // The header plus the start row, which rows() counts as 1.
    QCOMPARE(records.size(), 2);
    const QStringList row = records[1];
    QCOMPARE(row.size(), 66);
    QCOMPARE(row.first(), QStringLiteral("2026-12-13T04:05:06.789"));
    QCOMPARE(row.last(),
             QStringLiteral("Начало записи: модуль KSXA-0042, частота АЦП 100 кГц, режим С общей "
                            "землей (32 канала)"));
    // Cells 1 to 64 are the channel columns; only time and event are filled in the start row.
    for (int i = 1; i < 65; ++i)
        QVERIFY(row[i].isEmpty());
    QCOMPARE(recorder.rows(), 1);
}

void TestReadingsRecorder::rowsCarryTextsAsShown_data()
{
    QTest::addColumn<Readings>("readings");
    QTest::addColumn<Cells>("cells"); // every cell not named here is empty
    // Each reading is channel, mV text, kHz text and an overload flag; the texts go into the file
    // exactly as given.
    QTest::newRow("AC channel") << Readings{{1, "707.107", "0.020", false}}
                                << Cells{{"ch1_mV", "707.107"}, {"ch1_kHz", "0.020"}};
    QTest::newRow("DC channel has no kHz")
        << Readings{{2, "-123.456", "", false}} << Cells{{"ch2_mV", "-123.456"}};
    // An overloaded channel writes OL in place of its mV text but keeps its kHz text.
    QTest::newRow("overloaded") << Readings{{3, "9999.000", "0.020", true}}
                                << Cells{{"ch3_mV", "OL"}, {"ch3_kHz", "0.020"}};
    QTest::newRow("some channels, others empty")
        << Readings{{32, "0.15", "", false}, {5, "1.0000", "12.500", false}}
        << Cells{{"ch32_mV", "0.15"}, {"ch5_mV", "1.0000"}, {"ch5_kHz", "12.500"}};
    QTest::newRow("trailing zeros kept as text")
        << Readings{{10, "100.000", "0.100", false}}
        << Cells{{"ch10_mV", "100.000"}, {"ch10_kHz", "0.100"}};
    // Channels 0 and 33 fall outside 1 to 32 and leave no cell; only channel 4 is written.
    QTest::newRow("channel outside 1..32 dropped")
        << Readings{{0, "1", "", false}, {33, "2", "", false}, {4, "3", "", false}}
        << Cells{{"ch4_mV", "3"}};
}

void TestReadingsRecorder::rowsCarryTextsAsShown()
{
    QFETCH(Readings, readings);
    QFETCH(Cells, cells);
    QTemporaryDir dir;
    ReadingsRecorder recorder;
    // Counts rowsChanged emissions, whose argument is the new row count.
    QSignalSpy rowsSpy(&recorder, &ReadingsRecorder::rowsChanged);
    QVERIFY(recorder.start(dir.path(), info(), kStart));
    const QDateTime t = kStart.addMSecs(500);
    recorder.addReadings(t, readings);
    // An empty batch writes no row and emits nothing, which is why both the row count and the
    // signal count stay at 2 (start row plus one readings row).
    recorder.addReadings(t.addMSecs(500), {}); // a pass without new readings: no row
    QCOMPARE(recorder.rows(), 2);
    QCOMPARE(rowsSpy.count(), 2);
    QCOMPARE(rowsSpy.last().first().toInt(), 2);

    const QList<QStringList> records = parseCsv(readAll(recorder.fileName()));
    QCOMPARE(records.size(), 3);
    const QStringList row = records[2];
    QCOMPARE(row.size(), 66);
    // Start plus 500 ms: 06.789 becomes 07.289.
    QCOMPARE(row[0], QStringLiteral("2026-12-13T04:05:07.289"));
    QCOMPARE(row[65], QString());
    // Walks all 64 channel columns by name; names absent from cells must read back empty, because
    // QMap::value gives an empty string for them.
    for (const QString &name : records[0].mid(1, 64))
        QCOMPARE(row[column(name)], cells.value(name));
}

void TestReadingsRecorder::eventsAndQuoting_data()
{
    QTest::addColumn<QString>("event");
    // Fields holding a comma, quote, CR or LF are quoted, inner quotes are doubled, and each
    // record ends in CRLF, as RFC 4180 sets out.
    QTest::addColumn<QByteArray>("rawTail"); // how the row ends on disk
    QTest::newRow("channel change")
        << "Канал 3: 2.5 В, AC" << QByteArray(",\"Канал 3: 2.5 В, AC\"\r\n");
    QTest::newRow("link lost") << "Связь с сервисом потеряна"
                               << QByteArray(",Связь с сервисом потеряна\r\n");
    QTest::newRow("quote") << "Модуль \"KSXA\"" << QByteArray(",\"Модуль \"\"KSXA\"\"\"\r\n");
    QTest::newRow("line break") << "две\nстроки" << QByteArray(",\"две\nстроки\"\r\n");
    QTest::newRow("lone carriage return") << "a\rb" << QByteArray(",\"a\rb\"\r\n");
    QTest::newRow("carriage return") << "a\r\nb" << QByteArray(",\"a\r\nb\"\r\n");
}

void TestReadingsRecorder::eventsAndQuoting()
{
    QFETCH(QString, event);
    QFETCH(QByteArray, rawTail);
    QTemporaryDir dir;
    ReadingsRecorder recorder;
    QVERIFY(recorder.start(dir.path(), info(), kStart));
    recorder.addEvent(kStart.addSecs(1), event);
    recorder.addReadings(kStart.addSecs(2), {{1, "1.000", "", false}});
    // Start row, event row and readings row; the parsed file adds the header, giving 4 records.
    QCOMPARE(recorder.rows(), 3);
    const QByteArray bytes = readAll(recorder.fileName());
    // On failure, prints the last 200 bytes so the actual row ending can be seen.
    QVERIFY2(bytes.contains(rawTail), bytes.right(200).constData());
    const QList<QStringList> records = parseCsv(bytes);
    QCOMPARE(records.size(), 4);
    QCOMPARE(records[2].size(), 66);
    // The event was added at start plus one second: 06.789 becomes 07.789.
    QCOMPARE(records[2][0], QStringLiteral("2026-12-13T04:05:07.789"));
    QCOMPARE(records[2][65], event);
    for (int i = 1; i < 65; ++i)
        QVERIFY(records[2][i].isEmpty());
    QCOMPARE(records[3][1], QStringLiteral("1.000"));
}

void TestReadingsRecorder::rowsAreOnDiskAtOnce()
{
    QTemporaryDir dir;
    ReadingsRecorder recorder;
    QVERIFY(recorder.start(dir.path(), info(), kStart));
    for (int i = 1; i <= 5; ++i) {
        // After each row the file is read again from outside the recorder; the row must already be
        // complete on disk, so the expected record count is header, start row and i rows.
        recorder.addReadings(kStart.addMSecs(100 * i), {{1, QString::number(i), "", false}});
        // Another reader sees the row while the recording goes on.
        const QList<QStringList> records = parseCsv(readAll(recorder.fileName()));
        QCOMPARE(records.size(), 2 + i);
        QCOMPARE(records.last()[1], QString::number(i));
    }
}

void TestReadingsRecorder::eventTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // The texts come from the recorder's static helpers and are checked both as strings and after
    // a round trip through a file.
    QTest::newRow("AC channel") << ReadingsRecorder::channelEventText(3, true, "2.5 В", "AC")
                                << "Канал 3: 2.5 В, AC";
    QTest::newRow("DC channel") << ReadingsRecorder::channelEventText(32, true, "0.15 В", "DC")
                                << "Канал 32: 0.15 В, DC";
    QTest::newRow("channel off") << ReadingsRecorder::channelEventText(1, false, "10 В", "AC")
                                 << "Канал 1: выключен";
    QTest::newRow("link lost") << ReadingsRecorder::linkLostText() << "Связь с сервисом потеряна";
    QTest::newRow("link back") << ReadingsRecorder::linkBackText()
                               << "Связь с сервисом восстановлена";
}

void TestReadingsRecorder::eventTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
    // Read back from a file, the event cell holds the text whole, comma and all.
    QTemporaryDir dir;
    ReadingsRecorder recorder;
    QVERIFY(recorder.start(dir.path(), info(), kStart));
    // The event row is the file's last record, and its event cell is the last field.
    recorder.addEvent(kStart.addSecs(1), text);
    QCOMPARE(parseCsv(readAll(recorder.fileName())).last().last(), expected);
}

void TestReadingsRecorder::statusNamesFileAndRows()
{
    QTemporaryDir dir;
    ReadingsRecorder recorder;
    QVERIFY(recorder.start(dir.path(), info(), kStart));
    // Eleven readings rows plus the start row make the 12 rows the status text reports.
    for (int i = 0; i < 11; ++i)
        recorder.addReadings(kStart.addMSecs(500 * i), {{1, "1", "", false}});
    QCOMPARE(recorder.statusText(),
             QStringLiteral("Запись: trelvo-readings-20261213-040506.csv, строк: 12"));
}

void TestReadingsRecorder::stopClosesAndIgnoresLaterRows()
{
    QTemporaryDir dir;
    ReadingsRecorder recorder;
    QVERIFY(recorder.start(dir.path(), info(), kStart));
    recorder.addReadings(kStart, {{1, "1", "", false}});
    const QString name = recorder.fileName();
    // After stop, later readings and events must neither write nor count, while fileName() still
    // names the closed file.
    recorder.stop();
    QVERIFY(!recorder.isRecording());
    recorder.addReadings(kStart, {{1, "2", "", false}});
    recorder.addEvent(kStart, QStringLiteral("после"));
    QCOMPARE(recorder.rows(), 2);
    QCOMPARE(recorder.fileName(), name);
    // Header, start row and the one readings row written before stop.
    QCOMPARE(parseCsv(readAll(name)).size(), 3);
}

void TestReadingsRecorder::twoStartsInOneSecondMakeTwoFiles()
{
    QTemporaryDir dir;
    ReadingsRecorder recorder;
    QVERIFY(recorder.start(dir.path(), info(), kStart));
    recorder.addReadings(kStart, {{1, "first", "", false}});
    const QString first = recorder.fileName();
    // The second start falls in the same second, so the timestamped name alone would collide; the
    // recorder must pick a different name.
    QVERIFY(recorder.start(dir.path(), info(), kStart.addMSecs(100)));
    QVERIFY(recorder.fileName() != first);
    // Starting again resets the count to the new file's start row.
    QCOMPARE(recorder.rows(), 1);
    // The first file is untouched.
    QCOMPARE(parseCsv(readAll(first)).size(), 3);
    QCOMPARE(parseCsv(readAll(first)).last()[1], QStringLiteral("first"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
}

void TestReadingsRecorder::startFails_data()
{
    // Each case must make start fail and leave the recorder idle with no rows.
    QTest::addColumn<QString>("folder"); // relative to a temporary folder
    QTest::addColumn<QString>("device"); // opened instead of the file, if any
    QTest::newRow("missing folder") << "missing/deeper"
                                    << "";
    QTest::newRow("file instead of folder") << "plain.txt"
                                            << "";
    // /proc is a Linux folder that refuses new files.
    QTest::newRow("folder taking no files") << "/proc"
                                            << "";
    // The folder itself accepts files; the failure comes from the factory, which opens /dev/full,
    // where every write fails with no space left.
    QTest::newRow("full disk") << "."
                               << "/dev/full";
}

void TestReadingsRecorder::startFails()
{
    QFETCH(QString, folder);
    QFETCH(QString, device);
    QTemporaryDir dir;
    {
        // Created and closed inside the block so that plain.txt exists as a file before the
        // recorder tries to use it as a folder.
        QFile plain(dir.filePath("plain.txt"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }
    ReadingsRecorder recorder;
    if (!device.isEmpty())
        recorder.setDeviceFactory([device](const QString &) {
            auto f = std::make_unique<QFile>(device);
            f->open(QIODevice::WriteOnly | QIODevice::Unbuffered);
            return std::unique_ptr<QIODevice>(std::move(f));
        });
    QSignalSpy failed(&recorder, &ReadingsRecorder::failed);
    QVERIFY(!recorder.start(QDir(dir.path()).absoluteFilePath(folder), info(), kStart));
    QVERIFY(!recorder.isRecording());
    QCOMPARE(failed.count(), 1);
    // The failed signal carries the file path first and a non-empty error text second.
    QVERIFY(failed.first()[0].toString().endsWith("trelvo-readings-20261213-040506.csv"));
    QVERIFY(!failed.first()[1].toString().isEmpty());
    // Readings after a failed start are dropped without a second report.
    recorder.addReadings(kStart, {{1, "1", "", false}});
    QCOMPARE(failed.count(), 1);
    QCOMPARE(recorder.rows(), 0);
}

void TestReadingsRecorder::diskFullMidwayKeepsEarlierRows()
{
    QTemporaryDir dir;
    ReadingsRecorder recorder;
    // Room for the header, the start row and a few reading rows.
    const qint64 room = ReadingsRecorder::headerLine().size() + 1000;
    recorder.setDeviceFactory([room](const QString &path) {
        auto f = std::make_unique<FillingFile>(path, room);
        // NewOnly makes the open fail if the file already exists; Unbuffered sends each write
        // straight to writeData, so the room is spent row by row.
        f->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
        return std::unique_ptr<QIODevice>(std::move(f));
    });
    QSignalSpy failed(&recorder, &ReadingsRecorder::failed);
    QVERIFY(recorder.start(dir.path(), info(), kStart));
    int passes = 0;
    // Stops at the first failed pass; the 100-pass cap keeps the test finite if no failure ever
    // comes.
    while (recorder.isRecording() && passes < 100) {
        ++passes;
        recorder.addReadings(kStart.addMSecs(500 * passes),
                             {{1, QString::number(passes), "", false}});
    }
    QVERIFY(!recorder.isRecording());
    // More than three passes shows that rows were written before the disk filled.
    QVERIFY(passes > 3);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first()[0].toString(), recorder.fileName());
    QVERIFY2(failed.first()[1].toString().contains("No space left on device"),
             qPrintable(failed.first()[1].toString()));

    // Every row before the failing one is there, whole; nothing after it.
    const QList<QStringList> records = parseCsv(readAll(recorder.fileName()));
    // The failing pass adds nothing: with passes 7, the file holds the header, the start row and
    // readings 1 to 6, which is 8 records and 7 counted rows.
    QCOMPARE(records.size(), 2 + passes - 1);
    QCOMPARE(recorder.rows(), 1 + passes - 1);
    // Row 1 + i holds reading i, since row 0 is the header and row 1 the start row.
    for (int i = 1; i < passes; ++i) {
        QCOMPARE(records[1 + i].size(), 66);
        QCOMPARE(records[1 + i][1], QString::number(i));
    }
    // Later passes neither write nor report again.
    recorder.addReadings(kStart.addSecs(100), {{1, "x", "", false}});
    recorder.addEvent(kStart.addSecs(100), QStringLiteral("Связь восстановлена"));
    QCOMPARE(failed.count(), 1);
}

void TestReadingsRecorder::removedFolderStopsRecording()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("records");
    QVERIFY(QDir().mkpath(folder));
    ReadingsRecorder recorder;
    QSignalSpy failed(&recorder, &ReadingsRecorder::failed);
    QVERIFY(recorder.start(folder, info(), kStart));
    recorder.addReadings(kStart.addMSecs(500), {{1, "1", "", false}});
    QCOMPARE(recorder.rows(), 2);
    // The folder, file included, is removed while the recorder still holds the file open.
    QVERIFY(QDir(folder).removeRecursively());
    // This pass must fail, stop the recording and report once with the file's full path.
    recorder.addReadings(kStart.addMSecs(1000), {{1, "2", "", false}});
    QVERIFY(!recorder.isRecording());
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first()[0].toString(),
             QDir(folder).filePath("trelvo-readings-20261213-040506.csv"));
    recorder.addReadings(kStart.addMSecs(1500), {{1, "3", "", false}});
    QCOMPARE(failed.count(), 1);
    // The count stays at the start row plus the one readings row written before the removal.
    QCOMPARE(recorder.rows(), 2);
}

void TestReadingsRecorder::recordFolder_data()
{
    QTest::addColumn<QString>("stored");   // "<tmp>" stands for a fresh temporary folder
    // False leaves the key out of the settings file entirely.
    QTest::addColumn<bool>("present");     // whether the key is in the file at all
    QTest::addColumn<QString>("expected"); // "<tmp>" or "<cwd>"
    QTest::addColumn<bool>("warns");
    QTest::newRow("usable folder") << "<tmp>" << true << "<tmp>" << false;
    // A missing key or an empty value falls back to the current folder without a warning; only a
    // value that names an unusable folder warns.
    QTest::newRow("missing key") << "" << false << "<cwd>" << false;
    QTest::newRow("empty value") << "" << true << "<cwd>" << false;
    QTest::newRow("missing folder") << "<tmp>/nowhere" << true << "<cwd>" << true;
    QTest::newRow("file instead of folder") << "<tmp>/plain.txt" << true << "<cwd>" << true;
    QTest::newRow("folder taking no files") << "/proc" << true << "<cwd>" << true;
}

void TestReadingsRecorder::recordFolder()
{
    QFETCH(QString, stored);
    QFETCH(bool, present);
    QFETCH(QString, expected);
    QFETCH(bool, warns);
    QTemporaryDir tmp;
    {
        QFile plain(tmp.filePath("plain.txt"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }
    // Replaces the placeholders with real paths only now, because the temporary folder exists only
    // at run time.
    stored.replace("<tmp>", tmp.path());
    expected.replace("<tmp>", tmp.path()).replace("<cwd>", QDir::currentPath());
    // The settings file lives in the temporary folder and goes away with it.
    QSettings settings(tmp.filePath("trelvo.ini"), QSettings::IniFormat);
    if (present)
        settings.setValue("Global/RecordFolder", stored);

    MessageLog log;
    // Warnings raised during this call are read back from log by message level.
    QCOMPARE(::recordFolder(settings), expected);
    const QStringList warnings = log.texts(QtWarningMsg);
    if (warns) {
        QCOMPARE(warnings.size(), 1);
        // The single warning must name both the settings key and the rejected value.
        QVERIFY2(warnings.first().contains("Global/RecordFolder") &&
                     warnings.first().contains(stored),
                 qPrintable(warnings.first()));
    } else {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }
    // The operator's value stays as set; a missing key gets its default.
    QCOMPARE(settings.value("Global/RecordFolder").toString(),
             present ? stored : QStringLiteral("."));
}

// Runs the tests under a core application, with no GUI needed.
QTEST_GUILESS_MAIN(TestReadingsRecorder)
#include "tst_readingsrecorder.moc"
