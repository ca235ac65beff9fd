/**
 * \file ZEL_filter.h
 * \brief Control of motorised filter wheels attached over USB as HID devices.
 *
 * One header for C and C++ hosts. It compiles as C89, C99 and later, and as
 * C++98 and later. Link with \c -lZEL_filter (pkg-config: \c zel_filter;
 * CMake: \c ZEL_filter::ZEL_filter), or with the simulator build
 * \c -lZEL_filter_sim, which exports the same functions over simulated wheels.
 *
 * \section order Calling order
 *   1. ZELGetNum() lists the wheels connected now.
 *   2. ZELGetID() for each index from 0 to that count less one gives the
 *      wheel's ID. An ID stays the same for as long as its wheel stays
 *      connected, however often ZELGetNum() runs and in whatever order the
 *      system lists the devices.
 *   3. ZELGetProperty() gives the display name ("ZEL", or "ZEL(alias)" when
 *      the wheel holds an alias). On a wheel that is not open it returns
 *      #ZEL_ERR_NOT_OPEN with \c SlotCount 0.
 *   4. ZELOpen().
 *   5. ZELGetProperty() again: on an open wheel this reads the slot count,
 *      which ZELSetPosition() needs (until then every position is refused
 *      with #ZEL_ERR_BAD_VALUE).
 *   6. Optionally ZELSetDirection(), ZELSetRepeatTime(), ZELSetClearErr().
 *      These settings belong to the open wheel and return to their defaults
 *      (one-way, 3 re-issues, automatic error clearing on) at every ZELOpen().
 *   7. ZELSetPosition(), then call ZELGetPosition() until it gives a position
 *      of 0 or more, or a result other than #ZEL_OK. While the wheel moves,
 *      or right after the library has re-issued a move that stopped off
 *      target, ZELGetPosition() gives -1 with #ZEL_OK: keep polling.
 *   8. ZELClose().
 *
 * Positions are 0-based slot numbers.
 *
 * \section results Results
 *   Every function that returns ::ZEL_ERROR_CODE returns one of the ten codes
 *   of that type; nothing is thrown, logged or printed. Every function that
 *   takes an ID returns #ZEL_ERR_BAD_ID for an ID outside 0..127 or not
 *   assigned by the last ZELGetNum(), before anything else happens; the
 *   per-wheel functions then return #ZEL_ERR_NOT_OPEN when the wheel is not
 *   open, before any exchange with the wheel. A required out-pointer that is
 *   null gives #ZEL_ERR_GENERAL at the point where the call would first write
 *   through it, so every result the call gives before that point stays the
 *   same. A failure inside the library that cannot be told apart (memory
 *   exhausted) gives #ZEL_ERR_GENERAL.
 *
 *   A report written to the wheel, or a status reply read from it, that fails
 *   gives #ZEL_ERR_REMOVED when the system says the device is no longer
 *   connected, and #ZEL_ERR_GENERAL for any other system error. These two are
 *   called "transfer failures" below.
 *
 * \section waits Waits
 *   Each command that changes the wheel or reads an identity value takes at
 *   least 200 ms (the wheel needs it before the next command), and holds the
 *   wheel's exchange lock meanwhile: other calls that talk to the same wheel
 *   wait their turn, in arrival order. Reading the alias takes 300 ms.
 *   Status polls do not wait. Calls that only read or write a setting make no
 *   exchange with the wheel. Keep the calls that wait off a UI thread.
 *
 * \section threads Threads and hot-plug
 *   Any thread may call any function at any time; the library starts no
 *   threads of its own. Calls of one function on one wheel run one after the
 *   other; calls of different functions on one wheel run side by side, and
 *   their exchanges with the wheel are serialised. ZELClose() waits until
 *   every call in progress on that wheel has left; a call that comes while
 *   it runs waits for it to end, then returns #ZEL_ERR_NOT_OPEN. Calls on
 *   different wheels do not wait for each other. Call ZELGetNum() again after a device arrives
 *   or leaves: an open wheel whose device has gone is closed and its ID freed;
 *   a wheel that stays keeps its ID. Until then, the calls that talk to a
 *   wheel unplugged while open return #ZEL_ERR_REMOVED.
 *
 * \section pointers Pointers
 *   Out-pointers must be valid unless a function says it may be null.
 */
#ifndef ZEL_FILTER_H
#define ZEL_FILTER_H

#ifdef __cplusplus
#include <cstddef>
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
#include <stdbool.h>
#include <stddef.h>
#else
/* C89/C90 has no bool; the library's bool is one byte, and must hold 0 or 1. */
#include <stddef.h>
#ifndef bool
#define bool unsigned char
#endif
#endif

/** \name USB identity of the wheel
 * A build of the library may set other values; the library's own values are
 * what ZELGetProductIDs() reports, and the installed udev rule matches them.
 * \{ */
#ifndef ZEL_VENDOR_ID
/** USB vendor ID of the wheel. */
#define ZEL_VENDOR_ID 0x1209
#endif
#ifndef ZEL_PRODUCT_ID_1
/** First USB product ID of the wheel. */
#define ZEL_PRODUCT_ID_1 0x5A01
#endif
#ifndef ZEL_PRODUCT_ID_2
/** Second USB product ID of the wheel. */
#define ZEL_PRODUCT_ID_2 0x5A02
#endif
/** \} */

/** \cond ZEL_INTERNAL */
#if defined(_WIN32)
#define ZEL_CALL __cdecl
#if defined(ZEL_BUILDING_LIBRARY)
#define ZEL_API __declspec(dllexport)
#else
#define ZEL_API __declspec(dllimport)
#endif
#else
#define ZEL_CALL
#if defined(ZEL_BUILDING_LIBRARY)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif
#endif

/* The result codes are held in a 32-bit signed int. An enum without negative
 * values may otherwise be made unsigned (gcc does), so C++ fixes the type; a C
 * compiler gives the same enum an int-sized type, and every name and value is
 * the same in both. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1400))
#define ZEL_RESULT_TYPE : int
#else
#define ZEL_RESULT_TYPE
#endif
/** \endcond */

/**
 * \brief Result of every function that talks to a wheel: a 32-bit signed int.
 *
 * Each value lists the functions that return it.
 */
typedef enum _ZEL_ERROR_CODE ZEL_RESULT_TYPE {
    /** Done. Also ZELOpen() on a wheel already open, ZELClose() on a wheel not
     * open, and ZELGetPosition() with position -1 while the wheel still moves
     * or right after a missed move was re-issued. Returned by every function
     * that returns this type: ZELGetID(), ZELGetProperty(), ZELOpen(),
     * ZELClose(), ZELGetPosition(), ZELSetPosition(), ZELSetDirection(),
     * ZELGetDirection(), ZELSendCMD(), ZELSetRepeatTime(), ZELCalibrate(),
     * ZELSetClearErr(), ZELGetHWErrorCode(), ZELGetFirmwareVersion(),
     * ZELGetSerialNumber(), ZELSetID(). */
    ZEL_OK = 0,
    /** The index is negative or not below the count of the last ZELGetNum(),
     * or the wheel at that index got no ID (all 128 were taken). Returned by
     * ZELGetID() only. */
    ZEL_ERR_BAD_INDEX = 1,
    /** The ID lies outside 0..127, or no wheel holds it since the last
     * ZELGetNum() (every ID before the first one, and an ID freed by a later
     * one). Returned by every function that takes an ID: ZELGetProperty(),
     * ZELOpen(), ZELClose(), ZELGetPosition(), ZELSetPosition(),
     * ZELSetDirection(), ZELGetDirection(), ZELSendCMD(), ZELSetRepeatTime(),
     * ZELCalibrate(), ZELSetClearErr(), ZELGetHWErrorCode(),
     * ZELGetFirmwareVersion(), ZELGetSerialNumber(), ZELSetID(). ZELOpen()
     * also returns it when a listing on another thread freed the ID while the
     * wheel was being opened. */
    ZEL_ERR_BAD_ID = 2,
    /** The position is negative or not below the slot count, or the slot
     * count has not been read yet (ZELGetProperty() on the open wheel).
     * Returned by ZELSetPosition() only. */
    ZEL_ERR_BAD_VALUE = 3,
    /** The wheel is no longer connected: a transfer failed while the system
     * reports the device gone. Returned by ZELGetProperty(), ZELGetPosition(),
     * ZELSetPosition(), ZELSendCMD(), ZELCalibrate(), ZELGetFirmwareVersion(),
     * ZELGetSerialNumber(), ZELSetID(); and by ZELOpen() when no wheel with the
     * ID's device is present, or its device cannot be opened (on Linux, most
     * often no access to its /dev/hidraw node). */
    ZEL_ERR_REMOVED = 4,
    /** The wheel is busy: its status is neither at rest nor (with automatic
     * error clearing on) in fault. Returned by ZELSetPosition(), which also
     * returns it for a wheel in fault when automatic clearing is off; and by
     * ZELGetProperty() when the wheel's status gives no slot count. */
    ZEL_ERR_MOVING = 5,
    /** The wheel reports a fault (see ZELGetHWErrorCode()), or it kept
     * stopping off target after the re-issues allowed by ZELSetRepeatTime().
     * Returned by ZELGetPosition(), and by ZELSetPosition() for a wheel in
     * fault while automatic error clearing is on. */
    ZEL_ERR_FAULT = 6,
    /** Any other failure: a transfer failed with a system error other than
     * "device gone", a required pointer is null, a long move either way came
     * before any position was read, or the library ran out of memory.
     * Returned by ZELGetID(), ZELGetProperty(), ZELOpen(), ZELClose(),
     * ZELGetPosition(), ZELSetPosition(), ZELGetDirection(), ZELSendCMD(),
     * ZELCalibrate(), ZELGetFirmwareVersion(), ZELGetSerialNumber(),
     * ZELSetID(). */
    ZEL_ERR_GENERAL = 7,
    /** The wheel's firmware (before 3.0.9) lacks the serial-number and alias
     * commands. Returned by ZELGetSerialNumber() and ZELSetID(). */
    ZEL_ERR_UNSUPPORTED = 8,
    /** The ID is assigned but its wheel is not open. Returned by every
     * per-wheel function: ZELGetProperty() (normal for a wheel not open: the
     * name is filled all the same), ZELGetPosition(), ZELSetPosition(),
     * ZELSetDirection(), ZELGetDirection(), ZELSendCMD(), ZELSetRepeatTime(),
     * ZELCalibrate(), ZELSetClearErr(), ZELGetHWErrorCode(),
     * ZELGetFirmwareVersion(), ZELGetSerialNumber(), ZELSetID(). Also for
     * calls that arrive while ZELClose() of the wheel is in progress. */
    ZEL_ERR_NOT_OPEN = 9
} ZEL_ERROR_CODE;

/** \brief A wheel's ID, display name and slot count, filled by ZELGetProperty(). */
typedef struct _ZEL_INFO {
    int ID;        /**< the wheel ID asked for */
    char Name[64]; /**< the display name, "ZEL" or "ZEL(alias)", zero-terminated, zero-filled behind */
    int SlotCount; /**< number of slots; 0 when not read (wheel not open) */
} ZEL_INFO;

/** \brief A wheel's alias, written by ZELSetID() and shown in ZEL_INFO::Name. */
typedef struct _ZEL_ALIAS {
    unsigned char Data[8]; /**< text of up to 8 bytes; ends at the first zero byte, if any */
} ZEL_ALIAS;

/** \brief A wheel's serial number, read by ZELGetSerialNumber(). */
typedef struct _ZEL_SERIAL {
    unsigned char Data[8]; /**< the 8 serial bytes, shown as 16 hex digits */
} ZEL_SERIAL;

/** \cond ZEL_INTERNAL */
/* The records' layout is the library's ABI: checked wherever the header is
 * compiled, in a form each language version accepts. */
#if (defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600)))
static_assert(sizeof(ZEL_INFO) == 72, "ZEL_INFO layout");
static_assert(offsetof(ZEL_INFO, ID) == 0, "ZEL_INFO layout");
static_assert(offsetof(ZEL_INFO, Name) == 4, "ZEL_INFO layout");
static_assert(offsetof(ZEL_INFO, SlotCount) == 68, "ZEL_INFO layout");
static_assert(sizeof(ZEL_ALIAS) == 8 && sizeof(ZEL_SERIAL) == 8, "identity record layout");
static_assert(sizeof(enum _ZEL_ERROR_CODE) == 4, "result codes are 32-bit");
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(ZEL_INFO) == 72, "ZEL_INFO layout");
_Static_assert(offsetof(ZEL_INFO, ID) == 0, "ZEL_INFO layout");
_Static_assert(offsetof(ZEL_INFO, Name) == 4, "ZEL_INFO layout");
_Static_assert(offsetof(ZEL_INFO, SlotCount) == 68, "ZEL_INFO layout");
_Static_assert(sizeof(ZEL_ALIAS) == 8 && sizeof(ZEL_SERIAL) == 8, "identity record layout");
_Static_assert(sizeof(enum _ZEL_ERROR_CODE) == 4, "result codes are 32-bit");
#else
/* C89, C99, C++98: an array of negative size stops the compile. */
typedef char ZEL_CHECK_INFO_SIZE[sizeof(ZEL_INFO) == 72 ? 1 : -1];
typedef char ZEL_CHECK_INFO_FIELDS
    [offsetof(ZEL_INFO, ID) == 0 && offsetof(ZEL_INFO, Name) == 4 && offsetof(ZEL_INFO, SlotCount) == 68 ? 1 : -1];
typedef char ZEL_CHECK_IDENTITY_SIZE[sizeof(ZEL_ALIAS) == 8 && sizeof(ZEL_SERIAL) == 8 ? 1 : -1];
typedef char ZEL_CHECK_RESULT_SIZE[sizeof(enum _ZEL_ERROR_CODE) == 4 ? 1 : -1];
#endif
/** \endcond */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \brief Lists the connected wheels and returns how many were found.
 *
 * Wheels that stay connected keep their IDs; a new wheel takes the lowest free
 * ID; an open wheel whose device has gone is closed and its ID freed. Each open
 * wheel gets a full position read in the process, as from ZELGetPosition(), so
 * a fault may be cleared and a missed move re-issued. Wheels beyond 128 are
 * passed over. The order of the indexes is the system's; use ZELGetID() to
 * reach a wheel.
 *
 * \return the number of wheels, 0 to 128. 0 also when the system's device
 *         listing fails; open wheels and IDs are then left as they were.
 *
 * \par Waits
 * No pause of its own. Waits for another ZELGetNum() in progress (one listing
 * at a time); for each open wheel, for the exchange in progress on it (its
 * position read waits its turn), for ZELOpen() and ZELClose() of that ID, and
 * 0.2 s more when the read re-issues a missed move. Closing a gone wheel waits
 * for the calls inside it.
 *
 * \par Threads
 * Any thread. Calls on wheels other than the one being visited go on meanwhile.
 */
ZEL_API int ZEL_CALL ZELGetNum(void);

/**
 * \brief The ID of the wheel at an enumeration index.
 *
 * \param index 0 to the count of the last ZELGetNum() less one.
 * \param ID    receives the wheel's ID, 0..127.
 *
 * \retval ZEL_OK            *ID holds the ID.
 * \retval ZEL_ERR_BAD_INDEX index out of range (*ID untouched; always so before
 *                           the first ZELGetNum()), or the wheel at the index got
 *                           no ID because all 128 are taken (*ID set to -1).
 * \retval ZEL_ERR_GENERAL   ID is null (for an index in range).
 *
 * \par Waits
 * No exchange with a wheel; takes the table of IDs for a moment only.
 *
 * \par Threads
 * Any thread. Call it after ZELGetNum() has returned: while a listing runs on
 * another thread the indexes are being rewritten, and an index may be refused.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetID(int index, int* ID);

/**
 * \brief Fills a ZEL_INFO: the wheel's ID, its display name and, on an open
 * wheel, its slot count.
 *
 * The name is "ZEL", or "ZEL(alias)" when the wheel holds an alias (at most 13
 * characters). To read the alias of a wheel that is not open, the call opens it
 * for a moment and closes it again; any failure there only leaves the alias
 * out. On an open wheel it then reads the slot count from the wheel's status;
 * this is the one call that does, and ZELSetPosition() needs it.
 *
 * \param ID   the wheel's ID.
 * \param info receives ID, Name and SlotCount (SlotCount 0 unless read).
 *
 * \retval ZEL_OK           the wheel is open; all three fields are filled.
 * \retval ZEL_ERR_NOT_OPEN the wheel is not open (or was freed by a listing
 *                          during the call): ID and Name are filled, SlotCount
 *                          is 0. This is the normal result before ZELOpen().
 * \retval ZEL_ERR_MOVING   the wheel's status gives no slot count; SlotCount 0.
 * \retval ZEL_ERR_REMOVED  the wheel is gone (transfer failure of the status
 *                          read); ID and Name are filled, SlotCount 0.
 * \retval ZEL_ERR_GENERAL  the status read failed otherwise (ID and Name are
 *                          filled, SlotCount 0); or info is null (nothing else
 *                          happens).
 * \retval ZEL_ERR_BAD_ID   the ID is invalid or unassigned; info untouched.
 *
 * \par Waits
 * About 0.3 s for the alias read on firmware that has the alias command (none
 * on older firmware); 0.2 s more for the handshake when the wheel was not
 * open; the slot-count read is a status poll without pause.
 *
 * \par Threads
 * Any thread. On an open wheel the alias read and the slot-count read each wait
 * for the wheel's exchange in progress; a wheel that is not open is opened
 * through a connection no other call sees, ordered against ZELOpen() and
 * ZELClose() of the same ID.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetProperty(int ID, ZEL_INFO* info);

/**
 * \brief Opens the wheel and reads its firmware version (the handshake).
 *
 * The handshake decides whether the wheel has the serial-number and alias
 * commands (firmware 3.0.9 and later); when it fails, the wheel is open all the
 * same, as firmware 0.0.0. The move settings start from their defaults.
 *
 * \param ID the wheel's ID.
 *
 * \retval ZEL_OK          opened; also when it was already open (its settings
 *                         are kept and nothing is sent).
 * \retval ZEL_ERR_REMOVED no wheel with the ID's device is present, its device
 *                         cannot be opened (on Linux: no access to its
 *                         /dev/hidraw node, or the node is gone), its report
 *                         lengths cannot be read or exceed 128 bytes, or a
 *                         listing on another thread gave the ID to another
 *                         device meanwhile.
 * \retval ZEL_ERR_BAD_ID  the ID is invalid or unassigned, or a listing on
 *                         another thread freed it meanwhile.
 * \retval ZEL_ERR_GENERAL the library ran out of memory.
 *
 * \par Waits
 * About 0.2 s for the handshake.
 *
 * \par Threads
 * Any thread. Ordered, in arrival order, against ZELClose(), another ZELOpen()
 * and ZELGetProperty()'s short opening of the same ID, and against a listing's
 * visit of it; other IDs go on meanwhile.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELOpen(int ID);

/**
 * \brief Closes the wheel, after every call in progress on it has left.
 *
 * \param ID the wheel's ID.
 *
 * \retval ZEL_OK         closed; also for an assigned ID whose wheel is not open.
 * \retval ZEL_ERR_BAD_ID the ID is invalid or unassigned.
 *
 * \par Waits
 * For every call inside or queued on the wheel when it starts (a move's 0.2 s,
 * for instance). Calls that arrive after it started wait until it has ended,
 * then return #ZEL_ERR_NOT_OPEN; the close never waits for them, so it is never
 * held up by a caller that keeps calling.
 *
 * \par Threads
 * Any thread, including while other threads are inside calls on the wheel.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELClose(int ID);

/**
 * \brief Reads the position; re-issues a move that stopped off target.
 *
 * Sends one status poll. When the wheel is at rest on the last target (or on
 * any slot when no move was made since ZELOpen()), *position is that 0-based
 * slot. When it is at rest off target or its readings have not settled, the
 * move is sent again (up to the limit of ZELSetRepeatTime()) and *position is
 * -1 with #ZEL_OK; when the re-issues are used up, the result is
 * #ZEL_ERR_FAULT with the slot reached, and polling on starts a new series.
 * With automatic error clearing on (ZELSetClearErr()), a fault the wheel
 * reports is cleared by the same poll.
 *
 * \param ID       the wheel's ID.
 * \param position receives the slot, or -1.
 *
 * \retval ZEL_OK          *position is the slot the wheel stands at, or -1
 *                         while it moves or right after a re-issue: poll again.
 * \retval ZEL_ERR_FAULT   the wheel reports a fault: *position is -1 (see
 *                         ZELGetHWErrorCode()); or it kept stopping off target:
 *                         *position is the slot reached.
 * \retval ZEL_ERR_REMOVED the wheel is gone (transfer failure); *position
 *                         untouched.
 * \retval ZEL_ERR_GENERAL another transfer failure (*position untouched); or
 *                         position is null (after the poll, which has its
 *                         effects; nothing is re-issued).
 * \retval ZEL_ERR_NOT_OPEN the wheel is not open.
 * \retval ZEL_ERR_BAD_ID  the ID is invalid or unassigned.
 *
 * \par Waits
 * No pause of its own: a poll returns as soon as the wheel answers. A re-issue
 * adds the move's 0.2 s. Waits for the wheel's exchange in progress. The
 * library puts no time limit on a move: give your polling loop a deadline.
 *
 * \par Threads
 * Any thread; polls from several threads on one wheel run one after another.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetPosition(int ID, int* position);

/**
 * \brief Starts a move to a slot; poll ZELGetPosition() to completion.
 *
 * Checks the position, polls the status, and sends the move when the wheel is
 * at rest: one-way, or either way after ZELSetDirection(ID, true). On a wheel of
 * more than 6 slots, a move either way of more than 5 slots goes in two hops:
 * the first is sent here, and ZELGetPosition() sends the second as a re-issue,
 * so such a move needs a repeat limit of at least 1.
 *
 * \param ID       the wheel's ID.
 * \param position the target slot, 0 to the slot count less one.
 *
 * \retval ZEL_OK            the move was sent.
 * \retval ZEL_ERR_BAD_VALUE position out of range, or the slot count not read
 *                           yet (call ZELGetProperty() after ZELOpen()); nothing
 *                           is sent.
 * \retval ZEL_ERR_MOVING    the wheel is busy (or in fault while automatic
 *                           error clearing is off); nothing is sent.
 * \retval ZEL_ERR_FAULT     the wheel is in fault while automatic clearing is on;
 *                           the poll has sent the clear, so a new move may work.
 * \retval ZEL_ERR_REMOVED   the wheel is gone (transfer failure of the poll or
 *                           the move).
 * \retval ZEL_ERR_GENERAL   another transfer failure; or a move either way that
 *                           needs two hops before any position was read since
 *                           ZELOpen() (read one first; nothing is sent).
 * \retval ZEL_ERR_NOT_OPEN  the wheel is not open.
 * \retval ZEL_ERR_BAD_ID    the ID is invalid or unassigned.
 *
 * \par Waits
 * About 0.2 s after the move is sent, holding the wheel's exchange lock (other
 * calls that talk to this wheel wait); the wheel itself moves for longer.
 *
 * \par Threads
 * Any thread. The status seen and the move sent are one turn at the wheel: no
 * other exchange comes between them.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSetPosition(int ID, int position);

/**
 * \brief Sets the move mode of the open wheel.
 *
 * Taken at the next ZELSetPosition() or re-issue; returns to one-way at every
 * ZELOpen().
 *
 * \param ID            the wheel's ID.
 * \param bidirectional false one-way (the default), true either direction.
 *
 * \retval ZEL_OK           stored.
 * \retval ZEL_ERR_NOT_OPEN the wheel is not open; nothing changes.
 * \retval ZEL_ERR_BAD_ID   the ID is invalid or unassigned.
 *
 * \par Waits
 * No exchange with the wheel; does not wait for a move in progress.
 *
 * \par Threads
 * Any thread; calls of it on one wheel run one after another.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSetDirection(int ID, bool bidirectional);

/**
 * \brief Reads the move mode of the open wheel.
 *
 * \param ID            the wheel's ID.
 * \param bidirectional receives false (one-way) or true (either direction).
 *
 * \retval ZEL_OK           *bidirectional holds the mode.
 * \retval ZEL_ERR_GENERAL  bidirectional is null.
 * \retval ZEL_ERR_NOT_OPEN the wheel is not open.
 * \retval ZEL_ERR_BAD_ID   the ID is invalid or unassigned.
 *
 * \par Waits
 * No exchange with the wheel.
 *
 * \par Threads
 * Any thread.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetDirection(int ID, bool* bidirectional);

/**
 * \brief The wheel's two USB product IDs.
 *
 * \param productIDs room for 2 ints, or null to learn how many there are.
 *                   productIDs[0] receives #ZEL_PRODUCT_ID_1 and productIDs[1]
 *                   #ZEL_PRODUCT_ID_2, as this library was built.
 * \return 2, always.
 *
 * \par Waits
 * Nothing; touches no table.
 *
 * \par Threads
 * Any thread, at any time, before or after any listing.
 */
ZEL_API int ZEL_CALL ZELGetProductIDs(int* productIDs);

/**
 * \brief Starts a calibration; poll ZELGetPosition() afterwards.
 *
 * The command is sent whatever the wheel is doing; the wheel's status shows
 * busy until it has finished.
 *
 * \param ID the wheel's ID.
 *
 * \retval ZEL_OK           the command was sent.
 * \retval ZEL_ERR_REMOVED  the wheel is gone (transfer failure).
 * \retval ZEL_ERR_GENERAL  another transfer failure.
 * \retval ZEL_ERR_NOT_OPEN the wheel is not open.
 * \retval ZEL_ERR_BAD_ID   the ID is invalid or unassigned.
 *
 * \par Waits
 * About 0.2 s after the command, holding the wheel's exchange lock.
 *
 * \par Threads
 * Any thread.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELCalibrate(int ID);

/**
 * \brief The hardware error code of the last fault the wheel reported.
 *
 * Every status poll (ZELGetPosition(), ZELSetPosition(), ZELGetProperty()'s
 * slot-count read, a listing's read of open wheels) sets it: to the wheel's
 * code, 0 to 255, when the wheel reports a fault, else to 0. It is 0 after
 * ZELOpen(). Read it right after a result of #ZEL_ERR_FAULT; with automatic
 * clearing off (ZELSetClearErr()) the fault stays, and so does the code.
 *
 * \param ID        the wheel's ID.
 * \param errorCode receives the code; may be null (nothing is written).
 *
 * \retval ZEL_OK           *errorCode holds the code.
 * \retval ZEL_ERR_NOT_OPEN the wheel is not open.
 * \retval ZEL_ERR_BAD_ID   the ID is invalid or unassigned.
 *
 * \par Waits
 * No exchange with the wheel; reads what the last poll left.
 *
 * \par Threads
 * Any thread.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetHWErrorCode(int ID, int* errorCode);

/**
 * \brief The library's version, as the constant text "1, 7".
 *
 * \return a zero-terminated text valid for the life of the library; do not
 *         free it.
 *
 * \par Waits
 * Nothing; touches no table.
 *
 * \par Threads
 * Any thread, at any time.
 */
ZEL_API const char* ZEL_CALL ZELGetSDKVersion(void);

/**
 * \brief Reads the wheel's firmware version.
 *
 * \param ID    the wheel's ID.
 * \param major receives the major number.
 * \param minor receives the minor number.
 * \param build receives the build number.
 *
 * \retval ZEL_OK           the three outputs hold the version (0.0.0 when the
 *                          wheel sent no reply).
 * \retval ZEL_ERR_REMOVED  the wheel is gone (transfer failure); the outputs
 *                          are untouched.
 * \retval ZEL_ERR_GENERAL  another transfer failure (outputs untouched); or one
 *                          of the outputs is null (after the exchange; none is
 *                          written).
 * \retval ZEL_ERR_NOT_OPEN the wheel is not open.
 * \retval ZEL_ERR_BAD_ID   the ID is invalid or unassigned.
 *
 * \par Waits
 * About 0.2 s between the query and the reply, holding the wheel's exchange lock.
 *
 * \par Threads
 * Any thread.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetFirmwareVersion(int ID, unsigned char* major, unsigned char* minor,
                                                            unsigned char* build);

/**
 * \brief Reads the wheel's 8 serial bytes.
 *
 * \param ID     the wheel's ID.
 * \param serial receives the serial; all zero on any failure after the ID and
 *               open checks.
 *
 * \retval ZEL_OK              *serial holds the serial number.
 * \retval ZEL_ERR_UNSUPPORTED the firmware is older than 3.0.9; nothing is sent.
 * \retval ZEL_ERR_REMOVED     the wheel is gone (transfer failure).
 * \retval ZEL_ERR_GENERAL     another transfer failure; or serial is null
 *                             (after the exchange).
 * \retval ZEL_ERR_NOT_OPEN    the wheel is not open; *serial untouched.
 * \retval ZEL_ERR_BAD_ID      the ID is invalid or unassigned; *serial untouched.
 *
 * \par Waits
 * About 0.2 s between the query and the reply, holding the wheel's exchange lock.
 *
 * \par Threads
 * Any thread.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetSerialNumber(int ID, ZEL_SERIAL* serial);

/**
 * \brief Hands the wheel a new alias.
 *
 * The 8 bytes are sent as they are; the wheel does not confirm them.
 * ZELGetProperty() shows the alias in the name from then on.
 *
 * \param ID    the wheel's ID.
 * \param alias the alias, by value: up to 8 bytes of text, ending at the first
 *              zero byte, if any. A first byte of zero clears it.
 *
 * \retval ZEL_OK              the command was sent.
 * \retval ZEL_ERR_UNSUPPORTED the firmware is older than 3.0.9; nothing is sent.
 * \retval ZEL_ERR_REMOVED     the wheel is gone (transfer failure).
 * \retval ZEL_ERR_GENERAL     another transfer failure.
 * \retval ZEL_ERR_NOT_OPEN    the wheel is not open.
 * \retval ZEL_ERR_BAD_ID      the ID is invalid or unassigned.
 *
 * \par Waits
 * About 0.2 s after the command, holding the wheel's exchange lock.
 *
 * \par Threads
 * Any thread.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSetID(int ID, ZEL_ALIAS alias);

#ifdef __cplusplus
} /* extern "C" */

/* These three keep C++ linkage: the library exports them under names decorated
 * with their parameter types, so they are declared for C++ hosts only. */

/**
 * \brief Sends a raw command report, and optionally reads one reply.
 *
 * Declared for C++ hosts only (C++ linkage).
 *
 * \param ID        the wheel's ID.
 * \param command   length bytes; byte 0 is the report ID (3). At most one output
 *                  report's worth is sent, zero-padded; with length 0 or less,
 *                  an all-zero report is sent and command may be null.
 * \param length    number of bytes in command.
 * \param readReply true to read one input report after the pause.
 * \param reply     with readReply true, room for a whole input report (128 bytes
 *                  always suffice); may be null, and is then not read into. A
 *                  reply that cannot be read leaves the report ID 1 followed by
 *                  zeros.
 *
 * \retval ZEL_OK           the command went out (whether a reply came is not
 *                          reported).
 * \retval ZEL_ERR_REMOVED  the wheel is gone (the write failed).
 * \retval ZEL_ERR_GENERAL  the write failed otherwise; or length is above 0 and
 *                          command is null (nothing is sent).
 * \retval ZEL_ERR_NOT_OPEN the wheel is not open.
 * \retval ZEL_ERR_BAD_ID   the ID is invalid or unassigned.
 *
 * \par Waits
 * About 0.2 s after the write, before the reply is read, holding the wheel's
 * exchange lock.
 *
 * \par Threads
 * Any thread.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSendCMD(int ID, unsigned char* command, int length, bool readReply,
                                                 unsigned char* reply);

/**
 * \brief Sets how often a move that stopped off target is re-issued.
 *
 * ZELGetPosition() re-issues a move up to this many times before it reports
 * #ZEL_ERR_FAULT. Taken at the next poll; returns to 3 at every ZELOpen().
 * Declared for C++ hosts only (C++ linkage).
 *
 * \param ID          the wheel's ID.
 * \param repeatLimit the most re-issues (default 3); 0 or less re-issues nothing,
 *                    and also stops the second hop of a long move either way.
 *
 * \retval ZEL_OK           stored, whatever the value.
 * \retval ZEL_ERR_NOT_OPEN the wheel is not open; nothing changes.
 * \retval ZEL_ERR_BAD_ID   the ID is invalid or unassigned.
 *
 * \par Waits
 * No exchange with the wheel.
 *
 * \par Threads
 * Any thread.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSetRepeatTime(int ID, int repeatLimit);

/**
 * \brief Sets whether a fault the wheel reports is cleared automatically.
 *
 * With it on (the default, and at every ZELOpen()), the status poll that sees a
 * fault sends the clear at once. With it off the fault stands: ZELSetPosition()
 * then returns #ZEL_ERR_MOVING and ZELGetHWErrorCode() keeps the code.
 * Declared for C++ hosts only (C++ linkage).
 *
 * \param ID        the wheel's ID.
 * \param autoClear true to clear faults automatically.
 *
 * \retval ZEL_OK           stored.
 * \retval ZEL_ERR_NOT_OPEN the wheel is not open; nothing changes.
 * \retval ZEL_ERR_BAD_ID   the ID is invalid or unassigned.
 *
 * \par Waits
 * No exchange with the wheel.
 *
 * \par Threads
 * Any thread.
 */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSetClearErr(int ID, bool autoClear);
#endif

#endif /* ZEL_FILTER_H */
