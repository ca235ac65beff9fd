#include "wheel.h"

#include <chrono>
#include <future>
#include <memory>

#include "alias_rule.h"  // tools/common

namespace zelalpaca {

namespace {

using Clock = std::chrono::steady_clock;

// How often a moving wheel is polled, and how long a move may take at most
// before it is reported as failed (the longest move of a 255-slot wheel with
// its re-issues stays well below).
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kMoveLimit = std::chrono::seconds(180);
// How long Connected=true or a setup change waits for the worker, which may
// first finish a move.
constexpr auto kWaitLimit = std::chrono::seconds(200);

}  // namespace

Wheel::Wheel(const ZelApi& api, uint32_t number, std::string uniqueId, const WheelIdentity& identity, int wheelId)
    : m_api(api), m_number(number), m_uniqueId(std::move(uniqueId)), m_identity(identity), m_wheelId(wheelId) {
    m_worker = std::thread([this] { Run(); });
}

Wheel::~Wheel() { Shutdown(); }

void Wheel::Shutdown() {
    bool close = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        close = m_connected && m_wheelId >= 0;
        ++m_generation;  // ends a move in progress
    }
    if (close) Post([this] { DoDisconnect(); });
    {
        std::lock_guard<std::mutex> lock(m_jobsMutex);
        m_stop = true;
    }
    m_jobsCv.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

void Wheel::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_jobsMutex);
        m_jobs.push_back(std::move(job));
    }
    m_jobsCv.notify_all();
}

void Wheel::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_jobsMutex);
            m_jobsCv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_jobs.empty()) return;  // stopping, and nothing left to do
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

WheelView Wheel::View() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    WheelView v;
    v.number = m_number;
    v.uniqueId = m_uniqueId;
    v.identity = m_identity;
    v.present = m_wheelId >= 0;
    v.connected = m_connected;
    v.connecting = m_connecting;
    v.moving = m_moving;
    v.name = m_identity.displayName.find('(') == std::string::npos
                 ? m_identity.displayName + " #" + std::to_string(m_number)
                 : m_identity.displayName;
    return v;
}

std::string Wheel::Name() const { return View().name; }

std::string Wheel::Description() const {
    const WheelView v = View();
    std::string text = "ZEL filter wheel, " + std::to_string(v.identity.slots) + " slots, firmware " +
                       v.identity.firmware;
    text += v.identity.serial.empty() ? ", no serial number" : ", serial " + v.identity.serial;
    return text;
}

int Wheel::WheelId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wheelId;
}

void Wheel::Attach(const WheelIdentity& identity, int wheelId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = identity;
    m_wheelId = wheelId;
    m_connected = false;
    m_connecting = false;
    m_moving = false;
    m_moveError = {};
    m_listingFault = {};
    m_connectError = {};
    ++m_generation;
}

void Wheel::Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wheelId = -1;
    m_connected = false;
    m_connecting = false;
    m_moving = false;
    ++m_generation;
}

bool Wheel::Connected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

AscomError Wheel::NotConnectedError() const {
    if (m_wheelId < 0)
        return {kNotConnected, "filter wheel " + std::to_string(m_number) + " is unplugged"};
    return {kNotConnected, "filter wheel " + std::to_string(m_number) + " is not connected; connect it first"};
}

bool Wheel::Lost(int code) const {
    return code == ZEL_ERR_REMOVED || code == ZEL_ERR_BAD_ID || code == ZEL_ERR_NOT_OPEN;
}

void Wheel::MarkLost() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = false;
    m_moving = false;
    ++m_generation;
}

AscomError Wheel::FromLibrary(int code, int wheelId) const {
    AscomError e{kLibraryBase + code, zel::frontend::ResultName(code) + ": " + zel::frontend::ResultText(code)};
    if (code == ZEL_ERR_FAULT) {
        int hw = 0;
        if (m_api.GetHWErrorCode(wheelId, &hw) == ZEL_OK)
            e.message += " (hardware error code " + std::to_string(hw) + ")";
    }
    return e;
}

bool Wheel::Moving() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_moving;
}

void Wheel::AfterListing() {
    int id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connected || m_moving || !m_listingFault.ok()) return;
        id = m_wheelId;
    }
    int hw = 0;
    if (m_api.GetHWErrorCode(id, &hw) != ZEL_OK || hw == 0) return;
    const AscomError fault = FromLibrary(ZEL_ERR_FAULT, id);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connected && id == m_wheelId) m_listingFault = fault;
}

AscomError Wheel::SetConnected(bool connected) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (connected == m_connected && !m_connecting) return {};
        if (connected && m_wheelId < 0) return NotConnectedError();
        m_connecting = true;
        if (!connected) ++m_generation;  // a move in progress ends
    }
    auto done = std::make_shared<std::promise<AscomError>>();
    std::future<AscomError> result = done->get_future();
    Post([this, connected, done] {
        if (connected) {
            bool superseded = false;
            done->set_value(DoConnect(&superseded));
        } else {
            DoDisconnect();
            done->set_value({});
        }
    });
    if (result.wait_for(kWaitLimit) != std::future_status::ready)
        return {kLibraryBase + ZEL_ERR_GENERAL, "the wheel did not answer in time"};
    return result.get();
}

AscomError Wheel::StartConnect() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connected || m_connecting) return {};
        if (m_wheelId < 0) return NotConnectedError();
        m_connecting = true;
        m_connectError = {};
    }
    Post([this] {
        bool superseded = false;
        const AscomError e = DoConnect(&superseded);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!superseded) m_connectError = e;
    });
    return {};
}

AscomError Wheel::StartDisconnect() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connected && !m_connecting) return {};
        m_connecting = true;
        ++m_generation;
    }
    Post([this] { DoDisconnect(); });
    return {};
}

AscomError Wheel::Connecting(bool* connecting) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *connecting = m_connecting;
    if (!m_connecting && !m_connectError.ok()) {
        AscomError e = m_connectError;
        m_connectError = {};
        return e;
    }
    return {};
}

AscomError Wheel::DoConnect(bool* superseded) {
    *superseded = false;
    int id;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connected) {
            m_connecting = false;
            return {};
        }
        id = m_wheelId;
        generation = m_generation;
        if (id < 0) {
            m_connecting = false;
            return NotConnectedError();
        }
    }
    AscomError error;
    ZEL_INFO info{};
    int code = m_api.Open(id);
    if (code == ZEL_OK) {
        // On an open wheel this reads the slot count, which moves need.
        code = m_api.GetProperty(id, &info);
        if (code != ZEL_OK) m_api.Close(id);
    }
    if (code != ZEL_OK) error = Lost(code) ? AscomError{kNotConnected, "the wheel was unplugged"} : FromLibrary(code, id);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (generation != m_generation) {
        // A disconnect or an unplug came while the wheel was being opened.
        *superseded = true;
        lock.unlock();
        if (code == ZEL_OK) m_api.Close(id);
        return {kNotConnected, "the connection was given up before it was made"};
    }
    m_connecting = false;
    if (!error.ok()) return error;
    info.Name[sizeof info.Name - 1] = '\0';
    m_identity.displayName = info.Name;
    m_identity.slots = info.SlotCount;
    m_connected = true;
    return {};
}

void Wheel::DoDisconnect() {
    int id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_wheelId;
    }
    if (id >= 0) m_api.Close(id);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = false;
    m_connecting = false;
    m_moving = false;
    m_listingFault = {};
}

AscomError Wheel::Slots(int* slots) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected) return NotConnectedError();
    *slots = m_identity.slots;
    return {};
}

AscomError Wheel::Position(int* position, bool keepError) {
    int id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (AscomError* pending : {&m_moveError, &m_listingFault})
            if (!pending->ok()) {
                AscomError e = *pending;
                if (!keepError) *pending = {};
                return e;
            }
        if (!m_connected) return NotConnectedError();
        if (m_moving) {
            *position = -1;
            return {};
        }
        id = m_wheelId;
    }
    int pos = -1;
    const int code = m_api.GetPosition(id, &pos);
    if (code == ZEL_OK) {
        *position = pos;
        return {};
    }
    if (Lost(code)) {
        MarkLost();
        std::lock_guard<std::mutex> lock(m_mutex);
        return NotConnectedError();
    }
    return FromLibrary(code, id);
}

AscomError Wheel::StartMove(int target, bool eitherWay) {
    int id;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connected) return NotConnectedError();
        if (target < 0 || target >= m_identity.slots)
            return {kInvalidValue, "position " + std::to_string(target) + " is outside 0 to " +
                                       std::to_string(m_identity.slots - 1)};
        if (m_moving) return {kInvalidOperation, "the wheel is still moving"};
        if (!m_listingFault.ok()) {
            AscomError e{kInvalidOperation, "the wheel reports a fault, so it cannot move: " + m_listingFault.message};
            m_listingFault = {};
            return e;
        }
        m_moving = true;  // claimed: a second move is refused from here on
        m_moveError = {};
        id = m_wheelId;
        generation = m_generation;
    }
    // A status poll does not wait, and tells a wheel in fault or still busy
    // before the move is handed to the worker.
    int pos = -1;
    const int code = m_api.GetPosition(id, &pos);
    AscomError refusal;
    if (code == ZEL_ERR_FAULT) {
        refusal = FromLibrary(code, id);
        refusal.number = kInvalidOperation;
        refusal.message = "the wheel reports a fault, so it cannot move: " + refusal.message;
    } else if (Lost(code)) {
        MarkLost();
        std::lock_guard<std::mutex> lock(m_mutex);
        return NotConnectedError();
    } else if (code != ZEL_OK) {
        refusal = FromLibrary(code, id);
    } else if (pos < 0) {
        refusal = {kInvalidOperation, "the wheel is still moving"};
    }
    if (!refusal.ok()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_moving = false;
        return refusal;
    }
    Post([this, target, eitherWay, generation] { DoMove(target, eitherWay, generation); });
    return {};
}

void Wheel::DoMove(int target, bool eitherWay, uint64_t generation) {
    int id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (generation != m_generation || !m_connected) {
            if (generation == m_generation) m_moving = false;
            return;
        }
        id = m_wheelId;
    }
    auto finish = [&](const AscomError& error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (generation != m_generation) return;
        m_moving = false;
        m_moveError = error;
    };
    // The mode belongs to the open wheel: set before every move, as the
    // settings may have changed since the last.
    int code = m_api.SetDirection(id, eitherWay);
    if (code == ZEL_OK) code = m_api.SetPosition(id, target);
    if (code == ZEL_ERR_GENERAL && eitherWay) {
        // A long either-way move is split in two, which needs a settled
        // position first: read one and ask once more.
        int settled = -1;
        m_api.GetPosition(id, &settled);
        code = m_api.SetPosition(id, target);
    }
    if (code != ZEL_OK) {
        if (Lost(code)) return MarkLost();
        AscomError e = FromLibrary(code, id);
        if (code == ZEL_ERR_MOVING || code == ZEL_ERR_FAULT) e.number = kInvalidOperation;
        return finish(e);
    }
    const auto deadline = Clock::now() + kMoveLimit;
    for (;;) {
        std::this_thread::sleep_for(kPollInterval);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (generation != m_generation) return;  // disconnected or unplugged
        }
        int pos = -1;
        code = m_api.GetPosition(id, &pos);
        if (code == ZEL_OK && pos >= 0) return finish({});
        if (code == ZEL_OK) {
            if (Clock::now() > deadline)
                return finish({kLibraryBase + ZEL_ERR_GENERAL, "the move to position " + std::to_string(target) +
                                                                   " did not finish in time"});
            continue;
        }
        if (Lost(code)) return MarkLost();
        return finish(FromLibrary(code, id));
    }
}

AscomError Wheel::SetAlias(const std::string& alias) {
    auto done = std::make_shared<std::promise<AscomError>>();
    std::future<AscomError> result = done->get_future();
    Post([this, alias, done] {
        int id;
        bool wasOpen;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            id = m_wheelId;
            wasOpen = m_connected;
            if (id < 0) return done->set_value(NotConnectedError());
        }
        int code = wasOpen ? ZEL_OK : m_api.Open(id);
        if (code == ZEL_OK) code = m_api.SetID(id, zel::frontend::ToAliasRecord(alias));
        ZEL_INFO info{};
        // The wheel does not confirm an alias: reading the name back shows it.
        if (code == ZEL_OK) code = m_api.GetProperty(id, &info);
        if (!wasOpen) m_api.Close(id);
        if (code != ZEL_OK) return done->set_value(FromLibrary(code, id));
        info.Name[sizeof info.Name - 1] = '\0';
        std::lock_guard<std::mutex> lock(m_mutex);
        m_identity.displayName = info.Name;
        done->set_value({});
    });
    if (result.wait_for(kWaitLimit) != std::future_status::ready)
        return {kLibraryBase + ZEL_ERR_GENERAL, "the wheel did not answer in time"};
    return result.get();
}

}  // namespace zelalpaca
