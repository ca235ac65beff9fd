// The driver's decisions that need no INDI and no wheel: how a device is
// named, what the simulator's environment settings mean, and how settings
// saved by earlier versions of the driver are found. Kept apart so that they
// are tested on their own.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "settings_store.h"  // tools/common
#include "ZEL_filter.h"

namespace zelindi {

// Simulated wheels plugged in when the driver starts on the simulator build.
struct SimPlan {
    int wheels = 2;
    std::vector<int> slots;             // one per wheel; 0 = the model's default
    std::vector<std::string> warnings;  // one sentence per setting that was not taken as given
};

constexpr int kMaxSimWheels = 16;
constexpr int kDefaultSimWheels = 2;

// Reads ZEL_SIM_WHEELS (0 to 16) and ZEL_SIM_SLOTS ("7,5": a slot count of 1
// to 255 per wheel, empty for the default) as given (null when unset). A bad
// value never stops the driver: it is named in a warning and the default is
// used in its place.
SimPlan ParseSimEnv(const char* wheels, const char* slots);

// The INDI device name of a wheel: "ZEL " and the last four digits of its
// serial ("ZEL DEF1"), more digits (up to eight) when another wheel has those
// already. It never changes with the alias, since clients key their settings
// (Ekos its optical trains and filter settings) by device name, and wheels
// differ within the first 12 characters, where clients cut names short. The
// alias is shown in the wheel's properties. Older firmware has no serial:
// such a wheel is "ZEL wheel <n>" with the lowest free n. taken(name) tells
// names in use.
std::string DeviceName(const std::string& serial, const std::function<bool(const std::string&)>& taken);

// The names earlier versions of the driver gave the wheel with this display
// name, ID and serial, under which the INDI configuration files were saved.
std::vector<std::string> OldDeviceNames(const std::string& displayName, int wheelId, const std::string& serial);

// Settings read from an INDI configuration file of an earlier version.
struct OldConfig {
    std::vector<std::string> filterNames;  // by 0-based slot, "" where not saved
    std::string moveMode;                  // "one_way", "bidirectional" or "" when not saved
    bool empty() const { return filterNames.empty() && moveMode.empty(); }
};
// False when the file is missing or is not an INDI configuration.
bool ReadOldConfig(const std::string& path, OldConfig* out);

// Where INDI keeps the configuration files of its devices: $HOME/.indi.
// Empty without HOME.
std::string IndiConfigDir();

// printf-style text, for the debug lines of the devices and their workers.
std::string VFormat(const char* fmt, va_list args);

// The setting keys this driver keeps in the shared settings per wheel.
constexpr const char* kMoveModeKey = "indi.move_mode";
constexpr const char* kImportedFromKey = "indi.imported_from";

}  // namespace zelindi
