#include "sim_wheels.h"

#include <cstring>

namespace zel::frontend {

ZELSIM_WHEEL DemoWheel(const ZelApi& api, int number) {
    ZELSIM_WHEEL wheel;
    api.SimDefaultWheel(&wheel);
    if (number == 0) {
        std::memcpy(wheel.alias, "LRGB", 4);
    } else if (number == 1) {
        wheel.slots = 5;
        std::memcpy(wheel.alias, "NB", 2);
    } else {
        wheel.slots = 8;
        wheel.major = 3;
        wheel.minor = 0;
        wheel.build = 8;
    }
    // A serial of its own: the last raw byte is the serial's last digit.
    wheel.serial[11] = static_cast<unsigned char>((number + 1) % 16);
    return wheel;
}

}  // namespace zel::frontend
