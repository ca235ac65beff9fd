/*
 * Owns the wheel library, the service that runs its wheels and the INDI device of each wheel, and
 * decides which devices exist. News from the service and lines from the trace arrive on other
 * threads and are posted to MainQueue, so the devices are created, changed and removed on the
 * event loop only; settings files are read and written on a wheel's worker. Each posted result
 * carries the generation of the load it came from and is ignored once that load is over. A change
 * of backend withdraws the devices, then stops the service, then loads the other library.
 */
#include "wheel_hub.h"

#include "sim_wheels.h"  // tools/common

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include <indidevapi.h>

#include "diagnosis.h"   // tools/common
#include "text_rules.h"  // tools/common
#include "driver_rules.h"
#include "main_queue.h"
#include "no_wheel_device.h"
#include "stdin_guard.h"
#include "trace_tap.h"
#include "zel_wheel_device.h"

namespace zelindi {

namespace {

// Unset and empty mean off, as do exactly "0", "no" and "off". The comparison is case-sensitive
// and knows no other words, so "OFF" or "false" switches the flag on.
bool EnvFlag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0 && std::strcmp(v, "no") != 0 &&
           std::strcmp(v, "off") != 0;
}

// A message for every client and for the server's log.
void Announce(const std::string& text) {
    IDLog("indi_zel_wheel: %s\n", text.c_str());
    IDMessage(nullptr, "[WARNING] ZEL filter wheels: %s", text.c_str());
}

// At exit (libindi leaves by exit() when its input ends) the wheels are
// closed and every worker has ended before the library's own statics go.
void StopAtExit() {
    if (WheelService* service = WheelHub::instance().service()) service->Stop();
}

// Built at load time, so that the wheels are listed as soon as the driver's
// event loop runs.
struct StartAtLoad {
    // The guard comes first, so that standard input is already replaced when the hub starts its
    // threads.
    StartAtLoad() {
        StartStdinGuard();
        WheelHub::instance();
    }
} g_startAtLoad;

}  // namespace

WheelHub& WheelHub::instance() {
    // Never destroyed: the service is stopped at exit by StopAtExit.
    static WheelHub* hub = new WheelHub();
    return *hub;
}

WheelHub::WheelHub() : settingsPath_(zel::frontend::DefaultSettingsPath()) {
    MainQueue::instance();
    // Before the library is loaded, which reads ZEL_TRACE once.
    std::string note;
    // The first lambda runs on the trace thread, so it reads only the atomic flag and posts a copy
    // of the line. Relaxed order is enough because the flag protects no other data; at worst a
    // line around the moment of a change is lost or posted in vain. Without a tap the driver goes
    // on, and the note tells why.
    if (!StartTraceTap(
            [this](const std::string& line) {
                if (traceWanted_.load(std::memory_order_relaxed))
                    MainQueue::instance().post([this, line] { onTrace(line); });
            },
            &note))
        MainQueue::instance().post([note] { Announce(note); });
    std::string error;
    // A failure is reported through the queue, since this runs at load time, before the event
    // loop.
    if (!load(EnvFlag("ZEL_SIMULATION"), &error)) {
        MainQueue::instance().post([this, error] {
            Announce(error);
            showNoWheel("The wheel library could not be loaded; see the server's log.");
        });
    }
}

// Loads the library, builds a service on it and starts that service. The caller must have unloaded
// the old one. LoadZelApi fills a local first, so a failure leaves lib_ as it was.
bool WheelHub::load(bool simulated, std::string* error) {
    ZelApi next;
    if (!LoadZelApi(simulated, &next, error)) return false;
    // Registered after each library's first load, so that it runs before
    // that library's own teardown at exit.
    static bool stopRegistered[2] = {false, false};
    // One flag for each kind of library, so switching back and forth registers the handler twice
    // at most. When both were loaded it runs twice during exit, and Stop must accept a second
    // call.
    if (!stopRegistered[simulated ? 1 : 0]) {
        stopRegistered[simulated ? 1 : 0] = true;
        std::atexit(StopAtExit);
    }
    lib_ = next;
    loaded_ = true;
    // Marks everything this service will post. If this load is generation 1, unload makes it 2 and
    // the next load 3, so news of the first that still waits in the queue no longer matches.
    const uint64_t generation = ++generation_;
    // The news is copied into the task, and the generation is compared on the event loop, where it
    // is also changed.
    service_ = std::make_unique<WheelService>(lib_, [this, generation](const WheelNews& news) {
        MainQueue::instance().post([this, generation, news] {
            if (generation == generation_) onNews(news);
        });
    });
    service_->SetListingHook([this, generation, simulated](const std::vector<int>& ids) {
        std::string explanation;
        std::map<std::string, int> labels;
        if (!simulated) {
            // The library lists the wheels' nodes in the order the system
            // does: the n-th wheel node is the wheel at listing index n. When
            // the counts differ (a wheel came or went in between) the labels
            // wait for the next change.
            std::vector<std::string> nodes;
            const auto all = zel::frontend::ListHidNodes();
            for (const auto& node : all)
                if (node.isWheel) nodes.push_back(node.devnode);
            // With nodes /dev/hidraw1 and /dev/hidraw4 and the IDs 0 and 3, the labels become
            // hidraw1 to 0 and hidraw4 to 3. Pairing lists of different length would put one
            // wheel's trace under another's name.
            if (nodes.size() == ids.size())
                for (size_t i = 0; i < ids.size(); ++i) labels[nodes[i]] = ids[i];
            if (ids.empty()) {
                explanation = zel::frontend::ExplainNoWheel(all);
                if (explanation.empty())
                    explanation =
                        "No ZEL filter wheel is connected: the wheel's node can be opened but "
                        "the library lists no wheel.";
            }
        } else if (ids.empty()) {
            explanation =
                "The simulated bus has no wheel. Plug one in (SIM_BUS), or switch SIMULATION off to use real wheels.";
        }
        MainQueue::instance().post([this, generation, ids, explanation, labels] {
            if (generation == generation_) onListed(ids, explanation, labels);
        });
    });
    // The wheels are plugged in and the hook is set before Start, so that the first listing
    // already finds them and is reported.
    if (simulated) plugStartupWheels();
    std::string warning;
    service_->Start(&warning);
    if (!warning.empty()) MainQueue::instance().post([warning] { Announce(warning); });
    return true;
}

// The generation rises only after Stop, when no service thread can post any more; what is still
// queued is then out of date. The devices must be gone before this, since they belong to wheels of
// this service.
void WheelHub::unload() {
    // Closes every wheel and ends the service's threads.
    if (service_) service_->Stop();
    service_.reset();
    ++generation_;
    models_.clear();
    unplugged_.reset();
    loaded_ = false;
}

bool WheelHub::anyInUse() const {
    return std::any_of(devices_.begin(), devices_.end(), [](const auto& d) { return d.second->inUse(); });
}

// Refused while any wheel is in use. Every device then shows the backend that is really loaded,
// because the client has already moved the switch, but only the device that asked gets the
// message.
void WheelHub::requestBackend(bool simulated, const std::string& requester) {
    if (anyInUse()) {
        for (auto& d : devices_)
            d.second->showSimulation(lib_.simulated, d.second->getDeviceName() == requester
                                                         ? "Disconnect every wheel before changing simulation."
                                                         : nullptr);
        return;
    }
    if (loaded_ && simulated == lib_.simulated) return;
    // Later on the event loop: the devices go, and one of them is inside its
    // own callback now.
    MainQueue::instance().post([this, simulated, requester] { switchBackend(simulated, requester); });
}

void WheelHub::switchBackend(bool simulated, const std::string& requester) {
    // Checked again, since between the request and this call a wheel may have been connected or an
    // equal request carried out.
    if (anyInUse() || (loaded_ && simulated == lib_.simulated)) return;
    // Tried first, so that a library that cannot be loaded leaves the old one in place.
    std::string error;
    ZelApi probe;
    if (!LoadZelApi(simulated, &probe, &error)) {
        IDLog("indi_zel_wheel: %s\n", error.c_str());
        for (auto& d : devices_)
            d.second->showSimulation(lib_.simulated, d.second->getDeviceName() == requester ? error.c_str() : nullptr);
        if (noWheel_) noWheel_->simulationRefused(lib_.simulated, error);
        return;
    }
    // Has to come before unload, which empties models_ and with it the handles needed to take the
    // wheels off the bus, and while lib_ is still the simulated library.
    if (loaded_ && lib_.simulated) {
        for (const auto& model : models_) lib_.SimRemoveWheel(model.first);
    }
    withdrawAll();
    unload();
    // IDs of the old backend say nothing about the wheels of the new one, so their failures must
    // not silence its first message.
    failedProbes_.clear();
    if (!load(simulated, &error)) Announce(error);
}

void WheelHub::requestSimulatedWheel() {
    if (simulated()) {
        // A count of 0 leaves the demo wheel's own number of slots. A negative handle means that
        // nothing was plugged in, and then nothing is remembered.
        const ZELSIM_WHEEL model = newModel(0);
        const int handle = service_->PlugSimulated(model);
        if (handle >= 0) models_[handle] = model;
    }
}

// Only the wheel unplugged last is remembered, and this call uses it up: after unplugging A and
// then B, it brings back B, and a second call finds nothing.
void WheelHub::requestReplug() {
    if (!simulated()) return;
    if (!unplugged_) {
        Announce("no simulated wheel has been unplugged yet.");
        return;
    }
    const int handle = service_->PlugSimulated(*unplugged_);
    if (handle >= 0) models_[handle] = *unplugged_;
    unplugged_.reset();
}

// The model is kept before the wheel goes, for requestReplug. A handle that is not in models_ is
// still passed on to the service.
void WheelHub::requestUnplug(int simHandle) {
    if (!simulated()) return;
    const auto model = models_.find(simHandle);
    if (model != models_.end()) {
        unplugged_ = model->second;
        models_.erase(model);
    }
    service_->UnplugSimulated(simHandle);
}

// Worked out over all devices, since one of them turning its debug output off must not end the
// trace for another. The trace thread reads the result.
void WheelHub::debugChanged() {
    traceWanted_ = std::any_of(devices_.begin(), devices_.end(), [](const auto& d) { return d.second->debugOn(); });
}

void WheelHub::onTrace(const std::string& text) {
    TraceLine line;
    if (!ParseTraceLine(text, &line)) return;
    for (auto& d : devices_) {
        // A simulated wheel is known by its handle, so "sim:wheel:2" goes to the device with
        // handle 2. A real one is found through the labels of the last listing; find is used so
        // that an unknown node adds no entry, and its line goes to no device.
        const bool mine = simulated() ? line.device == "sim:wheel:" + std::to_string(d.second->simHandle()) : [&] {
            const auto label = traceLabels_.find(line.device);
            return label != traceLabels_.end() && label->second == d.second->wheelId();
        }();
        if (mine) d.second->traceLine(line);
    }
}

// Returns at once; the file is written on the wheel's worker. change runs there too, after the
// caller has returned, so it must own what it uses and keep away from the devices. Success is
// silent.
void WheelHub::saveSettings(uint64_t wheel, const std::string& serial,
                            const std::function<void(WheelSettings&)>& change) {
    if (!service_) return;
    const std::string path = settingsPath_;
    const uint64_t generation = generation_;
    service_->Post(wheel, [this, wheel, serial, change, path, generation] {
        std::string error;
        zel::frontend::SettingsStore store(path);
        if (path.empty())
            error = "no place for settings (HOME is not set)";
        else if (!store.Update(serial, change, &error) && error.empty())
            error = "the settings file cannot be written";
        if (error.empty()) return;
        MainQueue::instance().post([this, wheel, error, generation] {
            if (generation != generation_) return;
            // Looked up by its key and not held by pointer, because the device may have been
            // withdrawn while the file was being written.
            const auto d = devices_.find(wheel);
            if (d != devices_.end()) d->second->settingsFailed(error);
        });
    });
}

// The name of the device that stands in for missing wheels is reserved even while that device does
// not exist, so that it can appear at any time without a clash.
bool WheelHub::nameTaken(const std::string& name) const {
    if (name == NoWheelDevice::kName) return true;
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const auto& d) { return name == d.second->getDeviceName(); });
}

void WheelHub::withdrawAll() {
    // Every device takes back its properties while it still exists, and only then are the objects
    // destroyed.
    for (auto& d : devices_) d.second->withdraw();
    devices_.clear();
}

void WheelHub::showNoWheel(const std::string& explanation) {
    if (!noWheel_) {
        noWheel_ = std::make_unique<NoWheelDevice>(*this);
        noWheel_->ISGetProperties(nullptr);
    }
    noWheel_->explain(explanation, simulated());
}

void WheelHub::onListed(const std::vector<int>& ids, const std::string& explanation,
                        const std::map<std::string, int>& labels) {
    traceLabels_ = labels;
    // An ID that is no longer listed is forgotten, so a wheel that fails, leaves and comes back
    // with the same ID is announced again. erase returns the following element, which keeps the
    // iterator valid.
    for (auto it = failedProbes_.begin(); it != failedProbes_.end();)
        it = std::find(ids.begin(), ids.end(), it->first) == ids.end() ? failedProbes_.erase(it) : std::next(it);
    if (!devices_.empty()) return;
    if (ids.empty()) return showNoWheel(explanation);
    if (!noWheel_) {
        noWheel_ = std::make_unique<NoWheelDevice>(*this);
        noWheel_->ISGetProperties(nullptr);
    }
    noWheel_->reading(static_cast<int>(ids.size()), simulated());
}

void WheelHub::onNews(const WheelNews& news) {
    switch (news.kind) {
        case WheelNews::Arrived:
            return onArrived(news);
        case WheelNews::Unreadable: {
            // Tried again at the next device change; said once.
            const int id = news.facts.id;
            const std::string why = "A wheel was found (wheel ID " + std::to_string(id) +
                                    ") but cannot be opened: " + ResultText(news.rc) + " (code " +
                                    std::to_string(news.rc) + ").\n" + news.text;
            // A new ID starts at 0, so only the first failure is told to the log and the clients.
            // The count is dropped when the ID leaves the listing, when the wheel arrives or when
            // the backend changes.
            if (failedProbes_[id]++ == 0) {
                IDLog("indi_zel_wheel: %s; trying again when devices change.\n", why.c_str());
                IDMessage(nullptr, "[WARNING] ZEL filter wheels: %s", why.c_str());
            }
            if (devices_.empty()) showNoWheel(why);
            return;
        }
        case WheelNews::InUse: {
            // Read, and defined, as soon as the holder lets go.
            const std::string why = "A wheel was found (wheel ID " + std::to_string(news.facts.id) + ") but it is " +
                                    news.holder + ". It is defined here as soon as that program lets it go.";
            IDLog("indi_zel_wheel: %s\n", why.c_str());
            IDMessage(nullptr, "[WARNING] ZEL filter wheels: %s", why.c_str());
            if (devices_.empty()) showNoWheel(why);
            return;
        }
        case WheelNews::Left: {
            const auto d = devices_.find(news.wheel);
            // A wheel can leave before it ever had a device, for instance while its settings were
            // still being read.
            if (d == devices_.end()) return;
            d->second->wheelGone("the wheel was unplugged");
            d->second->withdraw();
            devices_.erase(d);
            if (devices_.empty())
                showNoWheel(simulated() ? "The simulated bus has no wheel. Plug one in (SIM_BUS), "
                                          "or switch SIMULATION off to use real wheels."
                                        : "The wheel was unplugged.");
            return;
        }
        default: {
            const auto d = devices_.find(news.wheel);
            if (d != devices_.end()) d->second->onNews(news);
            return;
        }
    }
}

void WheelHub::onArrived(const WheelNews& news) {
    failedProbes_.erase(news.facts.id);
    const WheelFacts& facts = news.facts;
    const uint64_t wheel = news.wheel;
    // Settings are stored by serial, so without one there is nothing to look up and the device is
    // defined at once with the defaults.
    if (facts.serial.empty()) return addDevice(wheel, facts, SavedSettings());
    // The settings file is read on the wheel's worker, not on the event loop.
    const uint64_t generation = generation_;
    service_->Post(wheel, [this, wheel, facts, generation] {
        SavedSettings saved;
        readSettings(facts, &saved);
        MainQueue::instance().post([this, wheel, facts, saved, generation] {
            if (generation == generation_) addDevice(wheel, facts, saved);
        });
    });
}

// Does nothing if the wheel already has a device or the service is gone. The name is chosen before
// the device enters devices_, or nameTaken would find the device itself.
void WheelHub::addDevice(uint64_t wheel, const WheelFacts& facts, const SavedSettings& saved) {
    if (devices_.count(wheel) != 0 || !service_) return;
    const std::string name = DeviceName(facts.serial, [this](const std::string& n) { return nameTaken(n); });
    auto device = std::make_unique<ZelWheelDevice>(*this, wheel, facts, saved.settings, name);
    ZelWheelDevice* d = device.get();
    devices_[wheel] = std::move(device);
    if (noWheel_) {
        noWheel_->withdraw();
        noWheel_.reset();
    }
    // Builds the device's properties and offers them to every client.
    d->ISGetProperties(nullptr);
    d->showSimulation(lib_.simulated, nullptr);
    if (!saved.importedFrom.empty()) {
        IDMessage(name.c_str(),
                  "[INFO] Filter names and move mode taken over from %s (saved by an earlier version of this "
                  "driver under the wheel's ID); from now on they are kept for serial %s in %s.",
                  saved.importedFrom.c_str(), facts.serial.c_str(), settingsPath_.c_str());
        IDLog("indi_zel_wheel: %s: settings taken over from %s into %s\n", name.c_str(), saved.importedFrom.c_str(),
              settingsPath_.c_str());
    }
    if (!saved.error.empty())
        IDMessage(name.c_str(), "[WARNING] The wheel's saved settings cannot be read: %s.", saved.error.c_str());
    for (const std::string& problem : saved.settings.problems)
        IDMessage(name.c_str(), "[WARNING] The settings file %s holds no valid setting for %s; read as 0.",
                  settingsPath_.c_str(), problem.c_str());
    if (facts.serial.empty())
        IDMessage(name.c_str(),
                  "[INFO] This wheel's firmware keeps no serial number: its name and settings follow the order "
                  "in which wheels are found.");
}

// Runs on a wheel's worker, so it must not touch the devices. False comes with a reason in
// saved->error, and saved->settings then keeps its defaults; a wheel without saved settings is no
// failure and gives true.
bool WheelHub::readSettings(const WheelFacts& facts, SavedSettings* saved) const {
    if (settingsPath_.empty()) {
        saved->error = "no place for settings (HOME is not set)";
        return false;
    }
    zel::frontend::SettingsStore store(settingsPath_);
    std::map<std::string, WheelSettings> all;
    if (!store.GetAll(&all, &saved->error)) return false;
    const auto mine = all.find(facts.serial);
    if (mine != all.end()) {
        saved->settings = mine->second;
        return true;
    }
    // Nothing saved for this wheel yet: earlier versions kept its filter names
    // and move mode in the INDI configuration of a device named after its ID.
    // Each such file is taken over once, by the first wheel that matches it.
    const std::string dir = IndiConfigDir();
    if (dir.empty()) return true;
    for (const std::string& name : OldDeviceNames(facts.displayName, facts.id, facts.serial)) {
        const std::string path = dir + "/" + name + "_config.xml";
        bool claimed = false;
        // The file already taken over is recorded in the entry of the wheel that got it. As old
        // names can rest on the ID, which another wheel may have later, a second wheel at ID 0
        // would otherwise inherit the filter names of the first.
        for (const auto& entry : all) {
            const auto from = entry.second.extra.find(kImportedFromKey);
            if (from != entry.second.extra.end() && from->second == path) claimed = true;
        }
        OldConfig old;
        // The tests stand in this order so that a claimed file is not even opened. An unusable
        // file does not end the search; the next old name is tried.
        if (claimed || !ReadOldConfig(path, &old) || old.empty()) continue;
        WheelSettings taken;
        taken.filterNames = old.filterNames;
        // A name the rule no longer takes gives its slot the default name.
        for (std::string& name : taken.filterNames)
            if (zel::frontend::FilterNameProblem(name)) name.clear();
        if (!old.moveMode.empty()) taken.extra[kMoveModeKey] = old.moveMode;
        taken.extra[kImportedFromKey] = path;
        // Stored before it is reported: if the write fails, the wheel starts with defaults and the
        // file stays unclaimed, so it can be taken over at a later attempt.
        if (!store.Update(
                facts.serial, [&](WheelSettings& s) { s = taken; }, &saved->error))
            return false;
        saved->settings = taken;
        saved->importedFrom = path;
        return true;
    }
    return true;
}

// The counter moves on with each call and is not set back by a change of backend, so wheels
// plugged in later are further ones of the rig and not repeats.
ZELSIM_WHEEL WheelHub::newModel(int slots) {
    // The next wheel of the demo rig every front end simulates, so that its
    // saved names are the ones set through the other front ends.
    ZELSIM_WHEEL wheel = zel::frontend::DemoWheel(lib_, serialCounter_++);
    if (slots > 0) wheel.slots = slots;
    return wheel;
}

// Called from load before the service starts. What is wrong in the environment is only announced,
// through the queue, and the wheels are plugged in all the same.
void WheelHub::plugStartupWheels() {
    const SimPlan plan = ParseSimEnv(std::getenv("ZEL_SIM_WHEELS"), std::getenv("ZEL_SIM_SLOTS"));
    for (const std::string& warning : plan.warnings) MainQueue::instance().post([warning] { Announce(warning); });
    // ZEL_SIM_SPEED and ZEL_SIM_SCRIPT: the simulator's speed and a fault
    // script for the wheels plugged in here.
    zel::frontend::SimulationOptions sim;
    const char* speed = std::getenv("ZEL_SIM_SPEED");
    if (speed && *speed && !zel::frontend::ParseSimulationSpeed(speed, &sim.speedPercent))
        MainQueue::instance().post([speed = std::string(speed)] {
            Announce("ZEL_SIM_SPEED=" + speed + " is not a percentage from 0 to 10000; the waits keep their length.");
        });
    const char* script = std::getenv("ZEL_SIM_SCRIPT");
    if (script) sim.scriptPath = script;
    std::string error;
    if (!zel::frontend::ApplySimulationSpeed(lib_, sim, &error))
        MainQueue::instance().post([error] { Announce(error); });
    for (int i = 0; i < plan.wheels; ++i) {
        // plan.slots has one entry for each wheel, 0 where no count was given, and newModel then
        // keeps the demo wheel's own.
        const ZELSIM_WHEEL model = newModel(plan.slots[i]);
        const int handle = service_->PlugSimulated(model);
        if (handle >= 0) models_[handle] = model;
    }
    // Applied after the loop, since the script is about the wheels plugged in there; the speed is
    // set before it.
    if (!zel::frontend::ApplySimulationScript(lib_, sim, &error))
        MainQueue::instance().post([error] { Announce("ZEL_SIM_SCRIPT: " + error + "; no fault of it is staged."); });
}

}  // namespace zelindi
