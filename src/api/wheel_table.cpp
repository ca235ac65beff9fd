#include "api/wheel_table.h"

#include <cstring>
#include <memory>

namespace zel {

std::atomic<CFilterWheel*> g_wheels[MAX_WHEELS];
CallGuardBlock g_callGuards[MAX_WHEELS];

namespace {
constexpr unsigned DRAIN_STEP_MS = 5;
}

ZEL_ERROR_CODE OpenWheelLocked(int ID) {
    if (!IsAssignedId(ID)) return ZEL_ERR_BAD_ID;
    if (g_wheels[ID].load()) return ZEL_OK;

    // Owned here until published; destruction closes whatever Open opened, also
    // when it fails by throwing (out of memory: the ID stays closed).
    std::unique_ptr<CFilterWheel> wheel;
    try {
        wheel.reset(new CFilterWheel());
        // Published only once open: a guarded call must never reach a
        // controller that a failed open is about to destroy.
        if (!wheel->Open(g_idPaths[ID])) return ZEL_ERR_REMOVED;
    } catch (...) {
        return ZEL_ERR_GENERAL;
    }
    g_wheels[ID].store(wheel.release());
    g_callGuards[ID].ready.store(true);
    return ZEL_OK;
}

ZEL_ERROR_CODE CloseWheelLocked(int ID) {
    if (!IsAssignedId(ID)) return ZEL_ERR_BAD_ID;
    CFilterWheel* wheel = g_wheels[ID].load();
    if (!wheel) return ZEL_OK;

    CallGuardBlock& guard = g_callGuards[ID];
    const bool ready = guard.ready.load();
    if (ready)
        for (int s = 0; s < GUARD_SLOTS; ++s) guard.locks[s].lock();

    // Every guarded call is outside now, and newcomers wait on the locks.
    wheel->Close();
    g_wheels[ID].store(nullptr);
    delete wheel;
    if (!ready) return ZEL_OK;

    guard.ready.store(false);
    for (int s = 0; s < GUARD_SLOTS; ++s) {
        guard.locks[s].unlock();
        // A caller queued on this slot now finds no wheel and leaves.
        while (guard.busy[s].load() > 0) hid::HidSleepMs(DRAIN_STEP_MS);
    }
    return ZEL_OK;
}

void SweepOpenWheels() {
    for (int ID = 0; ID < MAX_WHEELS; ++ID) {
        CFilterWheel* wheel = g_wheels[ID].load();
        if (!wheel) continue;
        // A full position read, with all its effects; only its code matters.
        int scratch = 0;
        if (wheel->GetPosition(&scratch) == ZEL_ERR_REMOVED || g_deviceCount == 0) {
            CloseWheelLocked(ID);
            continue;
        }
        bool present = false;
        for (int i = 0; i < g_deviceCount && !present; ++i)
            present = std::strcmp(wheel->Path(), g_devicePaths[i]) == 0;
        if (!present) CloseWheelLocked(ID);
    }
}

}  // namespace zel

using namespace zel;

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELOpen(int ID) {
    return Shielded(ZEL_ERR_GENERAL, [&] {
        if (!IsAssignedId(ID)) return ZEL_ERR_BAD_ID;
        std::lock_guard<std::mutex> registry(RegistryLock());
        return OpenWheelLocked(ID);
    });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELClose(int ID) {
    return Shielded(ZEL_ERR_GENERAL, [&] {
        if (!IsAssignedId(ID)) return ZEL_ERR_BAD_ID;
        std::lock_guard<std::mutex> registry(RegistryLock());
        return CloseWheelLocked(ID);
    });
}
