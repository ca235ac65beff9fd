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
 * Every fault a real wheel or its host shows can be staged on a wheel
 * (ZELSimStage), alone or from a fault script (ZELSimRunScript,
 * ZELSimLoadScript), each ending in the result the library gives on a real
 * system; the simulated world can run faster (ZELSimSetWaitScale); and a
 * ZEL_TRACE file can be plugged in as a wheel that answers as the recorded
 * one did (ZELSimAddRecordedWheel).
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
    int slots;                         /* wheel A slots (default 7), 1 to 255 */
    int slotsB;                        /* wheel B slots (default 5), dual-wheel firmware only
                                        * (major > 15); then 1 to 255 */
    unsigned char major, minor, build; /* firmware (default 3.1.0); below 3.0.9 the wheel lacks
                                        * the serial-number and alias commands */
    unsigned char alias[8];            /* stored alias (default all zero: none) */
    unsigned char serial[12];          /* raw serial reply bytes */
    unsigned msPerSlot;                /* travel time per slot in ms (default 150) */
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

/* The faults of ZELSimStage, with what the library then gives; each is the
 * same on a real wheel behind the Linux kernel's uhid and usbhid drivers.
 * "count" is how many transfers or replies the fault takes; -1: every one
 * from then on, until the fault is staged again with count 0. */
enum {
    /* The next count Get_Report requests are refused, as a device stalls
     * them: a status read gives ZEL_ERR_GENERAL and leaves its outputs
     * untouched; a query through the report exchange gives ZEL_OK with a
     * zero reply (version 0.0.0, zero serial and alias). */
    ZELSIM_FAIL_READ = 1,
    /* The next count output reports are refused: ZEL_ERR_GENERAL, no wait. */
    ZELSIM_FAIL_WRITE = 2,
    /* The wheel is pulled out during its next exchange: its command is
     * taken, the reply read fails as on a disconnected device and the wheel
     * leaves the listing: ZEL_ERR_REMOVED, and the next ZELGetNum closes it
     * and frees its ID. */
    ZELSIM_VANISH = 3,
    /* The next count firmware queries get no answer. Staged before ZELOpen:
     * the wheel opens (ZEL_OK) as firmware 0.0.0, single-wheel, without the
     * serial-number and alias commands (ZEL_ERR_UNSUPPORTED). */
    ZELSIM_SILENT_FIRMWARE = 4,
    /* The wheel reports itself busy for value ms: position reads give -1
     * with ZEL_OK, moves ZEL_ERR_MOVING. */
    ZELSIM_BUSY = 5,
    /* The next count status replies carry the state byte value. State 0:
     * ZELGetProperty gives ZEL_ERR_MOVING for the slot count; any state but
     * 1 (idle) and 6 (fault) counts as busy. */
    ZELSIM_STATE = 6,
    /* The next count status replies have three slot readings that disagree:
     * a position read gives -1 with ZEL_OK and re-issues the move, and
     * ZEL_ERR_FAULT once the repeat limit is reached. */
    ZELSIM_UNSETTLED = 7,
    /* The next count status replies read slot 0 (none) three times: a
     * position read gives -1 with ZEL_OK; with a target set it re-issues
     * the move as for an unsettled reading. */
    ZELSIM_ZERO_READINGS = 8,
    /* From the next opening on the wheel's input reports are value bytes
     * long and its output reports count bytes (0: 16), report ID included.
     * Reply bytes past a short report read as 0 (an input length of 8 gives
     * slot count 0 and an unsettled reading); lengths above 128 make ZELOpen
     * give ZEL_ERR_REMOVED. */
    ZELSIM_REPORT_LENGTH = 9,
    /* Another program holds the wheel as its one owner for value ms (-1:
     * until staged again with value 0): ZELOpen gives ZEL_ERR_REMOVED and
     * sends nothing, while the wheel is still listed. */
    ZELSIM_HELD = 10,
    /* The wheel enters its fault state with hardware error code value, as
     * ZELSimInjectFault. */
    ZELSIM_HW_FAULT = 11,
    /* The next count moves stop one slot past their target, as
     * ZELSimStopOffTarget. */
    ZELSIM_OFF_TARGET = 12
};

/* Stages fault (a ZELSIM_ code above) on the wheel, to start once it has
 * answered afterStatusReads more status queries (0: now; a position read
 * is one status query), with the value and count that the fault takes.
 * Returns 0, or -1 for an unknown handle or fault. */
ZEL_API int ZEL_CALL ZELSimStage(int handle, int afterStatusReads, int fault, int value, int count);

/* Plugs in a HID device that is not a wheel, with these vendor and product
 * IDs, after the devices plugged in so far. It refuses every Get_Report, as
 * a device that has no such report does. ZELGetNum lists wheels only,
 * whatever else the bus holds. Returns its handle (from the same numbers as
 * the wheels'; ZELSimRemoveWheel unplugs it), or -1. */
ZEL_API int ZEL_CALL ZELSimAddOtherDevice(unsigned short vendorId, unsigned short productId);

/* Every duration of the simulated world runs at percent of its length: the
 * library's own fixed waits (200 ms after a command, 100 ms after an alias
 * read, 5 ms steps while a close drains) and the wheels' travel and
 * calibration; the durations given to staged faults are kept as given, on
 * the real clock. 100 is as on a real
 * wheel (the default), 0 is none at all: a program's whole cycle then takes
 * milliseconds. Travel already under way keeps its time. Only this build
 * scales; libZEL_filter.so always waits the full time. Returns 0, or -1 for
 * a percent outside 0 to 10000. */
ZEL_API int ZEL_CALL ZELSimSetWaitScale(int percent);

/* Applies a fault script: one step per line, as "wheel 0 after 3
 * status-reads fail-read" or "speed 0" (the grammar is in
 * docs/guides/testing-without-hardware.md). The whole script is read before any
 * step is applied, so a bad line applies nothing. Returns 0, or the number
 * (from 1) of the first bad line, whose fault is written to message (size
 * bytes, zero-terminated; message may be null when size is 0). */
ZEL_API int ZEL_CALL ZELSimRunScript(const char* text, char* message, int size);

/* ZELSimRunScript on the text of the file at path; -1 when it cannot be
 * read (message says why). */
ZEL_API int ZEL_CALL ZELSimLoadScript(const char* path, char* message, int size);

/* Plugs in a wheel that replays the first device of a ZEL_TRACE file: it is
 * listed under that device's label as its path, with the report lengths
 * recorded, and answers each report as the recorded wheel did, in order,
 * refusing where the recording shows a refusal. The first request that
 * differs from the recording (other bytes, a read where a write was
 * recorded, or past its end) unplugs the wheel: that call gives
 * ZEL_ERR_REMOVED, as on a removed device, and ZELSimReplayDivergence tells
 * where. Returns the handle, or -1 when the file cannot be read or records
 * no report of any device. */
ZEL_API int ZEL_CALL ZELSimAddRecordedWheel(const char* path);

/* Where the replay of a recorded wheel left its recording: writes "request
 * N: expected ..., got ..." to message (size bytes, zero-terminated) and
 * returns 1; returns 0 while it follows the recording, -1 for a handle that
 * is not a recorded wheel. */
ZEL_API int ZEL_CALL ZELSimReplayDivergence(int handle, char* message, int size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEL_FILTER_SIM_H */
