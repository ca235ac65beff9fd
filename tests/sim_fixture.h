// Test fixture on the simulated bus: a fresh bus, a library with no wheel
// known, and helpers to plug wheels and read what went over the wire.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZEL_filter.h"
#include "hid/sim/sim_bus.h"
#include "sim/sim_wheel.h"

namespace zel {
namespace test {

class SimFixture : public ::testing::Test {
protected:
    void SetUp() override { ResetAll(); }
    void TearDown() override { ResetAll(); }

    static void ResetAll() {
        hid::SimBus::Instance().Reset();
        ZELGetNum();  // no device present: closes every open wheel, frees every ID
        hid::SimBus::Instance().Reset();
    }

    static hid::SimBus& Bus() { return hid::SimBus::Instance(); }

    static sim::PluggedWheel Plug(const std::string& path, const sim::WheelConfig& config = sim::WheelConfig(),
                                  uint16_t inputLength = 16, uint16_t outputLength = 16) {
        return sim::PlugWheel(path, config, inputLength, outputLength);
    }

    // A HID device that is not a wheel.
    static int PlugOther(const std::string& path, uint16_t vid = 0x046D, uint16_t pid = 0xC52B) {
        hid::SimInterfaceConfig c;
        c.path = path;
        c.vendorId = vid;
        c.productId = pid;
        return Bus().Add(c);
    }

    // Bytes written to a device, in order, successful or not.
    static std::vector<std::vector<uint8_t>> Writes(int device) {
        std::vector<std::vector<uint8_t>> out;
        for (auto& r : Bus().WireLog(device))
            if (r.kind == hid::WireRecord::Write) out.push_back(r.bytes);
        return out;
    }

    static std::vector<uint8_t> Bytes(std::initializer_list<int> head, size_t length) {
        std::vector<uint8_t> v(length, 0);
        size_t i = 0;
        for (int b : head) v[i++] = static_cast<uint8_t>(b);
        return v;
    }
};

}  // namespace test
}  // namespace zel
