#include "sim_wheels.h"

namespace zel::frontend {

ZELSIM_WHEEL DemoWheel(const ZelApi& api, int number) {
    ZELSIM_WHEEL wheel{};
    if (api.SimRigWheel(number, &wheel) != 0) api.SimDefaultWheel(&wheel);
    return wheel;
}

}  // namespace zel::frontend
