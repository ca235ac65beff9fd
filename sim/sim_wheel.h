// A virtual wheel on the simulated HID bus.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hid/sim/sim_bus.h"
#include "sim/reply_faults.h"
#include "sim/wheel_firmware.h"

namespace zel {
namespace sim {

// The firmware model as a device on the bus, with the faults a real wheel or
// its host shows staged on top of it: refused transfers, a wheel pulled out
// mid-exchange, odd status replies, other report lengths, another owner.
class SimWheel : public hid::SimDeviceModel {
public:
    explicit SimWheel(const WheelConfig& config) : firmware(config) {}
    void OnOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) override;
    bool OnGetInputReport(uint64_t nowMs, uint8_t* data, size_t length) override;

    // The bus device the wheel is plugged in as (PlugWheel sets it).
    void SetDevice(int device);
    // Stages fault, a ZELSIM_* code of ZEL_filter_sim.h, to start once the
    // wheel has answered afterStatusReads more status queries (0: now).
    // False for an unknown code.
    bool Stage(int afterStatusReads, int fault, int value, int count);

    WheelFirmware firmware;

private:
    struct Step {
        int after, fault, value, count;
    };
    void ApplyLocked(const Step& step, uint64_t nowMs);

    std::mutex m_mutex;
    int m_device = -1;
    std::vector<Step> m_pending;
    ReplyFaults m_replies;
    bool m_vanish = false;
};

struct PluggedWheel {
    int device;
    std::shared_ptr<SimWheel> wheel;
};

// Plugs a wheel with the library's vendor and product IDs into the bus.
PluggedWheel PlugWheel(const std::string& path, const WheelConfig& config = WheelConfig(), uint16_t inputLength = 16,
                       uint16_t outputLength = 16, bool secondProduct = false);

}  // namespace sim
}  // namespace zel
