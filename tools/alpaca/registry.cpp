#include "registry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>

namespace zelalpaca {

const char kDeviceNumberKey[] = "alpaca.device_number";

namespace {

std::string Hex(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// A saved device number: plain decimal digits within uint32.
bool ParseNumber(const std::string& text, uint32_t* out) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long n = std::stoull(text);
    if (n > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

// The UniqueID of a wheel with a serial number: the serial's 64 bits, so it
// is the same on every interface, after every restart and on every host.
std::string UniqueIdFor(const std::string& serial) { return "zel-filterwheel-" + serial; }

// A wheel without a serial number cannot be recognised again; it gets a
// random ID of 64 bits for as long as it stays plugged in.
std::string RandomUniqueId() {
    std::random_device random;
    const uint64_t value = (static_cast<uint64_t>(random()) << 32) ^ random();
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    return "zel-filterwheel-session-" + Hex(bytes, sizeof bytes);
}

}  // namespace

Registry::Registry(const ZelApi& api, SettingsStore& store, int rescanMs)
    : m_api(api), m_store(store), m_rescanMs(rescanMs) {}

Registry::~Registry() { Stop(); }

void Registry::Start() {
    Rescan();
    m_loop = std::thread([this] { Loop(); });
}

void Registry::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        m_stop = true;
    }
    m_loopCv.notify_all();
    if (m_loop.joinable()) m_loop.join();
    std::map<uint32_t, std::shared_ptr<Wheel>> wheels;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wheels.swap(m_wheels);
        m_byId.clear();
    }
    for (auto& entry : wheels) entry.second->Shutdown();  // closes connected wheels
}

void Registry::Loop() {
    std::unique_lock<std::mutex> lock(m_loopMutex);
    while (!m_loopCv.wait_for(lock, std::chrono::milliseconds(m_rescanMs), [this] { return m_stop; })) {
        lock.unlock();
        RescanWhenIdle();
        lock.lock();
    }
}

void Registry::Rescan() {
    std::lock_guard<std::mutex> scan(m_scanMutex);
    RescanLocked();
}

void Registry::RescanWhenIdle() {
    const auto wheels = All();
    if (std::any_of(wheels.begin(), wheels.end(), [](const std::shared_ptr<Wheel>& w) { return w->Moving(); }))
        return;
    Rescan();
}

std::shared_ptr<Wheel> Registry::Find(uint32_t number) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_wheels.find(number);
    return it == m_wheels.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Wheel>> Registry::All() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Wheel>> all;
    for (const auto& entry : m_wheels) all.push_back(entry.second);
    return all;
}

bool Registry::Probe(int id, WheelIdentity* identity) {
    if (m_api.Open(id) != ZEL_OK) return false;
    ZEL_INFO info{};
    bool ok = m_api.GetProperty(id, &info) == ZEL_OK;
    unsigned char major = 0, minor = 0, build = 0;
    ZEL_SERIAL serial{};
    int code = ZEL_OK;
    if (ok) ok = m_api.GetFirmwareVersion(id, &major, &minor, &build) == ZEL_OK;
    if (ok) {
        code = m_api.GetSerialNumber(id, &serial);
        ok = code == ZEL_OK || code == ZEL_ERR_UNSUPPORTED;
    }
    m_api.Close(id);
    if (!ok) return false;
    info.Name[sizeof info.Name - 1] = '\0';
    identity->displayName = info.Name;
    identity->slots = info.SlotCount;
    identity->firmware = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
    identity->serial = code == ZEL_OK ? Hex(serial.Data, sizeof serial.Data) : "";
    return true;
}

uint32_t Registry::LowestFree(const std::vector<uint32_t>& reserved) const {
    std::set<uint32_t> taken(reserved.begin(), reserved.end());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_wheels) taken.insert(entry.first);
    }
    uint32_t n = 0;
    while (taken.count(n) != 0) ++n;
    return n;
}

uint32_t Registry::NumberFor(const std::string& serial) {
    std::set<uint32_t> inUse;  // by wheels of this session
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_wheels) inUse.insert(entry.first);
    }
    uint32_t number = 0;
    std::string error;
    const bool saved = m_store.UpdateAll([&](std::map<std::string, zel::frontend::WheelSettings>& all) {
        std::set<uint32_t> taken = inUse;
        for (const auto& [otherSerial, settings] : all) {
            auto key = settings.extra.find(kDeviceNumberKey);
            uint32_t n;
            if (otherSerial != serial && key != settings.extra.end() && ParseNumber(key->second, &n)) taken.insert(n);
        }
        auto& extra = all[serial].extra;
        auto key = extra.find(kDeviceNumberKey);
        if (key != extra.end() && ParseNumber(key->second, &number) && taken.count(number) == 0) return;
        number = 0;
        while (taken.count(number) != 0) ++number;
        extra[kDeviceNumberKey] = std::to_string(number);
    }, &error);
    if (!saved) {
        std::fprintf(stderr, "zel-alpaca: %s; the wheel %s gets a device number for this run only\n", error.c_str(),
                     serial.c_str());
        return LowestFree({});
    }
    return number;
}

void Registry::RescanLocked() {
    std::set<int> listed;
    const int count = m_api.GetNum();
    for (int i = 0; i < count; ++i) {
        int id = -1;
        if (m_api.GetID(i, &id) == ZEL_OK && id >= 0) listed.insert(id);
    }

    // A listing that cannot be taken gives 0 and keeps every ID: a wheel has
    // gone only when its ID is no longer assigned.
    std::vector<std::pair<int, uint32_t>> gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [id, number] : m_byId)
            if (listed.count(id) == 0 && m_api.GetHWErrorCode(id, nullptr) == ZEL_ERR_BAD_ID)
                gone.emplace_back(id, number);
        for (const auto& [id, number] : gone) {
            m_wheels[number]->Detach();
            m_byId.erase(id);
        }
    }
    for (const auto& wheel : All()) wheel->AfterListing();

    for (int id : listed) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_byId.count(id) != 0) continue;
        }
        WheelIdentity identity;
        if (!Probe(id, &identity)) continue;  // tried again at the next listing

        std::shared_ptr<Wheel> known;
        if (!identity.serial.empty()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& entry : m_wheels)
                if (entry.second->WheelId() < 0 && entry.second->View().identity.serial == identity.serial)
                    known = entry.second;
        }
        if (known) {
            known->Attach(identity, id);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_byId[id] = known->number();
            continue;
        }

        uint32_t number;
        std::string uniqueId;
        if (identity.serial.empty()) {
            std::vector<uint32_t> reserved;
            std::map<std::string, zel::frontend::WheelSettings> all;
            std::string error;
            if (m_store.GetAll(&all, &error))
                for (const auto& [serial, settings] : all) {
                    auto key = settings.extra.find(kDeviceNumberKey);
                    uint32_t n;
                    if (key != settings.extra.end() && ParseNumber(key->second, &n)) reserved.push_back(n);
                }
            number = LowestFree(reserved);
            uniqueId = RandomUniqueId();
        } else {
            number = NumberFor(identity.serial);
            uniqueId = UniqueIdFor(identity.serial);
        }
        auto wheel = std::make_shared<Wheel>(m_api, number, uniqueId, identity, id);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wheels[number] = wheel;
        m_byId[id] = number;
    }
}

}  // namespace zelalpaca
