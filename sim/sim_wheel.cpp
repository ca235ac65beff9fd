#include "sim/sim_wheel.h"

#include "ZEL_filter.h"

namespace zel {
namespace sim {

PluggedWheel PlugWheel(const std::string& path, const WheelConfig& config, uint16_t inputLength,
                       uint16_t outputLength, bool secondProduct) {
    auto wheel = std::make_shared<SimWheel>(config);
    hid::SimInterfaceConfig c;
    c.path = path;
    c.vendorId = ZEL_VENDOR_ID;
    c.productId = secondProduct ? ZEL_PRODUCT_ID_2 : ZEL_PRODUCT_ID_1;
    c.inputLength = inputLength;
    c.outputLength = outputLength;
    c.model = wheel;
    return {hid::SimBus::Instance().Add(std::move(c)), wheel};
}

}  // namespace sim
}  // namespace zel
