/*
 * Reads a wheel's firmware version and serial number through ZelApi into WheelFacts as text,
 * changing a field only on ZEL_OK and returning the call's code either way.
 */
#include "wheel_facts.h"

namespace zel::frontend {

int ReadFirmware(const ZelApi& api, int id, WheelFacts* facts) {
    unsigned char major = 0, minor = 0, build = 0;
    const int rc = api.GetFirmwareVersion(id, &major, &minor, &build);
    if (rc == ZEL_OK)
        facts->firmware = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
    return rc;
}

int ReadSerial(const ZelApi& api, int id, WheelFacts* facts) {
    ZEL_SERIAL serial{};
    const int rc = api.GetSerialNumber(id, &serial);
    if (rc == ZEL_OK) facts->serial = SerialText(serial);
    return rc;
}

}  // namespace zel::frontend
