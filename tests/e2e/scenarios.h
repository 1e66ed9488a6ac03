#pragma once

#include <QByteArray>

// Scenarios of the end-to-end tests. Levels and quantisation: the simulator
// quantises to 16 bits over the range, so one step is range / 32768
// (0.305 mV on "10 В").
namespace Scenario {

// Crate 1A000001: KSXA in slots 1 and 3, another module type in slot 2;
// crate 1A000002 without a usable module.
//   ch1  20 Hz sine 1 V amplitude (707.107 mV rms), small noise so readings move
//   ch2  DC 1.234 V         ch3  DC -45.6 mV
//   ch5  7 kHz sine 0.5 V: aliased when the per-channel rate is too low
//   ch17 20 Hz sine 0.2 V (141.421 mV rms)
inline QByteArray bench()
{
    return R"({ "seed": 7,
  "crates": [
    { "serial": "1A000001", "open": true,
      "slots": [
        { "slot": 1, "type": 2827, "name": "KSXA", "serial": "7T000123", "firmware": "1.2",
          "channels": {
            "1": { "dc": 0.0, "amplitude": 1.0, "frequency": 20.0, "phase": 0.0, "noise": 0.0005 },
            "2": { "dc": 1.234 },
            "3": { "dc": -0.0456 },
            "5": { "dc": 0.0, "amplitude": 0.5, "frequency": 7000.0 },
            "17": { "dc": 0.0, "amplitude": 0.2, "frequency": 20.0 }
          } },
        { "slot": 2, "type": 1234, "name": "KSXD" },
        { "slot": 3, "type": 2827, "name": "KSXA", "serial": "7T000124", "firmware": "1.3",
          "channels": { "1": { "dc": 0.5 } } } ] },
    { "serial": "1A000002", "open": true,
      "slots": [ { "slot": 4, "type": 1234, "name": "KSXD" } ] } ] })";
}

} // namespace Scenario
