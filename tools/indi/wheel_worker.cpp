#include "wheel_worker.h"

#include <cstdarg>
#include <cstdio>

#include "alias_rule.h"  // tools/common
#include "diagnosis.h"   // tools/common
#include "text_rules.h"  // tools/common
#include "driver_rules.h"

namespace zelindi {

using zel::frontend::ResultText;

namespace {

// A move that neither settles nor fails within this long is given up by the
// driver: the library gives up on a wheel that keeps missing its target, but
// not on one that stays busy.
std::chrono::seconds MoveBudget(int slots) { return std::chrono::seconds(30 + 5 * slots); }

std::string Text(const char* bytes, size_t max) {
    size_t n = 0;
    while (n < max && bytes[n] != '\0') ++n;
    return std::string(bytes, n);
}

}  // namespace

WheelWorker::WheelWorker(const ZelApi& api, int wheelId, int simHandle, std::string settingsPath, Sink sink)
    : api_(api), id_(wheelId), simHandle_(simHandle), settingsPath_(std::move(settingsPath)), sink_(std::move(sink)) {
    thread_ = std::thread(&WheelWorker::run, this);
}

WheelWorker::~WheelWorker() {
    stop();
    join();
}

void WheelWorker::join() {
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
}

void WheelWorker::probe() {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back([this] { doProbe(); });
    wake_.notify_one();
}

void WheelWorker::open(bool bidirectional) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back([this, bidirectional] { doOpen(bidirectional); });
    wake_.notify_one();
}

void WheelWorker::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = 0;
    jobs_.push_back([this] { doClose(); });
    wake_.notify_one();
}

void WheelWorker::moveTo(int slot, uint64_t gen) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = slot;
    wantedGen_ = gen;
    wake_.notify_one();
}

void WheelWorker::setDirection(bool bidirectional) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back([this, bidirectional] {
        bidirectional_ = bidirectional;
        if (!open_ || gone_) return;
        WheelEvent e;
        e.kind = WheelEvent::DirectionDone;
        e.rc = call("SetDirection", api_.SetDirection(id_, bidirectional));
        emit(e);
    });
    wake_.notify_one();
}

void WheelWorker::setAlias(const std::string& alias) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back([this, alias] {
        WheelEvent e;
        e.kind = WheelEvent::AliasDone;
        if (!open_ || gone_) {
            e.rc = ZEL_ERR_NOT_OPEN;
            emit(e);
            return;
        }
        e.rc = call("SetID", api_.SetID(id_, zel::frontend::ToAliasRecord(alias)));
        // The wheel does not confirm an alias; its display name shows what it took.
        ZEL_INFO info{};
        if (call("GetProperty", api_.GetProperty(id_, &info)) == ZEL_OK) e.text = Text(info.Name, sizeof info.Name);
        emit(e);
    });
    wake_.notify_one();
}

void WheelWorker::saveSettings(const std::string& serial, std::function<void(WheelSettings&)> change) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back([this, serial, change] {
        WheelEvent e;
        e.kind = WheelEvent::SettingsSaved;
        std::string error;
        zel::frontend::SettingsStore store(settingsPath_);
        if (settingsPath_.empty()) {
            e.rc = 1;
            e.text = "no place for settings (HOME is not set)";
        } else if (!store.Update(serial, change, &error)) {
            e.rc = 1;
            e.text = error;
        }
        emit(e);
    });
    wake_.notify_one();
}

void WheelWorker::setPollMs(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    pollMs_ = ms < 10 ? 10 : ms;
}

void WheelWorker::setDebug(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    debug_ = on;
}

void WheelWorker::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_one();
}

void WheelWorker::emit(WheelEvent event) { sink_(std::move(event)); }

void WheelWorker::debug(const char* fmt, ...) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!debug_) return;
    }
    WheelEvent e;
    e.kind = WheelEvent::Debug;
    va_list args;
    va_start(args, fmt);
    e.text = VFormat(fmt, args);
    va_end(args);
    emit(e);
}

int WheelWorker::call(const char* what, int rc) {
    if (rc != ZEL_OK) debug("%s: %s (code %d).", what, ResultText(rc), rc);
    return rc;
}

void WheelWorker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (!open_ || gone_) {
            wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            continue;
        }
        const int wanted = wanted_;
        lock.unlock();
        const bool again = step();
        lock.lock();
        if (again) continue;
        // A new slot asked for while waiting is tried at once.
        const auto period = std::chrono::milliseconds(pollMs_);
        wake_.wait_for(lock, period, [this, wanted] { return stop_ || !jobs_.empty() || wanted_ != wanted; });
    }
    lock.unlock();
    if (open_ && !gone_) api_.Close(id_);
    open_ = false;
}

void WheelWorker::doProbe() {
    WheelEvent e;
    e.kind = WheelEvent::Probed;
    WheelFacts& f = e.facts;
    f.id = id_;
    e.rc = call("Open", api_.Open(id_));
    if (e.rc != ZEL_OK) {
        // Listed but not to be opened: most often the node's permissions.
        if (!api_.simulated) e.text = zel::frontend::ExplainNoWheel(zel::frontend::ListHidNodes());
        emit(e);
        return;
    }
    ZEL_INFO info{};
    e.rc = call("GetProperty", api_.GetProperty(id_, &info));
    f.displayName = Text(info.Name, sizeof info.Name);
    f.slots = info.SlotCount;
    unsigned char major = 0, minor = 0, build = 0;
    if (call("GetFirmwareVersion", api_.GetFirmwareVersion(id_, &major, &minor, &build)) == ZEL_OK)
        f.firmware = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
    ZEL_SERIAL serial{};
    if (api_.GetSerialNumber(id_, &serial) == ZEL_OK) f.serial = SerialText(serial);
    api_.Close(id_);
    if (e.rc == ZEL_OK && !f.serial.empty()) readSettings(&f);
    emit(e);
}

bool WheelWorker::readSettings(WheelFacts* f) {
    if (settingsPath_.empty()) {
        f->settingsError = "no place for settings (HOME is not set)";
        return false;
    }
    zel::frontend::SettingsStore store(settingsPath_);
    std::map<std::string, WheelSettings> all;
    if (!store.GetAll(&all, &f->settingsError)) return false;
    const auto mine = all.find(f->serial);
    if (mine != all.end()) {
        f->settings = mine->second;
        return true;
    }
    // Nothing saved for this wheel yet: earlier versions kept its filter names
    // and move mode in the INDI configuration of a device named after its ID.
    // Each such file is taken over once, by the first wheel that matches it.
    const std::string dir = IndiConfigDir();
    if (dir.empty()) return true;
    for (const std::string& name : OldDeviceNames(f->displayName, f->id, f->serial)) {
        const std::string path = dir + "/" + name + "_config.xml";
        bool claimed = false;
        for (const auto& entry : all) {
            const auto from = entry.second.extra.find(kImportedFromKey);
            if (from != entry.second.extra.end() && from->second == path) claimed = true;
        }
        OldConfig old;
        if (claimed || !ReadOldConfig(path, &old) || old.empty()) continue;
        WheelSettings taken;
        taken.filterNames = old.filterNames;
        // A name the rule no longer takes gives its slot the default name.
        for (std::string& name : taken.filterNames)
            if (zel::frontend::FilterNameProblem(name)) name.clear();
        if (!old.moveMode.empty()) taken.extra[kMoveModeKey] = old.moveMode;
        taken.extra[kImportedFromKey] = path;
        if (!store.Update(f->serial, [&](WheelSettings& s) { s = taken; }, &f->settingsError)) return false;
        f->settings = taken;
        f->importedFrom = path;
        return true;
    }
    return true;
}

void WheelWorker::doOpen(bool bidirectional) {
    bidirectional_ = bidirectional;
    WheelEvent e;
    if (gone_) {
        e.kind = WheelEvent::OpenFailed;
        e.rc = ZEL_ERR_REMOVED;
        emit(e);
        return;
    }
    if (open_) api_.Close(id_);
    open_ = false;
    int rc = call("Open", api_.Open(id_));
    if (rc != ZEL_OK) {
        e.kind = WheelEvent::OpenFailed;
        e.rc = rc;
        e.text = "Cannot open the wheel";
        emit(e);
        return;
    }
    // Reading the properties of an open wheel reads its slot count, without
    // which the library refuses every move.
    ZEL_INFO info{};
    rc = call("GetProperty", api_.GetProperty(id_, &info));
    if (rc != ZEL_OK || info.SlotCount <= 0) {
        api_.Close(id_);
        e.kind = WheelEvent::OpenFailed;
        e.rc = rc != ZEL_OK ? rc : ZEL_ERR_GENERAL;
        e.text = "Cannot read the wheel's slot count";
        emit(e);
        return;
    }
    WheelFacts& f = e.facts;
    f.id = id_;
    f.displayName = Text(info.Name, sizeof info.Name);
    f.slots = slotCount_ = info.SlotCount;
    unsigned char major = 0, minor = 0, build = 0;
    if (call("GetFirmwareVersion", api_.GetFirmwareVersion(id_, &major, &minor, &build)) == ZEL_OK)
        f.firmware = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
    ZEL_SERIAL serial{};
    if (api_.GetSerialNumber(id_, &serial) == ZEL_OK) f.serial = SerialText(serial);
    // The move mode returns to one-way at every open.
    e.directionRc = call("SetDirection", api_.SetDirection(id_, bidirectional));
    int position = -1;
    rc = call("GetPosition", api_.GetPosition(id_, &position));
    if (rc == ZEL_ERR_REMOVED || rc == ZEL_ERR_GENERAL) {
        api_.Close(id_);
        e.kind = WheelEvent::OpenFailed;
        e.rc = rc;
        e.text = "Cannot read the wheel's position";
        emit(e);
        return;
    }
    open_ = true;
    issued_ = 0;
    lastSlot_ = position >= 0 ? position + 1 : 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = 0;
    }
    // Still moving from before: the slot it settles on is reported.
    moving_ = rc == ZEL_OK && position < 0;
    if (moving_) deadline_ = std::chrono::steady_clock::now() + MoveBudget(slotCount_);
    e.kind = WheelEvent::Opened;
    e.rc = rc;
    e.position = position;
    if (simHandle_ >= 0 && api_.SimPosition != nullptr) e.truth = api_.SimPosition(simHandle_) + 1;
    emit(e);
    if (rc == ZEL_ERR_FAULT) fault(position, 0, 0);
}

void WheelWorker::doClose() {
    if (open_ && !gone_) api_.Close(id_);
    open_ = false;
    moving_ = false;
}

void WheelWorker::gone(bool closeWheel) {
    // An ID that left the listing may already belong to another wheel.
    if (closeWheel) api_.Close(id_);
    gone_ = true;
    open_ = false;
    moving_ = false;
    WheelEvent e;
    e.kind = WheelEvent::Gone;
    emit(e);
}

void WheelWorker::fault(int position, int target, uint64_t gen) {
    // The code must be read now: the next poll without fault resets it to 0.
    int hwError = 0;
    api_.GetHWErrorCode(id_, &hwError);
    WheelEvent e;
    e.kind = WheelEvent::Fault;
    e.hwError = hwError;
    e.position = position;
    e.slot = target;
    e.gen = gen;
    emit(e);
}

bool WheelWorker::step() {
    int wanted = 0;
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted = wanted_;
        gen = wantedGen_;
    }
    // Asked afresh for the slot the last move went to (after an error, say):
    // the wheel is sent there again rather than left unconfirmed.
    if (wanted != 0 && wanted == issued_ && !moving_ && gen != settledGen_) issued_ = 0;
    if (wanted != 0 && wanted != issued_) {
        int rc = api_.SetPosition(id_, wanted - 1);
        if (rc == ZEL_ERR_GENERAL && bidirectional_) {
            // A long either-way move is split in two, which needs a settled
            // position first: read one and ask once more.
            int position = -1;
            api_.GetPosition(id_, &position);
            rc = api_.SetPosition(id_, wanted - 1);
        }
        if (rc == ZEL_OK) {
            issued_ = wanted;
            moving_ = true;
            started_ = std::chrono::steady_clock::now();
            deadline_ = started_ + MoveBudget(slotCount_);
            debug("Move to slot %d issued.", wanted);
        } else if (rc == ZEL_ERR_MOVING) {
            // Still on the way to the slot asked for before: tried again at
            // every poll, until the wheel takes it.
            if (waitingFor_ != wanted) debug("Slot %d waits: the wheel is still moving.", wanted);
            waitingFor_ = wanted;
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (wanted_ == wanted) wanted_ = 0;
            }
            if (rc == ZEL_ERR_REMOVED) {
                gone(true);
            } else if (rc == ZEL_ERR_BAD_ID || rc == ZEL_ERR_NOT_OPEN) {
                gone(false);
            } else if (rc == ZEL_ERR_FAULT) {
                fault(-1, wanted, gen);
            } else {
                WheelEvent e;
                e.kind = WheelEvent::MoveFailed;
                e.rc = rc;
                e.slot = wanted;
                e.gen = gen;
                emit(e);
            }
            return false;
        }
    }

    int position = -1;
    const int rc = api_.GetPosition(id_, &position);
    burst_ = wanted != 0 && wanted != issued_ ? burst_ : 0;
    switch (rc) {
        case ZEL_OK:
            if (position < 0) {
                if (moving_ && std::chrono::steady_clock::now() > deadline_) {
                    moving_ = false;
                    issued_ = 0;
                    WheelEvent e;
                    e.kind = WheelEvent::TimedOut;
                    e.slot = issued_;
                    e.gen = gen;
                    emit(e);
                }
                break;
            }
        {
            const bool changed = lastSlot_ != position + 1;
            lastSlot_ = position + 1;
            // Settled where the slot asked for before took it: the newer slot
            // goes out right away.
            if (wanted != 0 && wanted != issued_) return ++burst_ <= 3;
            if (moving_) {
                moving_ = false;
                using ms = std::chrono::milliseconds;
                debug("Settled at slot %d after %lld ms.", position + 1,
                      static_cast<long long>(
                          std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - started_).count()));
                settledGen_ = gen;
                WheelEvent e;
                e.kind = WheelEvent::Settled;
                e.slot = position + 1;
                e.gen = gen;
                if (simHandle_ >= 0 && api_.SimPosition != nullptr) e.truth = api_.SimPosition(simHandle_) + 1;
                emit(e);
            } else if (changed) {
                WheelEvent e;
                e.kind = WheelEvent::Position;
                e.slot = position + 1;
                emit(e);
            }
            break;
        }
        case ZEL_ERR_FAULT:
            if (moving_ || (wanted != 0 && wanted != issued_)) {
                // The move under way, or the one waiting for the wheel, ends here.
                const int target = moving_ ? issued_ : wanted;
                moving_ = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (wanted_ == wanted) wanted_ = 0;
                }
                fault(position, target, gen);
                issued_ = 0;
            } else {
                // While idle only a wheel fault is news; the library's later
                // attempts at a target it already gave up on were reported.
                int hwError = 0;
                api_.GetHWErrorCode(id_, &hwError);
                if (hwError != 0) fault(position, 0, 0);
            }
            break;
        case ZEL_ERR_REMOVED:
            gone(true);
            break;
        case ZEL_ERR_BAD_ID:
        case ZEL_ERR_NOT_OPEN:
            gone(false);
            break;
        default:
            call("GetPosition", rc);
            break;
    }
    return false;
}

}  // namespace zelindi
