// The driver's owner of the wheel library, of the wheel service that finds
// and drives the wheels, and of one INDI device per wheel.
//
// The service's threads only report: their news is handed to the INDI event
// loop through the MainQueue, and the devices and everything the clients
// see are touched on the event loop alone. A device is created only from
// there, once its wheel has been read, and destroyed only from there, never
// from inside one of its own callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings_store.h"  // tools/common
#include "wheel_service.h"   // tools/common
#include "zel_api.h"         // tools/common

namespace zelindi {

using zel::frontend::LoadZelApi;
using zel::frontend::ResultText;
using zel::frontend::WheelFacts;
using zel::frontend::WheelNews;
using zel::frontend::WheelService;
using zel::frontend::WheelSettings;
using zel::frontend::ZelApi;

class ZelWheelDevice;
class NoWheelDevice;
struct TraceLine;

// A wheel's saved settings (by serial), read once when it is found, and
// where settings of an earlier version of the driver were taken from, when
// that happened now.
struct SavedSettings {
    WheelSettings settings;
    std::string importedFrom;
    std::string error;
};

class WheelHub {
public:
    static WheelHub& instance();

    const ZelApi& library() const { return lib_; }
    bool simulated() const { return loaded_ && lib_.simulated; }
    const std::string& settingsPath() const { return settingsPath_; }
    // Null until the library is loaded.
    WheelService* service() { return service_.get(); }

    // Moves the driver over to the simulator build (or back), once no wheel
    // is connected. requester names the device whose switch asked.
    void requestBackend(bool simulated, const std::string& requester);
    // Simulated bus: plug one more wheel in, plug the wheel unplugged last
    // back in, unplug a wheel.
    void requestSimulatedWheel();
    void requestReplug();
    void requestUnplug(int simHandle);
    // A device turned its debug output on or off: the HID trace is passed
    // on only while some device shows it.
    void debugChanged();
    // Saves a change of a wheel's settings on its worker; the result comes
    // back to the device on the event loop.
    void saveSettings(uint64_t wheel, const std::string& serial, const std::function<void(WheelSettings&)>& change);

private:
    WheelHub();
    bool load(bool simulated, std::string* error);
    void unload();
    void switchBackend(bool simulated, const std::string& requester);
    void onNews(const WheelNews& news);
    void onArrived(const WheelNews& news);
    void onListed(const std::vector<int>& ids, const std::string& explanation,
                  const std::map<std::string, int>& labels);
    void addDevice(uint64_t wheel, const WheelFacts& facts, const SavedSettings& saved);
    void withdrawAll();
    void showNoWheel(const std::string& explanation);
    void onTrace(const std::string& text);
    bool nameTaken(const std::string& name) const;
    bool anyInUse() const;
    void plugStartupWheels();
    ZELSIM_WHEEL newModel(int slots);
    bool readSettings(const WheelFacts& facts, SavedSettings* saved) const;

    ZelApi lib_;
    bool loaded_ = false;
    uint64_t generation_ = 0;  // of the loaded library: news of an older one is dropped
    std::string settingsPath_;
    std::unique_ptr<WheelService> service_;
    std::map<uint64_t, std::unique_ptr<ZelWheelDevice>> devices_;
    std::map<int, int> failedProbes_;  // wheel ID -> times it could not be read
    std::unique_ptr<NoWheelDevice> noWheel_;
    std::map<std::string, int> traceLabels_;  // the trace's name of a wheel's node -> wheel ID
    std::atomic<bool> traceWanted_{false};

    std::map<int, ZELSIM_WHEEL> models_;     // simulated: handle -> model
    std::optional<ZELSIM_WHEEL> unplugged_;  // the wheel unplugged last
    int serialCounter_ = 0;
};

}  // namespace zelindi
