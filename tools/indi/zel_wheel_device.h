// One wheel as one INDI filter-wheel device. The hub creates a device for
// every wheel the library lists and withdraws it when the wheel has gone.
#pragma once

#include <chrono>
#include <string>

#include <indifilterwheel.h>

#include "wheel_hub.h"

namespace zelindi {

class WheelHub;

class ZelWheelDevice : public INDI::FilterWheel {
public:
    ZelWheelDevice(WheelHub& hub, int wheelId, const std::string& deviceName, int simHandle);
    ~ZelWheelDevice() override;

    int wheelId() const { return id_; }
    // True once the wheel was found unplugged or unlisted: the hub then
    // withdraws this device and offers the wheel afresh if it is still there.
    bool isGone() const { return gone_; }

    // The wheel has left: close it (when it still has its ID), disconnect and
    // tell the clients why.
    void wheelGone(const char* reason, bool closeWheel);
    // Removes every property of this device from the clients; the hub destroys
    // the device right after.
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
    void TimerHit() override;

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
    const ZelApi& lib() const;
    void poll();
    void reportFault(int position);
    void buildFilterNames(int count);
    void freeFilterNames();
    void startTimer(uint32_t ms);
    void stopTimer();
    void refreshInfo();
    void showTrueSlot();
    bool handleAlias(const char* alias);

    WheelHub& hub_;
    const int id_;
    const std::string name_;
    const int simHandle_;

    int slotCount_ = 0;
    std::string displayName_;
    bool gone_ = false;
    bool moving_ = false;
    bool configRead_ = false;
    int timerId_ = -1;
    std::chrono::steady_clock::time_point moveDeadline_;

    // What identifies the wheel; shown while connected.
    ITextVectorProperty InfoTP{};
    IText InfoT[6]{};
    // The alias the wheel stores; it appears in the wheel's display name.
    ITextVectorProperty AliasTP{};
    IText AliasT[1]{};
    // One-way or either-way moves, kept in the configuration.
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
    ISwitch SimBusS[2]{};
};

}  // namespace zelindi
