#include "wheel_hub.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include <eventloop.h>
#include <indidevapi.h>

#include "zel_wheel_device.h"

namespace zelindi {

namespace {

// How often the wheels are listed again to find arrivals and departures.
constexpr int RESCAN_MS = 2000;

bool EnvFlag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0 && std::strcmp(v, "no") != 0 &&
           std::strcmp(v, "off") != 0;
}

int EnvInt(const char* name, int fallback, int low, int high) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0') return fallback;
    return static_cast<int>(std::clamp<long>(n, low, high));
}

// The slot count of simulated wheel i from ZEL_SIM_SLOTS ("7,5,..."); 0 for
// the default.
int SimSlots(int index) {
    const char* v = std::getenv("ZEL_SIM_SLOTS");
    if (v == nullptr) return 0;
    std::string list(v);
    size_t start = 0;
    for (int i = 0; start <= list.size(); ++i) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (i == index) return std::atoi(list.substr(start, comma - start).c_str());
        start = comma + 1;
    }
    return 0;
}

std::set<int> ListIds(const ZelApi& lib) {
    std::set<int> ids;
    const int count = lib.GetNum();
    for (int i = 0; i < count; ++i) {
        int id = -1;
        if (lib.GetID(i, &id) == ZEL_OK && id >= 0) ids.insert(id);
    }
    return ids;
}

// Built at load time, so that the wheels are listed as soon as the driver's
// event loop runs.
struct StartAtLoad {
    StartAtLoad() { WheelHub::instance(); }
} g_startAtLoad;

}  // namespace

WheelHub& WheelHub::instance() {
    // Never destroyed: at exit the simulator build may already be torn down,
    // and the system closes the wheels' devices anyway.
    static WheelHub* hub = new WheelHub();
    return *hub;
}

WheelHub::WheelHub() { schedule(0); }

void WheelHub::onTimer(void* self) { static_cast<WheelHub*>(self)->tick(); }

void WheelHub::schedule(int ms) {
    if (timerId_ != -1) IERmTimer(timerId_);
    timerId_ = IEAddTimer(ms, &WheelHub::onTimer, this);
}

void WheelHub::requestRescan() { schedule(0); }

void WheelHub::requestBackend(bool simulated, const std::string& requester) {
    pendingBackend_ = simulated ? 1 : 0;
    backendRequester_ = requester;
    schedule(0);
}

void WheelHub::requestSimulatedWheel() {
    ++pendingWheels_;
    schedule(0);
}

void WheelHub::tick() {
    timerId_ = -1;
    if (!started_) {
        started_ = true;
        start();
    }
    if (pendingBackend_ != -1) switchBackend();
    for (; pendingWheels_ > 0; --pendingWheels_)
        if (simulated()) plugSimulatedWheel(0);
    rescan();
    schedule(RESCAN_MS);
}

void WheelHub::start() {
    const bool simulated = EnvFlag("ZEL_SIMULATION");
    std::string error;
    if (!load(simulated, &error)) {
        IDLog("indi_zel_wheel: %s\n", error.c_str());
        IDMessage(nullptr, "ZEL filter wheels: %s", error.c_str());
    }
}

bool WheelHub::load(bool simulated, std::string* error) {
    ZelApi next;
    if (!LoadZelApi(simulated, &next, error)) return false;
    lib_ = next;
    loaded_ = true;
    if (simulated) plugStartupWheels();
    return true;
}

void WheelHub::plugStartupWheels() {
    const int count = EnvInt("ZEL_SIM_WHEELS", 2, 0, 16);
    for (int i = 0; i < count; ++i) plugSimulatedWheel(SimSlots(i));
}

int WheelHub::plugSimulatedWheel(int slots) {
    ZELSIM_WHEEL wheel{};
    lib_.SimDefaultWheel(&wheel);
    if (slots > 0) wheel.slots = slots;
    // A distinct serial number for every simulated wheel.
    static int serial = 0;
    ++serial;
    wheel.serial[10] = static_cast<unsigned char>((serial >> 4) & 0x0F);
    wheel.serial[11] = static_cast<unsigned char>(serial & 0x0F);
    // The wheel's ID is the one that the listing gains by plugging it in.
    const std::set<int> before = ListIds(lib_);
    const int handle = lib_.SimAddWheel(&wheel);
    if (handle < 0) return -1;
    for (int id : ListIds(lib_))
        if (before.count(id) == 0) simHandles_[id] = handle;
    return handle;
}

void WheelHub::switchBackend() {
    const bool want = pendingBackend_ == 1;
    pendingBackend_ = -1;
    if (loaded_ && want == lib_.simulated) return;
    const auto connected = std::find_if(devices_.begin(), devices_.end(),
                                        [](const std::unique_ptr<ZelWheelDevice>& d) { return d->isConnected(); });
    if (connected != devices_.end()) {
        for (auto& d : devices_)
            d->showSimulation(lib_.simulated, d->getDeviceName() == backendRequester_
                                                  ? "Disconnect every wheel before changing simulation."
                                                  : nullptr);
        return;
    }
    ZelApi previous = lib_;
    const bool hadLibrary = loaded_;
    std::string error;
    ZelApi next;
    if (!LoadZelApi(want, &next, &error)) {
        IDLog("indi_zel_wheel: %s\n", error.c_str());
        for (auto& d : devices_)
            d->showSimulation(lib_.simulated, d->getDeviceName() == backendRequester_ ? error.c_str() : nullptr);
        return;
    }
    // Every wheel of the old library leaves, then the new library's arrive.
    for (auto& d : devices_) d->withdraw();
    devices_.clear();
    if (hadLibrary && previous.simulated) {
        for (const auto& entry : simHandles_) previous.SimRemoveWheel(entry.second);
        previous.GetNum();
    }
    simHandles_.clear();
    lib_ = next;
    loaded_ = true;
    if (want) plugStartupWheels();
}

bool WheelHub::nameTaken(const std::string& name) const {
    return std::any_of(devices_.begin(), devices_.end(), [&](const std::unique_ptr<ZelWheelDevice>& d) {
        return name == d->getDeviceName();
    });
}

std::string WheelHub::nameFor(const char* displayName, int wheelId) const {
    std::string base(displayName);
    std::replace(base.begin(), base.end(), '.', '_');
    // Wheels without an alias all share one display name: their ID tells them
    // apart. An alias is the user's own way to name a wheel, and kept alone.
    const std::string numbered = base + " #" + std::to_string(wheelId);
    if (base.find('(') == std::string::npos || nameTaken(base)) return numbered;
    return base;
}

void WheelHub::rescan() {
    if (!loaded_) return;
    // Listing also closes every open wheel whose device has gone.
    const std::set<int> ids = ListIds(lib_);

    for (auto it = devices_.begin(); it != devices_.end();) {
        ZelWheelDevice* d = it->get();
        const bool listed = ids.count(d->wheelId()) != 0;
        if (listed && !d->isGone()) {
            ++it;
            continue;
        }
        if (!d->isGone()) d->wheelGone("the wheel was unplugged", false);
        d->withdraw();
        if (!listed) simHandles_.erase(d->wheelId());
        it = devices_.erase(it);
    }

    for (int id : ids) {
        const bool known = std::any_of(devices_.begin(), devices_.end(),
                                       [id](const std::unique_ptr<ZelWheelDevice>& d) { return d->wheelId() == id; });
        if (known) continue;
        ZEL_INFO info{};
        // Not open yet, so this reads the display name only.
        if (lib_.GetProperty(id, &info) == ZEL_ERR_BAD_ID) continue;
        info.Name[sizeof info.Name - 1] = '\0';
        const auto handle = simHandles_.find(id);
        devices_.push_back(std::make_unique<ZelWheelDevice>(*this, id, nameFor(info.Name, id),
                                                            handle == simHandles_.end() ? -1 : handle->second));
        ZelWheelDevice* d = devices_.back().get();
        // Builds the device's properties and offers them to every client.
        d->ISGetProperties(nullptr);
        d->showSimulation(lib_.simulated, nullptr);
    }
}

}  // namespace zelindi
