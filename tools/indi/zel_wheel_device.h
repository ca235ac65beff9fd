// One wheel as one INDI filter-wheel device. It runs on the INDI event loop
// only: it checks and queues the clients' requests for the wheel's worker
// thread and publishes what the worker reports, so it never waits on the
// wheel. The hub creates a device once a wheel has been read (its name comes
// from the wheel's alias or serial) and withdraws it when the wheel has gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <indifilterwheel.h>

#include "trace_tap.h"
#include "wheel_hub.h"

namespace zelindi {

class WheelHub;

class ZelWheelDevice : public INDI::FilterWheel {
public:
    ZelWheelDevice(WheelHub& hub, uint64_t wheel, const WheelFacts& facts, const WheelSettings& settings,
                   const std::string& deviceName);
    ~ZelWheelDevice() override;

    int wheelId() const { return facts_.id; }
    const std::string& serial() const { return facts_.serial; }
    int simHandle() const { return facts_.simHandle; }
    // Connected or on the way there: the library may not be switched then.
    bool inUse() const { return connected_ || connecting_; }
    bool isGone() const { return gone_; }
    bool debugOn() const { return debug_; }
    // A line of the HID trace about this wheel's node.
    void traceLine(const TraceLine& line);

    // What the wheel service reports about this wheel.
    void onNews(const WheelNews& news);
    void settingsFailed(const std::string& error);
    // The wheel has left: disconnect and tell the clients why.
    void wheelGone(const char* reason);
    // Removes every property of this device from the clients; the hub
    // destroys the device right after.
    void withdraw();
    // Shows on the SIMULATION switch which library the driver runs on.
    void showSimulation(bool simulated, const char* why);

    const char* getDefaultName() override { return name_.c_str(); }
    // The name in the drivers list, the same for every wheel.
    const char* getDriverName() override { return "ZEL Filter Wheel"; }
    void ISGetProperties(const char* dev) override;
    bool initProperties() override;
    bool updateProperties() override;
    bool ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) override;
    bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;

protected:
    bool Connect() override;
    bool Disconnect() override;
    bool SelectFilter(int slot) override;
    int QueryFilter() override;
    bool GetFilterNames() override;
    bool SetFilterNames() override;
    bool saveConfigItems(FILE* fp) override;
    void simulationTriggered(bool enable) override;

private:
    void startConnect();
    void finishConnect(const WheelNews& news);
    void disconnectNow();
    void requestSlot(int slot);
    void reportFault(const WheelNews& news);
    WheelService* service() { return hub_.service(); }
    void buildFilterNames(int count);
    // How people see the wheel in every front end: ZEL(alias), else ZEL <serial>.
    std::string title() const;
    void freeFilterNames();
    void refreshInfo();
    void showTrueSlot(int truth);
    void handleAlias(const char* alias);
    void handleDebug(ISState* states, char* names[], int n);
    void debugSwitched();
    void saveWheelSettings();
    void debugf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool bidirectional() const { return MoveModeS[1].s == ISS_ON; }
    bool keptBySerial() const { return !facts_.serial.empty(); }

    WheelHub& hub_;
    const uint64_t wheel_;  // the service's key
    WheelFacts facts_;
    WheelSettings settings_;  // as saved for its serial, with this device's changes
    const std::string name_;

    bool debug_ = false;
    bool connected_ = false;
    bool connecting_ = false;
    bool gone_ = false;
    bool moving_ = false;
    bool aliasPending_ = false;
    std::string aliasAsked_;
    int target_ = 0;             // the slot asked for last, 1-based
    uint64_t moveGen_ = 0;       // the generation of the last move asked for
    uint64_t connectGen_ = 0;    // ... of the last connect or disconnect
    uint64_t directionGen_ = 0;  // ... of the last move-mode change
    bool configRead_ = false;
    bool moveModeRead_ = false;  // from the INDI configuration, for a wheel without a serial

    // What identifies the wheel; shown while connected.
    ITextVectorProperty InfoTP{};
    IText InfoT[6]{};
    // The alias the wheel stores; it appears in the wheel's display name.
    ITextVectorProperty AliasTP{};
    IText AliasT[1]{};
    // One-way or either-way moves, kept with the wheel's settings; shown while
    // connected.
    ISwitchVectorProperty MoveModeSP{};
    ISwitch MoveModeS[2]{};

    // Controls of the simulated bus, present only on the simulator build.
    INumberVectorProperty SimFaultNP{};
    INumber SimFaultN[1]{};
    INumberVectorProperty SimOffTargetNP{};
    INumber SimOffTargetN[1]{};
    INumberVectorProperty SimSlotNP{};
    INumber SimSlotN[1]{};
    ISwitchVectorProperty SimBusSP{};
    ISwitch SimBusS[3]{};
};

}  // namespace zelindi
