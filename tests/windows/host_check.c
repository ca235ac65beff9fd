/* A C host that loads a ZEL_filter DLL at run time, as hosts in other languages
 * do, and calls every export through the name it resolved:
 *   host_check [ZEL_filter.dll | ZEL_filter_sim.dll]
 *
 *   - the public records have the layout the header promises, seen from C;
 *   - the DLL's version resource names the product, its version and this
 *     process's architecture;
 *   - every export is found by its name, the three MSVC-decorated aliases at
 *     the addresses of their GCC-decorated twins;
 *   - with no wheel present ZELGetNum gives 0, ZELGetID refuses every index and
 *     every call that takes an ID gives ZEL_ERR_BAD_ID without touching its
 *     out-parameters; the version text and the product IDs;
 *   - on the simulator DLL, a simulated wheel driven through every export,
 *     each C++ one under both of its names, so that each argument list (the
 *     alias passed by value, five arguments to ZELSendCMD) crosses intact.
 * On 32-bit x86 every call goes through a thunk that checks the stack pointer
 * is where it was before the call: the exports are cdecl, so the caller, not
 * the DLL, removes the arguments. Exit code 0 when all hold. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "ZEL_filter.h"
#include "ZEL_filter_sim.h"

_Static_assert(sizeof(ZEL_INFO) == 72 && offsetof(ZEL_INFO, ID) == 0, "ZEL_INFO layout");
_Static_assert(offsetof(ZEL_INFO, Name) == 4 && offsetof(ZEL_INFO, SlotCount) == 68, "ZEL_INFO layout");
_Static_assert(sizeof(ZEL_ALIAS) == 8 && sizeof(ZEL_SERIAL) == 8, "identity record layout");
_Static_assert(sizeof(enum _ZEL_ERROR_CODE) == 4, "result codes are 32-bit");

static int g_failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                             \
        }                                                             \
    } while (0)

#if defined(__i386__)
/* ZelCheckedCall(fn, words, ...) copies `words` 32-bit argument words onto a
 * 16-byte aligned stack, calls fn, records how far the stack pointer moved
 * across the call in g_espDelta, and returns eax. */
intptr_t g_espDelta;
uintptr_t __cdecl ZelCheckedCall(void (*fn)(void), int words, ...);
__asm__(
    ".text\n"
    ".globl _ZelCheckedCall\n"
    "_ZelCheckedCall:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 12(%ebp), %ecx\n"
    "  leal 0(,%ecx,4), %eax\n"
    "  subl %eax, %esp\n"
    "  andl $-16, %esp\n"
    "  leal 16(%ebp), %esi\n"
    "  movl %esp, %edi\n"
    "  cld\n"
    "  rep movsl\n"
    "  movl %esp, %esi\n" /* esi is callee-saved: it survives the call */
    "  call *8(%ebp)\n"
    "  movl %esp, %ecx\n"
    "  subl %esi, %ecx\n"
    "  movl %ecx, _g_espDelta\n"
    "  leal -8(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

static uintptr_t AfterCall(uintptr_t result, const char* what) {
    if (g_espDelta != 0) {
        printf("FAILED: %s moved the stack pointer by %ld bytes\n", what, (long)g_espDelta);
        ++g_failures;
    }
    return result;
}

/* CALL(words, fn, args...): fn(args...), where words is the size of the
 * arguments in 32-bit words (a ZEL_ALIAS by value takes two). */
#define CALL(words, fn, ...)                                                             \
    ((__typeof__((fn)(__VA_ARGS__)))AfterCall(                                           \
        ZelCheckedCall((void (*)(void))(fn), (words), ##__VA_ARGS__), #fn))
#else
#define CALL(words, fn, ...) ((void)(words), (fn)(__VA_ARGS__))
#endif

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
typedef void(__cdecl* SimDefaultFn)(ZELSIM_WHEEL*);
typedef int(__cdecl* SimAddFn)(const ZELSIM_WHEEL*);
typedef int(__cdecl* SimHandleFn)(int);
typedef int(__cdecl* SimInjectFn)(int, unsigned char);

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
static const char* const kRepeatGcc = "_Z16ZELSetRepeatTimeii";
static const char* const kClearErrGcc = "_Z14ZELSetClearErrib";
/* x64 MSVC names mark pointer parameters __ptr64 (PEAE instead of PAE). */
#if defined(_WIN64)
static const char* const kSendCmdMsvc = "?ZELSendCMD@@YA?AW4_ZEL_ERROR_CODE@@HPEAEH_N0@Z";
static const wchar_t* const kArch = L"x64";
static const wchar_t* const kDescriptionTail = L"(64-bit, x64)";
#else
static const char* const kSendCmdMsvc = "?ZELSendCMD@@YA?AW4_ZEL_ERROR_CODE@@HPAEH_N0@Z";
static const wchar_t* const kArch = L"x86";
static const wchar_t* const kDescriptionTail = L"(32-bit, x86)";
#endif
static const char* const kRepeatMsvc = "?ZELSetRepeatTime@@YA?AW4_ZEL_ERROR_CODE@@HH@Z";
static const char* const kClearErrMsvc = "?ZELSetClearErr@@YA?AW4_ZEL_ERROR_CODE@@H_N@Z";

static struct {
    GetNumFn getNum;
    IdIntPtrFn getId;
    GetPropertyFn getProperty;
    IdFn open;
    IdFn close;
    IdIntPtrFn getPosition;
    IdIntFn setPosition;
    IdBoolFn setDirection;
    IdBoolPtrFn getDirection;
    GetProductIdsFn getProductIds;
    IdFn calibrate;
    IdIntPtrFn getHwError;
    GetVersionFn getVersion;
    GetFirmwareFn getFirmware;
    GetSerialFn getSerial;
    SetAliasFn setAlias;
    SendCmdFn sendCmd[2]; /* GCC name, MSVC name */
    IdIntFn setRepeat[2];
    IdBoolFn setClearErr[2];
} api;

static void CheckLayout(void) {
    CHECK(sizeof(ZEL_INFO) == 72);
    CHECK(offsetof(ZEL_INFO, ID) == 0);
    CHECK(offsetof(ZEL_INFO, Name) == 4);
    CHECK(sizeof(((ZEL_INFO*)0)->Name) == 64);
    CHECK(offsetof(ZEL_INFO, SlotCount) == 68);
    CHECK(sizeof(ZEL_ALIAS) == 8 && offsetof(ZEL_ALIAS, Data) == 0);
    CHECK(sizeof(ZEL_SERIAL) == 8 && offsetof(ZEL_SERIAL, Data) == 0);
    CHECK(sizeof(enum _ZEL_ERROR_CODE) == 4);
    CHECK(sizeof(bool) == 1);
    CHECK(ZEL_OK == 0 && ZEL_ERR_BAD_INDEX == 1 && ZEL_ERR_BAD_ID == 2 && ZEL_ERR_BAD_VALUE == 3);
    CHECK(ZEL_ERR_REMOVED == 4 && ZEL_ERR_MOVING == 5 && ZEL_ERR_FAULT == 6 && ZEL_ERR_GENERAL == 7);
    CHECK(ZEL_ERR_UNSUPPORTED == 8 && ZEL_ERR_NOT_OPEN == 9);
}

/* The string value `key` of the version resource, or NULL. */
static const wchar_t* VersionString(void* info, const wchar_t* key) {
    wchar_t path[64];
    void* value = NULL;
    UINT length = 0;
    swprintf(path, sizeof path / sizeof path[0], L"\\StringFileInfo\\040904B0\\%ls", key);
    if (!VerQueryValueW(info, path, &value, &length) || length == 0) return NULL;
    return (const wchar_t*)value;
}

static bool EndsWith(const wchar_t* text, const wchar_t* tail) {
    size_t n = wcslen(text), m = wcslen(tail);
    return n >= m && wcscmp(text + n - m, tail) == 0;
}

/* The version resource of the loaded DLL, as an installer or Explorer reads it. */
static void CheckVersionResource(const char* dllName) {
    wchar_t path[MAX_PATH];
    wchar_t expectedName[MAX_PATH];
    DWORD ignored = 0;
    CHECK(GetModuleFileNameW(g_dll, path, MAX_PATH) > 0);
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    static unsigned char info[16384];
    CHECK(size > 0 && size <= sizeof info);
    if (size == 0 || size > sizeof info || !GetFileVersionInfoW(path, 0, size, info)) {
        printf("FAILED: %s has no readable version resource\n", dllName);
        ++g_failures;
        return;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    CHECK(VerQueryValueW(info, L"\\", (void**)&fixed, &length) && length == sizeof *fixed);
    if (fixed != NULL) {
        CHECK(fixed->dwSignature == VS_FFI_SIGNATURE);
        CHECK(fixed->dwFileVersionMS == MAKELONG(ZEL_VERSION_MINOR, ZEL_VERSION_MAJOR));
        CHECK(fixed->dwFileVersionLS == MAKELONG(0, ZEL_VERSION_PATCH));
        CHECK(fixed->dwProductVersionMS == fixed->dwFileVersionMS);
        CHECK(fixed->dwProductVersionLS == fixed->dwFileVersionLS);
        CHECK(fixed->dwFileType == VFT_DLL);
    }
    wchar_t version[32];
    swprintf(version, 32, L"%d.%d.%d", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR, ZEL_VERSION_PATCH);
    swprintf(expectedName, MAX_PATH, L"%hs", dllName);
    const wchar_t* product = VersionString(info, L"ProductName");
    const wchar_t* fileVersion = VersionString(info, L"FileVersion");
    const wchar_t* productVersion = VersionString(info, L"ProductVersion");
    const wchar_t* description = VersionString(info, L"FileDescription");
    const wchar_t* original = VersionString(info, L"OriginalFilename");
    const wchar_t* arch = VersionString(info, L"Architecture");
    CHECK(product != NULL && wcscmp(product, L"ZEL_filter") == 0);
    CHECK(fileVersion != NULL && wcscmp(fileVersion, version) == 0);
    CHECK(productVersion != NULL && wcscmp(productVersion, version) == 0);
    CHECK(description != NULL && EndsWith(description, kDescriptionTail));
    CHECK(original != NULL && _wcsicmp(original, expectedName) == 0);
    CHECK(arch != NULL && wcscmp(arch, kArch) == 0);
}

static void Resolve(void) {
    api.getNum = LOAD(GetNumFn, "ZELGetNum");
    api.getId = LOAD(IdIntPtrFn, "ZELGetID");
    api.getProperty = LOAD(GetPropertyFn, "ZELGetProperty");
    api.open = LOAD(IdFn, "ZELOpen");
    api.close = LOAD(IdFn, "ZELClose");
    api.getPosition = LOAD(IdIntPtrFn, "ZELGetPosition");
    api.setPosition = LOAD(IdIntFn, "ZELSetPosition");
    api.setDirection = LOAD(IdBoolFn, "ZELSetDirection");
    api.getDirection = LOAD(IdBoolPtrFn, "ZELGetDirection");
    api.getProductIds = LOAD(GetProductIdsFn, "ZELGetProductIDs");
    api.calibrate = LOAD(IdFn, "ZELCalibrate");
    api.getHwError = LOAD(IdIntPtrFn, "ZELGetHWErrorCode");
    api.getVersion = LOAD(GetVersionFn, "ZELGetSDKVersion");
    api.getFirmware = LOAD(GetFirmwareFn, "ZELGetFirmwareVersion");
    api.getSerial = LOAD(GetSerialFn, "ZELGetSerialNumber");
    api.setAlias = LOAD(SetAliasFn, "ZELSetID");
    api.sendCmd[0] = LOAD(SendCmdFn, kSendCmdGcc);
    api.sendCmd[1] = LOAD(SendCmdFn, kSendCmdMsvc);
    api.setRepeat[0] = LOAD(IdIntFn, kRepeatGcc);
    api.setRepeat[1] = LOAD(IdIntFn, kRepeatMsvc);
    api.setClearErr[0] = LOAD(IdBoolFn, kClearErrGcc);
    api.setClearErr[1] = LOAD(IdBoolFn, kClearErrMsvc);
    if (g_failures != 0) return;
    CHECK(api.sendCmd[0] == api.sendCmd[1]);
    CHECK(api.setRepeat[0] == api.setRepeat[1]);
    CHECK(api.setClearErr[0] == api.setClearErr[1]);
    /* The C++ exports have no plain names, and no name carries stdcall decoration. */
    CHECK(GetProcAddress(g_dll, "ZELSendCMD") == NULL);
    CHECK(GetProcAddress(g_dll, "ZELSetRepeatTime") == NULL);
    CHECK(GetProcAddress(g_dll, "ZELSetClearErr") == NULL);
    CHECK(GetProcAddress(g_dll, "_ZELGetNum") == NULL);
    CHECK(GetProcAddress(g_dll, "ZELGetNum@0") == NULL);
}

/* No wheel is connected: every ID is refused before anything else happens. */
static void CheckWithoutWheels(void) {
    int id = 12345;
    CHECK(CALL(2, api.getId, 0, &id) == ZEL_ERR_BAD_INDEX && id == 12345);
    CHECK(CALL(1, api.open, 0) == ZEL_ERR_BAD_ID);

    CHECK(CALL(0, api.getNum) == 0);
    CHECK(CALL(0, api.getNum) == 0);
    CHECK(CALL(2, api.getId, 0, &id) == ZEL_ERR_BAD_INDEX && id == 12345);
    CHECK(CALL(2, api.getId, -1, &id) == ZEL_ERR_BAD_INDEX && id == 12345);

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

        CHECK(CALL(2, api.getProperty, i, &info) == ZEL_ERR_BAD_ID);
        CHECK(CALL(1, api.open, i) == ZEL_ERR_BAD_ID);
        CHECK(CALL(1, api.close, i) == ZEL_ERR_BAD_ID);
        CHECK(CALL(2, api.getPosition, i, &value) == ZEL_ERR_BAD_ID);
        CHECK(CALL(2, api.setPosition, i, 0) == ZEL_ERR_BAD_ID);
        CHECK(CALL(2, api.setDirection, i, true) == ZEL_ERR_BAD_ID);
        CHECK(CALL(2, api.getDirection, i, &flag) == ZEL_ERR_BAD_ID);
        CHECK(CALL(1, api.calibrate, i) == ZEL_ERR_BAD_ID);
        CHECK(CALL(2, api.getHwError, i, &value) == ZEL_ERR_BAD_ID);
        CHECK(CALL(4, api.getFirmware, i, &major, &minor, &build) == ZEL_ERR_BAD_ID);
        CHECK(CALL(2, api.getSerial, i, &serial) == ZEL_ERR_BAD_ID);
        CHECK(CALL(3, api.setAlias, i, alias) == ZEL_ERR_BAD_ID);
        for (int n = 0; n < 2; ++n) {
            CHECK(CALL(5, api.sendCmd[n], i, command, (int)sizeof command, true, reply) == ZEL_ERR_BAD_ID);
            CHECK(CALL(2, api.setRepeat[n], i, 5) == ZEL_ERR_BAD_ID);
            CHECK(CALL(2, api.setClearErr[n], i, false) == ZEL_ERR_BAD_ID);
        }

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
    CHECK(CALL(1, api.getProductIds, NULL) == 2);
    CHECK(CALL(1, api.getProductIds, productIds) == 2);
    CHECK(productIds[0] == ZEL_PRODUCT_ID_1 && productIds[1] == ZEL_PRODUCT_ID_2 && productIds[2] == -1);

    const char* version = CALL(0, api.getVersion);
    CHECK(version != NULL && strcmp(version, "1, 7") == 0);
    CHECK(CALL(0, api.getVersion) == version);
}

/* Polls the position until the wheel settles or a result other than ZEL_OK
 * comes back; about 20 ms between polls, 10 s at most. */
static enum _ZEL_ERROR_CODE PollPosition(int id, int* position) {
    enum _ZEL_ERROR_CODE code = ZEL_OK;
    *position = -1;
    for (int polls = 0; polls < 500 && code == ZEL_OK && *position < 0; ++polls) {
        code = CALL(2, api.getPosition, id, position);
        if (code == ZEL_OK && *position < 0) Sleep(20);
    }
    return code;
}

/* One simulated wheel, driven through every export. */
static void CheckSimulatedWheel(void) {
    SimDefaultFn simDefault = LOAD(SimDefaultFn, "ZELSimDefaultWheel");
    SimAddFn simAdd = LOAD(SimAddFn, "ZELSimAddWheel");
    SimHandleFn simRemove = LOAD(SimHandleFn, "ZELSimRemoveWheel");
    SimInjectFn simFault = LOAD(SimInjectFn, "ZELSimInjectFault");
    SimHandleFn simPosition = LOAD(SimHandleFn, "ZELSimPosition");
    if (g_failures != 0) return;

    ZELSIM_WHEEL model;
    CALL(1, simDefault, &model);
    CHECK(model.slots == 7);
    model.msPerSlot = 20;
    const int handle = CALL(1, simAdd, &model);
    CHECK(handle >= 0);

    int id = -1;
    CHECK(CALL(0, api.getNum) == 1);
    CHECK(CALL(2, api.getId, 0, &id) == ZEL_OK && id == 0);
    ZEL_INFO info;
    memset(&info, 0xA5, sizeof info);
    CHECK(CALL(2, api.getProperty, id, &info) == ZEL_ERR_NOT_OPEN);
    CHECK(info.ID == id && strcmp(info.Name, "ZEL") == 0 && info.SlotCount == 0);
    CHECK(CALL(1, api.open, id) == ZEL_OK);
    CHECK(CALL(2, api.getProperty, id, &info) == ZEL_OK && info.SlotCount == 7);

    bool bidirectional = true;
    CHECK(CALL(2, api.getDirection, id, &bidirectional) == ZEL_OK && !bidirectional);
    CHECK(CALL(2, api.setDirection, id, true) == ZEL_OK);
    CHECK(CALL(2, api.getDirection, id, &bidirectional) == ZEL_OK && bidirectional);
    CHECK(CALL(2, api.setDirection, id, false) == ZEL_OK);
    for (int n = 0; n < 2; ++n) {
        CHECK(CALL(2, api.setRepeat[n], id, 2) == ZEL_OK);
        CHECK(CALL(2, api.setClearErr[n], id, true) == ZEL_OK);
    }

    int position = -1;
    CHECK(CALL(2, api.setPosition, id, 7) == ZEL_ERR_BAD_VALUE);
    CHECK(CALL(2, api.setPosition, id, 3) == ZEL_OK);
    CHECK(PollPosition(id, &position) == ZEL_OK && position == 3);
    CHECK(CALL(1, simPosition, handle) == 3);

    unsigned char major = 0, minor = 0, build = 0;
    CHECK(CALL(4, api.getFirmware, id, &major, &minor, &build) == ZEL_OK);
    CHECK(major == 3 && minor == 1 && build == 0);
    ZEL_SERIAL serial;
    memset(&serial, 0, sizeof serial);
    static const unsigned char zeros[8] = {0};
    CHECK(CALL(2, api.getSerial, id, &serial) == ZEL_OK && memcmp(serial.Data, zeros, 8) != 0);

    /* The alias travels by value: all eight bytes must arrive. */
    ZEL_ALIAS alias;
    memcpy(alias.Data, "ABCDEFGH", 8);
    CHECK(CALL(3, api.setAlias, id, alias) == ZEL_OK);
    CHECK(CALL(2, api.getProperty, id, &info) == ZEL_OK && strcmp(info.Name, "ZEL(ABCDEFGH)") == 0);

    /* A raw firmware query under each name: the reply carries 3.1.0. */
    for (int n = 0; n < 2; ++n) {
        unsigned char command[5] = {3, 0x7E, 0x5A, 2, 4};
        unsigned char reply[128];
        memset(reply, 0, sizeof reply);
        CHECK(CALL(5, api.sendCmd[n], id, command, 5, true, reply) == ZEL_OK);
        CHECK(reply[0] == 1 && reply[4] == 3 && reply[5] == 1 && reply[6] == 0);
    }

    /* A fault with automatic clearing off is reported, with its code. */
    int hwError = 0;
    CHECK(CALL(2, api.setClearErr[1], id, false) == ZEL_OK);
    CHECK(CALL(2, simFault, handle, 42) == 0);
    CHECK(CALL(2, api.getPosition, id, &position) == ZEL_ERR_FAULT && position == -1);
    CHECK(CALL(2, api.getHwError, id, &hwError) == ZEL_OK && hwError == 42);
    CHECK(CALL(2, api.getHwError, id, NULL) == ZEL_OK);
    /* With clearing on again, the next poll still sees the fault and clears it. */
    CHECK(CALL(2, api.setClearErr[0], id, true) == ZEL_OK);
    CHECK(CALL(2, api.getPosition, id, &position) == ZEL_ERR_FAULT);
    CHECK(PollPosition(id, &position) == ZEL_OK && position == 3);
    CHECK(CALL(2, api.getHwError, id, &hwError) == ZEL_OK && hwError == 0);

    CHECK(CALL(1, api.calibrate, id) == ZEL_OK);
    CHECK(PollPosition(id, &position) == ZEL_OK && position >= 0);

    CHECK(CALL(1, api.close, id) == ZEL_OK);
    CHECK(CALL(2, api.getPosition, id, &position) == ZEL_ERR_NOT_OPEN);
    CHECK(CALL(1, simRemove, handle) == 0);
    CHECK(CALL(0, api.getNum) == 0);
    CHECK(CALL(1, api.open, id) == ZEL_ERR_BAD_ID);
}

int main(int argc, char** argv) {
    const char* dllName = argc > 1 ? argv[1] : "ZEL_filter.dll";
    CheckLayout();

    g_dll = LoadLibraryA(dllName);
    if (g_dll == NULL) {
        printf("FAILED: LoadLibrary(%s): error %lu\n", dllName, (unsigned long)GetLastError());
        return 1;
    }
    CheckVersionResource(dllName);
    Resolve();
    if (g_failures != 0) return 1;

    const bool simulator = GetProcAddress(g_dll, "ZELSimAddWheel") != NULL;
    CheckWithoutWheels();
    if (simulator) CheckSimulatedWheel();

    CHECK(FreeLibrary(g_dll));
    if (g_failures != 0) {
        printf("%d check(s) failed\n", g_failures);
        return 1;
    }
    printf("host_check %s: all checks passed\n", dllName);
    return 0;
}
