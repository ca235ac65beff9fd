// Every wheel the server has seen, by Alpaca device number. The wheels are
// listed again every few seconds: a wheel that arrives is read once (serial,
// firmware, alias, slots) and gets the device number saved for its serial, or
// the lowest free one, saved at once; a wheel that leaves keeps its number and
// answers NotConnected until it comes back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings_store.h"  // tools/common
#include "wheel.h"

namespace zelalpaca {

using zel::frontend::SettingsStore;

// The settings key holding a wheel's device number.
extern const char kDeviceNumberKey[];

class Registry {
public:
    Registry(const ZelApi& api, SettingsStore& store, int rescanMs);
    ~Registry();

    // Lists the wheels once, then keeps listing them in the background.
    void Start();
    void Stop();
    // Lists the wheels now (and waits for it).
    void Rescan();
    // Lists them unless a wheel is moving: the listing reads every open
    // wheel's status, which would take a move's outcome from its own poll.
    void RescanWhenIdle();

    std::shared_ptr<Wheel> Find(uint32_t number) const;
    // Every wheel seen, by device number.
    std::vector<std::shared_ptr<Wheel>> All() const;

    SettingsStore& store() { return m_store; }

private:
    void Loop();
    void RescanLocked();
    bool Probe(int id, WheelIdentity* identity);
    uint32_t NumberFor(const std::string& serial);
    uint32_t LowestFree(const std::vector<uint32_t>& reserved) const;

    const ZelApi& m_api;
    SettingsStore& m_store;
    const int m_rescanMs;

    std::mutex m_scanMutex;  // one listing at a time
    mutable std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<Wheel>> m_wheels;
    std::map<int, uint32_t> m_byId;  // library ID -> device number, for wheels plugged in

    std::mutex m_loopMutex;
    std::condition_variable m_loopCv;
    bool m_stop = false;
    std::thread m_loop;
};

}  // namespace zelalpaca
