/*
 * Turns requests for one filter wheel into jobs for the wheel service and keeps what the service
 * tells back, so that many answers need no wait. Each request gets a generation number from the
 * service; the answer arrives through OnNews and Apply, which update the shared state under
 * m_mutex and wake the callers waiting on m_answered. Answers about connections, moves and aliases
 * count only when they carry the latest generation, while a position read serves everyone who
 * asked up to its own. Attach and Detach reset the state when the wheel comes or goes, and
 * callbacks run with the mutex released.
 */
#include "wheel.h"

#include <chrono>

#include "alias_rule.h"  // tools/common
#include "text_rules.h"  // tools/common

namespace zelalpaca {

namespace {

// How long Connected=true or an alias write waits for the wheel's worker,
// which may first finish a move; a status read takes no wait of the wheel.
constexpr auto kWaitLimit = std::chrono::seconds(200);
// Limits the blocking status read that Position and StartMove make, which is asked only when no
// move is known to be running.
constexpr auto kReadLimit = std::chrono::seconds(10);

using zel::frontend::MeansGone;

// A refused open of a wheel another program holds.
AscomError InUseError(const std::string& holder) {
    // The holder's text goes in the middle of the sentence, so it has to read on from "the wheel
    // is".
    return {kInUse, "the wheel is " + holder +
                        ": one program at a time owns a wheel; disconnect it there, or use this server from it"};
}

}  // namespace

Wheel::Wheel(WheelService& service, uint32_t number, std::string uniqueId, const WheelFacts& identity, uint64_t key)
    : m_service(service), m_number(number), m_uniqueId(std::move(uniqueId)), m_identity(identity), m_key(key) {}

// Everything is copied under one lock, so the flags in a snapshot belong to the same moment.
WheelView Wheel::View() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    WheelView v;
    v.number = m_number;
    v.uniqueId = m_uniqueId;
    v.identity = m_identity;
    v.present = m_key != 0;
    v.connected = m_connected;
    v.connecting = m_connecting;
    v.moving = m_moving;
    // As every front end shows the wheel; by device number without a serial.
    v.name = zel::frontend::WheelTitle(zel::frontend::AliasFromName(m_identity.displayName), m_identity.serial,
                                       static_cast<int>(m_number));
    return v;
}

std::string Wheel::Name() const { return View().name; }

// View takes and releases the mutex itself; calling this or Name with m_mutex held would lock it
// twice.
std::string Wheel::Description() const {
    const WheelView v = View();
    std::string text =
        "ZEL filter wheel, " + std::to_string(v.identity.slots) + " slots, firmware " + v.identity.firmware;
    text += v.identity.serial.empty() ? ", no serial number" : ", serial " + v.identity.serial;
    return text;
}

uint64_t Wheel::Key() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_key;
}

void Wheel::Attach(const WheelFacts& identity, uint64_t key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = identity;
    m_key = key;
    // Lets a ReadPosition call that had released the lock notice that the wheel was replugged,
    // even if the new key looked the same.
    ++m_plugged;
    m_connected = m_connecting = m_moving = false;
    m_moveError = m_connectError = {};
    m_answered.notify_all();
}

void Wheel::Detach() {
    std::vector<std::pair<uint64_t, PositionDone>> waiters;
    AscomError gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before NotConnectedError is called below, so that the waiters are told
        // "unplugged" and not "connect it first".
        m_key = 0;
        ++m_plugged;
        m_connected = m_connecting = m_moving = false;
        // Whoever waits for an answer gets none: they see the wheel gone.
        m_connectDone = m_connectGen;
        // Marking the outstanding requests as answered ends their waits even if the wheel is
        // attached again before the waiting thread gets the lock and could see a key of 0.
        m_aliasDone = m_aliasGen;
        waiters.swap(m_readWaiters);
        gone = NotConnectedError();
        m_answered.notify_all();
    }
    // Run without the lock, because a callback may call this wheel again and the mutex is not
    // recursive.
    for (auto& w : waiters) w.second(gone, -1);
}

void Wheel::OnNews(const WheelNews& n) {
    // Answered once the lock is let go: a callback may take it again.
    ReadAnswers answers;
    Apply(n, &answers);
    for (const PositionDone& done : answers.ready) done(answers.error, answers.position);
}

void Wheel::Apply(const WheelNews& n, ReadAnswers* answers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (n.kind) {
        case WheelNews::Connected:
        case WheelNews::ConnectFailed:
        case WheelNews::Disconnected:
            // Only the answer to the last request counts.
            if (n.gen != m_connectGen) break;
            m_connectDone = n.gen;
            m_connecting = false;
            m_moving = false;
            m_connected = n.kind == WheelNews::Connected;
            if (n.kind == WheelNews::Connected) {
                // Only the name and slot count are taken over; serial and firmware stay as they
                // were read at plug-in.
                m_identity.displayName = n.facts.displayName;
                m_identity.slots = n.facts.slots;
                m_position = n.position;
                m_connectError = {};
            } else if (n.kind == WheelNews::ConnectFailed) {
                // A named holder comes first, so a wheel in use elsewhere is reported as such
                // whatever the result code says.
                m_connectError = !n.holder.empty() ? InUseError(n.holder)
                                 : MeansGone(n.rc) ? AscomError{kNotConnected, "the wheel was unplugged"}
                                                   : FromLibrary(n.rc, 0);
            }
            break;
        case WheelNews::Settled:
            m_position = n.position;
            // The position is taken from any settled news, but only the latest move's own news
            // ends the moving state.
            if (n.gen == m_moveGen) m_moving = false;
            break;
        case WheelNews::MoveFailed:
        case WheelNews::TimedOut:
            // A disconnect clears m_moving, so the failure of a move given up that way is dropped
            // here and not reported later.
            if (n.gen != m_moveGen || !m_moving) break;
            m_moving = false;
            m_moveError = n.kind == WheelNews::TimedOut
                              ? AscomError{kLibraryBase + ZEL_ERR_GENERAL,
                                           "the move to position " + std::to_string(n.slot) + " did not finish in time"}
                              : FromLibrary(n.rc, 0);
            // The library's message stays, but the number becomes the ASCOM one for an operation
            // refused in the present state.
            if (n.rc == ZEL_ERR_MOVING) m_moveError.number = kInvalidOperation;
            if (MeansGone(n.rc)) m_connected = false;
            break;
        case WheelNews::Fault:
            // Generation 0 ties the fault to no particular move and is accepted at any time; a
            // fault from an earlier move is ignored. The error then waits in m_moveError for the
            // next position request.
            if (n.gen != 0 && n.gen != m_moveGen) break;
            m_moving = false;
            m_position = n.position;
            m_moveError = FromLibrary(ZEL_ERR_FAULT, n.hwError);
            break;
        case WheelNews::AliasDone:
            if (n.gen != m_aliasGen) break;
            m_aliasDone = n.gen;
            m_aliasError = n.rc == ZEL_OK      ? AscomError{}
                           : !n.holder.empty() ? InUseError(n.holder)
                                               : FromLibrary(n.rc, 0);
            if (n.rc == ZEL_OK) m_identity.displayName = n.text;
            break;
        case WheelNews::Position:
            m_readDone = n.gen;
            m_read = n;
            // A negative position in a good read does not overwrite the last known slot.
            if (n.rc == ZEL_OK && n.position >= 0) m_position = n.position;
            if (MeansGone(n.rc)) m_connected = m_moving = false;
            // One read answers every caller that asked up to its generation.
            for (auto it = m_readWaiters.begin(); it != m_readWaiters.end();) {
                // With callers waiting for generations 4, 5 and 7, an answer to 5 releases the
                // first two and leaves the third.
                if (it->first > n.gen) {
                    ++it;
                    continue;
                }
                answers->ready.push_back(std::move(it->second));
                it = m_readWaiters.erase(it);
            }
            if (!answers->ready.empty()) answers->error = ReadResult(n, &answers->position);
            break;
        default:
            break;
    }
    // Connect, alias and read waiters share this condition variable, so all are woken and each
    // checks its own generation.
    m_answered.notify_all();
}

AscomError Wheel::NotConnectedError() const {
    if (m_key == 0) return {kNotConnected, "filter wheel " + std::to_string(m_number) + " is unplugged"};
    return {kNotConnected, "filter wheel " + std::to_string(m_number) + " is not connected; connect it first"};
}

// Adds the code to kLibraryBase, so a code of 3 would become 0x503. A hardware code of 0 adds
// nothing to the message.
AscomError Wheel::FromLibrary(int code, int hwError) const {
    AscomError e{kLibraryBase + code, zel::frontend::ResultName(code) + ": " + zel::frontend::ResultText(code)};
    if (code == ZEL_ERR_FAULT && hwError != 0) e.message += " (hardware error code " + std::to_string(hwError) + ")";
    return e;
}

// The counter is passed by reference because the predicate must see it change while the lock is
// released; a copy would stay at its old value until the timeout. An unplug also ends the wait
// with true, so callers check m_key afterwards.
bool Wheel::WaitFor(std::unique_lock<std::mutex>& lock, const uint64_t& answered, uint64_t gen) {
    return m_answered.wait_for(lock, kWaitLimit, [&] { return answered >= gen || m_key == 0; });
}

bool Wheel::Connected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

bool Wheel::Moving() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_moving;
}

void Wheel::StartConnection(bool connected) {
    // The generation is stored before the answer can come: the service's
    // news takes this lock too.
    const uint64_t key = m_key;
    // Needs m_mutex held by the caller. A generation of 0 leaves m_connecting false, and WaitFor
    // then returns at once, since any counter is at least 0.
    const uint64_t gen = m_service.SetConnected(key, connected);
    m_connectGen = gen;
    m_connecting = gen != 0;
    if (!connected) m_moving = false;
}

AscomError Wheel::SetConnected(bool connected) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // While a connect is pending m_connected is still false, so a request for false must go on and
    // cancel it.
    if (connected == m_connected && !m_connecting) return {};
    if (m_key == 0) return connected ? NotConnectedError() : AscomError{};
    StartConnection(connected);
    const uint64_t gen = m_connectGen;
    if (!WaitFor(lock, m_connectDone, gen)) return {kLibraryBase + ZEL_ERR_GENERAL, "the wheel did not answer in time"};
    if (m_key == 0) return connected ? NotConnectedError() : AscomError{};
    // If this call waits for generation 5 and a disconnect then takes 6, the answer to 5 is
    // ignored; the answer to 6 ends the wait, and the mismatch shows that this connect was
    // overtaken.
    if (m_connectGen != gen) return {kNotConnected, "the connection was given up before it was made"};
    if (connected && !m_connected) {
        AscomError e = m_connectError;
        // Handed to this caller, so Connecting does not report the same failure again.
        m_connectError = {};
        return e.ok() ? NotConnectedError() : e;
    }
    return {};
}

AscomError Wheel::StartConnect() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connected || m_connecting) return {};
    if (m_key == 0) return NotConnectedError();
    // Drops an earlier failure, so that Connecting reports only this attempt's.
    m_connectError = {};
    StartConnection(true);
    return {};
}

AscomError Wheel::StartDisconnect() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected && !m_connecting) return {};
    if (m_key == 0) return {};
    StartConnection(false);
    return {};
}

AscomError Wheel::Connecting(bool* connecting) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *connecting = m_connecting;
    // The error is held back until the attempt is over, then given to one caller and cleared.
    if (!m_connecting && !m_connectError.ok()) {
        AscomError e = m_connectError;
        m_connectError = {};
        return e;
    }
    return {};
}

AscomError Wheel::Slots(int* slots) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected) return NotConnectedError();
    *slots = m_identity.slots;
    return {};
}

// Waiting releases the mutex, so callers must look at the state again afterwards. A refused
// request, a timeout and an unplug all come back as ZEL_ERR_NOT_OPEN; otherwise the result may be
// that of a newer read than the one asked for.
WheelNews Wheel::Read(std::unique_lock<std::mutex>& lock) {
    const uint64_t gen = m_service.ReadPosition(m_key);
    WheelNews none;
    none.kind = WheelNews::Position;
    none.rc = ZEL_ERR_NOT_OPEN;
    if (gen == 0) return none;
    if (!m_answered.wait_for(lock, kReadLimit, [&] { return m_readDone >= gen || m_key == 0; }) || m_key == 0)
        return none;
    return m_read;
}

AscomError Wheel::Position(int* position, bool keepError) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Checked before the connection, so a move that failed because the wheel went away still gets
    // its own error told first.
    if (!m_moveError.ok()) {
        AscomError e = m_moveError;
        if (!keepError) m_moveError = {};
        return e;
    }
    if (!m_connected) return NotConnectedError();
    if (m_moving) {
        *position = -1;
        return {};
    }
    // Idle: the wheel itself is asked, so a fault or an unplug since the
    // last move is told now.
    return ReadResult(Read(lock), position);
}

AscomError Wheel::ReadResult(const WheelNews& read, int* position) const {
    if (read.rc == ZEL_OK) {
        *position = read.position;
        return {};
    }
    // The connection may have ended while the read was under way; that outweighs the library's
    // code. *position is written only on success.
    if (MeansGone(read.rc) || !m_connected) return NotConnectedError();
    return FromLibrary(read.rc, read.hwError);
}

void Wheel::ReadPosition(PositionDone done) {
    std::unique_lock<std::mutex> lock(m_mutex);
    AscomError known;
    if (!m_moveError.ok()) {
        known = m_moveError;
        m_moveError = {};
    } else if (!m_connected) {
        known = NotConnectedError();
    } else if (!m_moving) {
        // Asked with the lock let go, so that the worker, which may run at
        // once, never waits for it; its answer may then come before the
        // caller is stored, and is taken from m_read.
        const uint64_t key = m_key, plugged = m_plugged;
        lock.unlock();
        const uint64_t gen = m_service.ReadPosition(key);
        lock.lock();
        // Left meanwhile (and maybe back): that worker will answer nothing more.
        if (gen != 0 && m_plugged == plugged) {
            // If the read has generation 8 and m_readDone is 7, the caller is stored for Apply to
            // answer. If it is already 8 or more, the answer has passed and m_read holds it, so
            // storing the caller would leave it waiting for another read.
            if (m_readDone < gen) {
                m_readWaiters.emplace_back(gen, std::move(done));
                return;
            }
            int position = -1;
            known = ReadResult(m_read, &position);
            lock.unlock();
            done(known, position);
            return;
        }
        known = NotConnectedError();
    }
    lock.unlock();
    // While the wheel moves, known is still empty here, so the caller gets -1 without an error.
    done(known, -1);
}

AscomError Wheel::StartMove(int target, bool eitherWay) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_connected) return NotConnectedError();
    // With 7 slots the valid targets are 0 to 6.
    if (target < 0 || target >= m_identity.slots)
        return {kInvalidValue,
                "position " + std::to_string(target) + " is outside 0 to " + std::to_string(m_identity.slots - 1)};
    if (m_moving) return {kInvalidOperation, "the wheel is still moving"};
    // Read below releases the mutex while it waits, which is when a second StartMove could get in;
    // each refusal after this point has to give the claim back.
    m_moving = true;  // claimed: a second move is refused from here on
    m_moveError = {};
    // A status read tells a wheel in fault or still busy before the move goes out.
    const WheelNews read = Read(lock);
    AscomError refusal;
    if (read.rc == ZEL_ERR_FAULT) {
        refusal = FromLibrary(read.rc, read.hwError);
        refusal.number = kInvalidOperation;
        refusal.message = "the wheel reports a fault, so it cannot move: " + refusal.message;
    } else if (MeansGone(read.rc) || !m_connected) {
        m_moving = false;
        return NotConnectedError();
    } else if (read.rc != ZEL_OK) {
        refusal = FromLibrary(read.rc, read.hwError);
    } else if (read.position < 0) {
        // No move was known here, yet the wheel reports no slot, so it is turning for some other
        // reason.
        refusal = {kInvalidOperation, "the wheel is still moving"};
    }
    if (!refusal.ok()) {
        m_moving = false;
        return refusal;
    }
    // The mode belongs to the open wheel and may have changed on the setup
    // page since the last move: the worker sets it before the move goes out.
    m_service.SetDirection(m_key, eitherWay);
    // The mutex stays held from the end of the read until the generation is stored, so news of
    // this move cannot be applied against the previous generation.
    m_moveGen = m_service.MoveTo(m_key, target);
    if (m_moveGen == 0) {
        m_moving = false;
        return NotConnectedError();
    }
    return {};
}

AscomError Wheel::SetAlias(const std::string& alias) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only a plugged-in wheel is required, not a connected one.
    if (m_key == 0) return NotConnectedError();
    const uint64_t gen = m_service.SetAlias(m_key, alias);
    m_aliasGen = gen;
    if (!WaitFor(lock, m_aliasDone, gen)) return {kLibraryBase + ZEL_ERR_GENERAL, "the wheel did not answer in time"};
    // Detach also ends the wait, and m_aliasError would then hold the result of some earlier
    // request.
    if (m_key == 0) return NotConnectedError();
    return m_aliasError;
}

}  // namespace zelalpaca
