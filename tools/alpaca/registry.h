// Every wheel the server has seen, by Alpaca device number, on the wheel
// service: the wheels are listed at start and whenever the system says that
// devices came or went, and each arrival is read on its own worker. A wheel
// that arrives gets the device number saved for its serial, or the lowest
// free one, saved at once; a wheel that leaves keeps its number and answers
// NotConnected until it comes back. A wheel without a serial number cannot
// be recognised again: its number is freed when it leaves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "settings_store.h"  // tools/common
#include "wheel.h"

namespace zelalpaca {

using zel::frontend::SettingsStore;

// The settings key holding a wheel's device number.
extern const char kDeviceNumberKey[];

class Registry {
public:
    // rescanMs is kept for the command line; listings follow device news now.
    Registry(const ZelApi& api, SettingsStore& store, int rescanMs);
    ~Registry();

    // Starts the service: the wheels appear as they are read (requests that
    // depend on them wait for that, see AlpacaServer).
    void Start();
    void Stop();
    // Lists the wheels now, and waits until the wheels found are read.
    void Rescan();
    void RescanWhenIdle() { Rescan(); }

    std::shared_ptr<Wheel> Find(uint32_t number) const;
    // Every wheel seen, by device number.
    std::vector<std::shared_ptr<Wheel>> All() const;

    SettingsStore& store() { return m_store; }
    WheelService& service() { return m_service; }

private:
    void OnNews(const WheelNews& news);
    void OnArrived(const WheelNews& news);
    uint32_t NumberFor(const std::string& serial);
    uint32_t LowestFree(const std::vector<uint32_t>& reserved) const;

    SettingsStore& m_store;

    mutable std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<Wheel>> m_wheels;
    std::map<uint64_t, uint32_t> m_byKey;  // the service's key -> device number
    // So that new wheels get numbers in the order the system lists them,
    // although they are read in parallel: the IDs of the last listing, and
    // those read (or found unreadable) since.
    std::condition_variable m_readChanged;
    std::set<int> m_listed;
    std::set<int> m_read;
    std::map<uint64_t, int> m_idOfKey;
    // Last: the service's threads end before the wheels they tell go.
    WheelService m_service;
};

}  // namespace zelalpaca
