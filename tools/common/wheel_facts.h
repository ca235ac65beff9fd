// Who a wheel is, in one record for every front end (its ID, display name,
// slot count, firmware version, serial number), and the reads of an open
// wheel that fill it.
#pragma once

#include <string>

#include "zel_api.h"

namespace zel::frontend {

// Who a wheel is, read when it arrives (and again at each connection).
struct WheelFacts {
    int id = -1;              // the library's wheel ID while present
    std::string displayName;  // "ZEL" or "ZEL(alias)"
    int slots = 0;
    std::string firmware;  // "3.1.0"; empty when it cannot be read
    std::string serial;    // 16 hex digits; empty when the firmware keeps none
    int simHandle = -1;    // its handle on the simulated bus, else -1
};

// Each reads one field of *facts from the open wheel id and returns the
// library's result; the field is left as it was when the read fails. A
// firmware without serial numbers gives ZEL_ERR_UNSUPPORTED.
int ReadFirmware(const ZelApi& api, int id, WheelFacts* facts);
int ReadSerial(const ZelApi& api, int id, WheelFacts* facts);

}  // namespace zel::frontend
