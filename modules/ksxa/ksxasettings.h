#pragma once

#include <QString>
#include <QVariant>

class QSettings;

// Every key of the module's settings group "KSXA": names, defaults, bit
// encodings, and the one bounded read that reports a value it cannot use.
// The caller has not opened the group; each function opens and closes it.
namespace KsxaSettings {

extern const char kGroup[];

constexpr int kRangeCount = 4; // "10 В", "2.5 В", "0.6 В", "0.15 В"
constexpr int kAccuracyDefault = 3;
constexpr int kAccuracyMin = 0;
constexpr int kAccuracyMax = 6;
constexpr double kTestSignalDefault = 20.0;

// Decimal places of the readings, per range for AC and DC.
struct Accuracy
{
    int ac[kRangeCount] = {3, 3, 3, 3};
    int dc[kRangeCount] = {3, 3, 3, 3};
    int frequency = 3;
};

// The four channel keys as bit sets: bit N-1 for channel N; the ranges as
// two bits per channel, channels 1..16 and 17..32 in a key each.
struct ChannelKeys
{
    quint32 enabled = 1;
    quint32 dc = 0;
    quint32 range16 = 0;
    quint32 range32 = 0;

    bool isEnabled(int channel) const;
    bool isDc(int channel) const;
    int rangeIndex(int channel) const; // 0..3
    void setEnabled(int channel, bool on);
    void setDc(int channel, bool on);
    void setRangeIndex(int channel, int rangeIndex);
};

// How a bounded read treats an integer outside its bounds.
enum class OutOfBounds
{
    Clamp,      // the nearest bound is used
    UseDefault, // the default is used
};

// The one bounded read: an integer key of the group, its default written
// first when it is missing. A value that is no number, or lies outside
// min..max, is reported with a warning and replaced for this run (a value
// like "4.0" still counts as 4); the next save overwrites it.
int readBoundedInt(QSettings *settings, const char *key, int defaultValue, int min, int max,
                   OutOfBounds outOfBounds);

// Precision keys: read by loadSettings, written by saveSettings.
Accuracy readAccuracy(QSettings *settings);
void writeAccuracy(QSettings *settings, const Accuracy &accuracy);

// TestSignalFrequencyHz: written only as its default when missing. A value
// that is no number, not above zero or infinite falls back to the default
// with a warning; any other value is kept, even one no ADC frequency can
// resolve (the start then fails and says so).
double readTestSignalFrequency(QSettings *settings);

// Channel keys, read when the panels are built (missing ones are written
// with their defaults; "ChannelsEnabled" 0 reads as 1).
ChannelKeys readChannelKeys(QSettings *settings);
// What the file holds now, without writing or warning; a key that cannot be
// read keeps the default. The save starts from it.
ChannelKeys storedChannelKeys(QSettings *settings);
void writeChannelKeys(QSettings *settings, const ChannelKeys &keys);

// AdcFrequencyIndex: position in the frequency selector, restored with the
// channel keys and saved with them; a bad or out-of-range value gives 0.
int readAdcFrequencyIndex(QSettings *settings, int count);
void writeAdcFrequencyIndex(QSettings *settings, int index);

} // namespace KsxaSettings
