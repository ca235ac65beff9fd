#include "wheel_hub.h"

#include "sim_wheels.h"  // tools/common

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include <indidevapi.h>

#include "diagnosis.h"  // tools/common
#include "driver_rules.h"
#include "main_queue.h"
#include "no_wheel_device.h"
#include "settings_store.h"  // tools/common
#include "trace_tap.h"
#include "zel_wheel_device.h"

namespace zelindi {

namespace {

// How often the wheels are listed again to find arrivals and departures.
constexpr auto RESCAN_PERIOD = std::chrono::milliseconds(2000);

bool EnvFlag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0 && std::strcmp(v, "no") != 0 &&
           std::strcmp(v, "off") != 0;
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

// A message for every client and for the server's log, from any thread.
void Announce(const std::string& text) {
    MainQueue::instance().post([text] {
        IDLog("indi_zel_wheel: %s\n", text.c_str());
        IDMessage(nullptr, "[WARNING] ZEL filter wheels: %s", text.c_str());
    });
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

WheelHub::WheelHub() : settingsPath_(zel::frontend::DefaultSettingsPath()) {
    MainQueue::instance();
    // Before the library is loaded, which reads ZEL_TRACE once.
    std::string note;
    if (!StartTraceTap(
            [this](const std::string& line) {
                if (traceWanted_.load(std::memory_order_relaxed))
                    MainQueue::instance().post([this, line] { onTrace(line); });
            },
            &note))
        Announce(note);
    busThread_ = std::thread(&WheelHub::busRun, this);
    busThread_.detach();  // runs for the life of the process
}

// ---- event loop side ----

void WheelHub::requestRescan() {
    std::lock_guard<std::mutex> lock(busMutex_);
    busListNow_ = true;
    busWake_.notify_one();
}

void WheelHub::busPost(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(busMutex_);
    busJobs_.push_back(std::move(job));
    busListNow_ = true;
    busWake_.notify_one();
}

bool WheelHub::anyInUse() const {
    return std::any_of(devices_.begin(), devices_.end(), [](const auto& d) { return d.second->inUse(); });
}

void WheelHub::requestBackend(bool simulated, const std::string& requester) {
    if (anyInUse()) {
        for (auto& d : devices_)
            d.second->showSimulation(lib_.simulated, d.second->getDeviceName() == requester
                                                         ? "Disconnect every wheel before changing simulation."
                                                         : nullptr);
        return;
    }
    busPost([this, simulated, requester] { busSwitch(simulated, requester); });
}

void WheelHub::requestSimulatedWheel() {
    busPost([this] {
        if (busLoaded_ && busLib_.simulated) busPlug(busNewModel(0));
    });
}

void WheelHub::requestReplug() {
    busPost([this] {
        if (!busLoaded_ || !busLib_.simulated) return;
        if (!busUnplugged_) {
            Announce("no simulated wheel has been unplugged yet.");
            return;
        }
        busPlug(*busUnplugged_);
        busUnplugged_.reset();
    });
}

void WheelHub::debugChanged() {
    traceWanted_ = std::any_of(devices_.begin(), devices_.end(), [](const auto& d) { return d.second->debugOn(); });
}

void WheelHub::onTrace(const std::string& text) {
    TraceLine line;
    if (!ParseTraceLine(text, &line)) return;
    const auto label = traceLabels_.find(line.device);
    if (label == traceLabels_.end()) return;
    for (auto& d : devices_)
        if (d.second->wheelId() == label->second) d.second->traceLine(line);
}

void WheelHub::requestUnplug(int simHandle) {
    busPost([this, simHandle] {
        if (!busLoaded_ || !busLib_.simulated) return;
        const auto model = busModels_.find(simHandle);
        if (model != busModels_.end()) {
            busUnplugged_ = model->second;
            busModels_.erase(model);
        }
        busLib_.SimRemoveWheel(simHandle);
    });
}

std::shared_ptr<WheelWorker> WheelHub::makeWorker(int id, int simHandle, uint64_t* key) {
    const uint64_t k = nextKey_++;
    *key = k;
    return std::make_shared<WheelWorker>(lib_, id, simHandle, settingsPath_, [this, k](WheelEvent event) {
        MainQueue::instance().post([this, k, event = std::move(event)] { onWorkerEvent(k, event); });
    });
}

void WheelHub::retire(std::shared_ptr<WheelWorker> worker) {
    if (!worker) return;
    worker->stop();
    // Joined on the bus thread: the worker may be inside a call that waits.
    // Whoever drops the last reference afterwards finds the thread ended.
    busPost([worker = std::move(worker)]() mutable {
        worker->join();
        worker.reset();
    });
}

bool WheelHub::nameTaken(const std::string& name) const {
    if (name == NoWheelDevice::kName) return true;
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const auto& d) { return name == d.second->getDeviceName(); });
}

void WheelHub::withdrawAll() {
    for (auto& d : devices_) {
        d.second->withdraw();
        retire(d.second->worker());
    }
    devices_.clear();
    for (auto& p : probes_) retire(p.second.worker);
    probes_.clear();
}

void WheelHub::showNoWheel(const std::string& explanation) {
    if (!noWheel_) {
        noWheel_ = std::make_unique<NoWheelDevice>(*this);
        noWheel_->ISGetProperties(nullptr);
    }
    noWheel_->explain(explanation, simulated());
}

void WheelHub::onListed(const Listing& listing) {
    if (listing.backendGen != backendGen_ || listing.loaded != loaded_) {
        // The other library: every wheel of the old one leaves.
        withdrawAll();
        lib_ = listing.lib;
        loaded_ = listing.loaded;
        backendGen_ = listing.backendGen;
        failedProbes_.clear();
    }
    const std::set<int> ids(listing.ids.begin(), listing.ids.end());
    traceLabels_ = listing.traceLabels;

    for (auto it = devices_.begin(); it != devices_.end();) {
        ZelWheelDevice* d = it->second.get();
        if (ids.count(d->wheelId()) != 0 && !d->isGone()) {
            ++it;
            continue;
        }
        d->wheelGone("the wheel was unplugged");
        d->withdraw();
        retire(d->worker());
        it = devices_.erase(it);
    }
    for (auto it = probes_.begin(); it != probes_.end();) {
        if (ids.count(it->second.id) != 0) {
            ++it;
            continue;
        }
        retire(it->second.worker);
        it = probes_.erase(it);
    }
    for (auto it = failedProbes_.begin(); it != failedProbes_.end();)
        it = ids.count(it->first) == 0 ? failedProbes_.erase(it) : std::next(it);

    for (int id : ids) {
        const bool known =
            std::any_of(devices_.begin(), devices_.end(), [id](const auto& d) { return d.second->wheelId() == id; }) ||
            std::any_of(probes_.begin(), probes_.end(), [id](const auto& p) { return p.second.id == id; });
        if (known) continue;
        const auto handle = listing.simHandles.find(id);
        uint64_t key = 0;
        auto worker = makeWorker(id, handle == listing.simHandles.end() ? -1 : handle->second, &key);
        worker->probe();
        probes_[key] = Probe{std::move(worker), id};
    }

    if (devices_.empty() && probes_.empty()) {
        showNoWheel(listing.explanation);
    } else if (noWheel_ && !devices_.empty()) {
        noWheel_->withdraw();
        noWheel_.reset();
    }
}

void WheelHub::onWorkerEvent(uint64_t key, const WheelEvent& event) {
    if (event.kind == WheelEvent::Probed) return onProbed(key, event);
    const auto device = devices_.find(key);
    if (device == devices_.end()) return;  // from a worker that has been retired
    device->second->onEvent(event);
}

void WheelHub::onProbed(uint64_t key, const WheelEvent& event) {
    const auto probe = probes_.find(key);
    if (probe == probes_.end()) return;
    std::shared_ptr<WheelWorker> worker = probe->second.worker;
    const int id = probe->second.id;
    probes_.erase(probe);
    if (event.rc != ZEL_OK) {
        // Tried again at every listing; said once.
        const std::string why = "A wheel was found (wheel ID " + std::to_string(id) + ") but cannot be opened: " +
                                ResultText(event.rc) + " (code " + std::to_string(event.rc) + ").\n" + event.text;
        if (failedProbes_[id]++ == 0) {
            IDLog("indi_zel_wheel: %s; trying again.\n", why.c_str());
            IDMessage(nullptr, "[WARNING] ZEL filter wheels: %s", why.c_str());
        }
        retire(std::move(worker));
        if (devices_.empty() && probes_.empty()) showNoWheel(why);
        return;
    }
    failedProbes_.erase(id);
    const WheelFacts& facts = event.facts;
    const std::string name =
        DeviceName(facts.serial, [this](const std::string& n) { return nameTaken(n); });
    auto device = std::make_unique<ZelWheelDevice>(*this, worker, facts, name);
    ZelWheelDevice* d = device.get();
    devices_[key] = std::move(device);
    if (noWheel_) {
        noWheel_->withdraw();
        noWheel_.reset();
    }
    // Builds the device's properties and offers them to every client.
    d->ISGetProperties(nullptr);
    d->showSimulation(lib_.simulated, nullptr);
    if (!facts.importedFrom.empty()) {
        IDMessage(name.c_str(),
                  "[INFO] Filter names and move mode taken over from %s (saved by an earlier version of this "
                  "driver under the wheel's ID); from now on they are kept for serial %s in %s.",
                  facts.importedFrom.c_str(), facts.serial.c_str(), settingsPath_.c_str());
        IDLog("indi_zel_wheel: %s: settings taken over from %s into %s\n", name.c_str(), facts.importedFrom.c_str(),
              settingsPath_.c_str());
    }
    if (!facts.settingsError.empty())
        IDMessage(name.c_str(), "[WARNING] The wheel's saved settings cannot be read: %s.",
                  facts.settingsError.c_str());
    if (facts.serial.empty())
        IDMessage(name.c_str(),
                  "[INFO] This wheel's firmware keeps no serial number: its name and settings follow the order "
                  "in which wheels are found.");
}

// ---- bus thread side ----

void WheelHub::busRun() {
    busStart();
    std::unique_lock<std::mutex> lock(busMutex_);
    for (;;) {
        busWake_.wait_for(lock, RESCAN_PERIOD, [this] { return busListNow_ || !busJobs_.empty(); });
        while (!busJobs_.empty()) {
            auto job = std::move(busJobs_.front());
            busJobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        busListNow_ = false;
        lock.unlock();
        busList();
        lock.lock();
    }
}

void WheelHub::busStart() {
    const bool simulated = EnvFlag("ZEL_SIMULATION");
    std::string error;
    ZelApi next;
    if (!LoadZelApi(simulated, &next, &error)) {
        Announce(error);
        return;
    }
    busLib_ = next;
    busLoaded_ = true;
    ++busGen_;
    if (simulated) busPlugStartupWheels();
}

void WheelHub::busSwitch(bool simulated, const std::string& requester) {
    if (busLoaded_ && simulated == busLib_.simulated) return;
    std::string error;
    ZelApi next;
    if (!LoadZelApi(simulated, &next, &error)) {
        MainQueue::instance().post([this, error, requester] {
                IDLog("indi_zel_wheel: %s\n", error.c_str());
            for (auto& d : devices_)
                d.second->showSimulation(lib_.simulated,
                                         d.second->getDeviceName() == requester ? error.c_str() : nullptr);
            if (noWheel_) noWheel_->simulationRefused(lib_.simulated, error);
        });
        return;
    }
    if (busLoaded_ && busLib_.simulated) {
        for (const auto& model : busModels_) busLib_.SimRemoveWheel(model.first);
        busLib_.GetNum();
    }
    busModels_.clear();
    busSimIds_.clear();
    busUnplugged_.reset();
    busLib_ = next;
    busLoaded_ = true;
    ++busGen_;
    if (simulated) busPlugStartupWheels();
}

ZELSIM_WHEEL WheelHub::busNewModel(int slots) {
    // The next wheel of the demo rig every front end simulates, so that its
    // saved names are the ones set through the other front ends.
    ZELSIM_WHEEL wheel = zel::frontend::DemoWheel(busLib_, busSerial_++);
    if (slots > 0) wheel.slots = slots;
    return wheel;
}

void WheelHub::busPlugStartupWheels() {
    const SimPlan plan = ParseSimEnv(std::getenv("ZEL_SIM_WHEELS"), std::getenv("ZEL_SIM_SLOTS"));
    for (const std::string& warning : plan.warnings) Announce(warning);
    for (int i = 0; i < plan.wheels; ++i) busPlug(busNewModel(plan.slots[i]));
}

int WheelHub::busPlug(ZELSIM_WHEEL wheel) {
    // The wheel's ID is the one that the listing gains by plugging it in.
    const std::set<int> before = ListIds(busLib_);
    const int handle = busLib_.SimAddWheel(&wheel);
    if (handle < 0) return -1;
    busModels_[handle] = wheel;
    for (int id : ListIds(busLib_))
        if (before.count(id) == 0) busSimIds_[id] = handle;
    return handle;
}

std::map<std::string, int> WheelHub::busRealTraceLabels() {
    // The library lists the wheels' nodes in the order the system does: the
    // n-th wheel node is the wheel at listing index n. When the counts differ
    // (a wheel came or went in between) the labels wait for the next change.
    std::map<std::string, int> labels;
    std::vector<std::string> nodes;
    for (const auto& node : zel::frontend::ListHidNodes())
        if (node.isWheel) nodes.push_back(node.devnode);
    const int count = busLib_.GetNum();
    if (count != static_cast<int>(nodes.size())) return labels;
    for (int i = 0; i < count; ++i) {
        int id = -1;
        if (busLib_.GetID(i, &id) == ZEL_OK && id >= 0) labels[nodes[i]] = id;
    }
    return labels;
}

void WheelHub::busList() {
    Listing listing;
    listing.backendGen = busGen_;
    listing.loaded = busLoaded_;
    listing.lib = busLib_;
    if (busLoaded_) {
        // Listing also closes every open wheel whose device has gone.
        const std::set<int> ids = ListIds(busLib_);
        listing.ids.assign(ids.begin(), ids.end());
        for (auto it = busSimIds_.begin(); it != busSimIds_.end();)
            it = ids.count(it->first) == 0 ? busSimIds_.erase(it) : std::next(it);
        listing.simHandles = busSimIds_;
        if (busLib_.simulated) {
            for (const auto& sim : busSimIds_) listing.traceLabels["sim:wheel:" + std::to_string(sim.second)] = sim.first;
        } else {
            if (ids != busLastIds_) busRealLabels_ = busRealTraceLabels();
            listing.traceLabels = busRealLabels_;
        }
        busLastIds_ = ids;
    }
    if (listing.ids.empty()) {
        if (!busLoaded_) {
            listing.explanation = "The wheel library could not be loaded; see the server's log.";
        } else if (busLib_.simulated) {
            listing.explanation =
                "The simulated bus has no wheel. Plug one in (SIM_BUS), or switch SIMULATION off to use real wheels.";
        } else {
            listing.explanation = zel::frontend::ExplainNoWheel(zel::frontend::ListHidNodes());
            if (listing.explanation.empty())
                listing.explanation = "No ZEL filter wheel is connected: the wheel's node can be opened but "
                                      "the library lists no wheel.";
        }
    }
    MainQueue::instance().post([this, listing = std::move(listing)] { onListed(listing); });
}

}  // namespace zelindi
