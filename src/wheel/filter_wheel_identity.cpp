// CFilterWheel: firmware version, serial number and alias.
#include <cstring>

#include "wheel/filter_wheel.h"

namespace zel {

namespace {
ZEL_ERROR_CODE Query(CFilterWheel& wheel, uint8_t code, uint8_t* reply) {
    uint8_t command[CMD_QUERY_LEN];
    BuildCommand(command, CMD_QUERY, code);
    return wheel.SendCMD(command, CMD_QUERY_LEN, true, reply);
}
}  // namespace

ZEL_ERROR_CODE CFilterWheel::GetFirmwareVersion(unsigned char* major, unsigned char* minor, unsigned char* build) {
    uint8_t reply[REPORT_BUF_LEN] = {};
    const ZEL_ERROR_CODE result = Query(*this, QRY_FIRMWARE, reply);
    if (result != ZEL_OK) return result;
    // Missing outputs are refused where they would first be written.
    if (!major || !minor || !build) return ZEL_ERR_GENERAL;
    *major = reply[FW_MAJOR];
    *minor = reply[FW_MINOR];
    *build = reply[FW_BUILD];
    return ZEL_OK;
}

ZEL_ERROR_CODE CFilterWheel::GetSerialNumber(ZEL_SERIAL* serial) {
    // The record is zeroed when there is one; a missing one is refused only
    // where the serial number would be written, so a wheel that is gone or
    // lacks the command still says so.
    if (serial) std::memset(serial->Data, 0, sizeof serial->Data);
    if (!m_extendedCmds) return ZEL_ERR_UNSUPPORTED;
    uint8_t reply[REPORT_BUF_LEN] = {};
    const ZEL_ERROR_CODE result = Query(*this, QRY_SERIAL, reply);
    if (result != ZEL_OK) {
        if (serial) std::memset(serial->Data, 0, sizeof serial->Data);
        return result;
    }
    if (!serial) return ZEL_ERR_GENERAL;
    // Twelve reply bytes pack into eight: the first bytes carry one digit each
    // (only their low four bits survive), the middle bytes two. The second term
    // is added, not merged, so a value above 15 carries upward.
    const uint8_t* r = reply + SERIAL_DATA;
    auto pack = [](unsigned high, unsigned low) { return static_cast<unsigned char>((high * 16 + low) & 0xFF); };
    serial->Data[0] = pack(r[0], r[1]);
    serial->Data[1] = pack(r[2], r[3]);
    serial->Data[2] = pack(r[4], r[5]);
    serial->Data[3] = pack(r[6], r[7] / 16);
    serial->Data[4] = pack(r[7], r[8] / 16);
    serial->Data[5] = pack(r[8], r[9] / 16);
    serial->Data[6] = pack(r[9], r[10] / 16);
    serial->Data[7] = pack(r[10], r[11]);
    return ZEL_OK;
}

ZEL_ERROR_CODE CFilterWheel::GetAlias(ZEL_ALIAS* alias) {
    std::memset(alias->Data, 0, sizeof alias->Data);
    if (!m_extendedCmds) return ZEL_ERR_UNSUPPORTED;
    uint8_t reply[REPORT_BUF_LEN] = {};
    const ZEL_ERROR_CODE result = Query(*this, QRY_ALIAS, reply);
    if (result == ZEL_OK)
        std::memcpy(alias->Data, reply + ALIAS_DATA, ALIAS_LEN);
    else
        std::memset(alias->Data, 0, sizeof alias->Data);
    // The wheel needs this pause after an alias read; the lock is not held.
    hid::HidSleepMs(WAIT_AFTER_ALIAS_MS);
    return result;
}

ZEL_ERROR_CODE CFilterWheel::SetAlias(const ZEL_ALIAS& alias) {
    uint8_t command[CMD_SET_ALIAS_LEN] = {};
    command[CMD_BYTE_REPORT_ID] = REPORT_ID_COMMAND;
    command[CMD_BYTE_SYNC1] = SYNC1;
    command[CMD_BYTE_SYNC2] = SYNC2;
    command[CMD_BYTE_COMMAND] = CMD_SET_ALIAS;
    std::memcpy(command + CMD_BYTE_ALIAS, alias.Data, ALIAS_LEN);
    return SendCMD(command, CMD_SET_ALIAS_LEN, false, nullptr);
}

}  // namespace zel
