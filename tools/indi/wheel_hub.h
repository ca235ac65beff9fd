// The driver's owner of the wheel library and of one INDI device per wheel.
//
// Two kinds of thread serve it besides the INDI event loop: the bus thread
// lists the wheels at start and every few seconds (and plugs simulated wheels
// in and out), and every wheel has a worker thread of its own (WheelWorker).
// Both only report to the event loop, through the MainQueue; the devices and
// everything the clients see are touched on the event loop alone. A device is
// created only from there, once its wheel has been read, and destroyed only
// from there, never from inside one of its own callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wheel_worker.h"
#include "zel_api.h"  // tools/common

namespace zelindi {

using zel::frontend::LoadZelApi;
using zel::frontend::ResultText;
using zel::frontend::ZelApi;

class ZelWheelDevice;
class NoWheelDevice;

// The bus as the bus thread last listed it.
struct Listing {
    uint64_t backendGen = 0;
    bool loaded = false;
    ZelApi lib;
    std::vector<int> ids;
    std::map<int, int> simHandles;  // wheel ID -> handle on the simulated bus
    std::string explanation;        // why no wheel is usable, when none is listed
    std::map<std::string, int> traceLabels;  // the trace's name of a wheel's node -> wheel ID
};

class WheelHub {
public:
    static WheelHub& instance();

    const ZelApi& library() const { return lib_; }
    bool simulated() const { return loaded_ && lib_.simulated; }
    const std::string& settingsPath() const { return settingsPath_; }

    // Lists the wheels again now rather than at the next round.
    void requestRescan();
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

private:
    WheelHub();
    // Event loop side.
    void onListed(const Listing& listing);
    void onWorkerEvent(uint64_t key, const WheelEvent& event);
    void onProbed(uint64_t key, const WheelEvent& event);
    void withdrawAll();
    void retire(std::shared_ptr<WheelWorker> worker);
    void showNoWheel(const std::string& explanation);
    void onTrace(const std::string& text);
    bool nameTaken(const std::string& name) const;
    bool anyInUse() const;
    std::shared_ptr<WheelWorker> makeWorker(int id, int simHandle, uint64_t* key);

    // Bus thread side.
    void busRun();
    void busPost(std::function<void()> job);
    void busStart();
    void busList();
    void busSwitch(bool simulated, const std::string& requester);
    void busPlugStartupWheels();
    int busPlug(ZELSIM_WHEEL wheel);
    ZELSIM_WHEEL busNewModel(int slots);
    std::map<std::string, int> busRealTraceLabels();

    // Event loop state.
    ZelApi lib_;
    bool loaded_ = false;
    uint64_t backendGen_ = 0;
    std::string settingsPath_;
    uint64_t nextKey_ = 1;
    struct Probe {
        std::shared_ptr<WheelWorker> worker;
        int id;
    };
    std::map<uint64_t, Probe> probes_;
    std::map<uint64_t, std::unique_ptr<ZelWheelDevice>> devices_;
    std::map<int, int> failedProbes_;  // wheel ID -> times it could not be read
    std::unique_ptr<NoWheelDevice> noWheel_;
    std::map<std::string, int> traceLabels_;
    std::atomic<bool> traceWanted_{false};

    // Bus thread state.
    std::mutex busMutex_;
    std::condition_variable busWake_;
    std::deque<std::function<void()>> busJobs_;
    bool busListNow_ = true;
    ZelApi busLib_;
    bool busLoaded_ = false;
    uint64_t busGen_ = 0;
    std::map<int, int> busSimIds_;                // wheel ID -> handle
    std::map<int, ZELSIM_WHEEL> busModels_;       // handle -> model
    std::optional<ZELSIM_WHEEL> busUnplugged_;    // the wheel unplugged last
    int busSerial_ = 0;
    std::set<int> busLastIds_;
    std::map<std::string, int> busRealLabels_;
    std::thread busThread_;
};

}  // namespace zelindi
