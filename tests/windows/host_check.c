/* A C host that loads ZEL_filter.dll at run time, as many hosts do, and checks
 * on the real Windows backend with no wheel attached:
 *   - the public records have the layout the header promises, seen from C;
 *   - every export is found by its name, the three MSVC-decorated aliases at
 *     the addresses of their GCC-decorated twins;
 *   - with no wheel present ZELGetNum gives 0, ZELGetID refuses every index and
 *     every call that takes an ID gives ZEL_ERR_BAD_ID without touching its
 *     out-parameters;
 *   - the version text and the product IDs.
 * Exit code 0 when all hold. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "ZEL_filter.h"

static int g_failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                             \
        }                                                             \
    } while (0)

/* Signatures of the exports as a C host declares them. */
typedef int(__cdecl* GetNumFn)(void);
typedef enum _ZEL_ERROR_CODE(__cdecl* IdFn)(int);
typedef enum _ZEL_ERROR_CODE(__cdecl* IdIntFn)(int, int);
typedef enum _ZEL_ERROR_CODE(__cdecl* IdIntPtrFn)(int, int*);
typedef enum _ZEL_ERROR_CODE(__cdecl* IdBoolFn)(int, bool);
typedef enum _ZEL_ERROR_CODE(__cdecl* IdBoolPtrFn)(int, bool*);
typedef enum _ZEL_ERROR_CODE(__cdecl* GetPropertyFn)(int, ZEL_INFO*);
typedef enum _ZEL_ERROR_CODE(__cdecl* SendCmdFn)(int, unsigned char*, int, bool, unsigned char*);
typedef int(__cdecl* GetProductIdsFn)(int*);
typedef const char*(__cdecl* GetVersionFn)(void);
typedef enum _ZEL_ERROR_CODE(__cdecl* GetFirmwareFn)(int, unsigned char*, unsigned char*, unsigned char*);
typedef enum _ZEL_ERROR_CODE(__cdecl* GetSerialFn)(int, ZEL_SERIAL*);
typedef enum _ZEL_ERROR_CODE(__cdecl* SetAliasFn)(int, ZEL_ALIAS);

static HMODULE g_dll;

static void (*Find(const char* name))(void) {
    FARPROC p = GetProcAddress(g_dll, name);
    if (p == NULL) {
        printf("FAILED: export %s not found\n", name);
        ++g_failures;
    }
    return (void (*)(void))p;
}

#define LOAD(type, name) ((type)Find(name))

static const char* const kSendCmdGcc = "_Z10ZELSendCMDiPhibS_";
static const char* const kSendCmdMsvc = "?ZELSendCMD@@YA?AW4_ZEL_ERROR_CODE@@HPAEH_N0@Z";
static const char* const kRepeatGcc = "_Z16ZELSetRepeatTimeii";
static const char* const kRepeatMsvc = "?ZELSetRepeatTime@@YA?AW4_ZEL_ERROR_CODE@@HH@Z";
static const char* const kClearErrGcc = "_Z14ZELSetClearErrib";
static const char* const kClearErrMsvc = "?ZELSetClearErr@@YA?AW4_ZEL_ERROR_CODE@@H_N@Z";

static void CheckLayout(void) {
    CHECK(sizeof(ZEL_INFO) == 72);
    CHECK(offsetof(ZEL_INFO, ID) == 0);
    CHECK(offsetof(ZEL_INFO, Name) == 4);
    CHECK(sizeof(((ZEL_INFO*)0)->Name) == 64);
    CHECK(offsetof(ZEL_INFO, SlotCount) == 68);
    CHECK(sizeof(ZEL_ALIAS) == 8);
    CHECK(sizeof(ZEL_SERIAL) == 8);
    CHECK(sizeof(enum _ZEL_ERROR_CODE) == 4);
    CHECK(sizeof(bool) == 1);
    CHECK(ZEL_OK == 0 && ZEL_ERR_BAD_INDEX == 1 && ZEL_ERR_BAD_ID == 2 && ZEL_ERR_BAD_VALUE == 3);
    CHECK(ZEL_ERR_REMOVED == 4 && ZEL_ERR_MOVING == 5 && ZEL_ERR_FAULT == 6 && ZEL_ERR_GENERAL == 7);
    CHECK(ZEL_ERR_UNSUPPORTED == 8 && ZEL_ERR_NOT_OPEN == 9);
}

int main(void) {
    CheckLayout();

    g_dll = LoadLibraryA("ZEL_filter.dll");
    if (g_dll == NULL) {
        printf("FAILED: LoadLibrary(ZEL_filter.dll): error %lu\n", (unsigned long)GetLastError());
        return 1;
    }

    GetNumFn getNum = LOAD(GetNumFn, "ZELGetNum");
    IdIntPtrFn getId = LOAD(IdIntPtrFn, "ZELGetID");
    GetPropertyFn getProperty = LOAD(GetPropertyFn, "ZELGetProperty");
    IdFn zelOpen = LOAD(IdFn, "ZELOpen");
    IdFn zelClose = LOAD(IdFn, "ZELClose");
    IdIntPtrFn getPosition = LOAD(IdIntPtrFn, "ZELGetPosition");
    IdIntFn setPosition = LOAD(IdIntFn, "ZELSetPosition");
    IdBoolFn setDirection = LOAD(IdBoolFn, "ZELSetDirection");
    IdBoolPtrFn getDirection = LOAD(IdBoolPtrFn, "ZELGetDirection");
    GetProductIdsFn getProductIds = LOAD(GetProductIdsFn, "ZELGetProductIDs");
    IdFn calibrate = LOAD(IdFn, "ZELCalibrate");
    IdIntPtrFn getHwError = LOAD(IdIntPtrFn, "ZELGetHWErrorCode");
    GetVersionFn getVersion = LOAD(GetVersionFn, "ZELGetSDKVersion");
    GetFirmwareFn getFirmware = LOAD(GetFirmwareFn, "ZELGetFirmwareVersion");
    GetSerialFn getSerial = LOAD(GetSerialFn, "ZELGetSerialNumber");
    SetAliasFn setAlias = LOAD(SetAliasFn, "ZELSetID");
    SendCmdFn sendCmd = LOAD(SendCmdFn, kSendCmdGcc);
    SendCmdFn sendCmdMsvc = LOAD(SendCmdFn, kSendCmdMsvc);
    IdIntFn setRepeat = LOAD(IdIntFn, kRepeatGcc);
    IdIntFn setRepeatMsvc = LOAD(IdIntFn, kRepeatMsvc);
    IdBoolFn setClearErr = LOAD(IdBoolFn, kClearErrGcc);
    IdBoolFn setClearErrMsvc = LOAD(IdBoolFn, kClearErrMsvc);
    if (g_failures != 0) {
        return 1;
    }
    CHECK(sendCmd == sendCmdMsvc);
    CHECK(setRepeat == setRepeatMsvc);
    CHECK(setClearErr == setClearErrMsvc);
    /* The C++ exports have no plain names, and no name carries stdcall decoration. */
    CHECK(GetProcAddress(g_dll, "ZELSendCMD") == NULL);
    CHECK(GetProcAddress(g_dll, "ZELSetRepeatTime") == NULL);
    CHECK(GetProcAddress(g_dll, "ZELSetClearErr") == NULL);
    CHECK(GetProcAddress(g_dll, "_ZELGetNum") == NULL);
    CHECK(GetProcAddress(g_dll, "ZELGetNum@0") == NULL);

    /* Before the first enumeration no ID is assigned. */
    int id = 12345;
    CHECK(getId(0, &id) == ZEL_ERR_BAD_INDEX && id == 12345);
    CHECK(zelOpen(0) == ZEL_ERR_BAD_ID);

    /* The real backend lists the system's HID interfaces; none is a wheel. */
    CHECK(getNum() == 0);
    CHECK(getNum() == 0);
    CHECK(getId(0, &id) == ZEL_ERR_BAD_INDEX && id == 12345);
    CHECK(getId(-1, &id) == ZEL_ERR_BAD_INDEX && id == 12345);

    const int ids[] = {INT_MIN, -1, 0, 1, 127, 128, INT_MAX};
    for (size_t k = 0; k < sizeof ids / sizeof ids[0]; ++k) {
        const int i = ids[k];
        const int untouched = -777;
        int value = untouched;
        bool flag = true;
        unsigned char major = 0xA5, minor = 0xA5, build = 0xA5;
        unsigned char command[4] = {3, 0x7E, 0x5A, 0};
        unsigned char reply[128];
        ZEL_INFO info;
        ZEL_SERIAL serial;
        ZEL_ALIAS alias;
        memset(reply, 0xA5, sizeof reply);
        memset(&info, 0xA5, sizeof info);
        memset(&serial, 0xA5, sizeof serial);
        memcpy(alias.Data, "ALIAS123", 8);

        CHECK(getProperty(i, &info) == ZEL_ERR_BAD_ID);
        CHECK(zelOpen(i) == ZEL_ERR_BAD_ID);
        CHECK(zelClose(i) == ZEL_ERR_BAD_ID);
        CHECK(getPosition(i, &value) == ZEL_ERR_BAD_ID);
        CHECK(setPosition(i, 0) == ZEL_ERR_BAD_ID);
        CHECK(setDirection(i, true) == ZEL_ERR_BAD_ID);
        CHECK(getDirection(i, &flag) == ZEL_ERR_BAD_ID);
        CHECK(calibrate(i) == ZEL_ERR_BAD_ID);
        CHECK(getHwError(i, &value) == ZEL_ERR_BAD_ID);
        CHECK(getFirmware(i, &major, &minor, &build) == ZEL_ERR_BAD_ID);
        CHECK(getSerial(i, &serial) == ZEL_ERR_BAD_ID);
        CHECK(setAlias(i, alias) == ZEL_ERR_BAD_ID);
        CHECK(sendCmd(i, command, (int)sizeof command, true, reply) == ZEL_ERR_BAD_ID);
        CHECK(sendCmdMsvc(i, command, (int)sizeof command, true, reply) == ZEL_ERR_BAD_ID);
        CHECK(setRepeat(i, 5) == ZEL_ERR_BAD_ID);
        CHECK(setRepeatMsvc(i, 5) == ZEL_ERR_BAD_ID);
        CHECK(setClearErr(i, false) == ZEL_ERR_BAD_ID);
        CHECK(setClearErrMsvc(i, false) == ZEL_ERR_BAD_ID);

        /* Refused before anything else happens: no out-parameter is written. */
        unsigned char sentinel[sizeof info];
        memset(sentinel, 0xA5, sizeof sentinel);
        CHECK(memcmp(&info, sentinel, sizeof info) == 0);
        CHECK(memcmp(&serial, sentinel, sizeof serial) == 0);
        CHECK(memcmp(reply, sentinel, sizeof reply < sizeof sentinel ? sizeof reply : sizeof sentinel) == 0);
        CHECK(value == untouched && flag == true);
        CHECK(major == 0xA5 && minor == 0xA5 && build == 0xA5);
    }

    int productIds[3] = {-1, -1, -1};
    CHECK(getProductIds(NULL) == 2);
    CHECK(getProductIds(productIds) == 2);
    CHECK(productIds[0] == ZEL_PRODUCT_ID_1 && productIds[1] == ZEL_PRODUCT_ID_2 && productIds[2] == -1);

    const char* version = getVersion();
    CHECK(version != NULL && strcmp(version, "1, 7") == 0);
    CHECK(getVersion() == version);

    CHECK(FreeLibrary(g_dll));

    if (g_failures != 0) {
        printf("%d check(s) failed\n", g_failures);
        return 1;
    }
    printf("host_check: all checks passed\n");
    return 0;
}
