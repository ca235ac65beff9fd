/*
 * ZEL_filter simulator build: libZEL_filter_sim.so.
 *
 * The simulator build exports the same nineteen functions as libZEL_filter.so
 * and behaves the same way, but its wheels are models of the wheel firmware
 * on a simulated HID bus instead of USB devices. The models run on the real
 * clock: a move of one slot takes msPerSlot milliseconds, and every wait of
 * the library is a real sleep. A host links against (or loads) this library
 * instead of libZEL_filter.so to run without hardware, and uses the functions
 * below to plug wheels in, take them out and make them misbehave.
 *
 * The simulated bus starts empty: plug wheels in with ZELSimAddWheel, then
 * call ZELGetNum as usual. Simulated wheels are listed in the order they were
 * plugged in, under the device path "sim:wheel:<handle>".
 *
 * Any thread may call any of these functions at any time.
 */
#ifndef ZEL_FILTER_SIM_H
#define ZEL_FILTER_SIM_H

#include "ZEL_filter.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _ZELSIM_WHEEL {
    int slots;                           /* wheel A slots (default 7), 1 to 255 */
    int slotsB;                          /* wheel B slots (default 5), dual-wheel firmware only
                                          * (major > 15); then 1 to 255 */
    unsigned char major, minor, build;   /* firmware (default 3.1.0); below 3.0.9 the wheel lacks
                                          * the serial-number and alias commands */
    unsigned char alias[8];              /* stored alias (default all zero: none) */
    unsigned char serial[12];            /* raw serial reply bytes */
    unsigned msPerSlot;                  /* travel time per slot in ms (default 150) */
} ZELSIM_WHEEL;

/* Fills wheel with the defaults above. */
ZEL_API void ZEL_CALL ZELSimDefaultWheel(ZELSIM_WHEEL* wheel);

/* Fills wheel with the number-th wheel (from 0) of the demo rig that every
 * front end's simulation plugs in, so that names set in one appear in the
 * others: wheel 0 "ZEL(LRGB)" with 7 slots, wheel 1 "ZEL(NB)" with 5, and from
 * wheel 2 on 8-slot wheels with firmware 3.0.8 (no serial number, no alias);
 * wheel n has serial number 123456789ABCDEF0 + n + 1 (last digit in hex,
 * counting on modulo 16). Returns 0, or -1 when wheel is null or number < 0. */
ZEL_API int ZEL_CALL ZELSimRigWheel(int number, ZELSIM_WHEEL* wheel);

/* Plugs a wheel in, standing at its first slot, idle. Returns its handle
 * (>= 0; handles are never reused), or -1 when wheel is null or its slot
 * counts are out of range. The host sees it from its next ZELGetNum on. */
ZEL_API int ZEL_CALL ZELSimAddWheel(const ZELSIM_WHEEL* wheel);

/* Unplugs the wheel: it leaves the listing, and transfers on it fail as on a
 * disconnected device (ZEL_ERR_REMOVED). Returns 0, or -1 for an unknown
 * handle. */
ZEL_API int ZEL_CALL ZELSimRemoveWheel(int handle);

/* The wheel enters its fault state now, reporting hwError, and stops moving;
 * it stays in fault until it is sent the clear-error action (the library sends
 * it on the next status poll while automatic error clearing is on). 0 or -1. */
ZEL_API int ZEL_CALL ZELSimInjectFault(int handle, unsigned char hwError);

/* The wheel's next moves (how many: moves) stop one slot past their target.
 * 0 or -1. */
ZEL_API int ZEL_CALL ZELSimStopOffTarget(int handle, int moves);

/* The wheel's true 0-based position as the model knows it, -1 while it moves
 * or for an unknown handle. */
ZEL_API int ZEL_CALL ZELSimPosition(int handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEL_FILTER_SIM_H */
