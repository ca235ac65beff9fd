// The ZELSim* controls of the simulator build: plug, unplug and script the
// firmware models behind the simulated bus.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "ZEL_filter_sim.h"
#include "fault_script.h"
#include "hid/sim/sim_bus.h"
#include "recorded_wheel.h"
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

// What a handle stands for: a wheel model, a recorded wheel, or another
// HID device (neither model).
struct Plugged {
    int device = -1;
    std::shared_ptr<zel::sim::SimWheel> wheel;
    std::shared_ptr<zel::simlib::RecordedWheel> recorded;
};

std::mutex g_plugLock;
std::map<int, Plugged> g_plugged;
int g_nextHandle = 0;

// The wheel model under a handle, or null; the model itself is thread-safe.
std::shared_ptr<zel::sim::SimWheel> Find(int handle) {
    std::lock_guard<std::mutex> lock(g_plugLock);
    auto it = g_plugged.find(handle);
    return it == g_plugged.end() ? nullptr : it->second.wheel;
}

void WriteMessage(char* message, int size, const std::string& text) {
    if (!message || size <= 0) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(message, text.data(), n);
    message[n] = 0;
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
    const PluggedWheel w = zel::sim::PlugWheel("sim:wheel:" + std::to_string(handle), c);
    g_plugged[handle] = Plugged{w.device, w.wheel, nullptr};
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

extern "C" ZEL_API int ZEL_CALL ZELSimStage(int handle, int afterStatusReads, int fault, int value, int count) {
    auto wheel = Find(handle);
    if (!wheel || !wheel->Stage(afterStatusReads, fault, value, count)) return -1;
    return 0;
}

extern "C" ZEL_API int ZEL_CALL ZELSimAddOtherDevice(unsigned short vendorId, unsigned short productId) {
    // A device with no model: writes are taken and every Get_Report refused.
    struct Refusing : zel::hid::SimDeviceModel {
        void OnOutputReport(uint64_t, const uint8_t*, size_t) override {}
        bool OnGetInputReport(uint64_t, uint8_t*, size_t) override { return false; }
    };
    std::lock_guard<std::mutex> lock(g_plugLock);
    const int handle = g_nextHandle++;
    zel::hid::SimInterfaceConfig c;
    c.path = "sim:other:" + std::to_string(handle);
    c.vendorId = vendorId;
    c.productId = productId;
    c.model = std::make_shared<Refusing>();
    g_plugged[handle] = Plugged{SimBus::Instance().Add(std::move(c)), nullptr, nullptr};
    return handle;
}

extern "C" ZEL_API int ZEL_CALL ZELSimSetWaitScale(int percent) {
    if (percent < 0 || percent > 10000) return -1;
    std::lock_guard<std::mutex> lock(g_plugLock);
    SimBus::Instance().SetWaitScale(static_cast<unsigned>(percent));
    for (auto& entry : g_plugged)
        if (entry.second.wheel) entry.second.wheel->firmware.SetTimeScale(static_cast<unsigned>(percent));
    return 0;
}

extern "C" ZEL_API int ZEL_CALL ZELSimRunScript(const char* text, char* message, int size) {
    WriteMessage(message, size, "");
    std::vector<zel::simlib::ScriptStep> steps;
    int bad = 0;
    std::string why;
    if (!zel::simlib::ParseFaultScript(text ? text : "", &steps, &bad, &why)) {
        WriteMessage(message, size, "line " + std::to_string(bad) + ": " + why);
        return bad;
    }
    // Every wheel named must be there before anything is applied.
    for (const auto& step : steps)
        if (step.kind == zel::simlib::ScriptStep::Wheel && !Find(step.handle)) {
            WriteMessage(message, size,
                         "line " + std::to_string(step.line) + ": no simulated wheel " + std::to_string(step.handle));
            return step.line;
        }
    for (const auto& step : steps) {
        switch (step.kind) {
            case zel::simlib::ScriptStep::Speed:
                ZELSimSetWaitScale(step.percent);
                break;
            case zel::simlib::ScriptStep::OtherDevice:
                ZELSimAddOtherDevice(step.vendorId, step.productId);
                break;
            case zel::simlib::ScriptStep::Wheel:
                ZELSimStage(step.handle, step.after, step.fault, step.value, step.count);
                break;
        }
    }
    return 0;
}

namespace {
bool ReadFile(const char* path, std::string* text, std::string* why) {
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in) {
        *why = std::string("cannot read ") + (path ? path : "(no file)") + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}
}  // namespace

extern "C" ZEL_API int ZEL_CALL ZELSimLoadScript(const char* path, char* message, int size) {
    std::string text, why;
    if (!ReadFile(path, &text, &why)) {
        WriteMessage(message, size, why);
        return -1;
    }
    return ZELSimRunScript(text.c_str(), message, size);
}

extern "C" ZEL_API int ZEL_CALL ZELSimAddRecordedWheel(const char* path) {
    std::string text, why;
    zel::simlib::Recording recording;
    if (!ReadFile(path, &text, &why) || !zel::simlib::ReadRecording(text, &recording, &why)) return -1;
    const std::string label = recording.label;
    const uint16_t in = recording.inputLength, out = recording.outputLength;
    auto wheel = std::make_shared<zel::simlib::RecordedWheel>(std::move(recording));
    zel::hid::SimInterfaceConfig c;
    c.path = label;
    c.vendorId = ZEL_VENDOR_ID;
    c.productId = ZEL_PRODUCT_ID_1;
    c.inputLength = in;
    c.outputLength = out;
    c.model = wheel;
    std::lock_guard<std::mutex> lock(g_plugLock);
    const int device = SimBus::Instance().Add(std::move(c));
    wheel->SetDevice(device);
    const int handle = g_nextHandle++;
    g_plugged[handle] = Plugged{device, nullptr, wheel};
    return handle;
}

extern "C" ZEL_API int ZEL_CALL ZELSimReplayDivergence(int handle, char* message, int size) {
    std::shared_ptr<zel::simlib::RecordedWheel> recorded;
    {
        std::lock_guard<std::mutex> lock(g_plugLock);
        auto it = g_plugged.find(handle);
        if (it == g_plugged.end() || !it->second.recorded) return -1;
        recorded = it->second.recorded;
    }
    const std::string text = recorded->Divergence();
    WriteMessage(message, size, text);
    return text.empty() ? 0 : 1;
}
