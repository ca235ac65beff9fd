// The driver's owner of the wheel library and of one INDI device per wheel.
// It lists the wheels at start and again every few seconds, so that a wheel
// plugged in later gets its device and a wheel that left loses it. All of its
// work runs from the INDI event loop's timers, never from inside a device's
// own callbacks, so that a device is never destroyed while it is in use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zel_api.h"  // tools/common

namespace zelindi {

using zel::frontend::LoadZelApi;
using zel::frontend::ResultText;
using zel::frontend::ZelApi;

class ZelWheelDevice;

class WheelHub {
public:
    static WheelHub& instance();

    const ZelApi& library() const { return lib_; }
    bool simulated() const { return loaded_ && lib_.simulated; }

    // Lists the wheels again as soon as the event loop is free.
    void requestRescan();
    // Moves every wheel over to the simulator build (or back), once no wheel
    // is connected. requester names the device whose switch asked.
    void requestBackend(bool simulated, const std::string& requester);
    // Plugs one more wheel into the simulated bus.
    void requestSimulatedWheel();

private:
    WheelHub();
    static void onTimer(void* self);
    void schedule(int ms);
    void tick();
    void start();
    void switchBackend();
    bool load(bool simulated, std::string* error);
    void plugStartupWheels();
    int plugSimulatedWheel(int slots);
    void rescan();
    std::string nameFor(const char* displayName, int wheelId) const;
    bool nameTaken(const std::string& name) const;

    ZelApi lib_;
    bool loaded_ = false;
    bool started_ = false;
    int timerId_ = -1;
    int pendingBackend_ = -1;  // -1 none, 0 shipped library, 1 simulator
    std::string backendRequester_;
    int pendingWheels_ = 0;
    std::vector<std::unique_ptr<ZelWheelDevice>> devices_;
    std::map<int, int> simHandles_;  // wheel ID -> handle on the simulated bus
};

}  // namespace zelindi
