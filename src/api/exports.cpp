// The per-wheel exports: validate, guard, call the controller.
#include <cstring>

#include "ZEL_filter.h"
#include "api/registry.h"
#include "api/wheel_table.h"

using namespace zel;

namespace {
const char kSdkVersion[] = "1, 7";
const char kNamePrefix[] = "ZEL";
}  // namespace

// A required pointer that is null is refused with ZEL_ERR_GENERAL at the point
// where the call would first use it, so that every result the call gives
// before that point (a bad ID, a wheel not open, a device gone) stays the one
// it gives with a valid pointer.

extern "C" ZEL_API int ZEL_CALL ZELGetProductIDs(int* productIDs) {
    if (productIDs) {
        productIDs[0] = ZEL_PRODUCT_ID_1;
        productIDs[1] = ZEL_PRODUCT_ID_2;
    }
    return 2;
}

extern "C" ZEL_API const char* ZEL_CALL ZELGetSDKVersion(void) { return kSdkVersion; }

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELGetProperty(int ID, ZEL_INFO* info) {
    return Shielded(ZEL_ERR_GENERAL, [&] {
        if (!IsAssignedId(ID)) return ZEL_ERR_BAD_ID;
        if (!info) return ZEL_ERR_GENERAL;  // the record is filled first
        info->ID = ID;
        info->SlotCount = 0;
        std::memset(info->Name, 0, sizeof info->Name);
        std::memcpy(info->Name, kNamePrefix, sizeof kNamePrefix - 1);

        ZEL_ALIAS alias;
        ReadAliasForName(ID, &alias);
        if (alias.Data[0] != 0) {
            size_t end = std::strlen(info->Name);
            info->Name[end++] = '(';
            for (size_t i = 0; i < sizeof alias.Data && alias.Data[i] != 0; ++i)
                info->Name[end++] = static_cast<char>(alias.Data[i]);
            info->Name[end] = ')';
        }

        const ZEL_ERROR_CODE result = WithGuard(ID, SLOT_GET_PROPERTY, [&](CFilterWheel& wheel) {
            int count = 0;
            const ZEL_ERROR_CODE code = wheel.GetSlotCount(&count);
            if (code == ZEL_OK) info->SlotCount = count;
            return code;
        });
        // The ID was valid when the record was filled; an enumeration that freed it
        // since leaves no wheel open under it, and ZEL_ERR_BAD_ID would claim the
        // record untouched.
        return result == ZEL_ERR_BAD_ID ? ZEL_ERR_NOT_OPEN : result;
    });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELGetPosition(int ID, int* position) {
    return WithGuard(ID, SLOT_GET_POSITION, [&](CFilterWheel& wheel) { return wheel.GetPosition(position); });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELSetPosition(int ID, int position) {
    return WithGuard(ID, SLOT_SET_POSITION, [&](CFilterWheel& wheel) { return wheel.SetPosition(position, true); });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELSetDirection(int ID, bool bidirectional) {
    return WithGuard(ID, SLOT_SET_DIRECTION, [&](CFilterWheel& wheel) {
        wheel.SetBidirectional(bidirectional);
        return ZEL_OK;
    });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELGetDirection(int ID, bool* bidirectional) {
    return WithGuard(ID, SLOT_GET_DIRECTION, [&](CFilterWheel& wheel) {
        if (!bidirectional) return ZEL_ERR_GENERAL;
        *bidirectional = wheel.Bidirectional();
        return ZEL_OK;
    });
}

ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELSendCMD(int ID, unsigned char* command, int length, bool readReply,
                                           unsigned char* reply) {
    return WithGuard(ID, SLOT_SEND_CMD,
                     [&](CFilterWheel& wheel) { return wheel.SendCMD(command, length, readReply, reply); });
}

ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELSetRepeatTime(int ID, int repeatLimit) {
    return WithGuard(ID, SLOT_SET_REPEAT_TIME, [&](CFilterWheel& wheel) {
        wheel.SetRepeatLimit(repeatLimit);
        return ZEL_OK;
    });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELCalibrate(int ID) {
    return WithGuard(ID, SLOT_CALIBRATE, [](CFilterWheel& wheel) { return wheel.Calibrate(); });
}

ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELSetClearErr(int ID, bool autoClear) {
    return WithGuard(ID, SLOT_SET_CLEAR_ERR, [&](CFilterWheel& wheel) {
        wheel.SetAutoClearError(autoClear);
        return ZEL_OK;
    });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELGetHWErrorCode(int ID, int* errorCode) {
    return WithGuard(ID, SLOT_GET_HW_ERROR, [&](CFilterWheel& wheel) {
        if (wheel.IsOpen() && errorCode) *errorCode = wheel.HwError();
        return ZEL_OK;
    });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELGetFirmwareVersion(int ID, unsigned char* major, unsigned char* minor,
                                                                 unsigned char* build) {
    return WithGuard(ID, SLOT_GET_FIRMWARE,
                     [&](CFilterWheel& wheel) { return wheel.GetFirmwareVersion(major, minor, build); });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELGetSerialNumber(int ID, ZEL_SERIAL* serial) {
    return WithGuard(ID, SLOT_GET_SERIAL, [&](CFilterWheel& wheel) { return wheel.GetSerialNumber(serial); });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELSetID(int ID, ZEL_ALIAS alias) {
    return WithGuard(ID, SLOT_SET_ID, [&](CFilterWheel& wheel) {
        if (!wheel.ExtendedCmds()) return ZEL_ERR_UNSUPPORTED;
        return wheel.SetAlias(alias);
    });
}
