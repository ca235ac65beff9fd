// The fifteen exports that take a wheel ID, each called with valid pointers to
// outputs that start as recognisable patterns, so a test can tell whether a
// call wrote anything.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "ZEL_filter.h"

namespace zel {
namespace test {

struct ExportOutputs {
    ExportOutputs() {
        std::memset(&info, 0xA5, sizeof info);
        std::memset(&serial, 0xA5, sizeof serial);
        std::memset(reply, 0xA5, sizeof reply);
    }

    // Everything a call could write, compared byte for byte.
    bool operator==(const ExportOutputs& o) const {
        return position == o.position && bidirectional == o.bidirectional &&
               std::memcmp(&info, &o.info, sizeof info) == 0 && hwError == o.hwError && major == o.major &&
               minor == o.minor && build == o.build && std::memcmp(&serial, &o.serial, sizeof serial) == 0 &&
               std::memcmp(reply, o.reply, sizeof reply) == 0 && std::memcmp(command, o.command, sizeof command) == 0;
    }

    int position = 0x5A5A5A5A;
    bool bidirectional = true;  // a closed or refused call must not write the default (false)
    ZEL_INFO info;
    int hwError = 0x1234;
    unsigned char major = 0xEE, minor = 0xEE, build = 0xEE;
    ZEL_SERIAL serial;
    unsigned char reply[128];
    unsigned char command[5] = {0x03, 0x7E, 0x5A, 0x02, 0x04};  // firmware query
};

struct IdExport {
    const char* name;
    bool perWheel;  // needs an open wheel (everything but ZELOpen and ZELClose)
    std::function<ZEL_ERROR_CODE(int ID, ExportOutputs& out)> call;
};

inline const std::vector<IdExport>& IdTakingExports() {
    static const std::vector<IdExport> exports = {
        {"ZELGetProperty", true, [](int id, ExportOutputs& o) { return ZELGetProperty(id, &o.info); }},
        {"ZELOpen", false, [](int id, ExportOutputs&) { return ZELOpen(id); }},
        {"ZELClose", false, [](int id, ExportOutputs&) { return ZELClose(id); }},
        {"ZELGetPosition", true, [](int id, ExportOutputs& o) { return ZELGetPosition(id, &o.position); }},
        {"ZELSetPosition", true, [](int id, ExportOutputs&) { return ZELSetPosition(id, 1); }},
        {"ZELSetDirection", true, [](int id, ExportOutputs&) { return ZELSetDirection(id, true); }},
        {"ZELGetDirection", true, [](int id, ExportOutputs& o) { return ZELGetDirection(id, &o.bidirectional); }},
        {"ZELSendCMD", true,
         [](int id, ExportOutputs& o) { return ZELSendCMD(id, o.command, sizeof o.command, true, o.reply); }},
        {"ZELSetRepeatTime", true, [](int id, ExportOutputs&) { return ZELSetRepeatTime(id, 7); }},
        {"ZELCalibrate", true, [](int id, ExportOutputs&) { return ZELCalibrate(id); }},
        {"ZELSetClearErr", true, [](int id, ExportOutputs&) { return ZELSetClearErr(id, false); }},
        {"ZELGetHWErrorCode", true, [](int id, ExportOutputs& o) { return ZELGetHWErrorCode(id, &o.hwError); }},
        {"ZELGetFirmwareVersion", true,
         [](int id, ExportOutputs& o) { return ZELGetFirmwareVersion(id, &o.major, &o.minor, &o.build); }},
        {"ZELGetSerialNumber", true, [](int id, ExportOutputs& o) { return ZELGetSerialNumber(id, &o.serial); }},
        {"ZELSetID", true,
         [](int id, ExportOutputs&) {
             ZEL_ALIAS alias = {{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}};
             return ZELSetID(id, alias);
         }},
    };
    return exports;
}

}  // namespace test
}  // namespace zel
