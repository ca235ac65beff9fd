/*
 * Keeps a table of wheels by device number and updates it from the news the wheel service reports.
 * An arriving wheel waits its turn by ID, then either takes back its old entry or gets a number
 * and a new Wheel; later news reaches that Wheel through the service key it arrived with. m_mutex
 * guards the maps and sets shared by news handlers and lookups. It is not recursive, and it is
 * released before the settings store is used and before Attach, Detach or a Wheel's OnNews is
 * called.
 */
#include "registry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>

namespace zelalpaca {

// A const at namespace scope is private to its file by default; the extern declaration in the
// header is what lets other files link to it.
const char kDeviceNumberKey[] = "alpaca.device_number";

namespace {

std::string Hex(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // High half of the byte first, so 0x3A becomes "3A".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// A saved device number: plain decimal digits within uint32.
bool ParseNumber(const std::string& text, uint32_t* out) {
    // The length limit comes before std::stoull, which would throw on a value too long for it. Ten
    // digits still admit 4294967296, hence the range test below; on failure out is left alone.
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
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. The low
    // half is still zero, so the XOR simply fills it with the second draw.
    const uint64_t value = (static_cast<uint64_t>(random()) << 32) ^ random();
    unsigned char bytes[8];
    // Most significant byte first, so the 16 digits read like the number itself.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    return "zel-filterwheel-session-" + Hex(bytes, sizeof bytes);
}

}  // namespace

Registry::Registry(const ZelApi& api, SettingsStore& store, int)
    : m_store(store), m_service(api, [this](const WheelNews& news) { OnNews(news); }) {
    // Runs for a new listing. IDs that are gone are dropped from m_read, so a wheel that later
    // turns up under the same ID is waited for again: with {0,1} read and {1,2} now listed, m_read
    // becomes {1}. Waiters are woken because their condition depends on m_listed too.
    m_service.SetListingHook([this](const std::vector<int>& ids) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listed = std::set<int>(ids.begin(), ids.end());
        for (auto it = m_read.begin(); it != m_read.end();) it = m_listed.count(*it) ? std::next(it) : m_read.erase(it);
        m_readChanged.notify_all();
    });
}

Registry::~Registry() { Stop(); }

void Registry::Start() {
    std::string warning;
    // A warning is only printed; the registry carries on with whatever the service can do.
    m_service.Start(&warning);
    if (!warning.empty()) std::fprintf(stderr, "zel-alpaca: %s\n", warning.c_str());
}

void Registry::Stop() {
    // Called before the lock is taken, since a news handler running meanwhile needs m_mutex
    // itself. Clearing m_byKey afterwards makes OnNews ignore later news for those keys, while
    // m_wheels keeps its entries for Find and All.
    m_service.Stop();  // closes every connected wheel
    std::lock_guard<std::mutex> lock(m_mutex);
    m_byKey.clear();
}

void Registry::Rescan() {
    m_service.Rescan();
    m_service.WaitUntilRead(std::chrono::seconds(10));
}

// The caller shares ownership, so the Wheel stays valid even if its entry is erased meanwhile. An
// unknown number gives null.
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

void Registry::OnNews(const WheelNews& news) {
    // Handed on before any lock is taken, because OnArrived locks m_mutex itself.
    if (news.kind == WheelNews::Arrived) return OnArrived(news);
    if (news.kind == WheelNews::Unreadable || news.kind == WheelNews::InUse) {
        // Another program's wheel is listed once it lets go.
        if (news.kind == WheelNews::InUse)
            std::fprintf(stderr, "zel-alpaca: wheel ID %d is %s; it is listed as soon as that program lets it go\n",
                         news.facts.id, news.holder.c_str());
        // A wheel that cannot be read now still counts as read; otherwise arrivals with higher IDs
        // would wait for it until their time ran out.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_read.insert(news.facts.id);
        m_readChanged.notify_all();
        return;
    }
    std::shared_ptr<Wheel> wheel;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto number = m_byKey.find(news.wheel);
        // No entry means that the wheel has not been given a number yet, or that Stop has cleared
        // the keys.
        if (number == m_byKey.end()) return;
        wheel = m_wheels[number->second];
        if (news.kind == WheelNews::Left) {
            m_byKey.erase(number);
            // The ID is forgotten as well, so the next wheel to get it must be read before higher
            // IDs go ahead.
            m_read.erase(m_idOfKey[news.wheel]);
            m_idOfKey.erase(news.wheel);
            // Without a serial number it cannot be known again: its number is free.
            if (wheel->View().identity.serial.empty()) m_wheels.erase(wheel->number());
        }
    }
    // Outside the lock; the local shared_ptr keeps the wheel alive even if its entry was erased
    // just above.
    if (news.kind == WheelNews::Left)
        wheel->Detach();
    else
        wheel->OnNews(news);
}

void Registry::OnArrived(const WheelNews& news) {
    const WheelFacts& identity = news.facts;
    std::shared_ptr<Wheel> known;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idOfKey[news.wheel] = news.facts.id;
        // A new wheel waits (boundedly) for the wheels listed before it.
        m_readChanged.wait_for(lock, std::chrono::seconds(5), [&] {
            for (int id : m_listed)
                if (id < news.facts.id && m_read.count(id) == 0) return false;
            return true;
        });
        // The key is tried first, then the serial. A serial matches only an entry whose Key() is
        // 0, so an entry with another key is not taken over.
        const auto number = m_byKey.find(news.wheel);
        if (number != m_byKey.end()) known = m_wheels[number->second];
        if (!known && !identity.serial.empty())
            for (const auto& entry : m_wheels)
                if (entry.second->Key() == 0 && entry.second->View().identity.serial == identity.serial)
                    known = entry.second;
        if (known) {
            m_byKey[news.wheel] = known->number();
            m_read.insert(news.facts.id);
            m_readChanged.notify_all();
        }
    }
    if (known) return known->Attach(identity, news.wheel);

    uint32_t number;
    std::string uniqueId;
    if (identity.serial.empty()) {
        // Numbers saved for wheels with serials are kept out of reach even while those wheels are
        // absent. With 0 and 2 saved and 1 in the table, this wheel gets 3. If the store cannot be
        // read, only numbers in the table are avoided.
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
    auto wheel = std::make_shared<Wheel>(m_service, number, uniqueId, identity, news.wheel);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wheels[number] = wheel;
    m_byKey[news.wheel] = number;
    // Counted as read once its number is taken, so the next one sees it.
    m_read.insert(news.facts.id);
    m_readChanged.notify_all();
}

// Locks m_mutex, so the caller must not hold it. With 0, 1 and 3 taken the result is 2.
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
    // Copied before the store is called, so m_mutex is not held while the store works.
    std::set<uint32_t> inUse;  // by wheels of this session
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_wheels) inUse.insert(entry.first);
    }
    uint32_t number = 0;
    std::string error;
    const bool saved = m_store.UpdateAll(
        [&](std::map<std::string, zel::frontend::WheelSettings>& all) {
            // Taken are the numbers in the table plus those saved for other serials. This wheel's
            // own saved number is left out, or it would rule itself out below.
            std::set<uint32_t> taken = inUse;
            for (const auto& [otherSerial, settings] : all) {
                auto key = settings.extra.find(kDeviceNumberKey);
                uint32_t n;
                if (otherSerial != serial && key != settings.extra.end() && ParseNumber(key->second, &n))
                    taken.insert(n);
            }
            auto& extra = all[serial].extra;
            auto key = extra.find(kDeviceNumberKey);
            // A saved number that is still free is kept and nothing is changed. One that is
            // unreadable or taken is replaced by the lowest free number; the reset to 0 matters
            // because ParseNumber may already have filled number in.
            if (key != extra.end() && ParseNumber(key->second, &number) && taken.count(number) == 0) return;
            number = 0;
            while (taken.count(number) != 0) ++number;
            extra[kDeviceNumberKey] = std::to_string(number);
        },
        &error);
    if (!saved) {
        std::fprintf(stderr, "zel-alpaca: %s; the wheel %s gets a device number for this run only\n", error.c_str(),
                     serial.c_str());
        // Nothing was saved, so the choice rests on the table alone.
        return LowestFree({});
    }
    return number;
}

}  // namespace zelalpaca
