/*
 * Stands in for a wheel on the client's side: it shows a status text, passes requests to the hub
 * and refuses to connect. The calls explain, reading and simulationRefused bring the status and
 * the simulation switch into line with what the caller reports. In the other direction,
 * simulationTriggered and ISNewSwitch turn a client's clicks into hub requests.
 */
#include "no_wheel_device.h"

#include <cstring>

#include "wheel_hub.h"

namespace zelindi {

NoWheelDevice::NoWheelDevice(WheelHub& hub) : hub_(hub) {
    setDeviceName(kName);
    setVersion(1, 1);
}

bool NoWheelDevice::initProperties() {
    INDI::DefaultDevice::initProperties();
    addSimulationControl();
    IUFillText(&StatusT[0], "STATUS", "Status", "Looking for wheels");
    IUFillText(&StatusT[1], "DETAILS", "Why", "");
    IUFillTextVector(&StatusTP, StatusT, 2, getDeviceName(), "WHEEL_SEARCH", "Wheels", MAIN_CONTROL_TAB, IP_RO, 0,
                     IPS_ALERT);
    IUFillSwitch(&SimBusS[0], "PLUG_NEW", "Plug in new", ISS_OFF);
    IUFillSwitch(&SimBusS[1], "REPLUG", "Replug last", ISS_OFF);
    IUFillSwitchVector(&SimBusSP, SimBusS, 2, getDeviceName(), "SIM_BUS", "Bus", "Simulation", IP_RW, ISR_ATMOST1, 60,
                       IPS_IDLE);
    return true;
}

void NoWheelDevice::ISGetProperties(const char* dev) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) != 0) return;
    INDI::DefaultDevice::ISGetProperties(dev);
    if (!defined_) {
        defined_ = true;
        defineProperty(&StatusTP);
    }
}

void NoWheelDevice::explain(const std::string& explanation, bool simulated) {
    if (isSimulation() != simulated) setSimulation(simulated);
    // The bus buttons are defined or deleted only when the mode changes, so repeated calls do not
    // make them flicker at the clients.
    if (simulated != simBusShown_) {
        simBusShown_ = simulated;
        if (simulated)
            defineProperty(&SimBusSP);
        else
            deleteProperty(SimBusSP.name);
    }
    // Lets the caller repeat the same explanation without sending the status or the warning again.
    if (explanation == explanation_) return;
    explanation_ = explanation;
    IUSaveText(&StatusT[0], simulated ? "No simulated wheel" : "No wheel found; still looking");
    IUSaveText(&StatusT[1], explanation.c_str());
    StatusTP.s = IPS_ALERT;
    IDSetText(&StatusTP, nullptr);
    // Said once per cause, as a warning to every client and in the log.
    LOGF_WARN("No usable filter wheel. %s", explanation.c_str());
}

void NoWheelDevice::reading(int wheels, bool simulated) {
    if (isSimulation() != simulated) setSimulation(simulated);
    // Forgetting the last cause makes the next explain go through even with the same text;
    // otherwise the status would stay at "Reading".
    explanation_.clear();
    IUSaveText(&StatusT[0], ("Reading " + std::to_string(wheels) + (wheels == 1 ? " wheel" : " wheels")).c_str());
    IUSaveText(&StatusT[1], "");
    StatusTP.s = IPS_BUSY;
    IDSetText(&StatusTP, nullptr);
}

void NoWheelDevice::simulationRefused(bool simulated, const std::string& why) {
    LOGF_ERROR("Cannot change simulation: %s", why.c_str());
    // Puts the switch back to the library still in use, after a client has asked for the other
    // one.
    if (isSimulation() != simulated) setSimulation(simulated);
}

// A null name deletes the whole device at the clients, not just one property.
void NoWheelDevice::withdraw() { deleteProperty(nullptr); }

bool NoWheelDevice::Connect() {
    LOGF_ERROR("There is no wheel to connect to. %s", explanation_.c_str());
    return false;
}

void NoWheelDevice::simulationTriggered(bool enable) {
    if (isConfigLoading()) return;
    // Only a real change is passed on; asking for the library already in use does nothing.
    if (enable != hub_.simulated()) hub_.requestBackend(enable, kName);
}

bool NoWheelDevice::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, SimBusSP.name) == 0) {
        IUUpdateSwitch(&SimBusSP, states, names, n);
        const bool plug = SimBusS[0].s == ISS_ON;
        const bool replug = SimBusS[1].s == ISS_ON;
        // Both states were read first because this turns both off: the switches act as push
        // buttons and do not stay on.
        IUResetSwitch(&SimBusSP);
        SimBusSP.s = IPS_OK;
        if (plug) hub_.requestSimulatedWheel();
        if (replug) hub_.requestReplug();
        IDSetSwitch(&SimBusSP, nullptr);
        return true;
    }
    return INDI::DefaultDevice::ISNewSwitch(dev, name, states, names, n);
}

}  // namespace zelindi
