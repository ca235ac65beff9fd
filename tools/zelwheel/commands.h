// The subcommands. Each lists the wheels afresh, works on one library through
// the table, prints its outcome and returns the exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command_line.h"
#include "alias_rule.h"   // tools/common
#include "diagnosis.h"    // tools/common
#include "wheel_facts.h"  // tools/common
#include "zel_api.h"      // tools/common

namespace zelwheel {

using zel::frontend::AliasFromName;
using zel::frontend::WheelFacts;
using zel::frontend::ZelApi;

int RunList(const ZelApi& api, const Invocation& inv);
int RunInfo(const ZelApi& api, const Invocation& inv);
int RunMove(const ZelApi& api, const Invocation& inv);
int RunPosition(const ZelApi& api, const Invocation& inv);
int RunCalibrate(const ZelApi& api, const Invocation& inv);
int RunAlias(const ZelApi& api, const Invocation& inv);
int RunRaw(const ZelApi& api, const Invocation& inv);
int RunNames(const ZelApi& api, const Invocation& inv);
// simulated: the wheels are the simulator's, so the system's HID devices say nothing about them.
int RunDoctor(const ZelApi& api, const Invocation& inv, bool simulated);

// beforeListing(n) runs before the n-th listing (from 0); the simulator uses it
// to plug and unplug wheels.
int RunWatch(const ZelApi& api, const Invocation& inv, const std::function<void(int)>& beforeListing);

// One wheel of a listing: its enumeration index and ID (-1 when it got none).
struct ListedWheel {
    int index;
    int id;
};
std::vector<ListedWheel> ListWheels(const ZelApi& api);

}  // namespace zelwheel
