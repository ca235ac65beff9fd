// The device the driver shows while it has no wheel (and, at start, until
// the first wheel has been read, so that a client sees the driver at once):
// it says why none was
// found (no wheel on USB, no udev rule, access denied to a node, no library)
// and what to do, keeps looking, and offers the SIMULATION switch, so that a
// client always has a way to the simulator and back.
#pragma once

#include <string>

#include <defaultdevice.h>

namespace zelindi {

class WheelHub;

class NoWheelDevice : public INDI::DefaultDevice {
public:
    static constexpr const char* kName = "ZEL Filter Wheel";

    explicit NoWheelDevice(WheelHub& hub);

    // Shows why no wheel is usable; told to the clients when it changes.
    void explain(const std::string& explanation, bool simulated);
    // Wheels are listed and being read: their devices follow.
    void reading(int wheels, bool simulated);
    // The library could not be switched: the switch shows the library in use.
    void simulationRefused(bool simulated, const std::string& why);
    void withdraw();

    const char* getDefaultName() override { return kName; }
    const char* getDriverName() override { return kName; }
    void ISGetProperties(const char* dev) override;
    bool initProperties() override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) override;

protected:
    bool Connect() override;
    bool Disconnect() override { return true; }
    void simulationTriggered(bool enable) override;

private:
    WheelHub& hub_;
    std::string explanation_;
    bool defined_ = false;
    bool simBusShown_ = false;
    ITextVectorProperty StatusTP{};
    IText StatusT[2]{};
    ISwitchVectorProperty SimBusSP{};
    ISwitch SimBusS[2]{};
};

}  // namespace zelindi
