/*
 * ZEL_filter: control of motorised filter wheels attached over USB as HID devices.
 *
 * Calling order
 *   1. ZELGetNum() lists the wheels connected now.
 *   2. ZELGetID(index, &id) for each index from 0 to that count less one gives
 *      the wheel's ID. An ID stays the same for as long as its wheel stays
 *      connected, however often ZELGetNum runs and in whatever order the
 *      system lists the devices.
 *   3. ZELGetProperty(id, &info) gives the display name ("ZEL", or
 *      "ZEL(alias)" when the wheel holds an alias). On a wheel that is not
 *      open it returns ZEL_ERR_NOT_OPEN with SlotCount 0.
 *   4. ZELOpen(id).
 *   5. ZELGetProperty(id, &info) again: on an open wheel this reads the slot
 *      count, which ZELSetPosition needs (until then every position is refused
 *      with ZEL_ERR_BAD_VALUE).
 *   6. Optionally ZELSetDirection, ZELSetRepeatTime, ZELSetClearErr. These
 *      settings belong to the open wheel and return to their defaults (one-way,
 *      3 re-issues, automatic error clearing on) at every ZELOpen.
 *   7. ZELSetPosition(id, slot), then call ZELGetPosition(id, &pos) until it
 *      gives pos >= 0 or a result other than ZEL_OK. While the wheel moves,
 *      or right after the library has re-issued a move that stopped off
 *      target, ZELGetPosition gives pos == -1 with ZEL_OK: keep polling.
 *   8. ZELClose(id).
 *
 * Positions are 0-based slot numbers.
 *
 * Results
 *   Every function that returns _ZEL_ERROR_CODE returns one of the ten codes
 *   below; nothing is thrown, logged or printed. Every function that takes an
 *   ID returns ZEL_ERR_BAD_ID for an ID outside 0..127 or not assigned by the
 *   last ZELGetNum, before anything else happens; the per-wheel functions
 *   return ZEL_ERR_NOT_OPEN when the wheel is not open.
 *
 * Waits
 *   Each command that changes the wheel or reads an identity value takes at
 *   least 200 ms (the wheel needs it before the next command); reading the
 *   alias takes 300 ms. Status polls do not wait.
 *
 * Threads and hot-plug
 *   Any thread may call any function at any time. Calls of one function on one
 *   wheel run one after the other; calls of different functions on one wheel
 *   run side by side, and their exchanges with the wheel are serialised.
 *   ZELClose waits until every call in progress on that wheel has left; a call
 *   that comes while it runs waits for it to end, then returns ZEL_ERR_NOT_OPEN.
 *   Calls on different wheels do not wait for each other. Call ZELGetNum again
 *   after a device arrives or leaves: an open wheel whose device has gone is
 *   closed and its ID freed; a wheel that stays keeps its ID. Until then, the
 *   calls that talk to a wheel unplugged while open return ZEL_ERR_REMOVED.
 *
 * Pointers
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

/* USB identity of the wheel. A build of the library may set other values; the
 * library's own values are what ZELGetProductIDs reports. */
#ifndef ZEL_VENDOR_ID
#define ZEL_VENDOR_ID 0x1209
#endif
#ifndef ZEL_PRODUCT_ID_1
#define ZEL_PRODUCT_ID_1 0x5A01
#endif
#ifndef ZEL_PRODUCT_ID_2
#define ZEL_PRODUCT_ID_2 0x5A02
#endif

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

typedef enum _ZEL_ERROR_CODE ZEL_RESULT_TYPE {
    ZEL_OK = 0,              /* done; also a move still in progress (position -1) */
    ZEL_ERR_BAD_INDEX = 1,   /* ZELGetID: index not from the last ZELGetNum, or wheel without ID */
    ZEL_ERR_BAD_ID = 2,      /* ID outside 0..127 or not assigned */
    ZEL_ERR_BAD_VALUE = 3,   /* position outside 0..slot count-1, or slot count not read yet */
    ZEL_ERR_REMOVED = 4,     /* the wheel is no longer connected */
    ZEL_ERR_MOVING = 5,      /* the wheel is busy (or in fault with automatic clearing off) */
    ZEL_ERR_FAULT = 6,       /* the wheel reports a fault, or keeps stopping off target */
    ZEL_ERR_GENERAL = 7,     /* any other failure */
    ZEL_ERR_UNSUPPORTED = 8, /* the wheel's firmware lacks the serial-number and alias commands */
    ZEL_ERR_NOT_OPEN = 9     /* the wheel is not open */
} ZEL_ERROR_CODE;

typedef struct _ZEL_INFO {
    int ID;         /* the wheel ID asked for */
    char Name[64];  /* "ZEL" or "ZEL(alias)", zero-terminated, zero-filled behind */
    int SlotCount;  /* number of slots; 0 when not read (wheel not open) */
} ZEL_INFO;

typedef struct _ZEL_ALIAS {
    unsigned char Data[8]; /* text of up to 8 bytes; ends at the first zero byte, if any */
} ZEL_ALIAS;

typedef struct _ZEL_SERIAL {
    unsigned char Data[8];
} ZEL_SERIAL;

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
typedef char ZEL_CHECK_INFO_FIELDS[offsetof(ZEL_INFO, ID) == 0 && offsetof(ZEL_INFO, Name) == 4 &&
                                           offsetof(ZEL_INFO, SlotCount) == 68
                                       ? 1
                                       : -1];
typedef char ZEL_CHECK_IDENTITY_SIZE[sizeof(ZEL_ALIAS) == 8 && sizeof(ZEL_SERIAL) == 8 ? 1 : -1];
typedef char ZEL_CHECK_RESULT_SIZE[sizeof(enum _ZEL_ERROR_CODE) == 4 ? 1 : -1];
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Lists the connected wheels and returns how many were found (0 to 128).
 * Wheels that stay connected keep their IDs; a new wheel takes the lowest free
 * ID; an open wheel whose device has gone is closed and its ID freed. Each open
 * wheel gets a full position read in the process, as from ZELGetPosition (so a
 * fault may be cleared and a missed move re-issued, 0.2 s). When the system's
 * device listing fails it returns 0 and leaves open wheels and IDs as they
 * were. Waits for ZELOpen, ZELClose and other ZELGetNum calls in progress. */
ZEL_API int ZEL_CALL ZELGetNum(void);

/* The ID of the wheel at enumeration index (0 to the last ZELGetNum count less
 * one). ZEL_ERR_BAD_INDEX for an index out of range (*ID untouched) or for a
 * wheel that got no ID (*ID set to -1, only when all 128 IDs are taken). */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetID(int index, int* ID);

/* Fills info with the wheel's ID, display name and, on an open wheel, its slot
 * count (read from the wheel; needed before ZELSetPosition). On a wheel that is
 * not open it opens it briefly to read the alias, closes it again, and returns
 * ZEL_ERR_NOT_OPEN with SlotCount 0. Takes about 0.3 s when the wheel holds the
 * alias command, and 0.2 s more when it had to open the wheel. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetProperty(int ID, ZEL_INFO* info);

/* Opens the wheel (about 0.2 s for the firmware handshake). ZEL_OK also when it
 * is already open (its settings are kept). ZEL_ERR_REMOVED when the wheel is no
 * longer present or cannot be opened. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELOpen(int ID);

/* Closes the wheel, after every call in progress on it has left; calls on it
 * that come meanwhile wait for the close, then return ZEL_ERR_NOT_OPEN. ZEL_OK
 * for any assigned ID, open or not. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELClose(int ID);

/* Reads the position. *position is the 0-based slot once the wheel has settled
 * on the last target (or on any slot when no move was made since ZELOpen), and
 * -1 with ZEL_OK while it moves or right after a missed move was re-issued.
 * ZEL_ERR_FAULT with -1 for a wheel fault (see ZELGetHWErrorCode), or with the
 * slot reached when the wheel kept stopping off target after the re-issues
 * allowed by ZELSetRepeatTime; polling on starts a new series. On a transfer
 * failure (ZEL_ERR_REMOVED, ZEL_ERR_GENERAL) *position is untouched. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetPosition(int ID, int* position);

/* Starts a move to position (0 to slot count less one) and returns after about
 * 0.2 s; poll ZELGetPosition to completion. ZEL_ERR_BAD_VALUE out of range or
 * before ZELGetProperty read the slot count; ZEL_ERR_MOVING while the wheel is
 * busy; ZEL_ERR_FAULT when it is in fault (automatic clearing on); ZEL_ERR_GENERAL
 * for a bidirectional move on a wheel of more than 6 slots before any position
 * was read (read one first). */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSetPosition(int ID, int position);

/* Move mode: false one-way (default), true either direction. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSetDirection(int ID, bool bidirectional);
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetDirection(int ID, bool* bidirectional);

/* Writes productIDs[0] and productIDs[1] (room for 2) when productIDs is not
 * null, and returns 2 in either case. */
ZEL_API int ZEL_CALL ZELGetProductIDs(int* productIDs);

/* Starts a calibration (about 0.2 s); poll ZELGetPosition afterwards. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELCalibrate(int ID);

/* The hardware error code of the last fault the wheel reported, 0 after a poll
 * without fault. errorCode may be null. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetHWErrorCode(int ID, int* errorCode);

/* The constant text "1, 7"; valid for the life of the library. */
ZEL_API const char* ZEL_CALL ZELGetSDKVersion(void);

/* Firmware version; the three outputs are written on ZEL_OK only. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetFirmwareVersion(int ID, unsigned char* major,
                                                            unsigned char* minor,
                                                            unsigned char* build);

/* The wheel's 8 serial bytes (zero on failure). ZEL_ERR_UNSUPPORTED on firmware
 * before 3.0.9. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELGetSerialNumber(int ID, ZEL_SERIAL* serial);

/* Hands the wheel a new 8-byte alias, sent as it is. ZEL_ERR_UNSUPPORTED on
 * firmware before 3.0.9. The wheel does not confirm; ZELGetProperty shows it. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSetID(int ID, ZEL_ALIAS alias);

#ifdef __cplusplus
} /* extern "C" */

/* These three keep C++ linkage: the library exports them under names decorated
 * with their parameter types, so they are declared for C++ hosts only. */

/* Sends a raw command: command holds length bytes, byte 0 the report ID (3);
 * at most one output report's worth is sent, zero-padded. When readReply is true
 * and reply is not null, one input report is read into reply after 0.2 s; reply
 * must have room for a whole input report (128 bytes always suffice). The
 * result says only whether the command went out. */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSendCMD(int ID, unsigned char* command, int length,
                                                 bool readReply, unsigned char* reply);

/* Most re-issues of a move that stopped off target before ZELGetPosition
 * reports ZEL_ERR_FAULT (default 3; 0 or less re-issues nothing). */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSetRepeatTime(int ID, int repeatLimit);

/* Whether a fault the wheel reports is cleared automatically (default true). */
ZEL_API enum _ZEL_ERROR_CODE ZEL_CALL ZELSetClearErr(int ID, bool autoClear);
#endif

#endif /* ZEL_FILTER_H */
