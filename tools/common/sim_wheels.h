// The simulated wheels every front end offers with --simulate N: the demo rig
// of the simulator library (ZELSimRigWheel), so that a demo looks the same in
// each and names set through one appear in the others: wheel 0 "ZEL(LRGB)"
// with 7 slots, wheel 1 "ZEL(NB)" with 5, and from wheel 2 on 8-slot wheels
// with older firmware (3.0.8: no serial number or alias).
#pragma once

#include <string>

#include "zel_api.h"

namespace zel::frontend {

// The model for the number-th simulated wheel (from 0).
ZELSIM_WHEEL DemoWheel(const ZelApi& api, int number);

// The simulation options every front end takes beside its wheel count.
struct SimulationOptions {
    int speedPercent = -1;   // --simulate-speed: the wait scale; -1: left at 100, as on a real wheel
    std::string scriptPath;  // --simulate-script: a fault script, applied once the wheels are in
};

// Sets the simulator's speed. False with a message when it refuses it.
bool ApplySimulationSpeed(const ZelApi& api, const SimulationOptions& options, std::string* error);
// Applies the fault script, if one is given. False with the simulator's
// message ("faults.txt: line 3: ...") when it cannot be read or a line is bad.
bool ApplySimulationScript(const ZelApi& api, const SimulationOptions& options, std::string* error);
// A speed option's value: a percentage from 0 to 10000.
bool ParseSimulationSpeed(const std::string& text, int* percent);

}  // namespace zel::frontend
