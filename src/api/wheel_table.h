// The table of open wheels and the per-ID call guards.
#pragma once

#include <atomic>

#include "ZEL_filter.h"
#include "api/registry.h"
#include "wheel/fifo_mutex.h"
#include "wheel/filter_wheel.h"

namespace zel {

struct CallGuardBlock {
    // One lock per guard slot, handed over in arrival order so that ZELClose,
    // queued on a slot, is never overtaken by a caller that loops on it. They
    // live for the whole process, so no caller can ever meet a destroyed lock;
    // ZELClose still drains every slot before it returns.
    FifoLockSet<GUARD_SLOTS> locks;
    // Callers per slot that are about to wait on, or hold, the slot's lock.
    // A count, not a flag: two callers of one export wait side by side.
    std::atomic<int> busy[GUARD_SLOTS];
    // Set while a wheel is open under the ID, from the end of its opening
    // until its closing has destroyed the controller.
    std::atomic<bool> ready;
    // Set while ZELClose takes the slots and tears the wheel down. A caller
    // that finds it set does not queue on its slot, where it could come before
    // the close; it waits for the close to end and then finds the wheel closed.
    std::atomic<bool> closing;
    // Orders ZELOpen, ZELClose, the listing's sweep and ZELGetProperty's short
    // opening of this ID against each other, in arrival order. Only calls on
    // this ID take it, so its pauses (a handshake, an alias read, the drain)
    // hold up no other wheel. Taken before the guard slots and the wheel's own
    // lock, never while holding either.
    FifoMutex lifecycle;
};

extern std::atomic<CFilterWheel*> g_wheels[MAX_WHEELS];
extern CallGuardBlock g_callGuards[MAX_WHEELS];

// Guard slots, one per guarded export, the same on every ID.
enum GuardSlot : int {
    SLOT_GET_PROPERTY = 1,
    // ZELGetProperty's alias read on a wheel that is open: a slot keeps the
    // controller alive through the exchange and its pause without any lock
    // that opening, closing or listing of the ID waits on.
    SLOT_GET_PROPERTY_ALIAS = 2,
    SLOT_GET_POSITION = 6,
    SLOT_SET_POSITION = 7,
    SLOT_SET_DIRECTION = 8,
    SLOT_GET_DIRECTION = 9,
    SLOT_SEND_CMD = 10,
    SLOT_SET_REPEAT_TIME = 11,
    SLOT_CALIBRATE = 12,
    SLOT_SET_CLEAR_ERR = 13,
    SLOT_GET_HW_ERROR = 14,
    SLOT_GET_FIRMWARE = 15,
    SLOT_GET_SERIAL = 16,
    SLOT_SET_ID = 17,
};

// ZELOpen and ZELClose with the ID's lifecycle lock already held.
ZEL_ERROR_CODE OpenWheelLocked(int ID);
ZEL_ERROR_CODE CloseWheelLocked(int ID);

// Closes open wheels whose device has gone from g_devicePaths; step of
// ZELGetNum, which holds ListingLock.
void SweepOpenWheels();

// Whether a wheel is open under the ID now.
bool IsWheelOpen(int ID);

// The alias for ZELGetProperty's display name, all zero on any failure: read
// in its own guard slot when the wheel is open, otherwise through a controller
// opened for the moment and never published.
void ReadAliasForName(int ID, ZEL_ALIAS* alias);

// Waits until the close under way on the ID has ended; ZEL_ERR_NOT_OPEN.
ZEL_ERROR_CODE AfterClose(CallGuardBlock& guard);

// Runs op on the wheel open under ID inside the ID's guard slot. ZEL_ERR_BAD_ID
// for an invalid or unassigned ID, ZEL_ERR_NOT_OPEN when no wheel is open, or
// once a close that was under way when the call came has ended.
template <typename Op>
ZEL_ERROR_CODE WithGuard(int ID, GuardSlot slot, Op&& op) noexcept {
    return Shielded(ZEL_ERR_GENERAL, [&] {
        if (!IsAssignedId(ID)) return ZEL_ERR_BAD_ID;
        CallGuardBlock& guard = g_callGuards[ID];
        // Callers arriving after ZELClose set closing never touch the count or
        // the slot, so its drain cannot be starved and its duration does not
        // grow with them. A caller that saw no close raises the count and looks
        // again: ZELClose sets closing before it takes any slot and reads the
        // counts only after, so either this caller sees the close or the close
        // sees the count and waits for it.
        if (guard.closing.load()) return AfterClose(guard);
        if (!guard.ready.load()) return ZEL_ERR_NOT_OPEN;
        struct Count {
            std::atomic<int>& n;
            bool counted = true;
            explicit Count(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
            ~Count() { Leave(); }
            void Leave() {
                if (counted) n.fetch_sub(1);
                counted = false;
            }
        } count(guard.busy[slot]);
        const bool closing = guard.closing.load();
        if (closing || !guard.ready.load()) {
            count.Leave();
            return closing ? AfterClose(guard) : ZEL_ERR_NOT_OPEN;
        }
        FifoLockSet<GUARD_SLOTS>::Hold hold(guard.locks, slot);
        CFilterWheel* wheel = g_wheels[ID].load();
        const ZEL_ERROR_CODE result = wheel ? op(*wheel) : ZEL_ERR_NOT_OPEN;
        // Out of the count before the slot is given up, so that a ZELClose
        // that gets the slot next finds the count without this caller and
        // never waits a drain step for it.
        count.Leave();
        return result;
    });
}

}  // namespace zel
