/*
 * Reads and writes the module's keys under the QSettings group "KSXA", turning stored text into
 * checked values. Each function here that takes a QSettings opens the group through a scoped Group
 * object and closes it on return, so the caller must not have it open; the internal helpers run
 * inside that scope. Readers write a missing key's default before reading it, then parse
 * leniently, logging a warning and falling back when a value cannot be used. Channel state travels
 * as four 32-bit keys packed and unpacked by the ChannelKeys accessors; storedChannelKeys reads
 * them back without writing, so a save can start from the file.
 */
#include "ksxasettings.h"

#include <QSettings>

#include <cmath>

namespace KsxaSettings {

const char kGroup[] = "KSXA";

namespace {

const char kKeyEnabled[] = "ChannelsEnabled";
const char kKeyDc[] = "ChannelsSetToDc";
const char kKeyRange16[] = "Channels16SelectedRange";
const char kKeyRange32[] = "Channels32SelectedRange";
const char kKeyAdcFrequencyIndex[] = "AdcFrequencyIndex";
const char kKeyTestSignal[] = "TestSignalFrequencyHz";
// Ordered by range index, 0 for the widest range to 3 for the narrowest, the same order as
// Accuracy's arrays.
const char *const kAccuracyAcKeys[kRangeCount] = {"AccuracyAC_10V", "AccuracyAC_2_5V",
                                                  "AccuracyAC_0_6V", "AccuracyAC_0_15V"};
const char *const kAccuracyDcKeys[kRangeCount] = {"AccuracyDC_10V", "AccuracyDC_2_5V",
                                                  "AccuracyDC_0_6V", "AccuracyDC_0_15V"};
const char kAccuracyFreqKey[] = "AccuracyFreq";

// Opens the group for the lifetime of the object.
class Group
{
public:
    // QSettings groups nest, so a second Group on the same object while one is open would look up
    // keys under "KSXA/KSXA".
    explicit Group(QSettings *settings) : m_settings(settings)
    {
        m_settings->beginGroup(QLatin1String(kGroup));
    }
    ~Group() { m_settings->endGroup(); }
    Group(const Group &) = delete;
    Group &operator=(const Group &) = delete;

private:
    QSettings *m_settings;
};

// What the file holds, for a log line: INI values with a comma come back as lists.
QString storedText(const QVariant &stored)
{
    // A list appears as its items rejoined with a comma, so the warning shows the text the
    // operator wrote.
    return stored.type() == QVariant::StringList ? stored.toStringList().join(QStringLiteral(", "))
                                                 : stored.toString();
}

void warnBadValue(const char *key, const QVariant &stored, const QString &used)
{
    qWarning("%s", qUtf8Printable(QStringLiteral("Недопустимое значение \"%1\" параметра %2/%3, "
                                                 "используется %4")
                                      .arg(storedText(stored), QLatin1String(kGroup),
                                           QLatin1String(key), used)));
}

void writeDefaultIfMissing(QSettings *settings, const char *key, const QVariant &value)
{
    // contains is relative to the open group, so this checks the key inside "KSXA".
    if (!settings->contains(QLatin1String(key)))
        settings->setValue(QLatin1String(key), value);
}

// A stored channel key: plain decimal as QSettings writes it; a hand-edited
// file may also hold hexadecimal with a "0x" prefix.
bool parseUnsigned(const QVariant &value, quint32 *result)
{
    // A list means the text held a comma, so it is never a number.
    if (value.type() == QVariant::StringList)
        return false;
    const QString text = value.toString().trimmed();
    bool ok = false;
    uint parsed = 0;
    // For example "0x1F" parses "1F" in base 16 to 31; a negative value or one above 32 bits
    // fails, and *result is left untouched.
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        parsed = text.mid(2).toUInt(&ok, 16);
    else
        parsed = text.toUInt(&ok, 10);
    if (ok)
        *result = parsed;
    return ok;
}

// Reads one channel key of the open group, writing its default first when it
// is missing; a value that is not an unsigned 32-bit number gives the default.
quint32 readChannelKey(QSettings *settings, const char *key, quint32 defaultValue)
{
    // Writing first means a fresh file gets every key with its default, and the value read back is
    // then that default.
    writeDefaultIfMissing(settings, key, defaultValue);
    const QVariant stored = settings->value(QLatin1String(key), defaultValue);
    quint32 value = defaultValue;
    if (!parseUnsigned(stored, &value)) {
        warnBadValue(key, stored, QString::number(defaultValue));
        return defaultValue;
    }
    return value;
}

int rangeShift(int channel)
{
    // Two bits per channel within its half: channel 5 shifts by 8, channel 20 by 6. Callers check
    // 1..32 first.
    return channel <= 16 ? 2 * (channel - 1) : 2 * (channel - 17);
}

quint32 channelBit(int channel)
{
    // Outside 1..32 the bit is 0, so a test gives false and setting or clearing changes nothing;
    // the shift never reaches 32.
    return channel >= 1 && channel <= 32 ? quint32(1) << (channel - 1) : 0u;
}

// Reads one integer of the open group (see readBoundedInt).
int boundedInt(QSettings *settings, const char *key, int defaultValue, int min, int max,
               OutOfBounds outOfBounds)
{
    writeDefaultIfMissing(settings, key, defaultValue);
    const QVariant stored = settings->value(QLatin1String(key), defaultValue);
    // Every replacement is reported with the value actually used, including a rounded fractional
    // one.
    const auto fallBack = [&](int value) {
        warnBadValue(key, stored, QString::number(value));
        return value;
    };
    bool ok = false;
    int value = stored.type() == QVariant::StringList ? 0 : stored.toInt(&ok);
    if (!ok) {
        // A hand-edited "4.0" still means 4; anything else is no number at all.
        const double number = stored.type() == QVariant::StringList ? 0.0 : stored.toDouble(&ok);
        if (!ok || !std::isfinite(number))
            return fallBack(defaultValue);
        const double rounded = std::round(number);
        // Comparing as doubles catches a value like 1e20 before any int conversion; with Clamp and
        // bounds 0..6, "9.2" rounds to 9 and becomes 6.
        if (rounded < min || rounded > max)
            return fallBack(outOfBounds == OutOfBounds::Clamp
                                ? int(qBound(double(min), rounded, double(max)))
                                : defaultValue);
        return fallBack(int(rounded));
    }
    // An integer outside the bounds: with Clamp, -2 becomes min; with UseDefault, the default is
    // used.
    if (value < min || value > max)
        return fallBack(outOfBounds == OutOfBounds::Clamp ? qBound(min, value, max) : defaultValue);
    return value;
}

} // namespace

bool ChannelKeys::isEnabled(int channel) const
{
    return (enabled & channelBit(channel)) != 0;
}

bool ChannelKeys::isDc(int channel) const
{
    return (dc & channelBit(channel)) != 0;
}

int ChannelKeys::rangeIndex(int channel) const
{
    if (channel < 1 || channel > 32)
        return 0;
    const quint32 bits = channel <= 16 ? range16 : range32;
    // Example: range16 = 0x300 gives channel 5 (shift 8) index 3 and channel 1 index 0.
    return int((bits >> rangeShift(channel)) & 3u);
}

void ChannelKeys::setEnabled(int channel, bool on)
{
    enabled = on ? (enabled | channelBit(channel)) : (enabled & ~channelBit(channel));
}

void ChannelKeys::setDc(int channel, bool on)
{
    dc = on ? (dc | channelBit(channel)) : (dc & ~channelBit(channel));
}

void ChannelKeys::setRangeIndex(int channel, int rangeIndex)
{
    if (channel < 1 || channel > 32)
        return;
    quint32 &bits = channel <= 16 ? range16 : range32;
    const int shift = rangeShift(channel);
    // The channel's two bits are cleared before the new ones are or-ed in; only the low two bits
    // of rangeIndex are kept.
    bits = (bits & ~(3u << shift)) | (quint32(rangeIndex & 3) << shift);
}

int readBoundedInt(QSettings *settings, const char *key, int defaultValue, int min, int max,
                   OutOfBounds outOfBounds)
{
    // Opens the group itself; code already inside an open group calls boundedInt instead.
    Group group(settings);
    return boundedInt(settings, key, defaultValue, min, max, outOfBounds);
}

Accuracy readAccuracy(QSettings *settings)
{
    Accuracy accuracy;
    // One group scope covers all nine reads, so boundedInt is used rather than readBoundedInt,
    // which would open the group a second time inside it.
    Group group(settings);
    // The number formatting of the display takes the value as it is, so it
    // is brought into range here.
    for (int i = 0; i < kRangeCount; ++i)
        accuracy.ac[i] = boundedInt(settings, kAccuracyAcKeys[i], kAccuracyDefault, kAccuracyMin,
                                    kAccuracyMax, OutOfBounds::Clamp);
    for (int i = 0; i < kRangeCount; ++i)
        accuracy.dc[i] = boundedInt(settings, kAccuracyDcKeys[i], kAccuracyDefault, kAccuracyMin,
                                    kAccuracyMax, OutOfBounds::Clamp);
    accuracy.frequency = boundedInt(settings, kAccuracyFreqKey, kAccuracyDefault, kAccuracyMin,
                                    kAccuracyMax, OutOfBounds::Clamp);
    return accuracy;
}

void writeAccuracy(QSettings *settings, const Accuracy &accuracy)
{
    Group group(settings);
    // Values are written as given; their bounds are applied only when they are read back.
    for (int i = 0; i < kRangeCount; ++i)
        settings->setValue(QLatin1String(kAccuracyAcKeys[i]), accuracy.ac[i]);
    for (int i = 0; i < kRangeCount; ++i)
        settings->setValue(QLatin1String(kAccuracyDcKeys[i]), accuracy.dc[i]);
    settings->setValue(QLatin1String(kAccuracyFreqKey), accuracy.frequency);
}

double readTestSignalFrequency(QSettings *settings)
{
    Group group(settings);
    writeDefaultIfMissing(settings, kKeyTestSignal, kTestSignalDefault);
    const QVariant stored = settings->value(QLatin1String(kKeyTestSignal), kTestSignalDefault);
    bool ok = false;
    // A list or non-numeric text leaves ok false and falls through to the default.
    const double frequency = stored.type() == QVariant::StringList ? 0.0 : stored.toDouble(&ok);
    // Zero, negative, NaN or infinite values cannot size a frame at all.
    if (ok && std::isfinite(frequency) && frequency > 0.0)
        return frequency;
    warnBadValue(kKeyTestSignal, stored, QString::number(kTestSignalDefault));
    return kTestSignalDefault;
}

ChannelKeys readChannelKeys(QSettings *settings)
{
    ChannelKeys keys;
    Group group(settings);
    // Defaults: only channel 1 enabled, every channel AC, every range index 0.
    keys.enabled = readChannelKey(settings, kKeyEnabled, 1);
    keys.dc = readChannelKey(settings, kKeyDc, 0);
    keys.range16 = readChannelKey(settings, kKeyRange16, 0);
    keys.range32 = readChannelKey(settings, kKeyRange32, 0);
    // Only the returned keys change; a stored 0 stays in the file until the next save.
    if (keys.enabled == 0)
        keys.enabled = 1; // a panel with no channel at all is never restored
    return keys;
}

ChannelKeys storedChannelKeys(QSettings *settings)
{
    ChannelKeys keys;
    Group group(settings);
    // Unlike readChannelKeys, a stored "ChannelsEnabled" of 0 comes back as 0 here, and a missing
    // key is not written.
    parseUnsigned(settings->value(QLatin1String(kKeyEnabled), 1), &keys.enabled);
    parseUnsigned(settings->value(QLatin1String(kKeyDc), 0), &keys.dc);
    parseUnsigned(settings->value(QLatin1String(kKeyRange16), 0), &keys.range16);
    parseUnsigned(settings->value(QLatin1String(kKeyRange32), 0), &keys.range32);
    return keys;
}

void writeChannelKeys(QSettings *settings, const ChannelKeys &keys)
{
    Group group(settings);
    settings->setValue(QLatin1String(kKeyEnabled), keys.enabled);
    settings->setValue(QLatin1String(kKeyDc), keys.dc);
    settings->setValue(QLatin1String(kKeyRange16), keys.range16);
    settings->setValue(QLatin1String(kKeyRange32), keys.range32);
}

int readAdcFrequencyIndex(QSettings *settings, int count)
{
    // With the three-entry table the bounds are 0..2, so a stored 5 gives 0, not 2; a count of 0
    // leaves 0 as the only valid index.
    return readBoundedInt(settings, kKeyAdcFrequencyIndex, 0, 0, std::max(0, count - 1),
                          OutOfBounds::UseDefault);
}

void writeAdcFrequencyIndex(QSettings *settings, int index)
{
    Group group(settings);
    // The index is stored unchecked; readAdcFrequencyIndex bounds it on the next load.
    settings->setValue(QLatin1String(kKeyAdcFrequencyIndex), index);
}

} // namespace KsxaSettings
