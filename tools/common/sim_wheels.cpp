/*
 * Chooses the model of a simulated wheel and applies the simulator's speed and script options
 * through the functions in ZelApi, counting an option left unset as success.
 */
#include "sim_wheels.h"

#include <cstdlib>

namespace zel::frontend {

ZELSIM_WHEEL DemoWheel(const ZelApi& api, int number) {
    ZELSIM_WHEEL wheel{};
    // A nonzero result from SimRigWheel makes the default model the answer.
    if (api.SimRigWheel(number, &wheel) != 0) api.SimDefaultWheel(&wheel);
    return wheel;
}

bool ApplySimulationSpeed(const ZelApi& api, const SimulationOptions& options, std::string* error) {
    if (options.speedPercent < 0) return true;
    if (api.SimSetWaitScale(options.speedPercent) == 0) return true;
    *error = "the simulator refused the speed " + std::to_string(options.speedPercent) + "%";
    return false;
}

bool ApplySimulationScript(const ZelApi& api, const SimulationOptions& options, std::string* error) {
    if (options.scriptPath.empty()) return true;
    char message[512] = {};
    const int bad = api.SimLoadScript(options.scriptPath.c_str(), message, sizeof message);
    if (bad == 0) return true;
    *error = bad < 0 ? std::string(message) : options.scriptPath + ": " + message;
    return false;
}

bool ParseSimulationSpeed(const std::string& text, int* percent) {
    // The digits test shuts out signs and spaces, and five characters are enough for "10000" while
    // keeping strtol far from overflow; "00100" gives 100.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > 10000) return false;
    *percent = static_cast<int>(v);
    return true;
}

}  // namespace zel::frontend
