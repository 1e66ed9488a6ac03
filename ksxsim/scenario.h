#pragma once
// Scenario of the simulated crate service: crates, slots, module signals and
// injected faults, read from JSON (format in README.md).

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ksxsim {

struct ChannelSignal
{
    double dc = 0;
    double amplitude = 0;
    double frequency = 0; // Hz
    double phase = 0;     // radians
    double noise = 0;     // Gaussian, RMS volts
};

// A non-zero call fault is the status that call returns.
struct SlotFaults
{
    int open = 0;
    int config = 0;
    int close = 0;
    int setAdc = 0;
    int start = 0;
    int stop = 0;
    int recvErrorEvery = 0;  // every n-th frame request fails
    int shortFrameEvery = 0; // every n-th frame comes short, cut inside a channel set
    int badDataEvery = 0;    // every n-th frame carries a corrupted word
    // Once per start, stallAfterMs into the stream, the words stop one word
    // into a channel set for stallForMs, then the stream goes on where it stopped.
    int stallAfterMs = 0;
    int stallForMs = 0;
    int replyDelayMs = 0; // every reply to a call on this module comes this late
};

struct SlotInfo
{
    bool present = false;
    std::uint16_t type = 0;
    std::string name;
    std::string serial;
    std::uint16_t firmware = 0x0100; // high byte major, low byte minor
    std::array<ChannelSignal, 32> channels{};
    SlotFaults faults;
};

struct CrateInfo
{
    std::string serial;
    bool open = true;
    std::array<SlotInfo, 16> slotTable{}; // index = slot number - 1
};

struct Scenario
{
    std::uint64_t seed = 1;
    int replyDelayMs = 0; // every reply of the service comes this late
    std::vector<CrateInfo> crates;
};

// Parses scenario JSON. On failure returns false and sets *error to
// "<key>: <what is wrong>", the key written as a path such as
// crates[0].slots[1].channels."3".dc.
bool parseScenario(const QByteArray &json, Scenario *out, QString *error);
// Reads and parses a file; the error starts with the file name.
bool loadScenarioFile(const QString &path, Scenario *out, QString *error);
// The built-in scenario, byte for byte the shipped scenarios/default.json.
QByteArray defaultScenarioJson();

} // namespace ksxsim
