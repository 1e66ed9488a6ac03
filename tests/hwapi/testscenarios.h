#pragma once
// Scenarios and helpers shared by the client library tests.

#include "ksxaapi.h"
#include "ksxapi.h"

#include <QByteArray>
#include <QString>
#include <QTextCodec>

#include <cmath>
#include <cstring>
#include <vector>

namespace hwtest {

constexpr unsigned int kAddress = 2130706433; // 127.0.0.1, as the program passes it
constexpr unsigned short kPort = 11111;       // overridden by KSX_SERVICE_PORT
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Crate CR1: a KSXA in slot 2 with known signals, another type in slot 5.
// An entry with an empty serial, a crate that refuses to open, and a crate
// whose only slot holds another module type.
inline QByteArray mainScenario()
{
    return R"({ "seed": 7,
  "crates": [
    { "serial": "CR1", "slots": [
        { "slot": 2, "type": 2827, "name": "KSXA", "serial": "SN-000222", "firmware": "1.2",
          "channels": {
            "1":  { "dc": 1.234 },
            "2":  { "dc": 0.1, "amplitude": 0.5, "frequency": 20.0, "phase": 0.3 },
            "3":  { "dc": -0.1 },
            "18": { "dc": 0.05 },
            "21": { "amplitude": 2.0, "frequency": 1000.0 },
            "32": { "dc": 25.0 } } },
        { "slot": 5, "type": 1234, "name": "OTHER" } ] },
    { "serial": "" },
    { "serial": "CR3", "open": false, "slots": [ { "slot": 1, "type": 2827 } ] },
    { "serial": "CR4", "slots": [ { "slot": 16, "type": 77 } ] } ] })";
}

// Expected voltage of a channel of mainScenario's module at conversion k.
inline double expectedVolts(int physical, long long k, double adcHz)
{
    const double t = double(k) / adcHz;
    switch (physical) {
    case 0:
        return 1.234;
    case 1:
        return 0.1 + 0.5 * std::sin(kTwoPi * 20.0 * t + 0.3);
    case 2:
        return -0.1;
    case 17:
        return 0.05;
    case 20:
        return 2.0 * std::sin(kTwoPi * 1000.0 * t);
    case 31:
        return 25.0;
    default:
        return 0.0;
    }
}

inline QString text(int code)
{
    return QTextCodec::codecForName("Windows-1251")->toUnicode(KSXA_GetErrorString(code));
}

// Fills the descriptor's table, asks for the clock and applies it.
inline int configure(TKSXA *m, const std::vector<unsigned char> &table, double adcHz)
{
    m->channelCount = int(table.size());
    std::memcpy(m->channelTable, table.data(), table.size());
    KSXA_FindAdcFreqParams(adcHz, &m->prescaler, &m->divider, nullptr);
    return KSXA_SetADC(m);
}

// Full scale / 32768 for a range index.
inline double step(int range)
{
    static const double fs[4] = {10.0, 2.5, 0.6, 0.15};
    return fs[range] / 32768.0;
}

} // namespace hwtest
