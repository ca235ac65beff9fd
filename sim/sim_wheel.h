// A virtual wheel on the simulated HID bus.
#pragma once

#include <memory>
#include <string>

#include "hid/sim/sim_bus.h"
#include "sim/wheel_firmware.h"

namespace zel {
namespace sim {

class SimWheel : public hid::SimDeviceModel {
public:
    explicit SimWheel(const WheelConfig& config) : firmware(config) {}
    void OnOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) override {
        firmware.HandleOutput(nowMs, data, length);
    }
    bool OnGetInputReport(uint64_t nowMs, uint8_t* data, size_t length) override {
        return firmware.HandleGetInput(nowMs, data, length);
    }
    WheelFirmware firmware;
};

struct PluggedWheel {
    int device;
    std::shared_ptr<SimWheel> wheel;
};

// Plugs a wheel with the library's vendor and product IDs into the bus.
PluggedWheel PlugWheel(const std::string& path, const WheelConfig& config = WheelConfig(),
                       uint16_t inputLength = 16, uint16_t outputLength = 16, bool secondProduct = false);

}  // namespace sim
}  // namespace zel
