// The ZELSim* controls of the simulator build: plug, unplug and script the
// firmware models behind the simulated bus.
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ZEL_filter_sim.h"
#include "hid/sim/sim_bus.h"
#include "sim/sim_wheel.h"

namespace {

using zel::hid::SimBus;
using zel::sim::PluggedWheel;

// A host sees real time pass: moves take their travel time and the library's
// waits really sleep. The wire log would only grow in a long-running host.
struct RealClockAtLoad {
    RealClockAtLoad() {
        SimBus::Instance().SetRealTime(true);
        SimBus::Instance().SetWireLogEnabled(false);
    }
} g_realClockAtLoad;

std::mutex g_plugLock;
std::map<int, PluggedWheel> g_plugged;
int g_nextHandle = 0;

// The wheel under a handle, or null; the model itself is thread-safe.
std::shared_ptr<zel::sim::SimWheel> Find(int handle) {
    std::lock_guard<std::mutex> lock(g_plugLock);
    auto it = g_plugged.find(handle);
    return it == g_plugged.end() ? nullptr : it->second.wheel;
}

}  // namespace

extern "C" ZEL_API void ZEL_CALL ZELSimDefaultWheel(ZELSIM_WHEEL* wheel) {
    if (!wheel) return;
    const zel::sim::WheelConfig d;
    *wheel = ZELSIM_WHEEL{};
    wheel->slots = d.slots;
    wheel->slotsB = d.slotsB;
    wheel->major = d.major;
    wheel->minor = d.minor;
    wheel->build = d.build;
    std::copy(std::begin(d.alias), std::end(d.alias), wheel->alias);
    std::copy(std::begin(d.serial), std::end(d.serial), wheel->serial);
    wheel->msPerSlot = d.msPerSlot;
}

extern "C" ZEL_API int ZEL_CALL ZELSimRigWheel(int number, ZELSIM_WHEEL* wheel) {
    if (!wheel || number < 0) return -1;
    ZELSimDefaultWheel(wheel);
    static const char kLrgb[] = "LRGB";
    static const char kNb[] = "NB";
    if (number == 0) {
        std::copy(kLrgb, kLrgb + 4, wheel->alias);
    } else if (number == 1) {
        wheel->slots = 5;
        std::copy(kNb, kNb + 2, wheel->alias);
    } else {
        wheel->slots = 8;
        wheel->major = 3;
        wheel->minor = 0;
        wheel->build = 8;
    }
    // A serial of its own: the last raw byte is the serial's last digit.
    wheel->serial[11] = static_cast<unsigned char>((number + 1) % 16);
    return 0;
}

extern "C" ZEL_API int ZEL_CALL ZELSimAddWheel(const ZELSIM_WHEEL* wheel) {
    if (!wheel || wheel->slots < 1 || wheel->slots > 255) return -1;
    zel::sim::WheelConfig c;
    c.slots = wheel->slots;
    c.slotsB = wheel->slotsB;
    c.major = wheel->major;
    c.minor = wheel->minor;
    c.build = wheel->build;
    if (c.major > 15 && (c.slotsB < 1 || c.slotsB > 255)) return -1;
    std::copy(std::begin(wheel->alias), std::end(wheel->alias), c.alias);
    std::copy(std::begin(wheel->serial), std::end(wheel->serial), c.serial);
    c.msPerSlot = wheel->msPerSlot;

    std::lock_guard<std::mutex> lock(g_plugLock);
    const int handle = g_nextHandle++;
    g_plugged[handle] = zel::sim::PlugWheel("sim:wheel:" + std::to_string(handle), c);
    return handle;
}

extern "C" ZEL_API int ZEL_CALL ZELSimRemoveWheel(int handle) {
    std::lock_guard<std::mutex> lock(g_plugLock);
    auto it = g_plugged.find(handle);
    if (it == g_plugged.end()) return -1;
    SimBus::Instance().Remove(it->second.device);
    g_plugged.erase(it);
    return 0;
}

extern "C" ZEL_API int ZEL_CALL ZELSimInjectFault(int handle, unsigned char hwError) {
    auto wheel = Find(handle);
    if (!wheel) return -1;
    wheel->firmware.Fault(hwError);
    return 0;
}

extern "C" ZEL_API int ZEL_CALL ZELSimStopOffTarget(int handle, int moves) {
    auto wheel = Find(handle);
    if (!wheel) return -1;
    wheel->firmware.StopOffTarget(moves);
    return 0;
}

extern "C" ZEL_API int ZEL_CALL ZELSimPosition(int handle) {
    auto wheel = Find(handle);
    if (!wheel) return -1;
    return wheel->firmware.Position(SimBus::Instance().NowMs());
}
