// Parts of the client libraries that work without the service: channel
// descriptor bytes, the clock, word conversion, error texts, the message
// decoders, and the simulator's scenario reader.
#include "ksxaapi.h"
#include "proto.h"
#include "scenario.h"

#include <QFile>
#include <QTextCodec>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <vector>

using namespace ksxproto;

namespace {

// Adds 16 to the low nibble when bits 4 and 5 are both set. For example, 0x34 has low nibble 4 and
// bits 4–5 equal to 3, so it gives 4 + 16 = 20.
unsigned physicalOf(unsigned char b)
{
    // How the program's receiver decodes the byte.
    return (b & 0x0Fu) + (((b >> 4) & 3u) == 3 ? 16u : 0u);
}

// A descriptor configured as KSXA_SetADC would leave it, without a service.
TKSXA configured(const std::vector<unsigned char> &table)
{
    // Only configuredCount and configuredTable are filled. These are the fields KSXA_ProcessData
    // is run against in the tests below, since no service call takes place here.
    TKSXA m;
    KSXA_Init(&m);
    m.configuredCount = int(table.size());
    std::memcpy(m.configuredTable, table.data(), table.size());
    return m;
}

// Error texts come back as Windows-1251 bytes, so they are decoded before being compared with the
// expected QString literals.
QString decode1251(const char *s)
{
    return QTextCodec::codecForName("Windows-1251")->toUnicode(s);
}

} // namespace

class TestHwapiCodec : public QObject
{
    Q_OBJECT

private slots:
    void createLChannel_data();
    void createLChannel();
    void createLChannelRejectsImpossible_data();
    void createLChannelRejectsImpossible();
    void exactFrequencies_data();
    void exactFrequencies();
    void frequencyArguments();
    void quantisation_data();
    void quantisation();
    void processDataConverts();
    void processDataRejects_data();
    void processDataRejects();
    void errorTexts_data();
    void errorTexts();
    void headerDecoder_data();
    void headerDecoder();
    void payloadDecodersRejectTruncation();
    void defaultScenarioMatchesShippedFile();
    void scenarioErrors_data();
    void scenarioErrors();
    void scenarioValues();
};

// The rows cover all four range indices and both modes. Channels 16 and above appear only with
// mode 1, because channel 16 with mode 0 is listed among the impossible cases.
void TestHwapiCodec::createLChannel_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("range");
    QTest::newRow("ch0 diff 10V") << 0 << 0 << 0;
    QTest::newRow("ch15 diff 0.15V") << 15 << 0 << 3;
    QTest::newRow("ch0 cg 2.5V") << 0 << 1 << 1;
    QTest::newRow("ch7 cg 0.6V") << 7 << 1 << 2;
    QTest::newRow("ch16 cg 10V") << 16 << 1 << 0;
    QTest::newRow("ch20 cg 0.6V") << 20 << 1 << 2;
    QTest::newRow("ch31 cg 0.15V") << 31 << 1 << 3;
}

void TestHwapiCodec::createLChannel()
{
    QFETCH(int, channel);
    QFETCH(int, mode);
    QFETCH(int, range);
    // The byte is checked three ways: by the bit decoding above, by decodeLChannel, and by
    // validTable as a one-entry table.
    const unsigned char b = KSXA_CreateLChannel(channel, mode, range);
    QCOMPARE(int(physicalOf(b)), channel);
    LChannel lc;
    QVERIFY(decodeLChannel(b, &lc));
    QCOMPARE(lc.physical, channel);
    QCOMPARE(lc.mode, mode);
    QCOMPARE(lc.range, range);
    QVERIFY(validTable(&b, 1));
}

void TestHwapiCodec::createLChannelRejectsImpossible_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("range");
    QTest::newRow("channel 32") << 32 << 1 << 0;
    QTest::newRow("channel 16 differential") << 16 << 0 << 0;
    QTest::newRow("mode 2") << 3 << 2 << 0;
    QTest::newRow("range 4") << 3 << 0 << 4;
}

// The rows are a channel past 31, a channel above 15 in mode 0, a mode above 1 and a range above
// 3.
void TestHwapiCodec::createLChannelRejectsImpossible()
{
    QFETCH(int, channel);
    QFETCH(int, mode);
    QFETCH(int, range);
    // The byte must not quietly name another channel: no table accepts it.
    const unsigned char b = KSXA_CreateLChannel(channel, mode, range);
    // Whatever byte KSXA_CreateLChannel returns for impossible arguments, validTable must refuse
    // it.
    QVERIFY(!validTable(&b, 1));
}

void TestHwapiCodec::exactFrequencies_data()
{
    QTest::addColumn<double>("wanted");
    QTest::newRow("20 kHz") << 20000.0;
    QTest::newRow("100 kHz") << 100000.0;
    QTest::newRow("400 kHz") << 400000.0;
}

// These frequencies must be hit exactly. The test requires equality, not nearness, both for the
// reported frequency and for clockHz recomputed from the returned prescaler and divider.
void TestHwapiCodec::exactFrequencies()
{
    QFETCH(double, wanted);
    int prescaler = -1, divider = -1;
    double actual = 0;
    QCOMPARE(KSXA_FindAdcFreqParams(wanted, &prescaler, &divider, &actual), 0);
    QVERIFY(validClock(prescaler, divider));
    QCOMPARE(actual, wanted);
    QCOMPARE(clockHz(std::uint32_t(prescaler), std::uint32_t(divider)), wanted);
    // The caller passes no output for the frequency.
    int p2 = -1, d2 = -1;
    // Passing nullptr for the frequency output must not change which settings are picked.
    QCOMPARE(KSXA_FindAdcFreqParams(wanted, &p2, &d2, nullptr), 0);
    QCOMPARE(p2, prescaler);
    QCOMPARE(d2, divider);
}

void TestHwapiCodec::frequencyArguments()
{
    int p = 7, d = 9;
    // Zero, negative and NaN frequencies are refused. The outputs keep their earlier values 7 and
    // 9, so a failed call writes nothing.
    QVERIFY(KSXA_FindAdcFreqParams(0, &p, &d, nullptr) != 0);
    QVERIFY(KSXA_FindAdcFreqParams(-5, &p, &d, nullptr) != 0);
    QVERIFY(KSXA_FindAdcFreqParams(std::nan(""), &p, &d, nullptr) != 0);
    QCOMPARE(p, 7);
    QCOMPARE(d, 9);
    // Out of reach: the nearest achievable settings, still valid.
    double actual = 0;
    // 5 MHz cannot be reached. The call still succeeds and reports 500000 Hz, the nearest setting
    // it finds.
    QCOMPARE(KSXA_FindAdcFreqParams(5e6, &p, &d, &actual), 0);
    QVERIFY(validClock(p, d));
    QCOMPARE(actual, 500000.0);
    // 0.01 Hz also succeeds, with settings that pass validClock. The test does not check the
    // actual frequency here.
    QCOMPARE(KSXA_FindAdcFreqParams(0.01, &p, &d, &actual), 0);
    QVERIFY(validClock(p, d));
}

void TestHwapiCodec::quantisation_data()
{
    QTest::addColumn<int>("range");
    QTest::addColumn<double>("fullScale");
    QTest::newRow("10 V") << 0 << 10.0;
    QTest::newRow("2.5 V") << 1 << 2.5;
    QTest::newRow("0.6 V") << 2 << 0.6;
    QTest::newRow("0.15 V") << 3 << 0.15;
}

// The step is full scale divided by 32768; for range 0 that is 10 / 32768 ≈ 305 µV. A round trip
// through quantise and codeToVolts may be off by at most half a step, and 1e-15 allows for
// floating-point rounding.
void TestHwapiCodec::quantisation()
{
    QFETCH(int, range);
    QFETCH(double, fullScale);
    const unsigned r = unsigned(range);
    const double step = fullScale / 32768;
    QCOMPARE(rangeStep(r), step);
    for (double v : {0.0, 0.123456 * fullScale, -0.7 * fullScale, 0.999 * fullScale}) {
        const double back = codeToVolts(quantise(v, r), r);
        QVERIFY2(std::fabs(back - v) <= step / 2 + 1e-15, qPrintable(QString::number(v)));
    }
    // Clipped at full scale, both ways.
    QCOMPARE(quantise(2 * fullScale, r), std::int16_t(32767));
    QCOMPARE(quantise(-2 * fullScale, r), std::int16_t(-32768));
    QCOMPARE(quantise(std::nan(""), r), std::int16_t(0));
}

// The three channels use ranges 0, 3 and 1. The six words therefore form two complete channel
// sets, and word i belongs to logical index i % 3.
void TestHwapiCodec::processDataConverts()
{
    // Channels 3 (10 V), 20 (0.15 V) and 0 (2.5 V) in common ground.
    const std::vector<unsigned char> table = {
        KSXA_CreateLChannel(3, 1, 0), KSXA_CreateLChannel(20, 1, 3), KSXA_CreateLChannel(0, 1, 1)};
    TKSXA m = configured(table);
    const double volts[6] = {1.5, -0.1, 2.0, -9.0, 0.149, -2.4};
    const unsigned ranges[3] = {0, 3, 1};
    unsigned words[6];
    for (int i = 0; i < 6; ++i)
        words[i] = makeWord(quantise(volts[i], ranges[i % 3]), unsigned(i % 3), ranges[i % 3]);
    double out[6] = {};
    int count = 6;
    // The last argument set to 1 asks for volts. Each sample may differ from the value put in by
    // one step of its own range.
    QCOMPARE(KSXA_ProcessData(&m, words, out, &count, 1, 1), 0);
    QCOMPARE(count, 6);
    for (int i = 0; i < 6; ++i)
        QVERIFY2(std::fabs(out[i] - volts[i]) <= rangeStep(ranges[i % 3]),
                 qPrintable(QStringLiteral("sample %1: %2").arg(i).arg(out[i])));
    // Raw codes when volts are not asked for.
    count = 3;
    QCOMPARE(KSXA_ProcessData(&m, words, out, &count, 1, 0), 0);
    // With the last argument set to 0, the output holds the raw code: quantise(1.5, 0) converted
    // to double.
    QCOMPARE(out[0], double(quantise(1.5, 0)));
    // No words is not an error.
    count = 0;
    QCOMPARE(KSXA_ProcessData(&m, words, out, &count, 1, 1), 0);
    QCOMPARE(count, 0);
}

// Each row names a corruption applied to the words, how many words to process, and the code
// expected back.
void TestHwapiCodec::processDataRejects_data()
{
    QTest::addColumn<int>("corruption");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("expected");
    QTest::newRow("wrong logical index") << 1 << 4 << KSXA_ERR_BAD_DATA;
    QTest::newRow("wrong range") << 2 << 4 << KSXA_ERR_BAD_DATA;
    QTest::newRow("check byte") << 3 << 4 << KSXA_ERR_BAD_DATA;
    QTest::newRow("reserved bit") << 4 << 4 << KSXA_ERR_BAD_DATA;
    QTest::newRow("starts mid channel set") << 5 << 4 << KSXA_ERR_BAD_DATA;
    // Three words do not make whole sets for a two-channel table. This row is rejected even though
    // the words themselves are untouched.
    QTest::newRow("count not whole sets") << 0 << 3 << KSXA_ERR_BAD_DATA;
    QTest::newRow("negative count") << 0 << -2 << KSXA_ERR_PARAM;
}

void TestHwapiCodec::processDataRejects()
{
    QFETCH(int, corruption);
    QFETCH(int, count);
    QFETCH(int, expected);
    const std::vector<unsigned char> table = {KSXA_CreateLChannel(1, 0, 0),
                                              KSXA_CreateLChannel(2, 0, 2)};
    TKSXA m = configured(table);
    // Two valid sets: logical 0 on range 0, then logical 1 on range 2.
    unsigned words[4] = {makeWord(100, 0, 0), makeWord(-100, 1, 2), makeWord(200, 0, 0),
                         makeWord(-200, 1, 2)};
    switch (corruption) {
    case 1:
        // Word 2 should carry logical index 0 and is given 1.
        words[2] = makeWord(200, 1, 0);
        break;
    case 2:
        // Word 3 keeps logical index 1 but claims range 0 instead of the table's range 2.
        words[3] = makeWord(-200, 1, 0);
        break;
    case 3:
        // Flipping bit 24 must make the word fail the check.
        words[1] ^= 0x01000000u;
        break;
    case 4:
        // Bit 23 is set, and the test requires ProcessData to reject a word with that bit set.
        words[1] |= 0x00800000u;
        break;
    case 5:
        // The first two words are swapped, so the data begins with logical index 1 instead of 0.
        words[0] = makeWord(100, 1, 2);
        words[1] = makeWord(-100, 0, 0);
        break;
    }
    // Both the count and the output buffer start out with known values, so any write made before
    // the error was found would show.
    double out[4] = {7, 7, 7, 7};
    int n = count;
    QCOMPARE(KSXA_ProcessData(&m, words, out, &n, 1, 1), expected);
    // Nothing is half-written on failure.
    QCOMPARE(n, count);
    for (double v : out)
        QCOMPARE(v, 7.0);
}

void TestHwapiCodec::errorTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // Negated codes give the same text as positive ones, and codes with no entry give the
    // unknown-error text.
    QTest::newRow("busy") << KSXA_ERR_BUSY << QStringLiteral("Модуль занят другим соединением");
    QTest::newRow("busy negated") << -KSXA_ERR_BUSY
                                  << QStringLiteral("Модуль занят другим соединением");
    QTest::newRow("lost") << KSXA_ERR_CONNECTION_LOST
                          << QStringLiteral("Связь со службой крейтов потеряна");
    QTest::newRow("running, with ё") << KSXA_ERR_RUNNING << QStringLiteral("Сбор данных уже идёт");
    QTest::newRow("overflow") << -KSXA_ERR_OVERFLOW
                              << QStringLiteral("Переполнение буфера: часть отсчётов потеряна");
    QTest::newRow("unknown") << 12345 << QStringLiteral("Неизвестная ошибка");
    // INT_MIN has no positive counterpart, and it must still get the unknown-error text.
    QTest::newRow("INT_MIN") << int(0x80000000u) << QStringLiteral("Неизвестная ошибка");
}

void TestHwapiCodec::errorTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    // The pointer must not be null. It must also be the same pointer on a second call for the same
    // code.
    const char *s = KSXA_GetErrorString(code);
    QVERIFY(s);
    QCOMPARE(decode1251(s), text);
    // Stable pointer: callers may keep it.
    QCOMPARE(KSXA_GetErrorString(code), s);
}

void TestHwapiCodec::headerDecoder_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    // The header is built with encodeHeader; each bad row changes a copy of it.
    Header h;
    h.op = OpModuleRecv;
    h.seq = 7;
    h.status = -3;
    h.length = 12;
    std::uint8_t good[kHeaderSize];
    encodeHeader(h, good);
    const QByteArray ok(reinterpret_cast<const char *>(good), kHeaderSize);
    QTest::newRow("good") << ok << true;
    // One byte short of the 20 that the later rows index into.
    QTest::newRow("truncated") << ok.left(19) << false;
    QByteArray badMagic = ok;
    badMagic[0] = 'X';
    QTest::newRow("bad magic") << badMagic << false;
    QByteArray huge = ok;
    // Setting bytes 16 to 19 to 0xFF makes the length larger than the 1024 limit passed to
    // decodeHeader below.
    huge[16] = char(0xFF);
    huge[17] = char(0xFF);
    huge[18] = char(0xFF);
    huge[19] = char(0xFF);
    QTest::newRow("oversized length") << huge << false;
}

void TestHwapiCodec::headerDecoder()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    Header h;
    QCOMPARE(decodeHeader(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                          std::size_t(bytes.size()), 1024, &h),
             valid);
    if (valid) {
        // On success, every field that was encoded must come back unchanged, including the
        // negative status.
        QCOMPARE(h.op, std::uint16_t(OpModuleRecv));
        QCOMPARE(h.seq, 7u);
        QCOMPARE(h.status, -3);
        QCOMPARE(h.length, 12u);
    }
}

// Each of the three payloads is decoded at every length from 0 up to its full size, and only the
// full length may succeed. A fourth decode with one extra byte must fail.
void TestHwapiCodec::payloadDecodersRejectTruncation()
{
    // Every prefix of a valid payload is rejected, and so is a trailing byte.
    ConfigReply cfg;
    cfg.name = "KSXA";
    cfg.serial = "7T000123";
    cfg.firmware = 0x0102;
    CratesReply crates;
    // The empty middle serial checks that an empty string still encodes and decodes as its own
    // entry.
    crates.serials = {"1A000001", "", "1A000003"};
    SetAdcRequest adc;
    adc.prescaler = 1;
    adc.divider = 120;
    adc.table = {1, 2, 3};
    const std::vector<std::uint8_t> payloads[] = {encode(cfg), encode(crates), encode(adc)};
    for (int which = 0; which < 3; ++which) {
        std::vector<std::uint8_t> p = payloads[which];
        for (std::size_t len = 0; len <= p.size(); ++len) {
            const bool full = len == p.size();
            ConfigReply c;
            CratesReply cr;
            SetAdcRequest a;
            const bool ok = which == 0   ? decode(p.data(), len, &c)
                            : which == 1 ? decode(p.data(), len, &cr)
                                         : decode(p.data(), len, &a);
            QVERIFY2(ok == full,
                     qPrintable(QStringLiteral("payload %1, %2 bytes").arg(which).arg(len)));
        }
        p.push_back(0);
        ConfigReply c;
        CratesReply cr;
        SetAdcRequest a;
        QVERIFY(!(which == 0   ? decode(p.data(), p.size(), &c)
                  : which == 1 ? decode(p.data(), p.size(), &cr)
                               : decode(p.data(), p.size(), &a)));
    }
    // A final full decode confirms that the serial and firmware fields survive the round trip.
    ConfigReply c;
    const std::vector<std::uint8_t> p = encode(cfg);
    QVERIFY(decode(p.data(), p.size(), &c));
    QCOMPARE(QByteArray::fromStdString(c.serial), QByteArray("7T000123"));
    QCOMPARE(c.firmware, std::uint16_t(0x0102));

    // A name longer than the descriptor's field is refused, not cut or overrun.
    Writer w;
    // A 40-byte name is refused outright. The decoder must neither truncate it nor overrun the
    // descriptor's name field.
    w.str(std::string(40, 'N'));
    w.str("S");
    w.u16(1);
    QVERIFY(!decode(w.buf.data(), w.buf.size(), &c));
    // More words than asked for.
    std::uint32_t words[2];
    std::uint32_t n = 0;
    const std::uint8_t twelve[12] = {};
    // With room for 2 words: 12 bytes (3 words) are too many, 7 bytes are not whole words, and 8
    // bytes give exactly 2 words.
    QVERIFY(!decodeWords(twelve, 12, 2, words, &n));
    QVERIFY(!decodeWords(twelve, 7, 2, words, &n));
    QVERIFY(decodeWords(twelve, 8, 2, words, &n));
    QCOMPARE(n, 2u);
}

// The JSON built into the simulator must match scenarios/default.json byte for byte. The parsed
// result must then have the properties checked below.
void TestHwapiCodec::defaultScenarioMatchesShippedFile()
{
    QFile f(QStringLiteral(KSXSIM_SOURCE_DIR "/scenarios/default.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray shipped = f.readAll();
    QVERIFY(!shipped.isEmpty());
    QCOMPARE(ksxsim::defaultScenarioJson(), shipped);

    ksxsim::Scenario s;
    QString error;
    QVERIFY2(ksxsim::parseScenario(shipped, &s, &error), qPrintable(error));
    // What the program's first screen relies on: two KSXA and another type
    // in the first crate, a second crate without a usable module.
    QVERIFY(s.crates.size() >= 2);
    int ksxa = 0, other = 0;
    // Slots that are not present are skipped. A present slot counts as KSXA only if its type
    // equals KSXA_TYPE_CODE.
    for (const auto &slot : s.crates[0].slotTable) {
        if (slot.present)
            (slot.type == KSXA_TYPE_CODE ? ksxa : other)++;
    }
    QCOMPARE(ksxa, 2);
    QVERIFY(other >= 1);
    for (const auto &slot : s.crates[1].slotTable)
        QVERIFY(!slot.present || slot.type != KSXA_TYPE_CODE);
    // Every channel of a module differs from the others and stays within ±10 V,
    // except the two of the first module (31: DC, 32: sine) that show over-range;
    // channel 1, the one a first start shows, is not one of them.
    // Every channel carries noise of about 0.05 % of its level, at least 100 µV,
    // so readings move like a live instrument's.
    int module = 0;
    // module counts only present KSXA slots, so module 0 is the first KSXA slot in the first
    // crate.
    for (const auto &slot : s.crates[0].slotTable) {
        if (!slot.present || slot.type != KSXA_TYPE_CODE)
            continue;
        QSet<QString> seen;
        for (int i = 0; i < 32; ++i) {
            const auto &c = slot.channels[std::size_t(i)];
            // The peak is |dc| + |amplitude|. The over-range check subtracts four noise levels and
            // the in-range check adds four, so noise cannot blur which side of the limit a channel
            // falls on.
            const double peak = std::fabs(c.dc) + std::fabs(c.amplitude);
            const bool overRange = module == 0 && (i == 30 || i == 31);
            const QString what = QStringLiteral("module %1 channel %2").arg(module).arg(i + 1);
            if (overRange)
                QVERIFY2(peak - 4 * c.noise > 10.5, qPrintable(what));
            else
                QVERIFY2(peak + 4 * c.noise < 10.0, qPrintable(what));
            // Noise must be at least 100 µV and between 0.04 % and 0.06 % of the peak, plus 100 µV
            // of slack. For a 10 V peak that allows 0.004 to 0.0061.
            QVERIFY2(c.noise >= 100e-6 - 1e-12, qPrintable(what));
            QVERIFY2(c.noise >= 0.0004 * peak && c.noise <= 0.0006 * peak + 100e-6,
                     qPrintable(what));
            // The key joins dc, amplitude and frequency. Thirty-two distinct keys mean no two
            // channels of a module have the same signal.
            seen.insert(QStringLiteral("%1/%2/%3").arg(c.dc).arg(c.amplitude).arg(c.frequency));
        }
        QCOMPARE(seen.size(), 32);
        ++module;
    }
    // One over-range channel is DC, the other a sine.
    const auto &first = s.crates[0].slotTable[0].channels;
    // Channel 31 (index 30) must be pure DC beyond 10.5 V. Channel 32 (index 31) must be a sine
    // with a positive frequency and an amplitude above 10.5 V.
    QVERIFY(std::fabs(first[30].dc) > 10.5 && first[30].amplitude == 0.0);
    QVERIFY(first[31].amplitude > 10.5 && first[31].frequency > 0);
}

// Each row gives a bad document, the key path the error must begin with, and a fragment the
// message must contain.
void TestHwapiCodec::scenarioErrors_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("what");
    QTest::newRow("not JSON") << QByteArray("{ \"crates\": [ ") << "(document)"
                              << "not valid JSON";
    QTest::newRow("top level array") << QByteArray("[]") << "(document)"
                                     << "must be an object";
    QTest::newRow("seed string") << QByteArray(R"({"seed": "x"})") << "seed"
                                 << "must be an integer";
    QTest::newRow("crates object") << QByteArray(R"({"crates": {}})") << "crates"
                                   << "must be an array";
    QTest::newRow("serial missing") << QByteArray(R"({"crates": [{}]})") << "crates[0].serial"
                                    << "missing";
    QTest::newRow("serial too long")
        << QByteArray(R"({"crates": [{"serial": "0123456789abcdef"}]})") << "crates[0].serial"
        << "longer than 15 bytes";
    QTest::newRow("open number") << QByteArray(R"({"crates": [{"serial": "A", "open": 1}]})")
                                 << "crates[0].open"
                                 << "must be true or false";
    QTest::newRow("slot out of range")
        << QByteArray(R"({"crates": [{"serial": "A", "slots": [{"slot": 17, "type": 2827}]}]})")
        << "crates[0].slots[0].slot"
        << "must be 1..16";
    QTest::newRow("slot twice")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "type": 5}, {"slot": 2, "type": 5}]}]})")
        << "crates[0].slots[1].slot"
        << "listed twice";
    QTest::newRow("type fraction")
        << QByteArray(R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "type": 2.5}]}]})")
        << "crates[0].slots[0].type"
        << "must be an integer";
    QTest::newRow("firmware format")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "type": 2827, "firmware": "1.2.3"}]}]})")
        << "crates[0].slots[0].firmware"
        << "major.minor";
    QTest::newRow("channel 33")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "type": 2827, "channels": {"33": {}}}]}]})")
        << "crates[0].slots[0].channels.\"33\""
        << "\"1\" to \"32\"";
    QTest::newRow("dc string")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "type": 2827, "channels": {"4": {"dc": "1"}}}]}]})")
        << "crates[0].slots[0].channels.\"4\".dc"
        << "must be a number";
    QTest::newRow("negative noise")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "type": 2827, "channels": {"4": {"noise": -1}}}]}]})")
        << "crates[0].slots[0].channels.\"4\".noise"
        << "must not be negative";
    QTest::newRow("typo in a key")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "type": 2827, "channels": {"4": {"amplitud": 1}}}]}]})")
        << "crates[0].slots[0].channels.\"4\".amplitud"
        << "unknown key";
    QTest::newRow("negative every")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "type": 2827, "faults": {"badDataEvery": -1}}]}]})")
        << "crates[0].slots[0].faults.badDataEvery"
        << "must be 0..";
    QTest::newRow("stall without its length")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "type": 2827, "faults": {"stallAfterMs": 100}}]}]})")
        << "crates[0].slots[0].faults.stallForMs"
        << "go together";
    QTest::newRow("stall length alone")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "type": 2827, "faults": {"stallForMs": 100}}]}]})")
        << "crates[0].slots[0].faults.stallAfterMs"
        << "go together";
    QTest::newRow("negative module reply delay")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "type": 2827, "faults": {"replyDelayMs": -5}}]}]})")
        << "crates[0].slots[0].faults.replyDelayMs"
        << "must be 0..";
    QTest::newRow("service reply delay a string")
        << QByteArray(R"({"replyDelayMs": "1s"})") << "replyDelayMs"
        << "must be an integer";
    QTest::newRow("duplicate crate")
        << QByteArray(R"({"crates": [{"serial": "A"}, {"serial": "A"}]})") << "crates[1].serial"
        << "used by an earlier crate";
}

void TestHwapiCodec::scenarioErrors()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, key);
    QFETCH(QString, what);
    ksxsim::Scenario s;
    QString error;
    QVERIFY(!ksxsim::parseScenario(json, &s, &error));
    // Errors take the form "key: message", where the key is the path to the bad field, or
    // "(document)" for the whole file.
    QVERIFY2(error.startsWith(key + QStringLiteral(": ")), qPrintable(error));
    QVERIFY2(error.contains(what), qPrintable(error));
}

void TestHwapiCodec::scenarioValues()
{
    // A key starting with an underscore is accepted without error. replyDelayMs appears both at
    // the top level and in a slot's faults, and the two are read separately.
    const QByteArray json = R"({"_note": "comments are keys with an underscore", "seed": 42,
        "replyDelayMs": 70,
        "crates": [{"serial": "", "slots": []},
                   {"serial": "C2", "open": false,
                    "slots": [{"slot": 16, "type": 2827, "serial": "S", "firmware": "2.10",
                               "channels": {"32": {"dc": -1.5, "amplitude": 0.5, "frequency": 20,
                                                   "phase": 1.0, "noise": 0.01}},
                               "faults": {"stop": 19, "shortFrameEvery": 3,
                                          "stallAfterMs": 250, "stallForMs": 1500,
                                          "replyDelayMs": 40}},
                              {"slot": 1, "type": 99}]}]})";
    ksxsim::Scenario s;
    QString error;
    QVERIFY2(ksxsim::parseScenario(json, &s, &error), qPrintable(error));
    QCOMPARE(s.seed, std::uint64_t(42));
    QCOMPARE(int(s.crates.size()), 2);
    QVERIFY(s.crates[0].serial.empty());
    QVERIFY(!s.crates[1].open);
    // Slot numbers start at 1, so slot 16 is found at index 15.
    const ksxsim::SlotInfo &m = s.crates[1].slotTable[15];
    QVERIFY(m.present);
    // No name is given in the document, so the slot gets the KSXA type's default name.
    QCOMPARE(QByteArray::fromStdString(m.name), QByteArray("KSXA")); // default name of the type
    // The firmware string "2.10" becomes major 2 in the high byte and minor 10 in the low byte,
    // which is 0x020A.
    QCOMPARE(m.firmware, std::uint16_t(0x020A));
    QCOMPARE(m.channels[31].dc, -1.5);
    QCOMPARE(m.channels[31].noise, 0.01);
    // Channels left out of the document default to a DC level of 0.
    QCOMPARE(m.channels[0].dc, 0.0);
    QCOMPARE(m.faults.stop, 19);
    QCOMPARE(m.faults.shortFrameEvery, 3);
    QCOMPARE(m.faults.stallAfterMs, 250);
    QCOMPARE(m.faults.stallForMs, 1500);
    QCOMPARE(m.faults.replyDelayMs, 40);
    QCOMPARE(s.replyDelayMs, 70);
    // The slot of type 99 has no faults entry, so its reply delay stays 0 while the crate's other
    // slot has 40.
    QCOMPARE(s.crates[1].slotTable[0].faults.replyDelayMs, 0);
    QCOMPARE(int(s.crates[1].slotTable[0].type), 99);
    // Slots not listed in the document are marked as not present.
    QVERIFY(!s.crates[1].slotTable[1].present);
}

QTEST_GUILESS_MAIN(TestHwapiCodec)
#include "tst_hwapi_codec.moc"
