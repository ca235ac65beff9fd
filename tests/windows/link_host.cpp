// A C++ host linked to ZEL_filter.dll through an import library, built twice:
// by mingw against libZEL_filter.dll.a, and by clang for the MSVC ABI against
// ZEL_filter.lib. Every export is called through its import, so each name the
// compiler derives from the public header must be one the DLL exports: a wrong
// decorated name fails the link, a wrong export fails the load.
//
// The MSVC-ABI build has no C runtime, so this file uses none: no library
// calls, and the exit code tells which check failed (0 when all hold).

#include "ZEL_filter.h"

#include <cstddef>

// The records and the result type as this compiler and ABI lay them out, at
// compile time; Run() checks the same at run time.
static_assert(sizeof(ZEL_INFO) == 72 && offsetof(ZEL_INFO, ID) == 0 && offsetof(ZEL_INFO, Name) == 4 &&
                  offsetof(ZEL_INFO, SlotCount) == 68,
              "ZEL_INFO layout");
static_assert(sizeof(ZEL_ALIAS) == 8 && sizeof(ZEL_SERIAL) == 8, "identity record layout");
static_assert(sizeof(ZEL_ERROR_CODE) == 4 && static_cast<ZEL_ERROR_CODE>(-1) < 0, "result codes are a signed int");

namespace {

bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// No wheel is attached: every ID is unassigned after ZELGetNum.
int Run() {
    // The records and the result type as this compiler and ABI lay them out.
    if (sizeof(ZEL_INFO) != 72 || offsetof(ZEL_INFO, ID) != 0 || offsetof(ZEL_INFO, Name) != 4 ||
        offsetof(ZEL_INFO, SlotCount) != 68)
        return 1;
    if (sizeof(ZEL_ALIAS) != 8 || sizeof(ZEL_SERIAL) != 8 || sizeof(ZEL_ERROR_CODE) != 4) return 2;
    volatile int minusOne = -1;
    if (!(static_cast<ZEL_ERROR_CODE>(minusOne) < 0)) return 3;  // signed, as hosts compare it

    if (ZELGetNum() != 0) return 10;
    int id = -5;
    if (ZELGetID(0, &id) != ZEL_ERR_BAD_INDEX || id != -5) return 11;

    const int ids[] = {-1, 0, 127, 128};
    for (int i : ids) {
        int value = -5;
        bool flag = false;
        unsigned char major = 0, minor = 0, build = 0;
        unsigned char command[3] = {3, 0x7E, 0x5A};
        unsigned char reply[128];
        ZEL_INFO info;
        ZEL_SERIAL serial;
        ZEL_ALIAS alias;
        for (unsigned k = 0; k < sizeof alias.Data; ++k) alias.Data[k] = static_cast<unsigned char>('a' + k);

        if (ZELGetProperty(i, &info) != ZEL_ERR_BAD_ID) return 20;
        if (ZELOpen(i) != ZEL_ERR_BAD_ID) return 21;
        if (ZELClose(i) != ZEL_ERR_BAD_ID) return 22;
        if (ZELGetPosition(i, &value) != ZEL_ERR_BAD_ID) return 23;
        if (ZELSetPosition(i, 1) != ZEL_ERR_BAD_ID) return 24;
        if (ZELSetDirection(i, true) != ZEL_ERR_BAD_ID) return 25;
        if (ZELGetDirection(i, &flag) != ZEL_ERR_BAD_ID) return 26;
        if (ZELCalibrate(i) != ZEL_ERR_BAD_ID) return 27;
        if (ZELGetHWErrorCode(i, &value) != ZEL_ERR_BAD_ID) return 28;
        if (ZELGetFirmwareVersion(i, &major, &minor, &build) != ZEL_ERR_BAD_ID) return 29;
        if (ZELGetSerialNumber(i, &serial) != ZEL_ERR_BAD_ID) return 30;
        if (ZELSetID(i, alias) != ZEL_ERR_BAD_ID) return 31;
        if (ZELSendCMD(i, command, 3, true, reply) != ZEL_ERR_BAD_ID) return 32;
        if (ZELSetRepeatTime(i, 2) != ZEL_ERR_BAD_ID) return 33;
        if (ZELSetClearErr(i, false) != ZEL_ERR_BAD_ID) return 34;
        if (value != -5 || flag) return 35;
    }

    int productIds[2] = {0, 0};
    if (ZELGetProductIDs(nullptr) != 2) return 40;
    if (ZELGetProductIDs(productIds) != 2) return 41;
    if (productIds[0] != ZEL_PRODUCT_ID_1 || productIds[1] != ZEL_PRODUCT_ID_2) return 42;
    if (!SameText(ZELGetSDKVersion(), "1, 7")) return 43;
    return 0;
}

}  // namespace

#if defined(_MSC_VER)
// Entry point of the runtime-free MSVC-ABI build; its result is the exit code.
extern "C" int __cdecl ZelLinkHostEntry(void) { return Run(); }
#else
int main() { return Run(); }
#endif
