#include "api/wheel_table.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace zel {

std::atomic<CFilterWheel*> g_wheels[MAX_WHEELS];
CallGuardBlock g_callGuards[MAX_WHEELS];

namespace {
constexpr unsigned DRAIN_STEP_MS = 5;

// A new controller opened on path, or the code of the failure. Destruction
// closes whatever Open opened, also when it fails by throwing (out of memory).
ZEL_ERROR_CODE OpenController(const char* path, std::unique_ptr<CFilterWheel>* out) {
    try {
        std::unique_ptr<CFilterWheel> wheel(new CFilterWheel());
        if (!wheel->Open(path)) return ZEL_ERR_REMOVED;
        *out = std::move(wheel);
        return ZEL_OK;
    } catch (...) {
        return ZEL_ERR_GENERAL;
    }
}
}  // namespace

bool IsWheelOpen(int ID) { return g_wheels[ID].load() != nullptr; }

ZEL_ERROR_CODE OpenWheelLocked(int ID) {
    if (!IsAssignedId(ID)) return ZEL_ERR_BAD_ID;
    if (g_wheels[ID].load()) return ZEL_OK;

    char path[PATH_LEN];
    if (!CopyIdPath(ID, path)) return ZEL_ERR_BAD_ID;
    std::unique_ptr<CFilterWheel> wheel;
    const ZEL_ERROR_CODE opened = OpenController(path, &wheel);
    if (opened != ZEL_OK) return opened;

    // Published only once open, and only while the ID still names the path it
    // was opened on: a listing may have freed or rebound the ID meanwhile, and
    // a wheel open under an ID that is not its own could never be closed. A
    // listing frees no ID with a wheel published under it.
    ZEL_ERROR_CODE result = ZEL_OK;
    {
        std::lock_guard<std::mutex> lock(TableLock());
        if (std::strcmp(g_idPaths[ID], path) != 0)
            result = g_idPaths[ID][0] == 0 ? ZEL_ERR_BAD_ID : ZEL_ERR_REMOVED;
        else
            g_wheels[ID].store(wheel.release());
    }
    if (result != ZEL_OK) return result;  // the controller closes its device as it goes
    g_callGuards[ID].ready.store(true);
    return ZEL_OK;
}

ZEL_ERROR_CODE CloseWheelLocked(int ID) {
    if (!IsAssignedId(ID)) return ZEL_ERR_BAD_ID;
    CFilterWheel* wheel = g_wheels[ID].load();
    if (!wheel) return ZEL_OK;

    CallGuardBlock& guard = g_callGuards[ID];
    const bool ready = guard.ready.load();
    if (ready) {
        // Callers that arrive from now on wait for this close to end instead
        // of queuing on the slots, so it waits only for the callers already
        // inside or queued, never for a caller that keeps calling.
        guard.closing.store(true);
        // In ascending order; each slot is ours once the callers that queued
        // on it before us have left.
        for (int s = 0; s < GUARD_SLOTS; ++s) guard.locks.lock(s);
    }

    // Every guarded call is outside now.
    wheel->Close();
    g_wheels[ID].store(nullptr);
    delete wheel;
    if (!ready) return ZEL_OK;

    guard.ready.store(false);
    for (int s = 0; s < GUARD_SLOTS; ++s) {
        guard.locks.unlock(s);
        // A caller queued on this slot now finds no wheel and leaves.
        while (guard.busy[s].load() > 0) hid::HidSleepMs(DRAIN_STEP_MS);
    }
    // Callers that came meanwhile are queued on the lifecycle lock, which
    // this close holds until it returns.
    guard.closing.store(false);
    return ZEL_OK;
}

ZEL_ERROR_CODE AfterClose(CallGuardBlock& guard) {
    // The close holds the lifecycle lock from start to end, and the lock is
    // handed over in arrival order: this returns once that close is over.
    std::lock_guard<FifoMutex> lifecycle(guard.lifecycle);
    return ZEL_ERR_NOT_OPEN;
}

void SweepOpenWheels() {
    for (int ID = 0; ID < MAX_WHEELS; ++ID) {
        if (!g_wheels[ID].load()) continue;
        // The ID's own lock keeps its controller alive through the read; the
        // read itself waits on the wheel's lock only for the exchanges queued
        // before it.
        std::lock_guard<FifoMutex> lifecycle(g_callGuards[ID].lifecycle);
        CFilterWheel* wheel = g_wheels[ID].load();
        if (!wheel) continue;
        // A full position read, with all its effects; only its code matters.
        int scratch = 0;
        if (wheel->GetPosition(&scratch) == ZEL_ERR_REMOVED || g_deviceCount == 0) {
            CloseWheelLocked(ID);
            continue;
        }
        bool present = false;
        for (int i = 0; i < g_deviceCount && !present; ++i) present = std::strcmp(wheel->Path(), g_devicePaths[i]) == 0;
        if (!present) CloseWheelLocked(ID);
    }
}

void ReadAliasForName(int ID, ZEL_ALIAS* alias) {
    std::memset(alias->Data, 0, sizeof alias->Data);
    const ZEL_ERROR_CODE inSlot = WithGuard(ID, SLOT_GET_PROPERTY_ALIAS, [&](CFilterWheel& wheel) {
        wheel.GetAlias(alias);
        return ZEL_OK;
    });
    if (inSlot != ZEL_ERR_NOT_OPEN) return;

    // Not open: opened for the moment, ordered against ZELOpen and ZELClose of
    // this ID, so that neither meets a wheel that is about to close again.
    std::lock_guard<FifoMutex> lifecycle(g_callGuards[ID].lifecycle);
    if (CFilterWheel* open = g_wheels[ID].load()) {
        open->GetAlias(alias);  // opened since; the lock keeps it open
        return;
    }
    char path[PATH_LEN];
    if (!CopyIdPath(ID, path)) return;
    // Never published: no guarded call and no sweep can reach it, and it is
    // closed and destroyed on the way out.
    std::unique_ptr<CFilterWheel> wheel;
    if (OpenController(path, &wheel) == ZEL_OK) wheel->GetAlias(alias);
}

}  // namespace zel

using namespace zel;

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELOpen(int ID) {
    return Shielded(ZEL_ERR_GENERAL, [&] {
        if (!IsAssignedId(ID)) return ZEL_ERR_BAD_ID;
        std::lock_guard<FifoMutex> lifecycle(g_callGuards[ID].lifecycle);
        return OpenWheelLocked(ID);
    });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELClose(int ID) {
    return Shielded(ZEL_ERR_GENERAL, [&] {
        if (!IsAssignedId(ID)) return ZEL_ERR_BAD_ID;
        std::lock_guard<FifoMutex> lifecycle(g_callGuards[ID].lifecycle);
        return CloseWheelLocked(ID);
    });
}
