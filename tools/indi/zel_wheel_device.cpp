#include "zel_wheel_device.h"

#include "alias_rule.h"  // tools/common

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wheel_hub.h"

namespace zelindi {

namespace {

const char* const SIM_TAB = "Simulation";

// Poll often enough that a finished move shows within a fraction of a second;
// a status poll costs the wheel no wait.
constexpr uint32_t DEFAULT_POLL_MS = 250;

// A move that neither settles nor fails within this long is given up by the
// driver: the library gives up on a wheel that keeps missing its target, but
// not on one that stays busy.
std::chrono::seconds MoveBudget(int slots) { return std::chrono::seconds(30 + 5 * slots); }

std::string Text(const char* bytes, size_t max) {
    size_t n = 0;
    while (n < max && bytes[n] != '\0') ++n;
    return std::string(bytes, n);
}

}  // namespace

ZelWheelDevice::ZelWheelDevice(WheelHub& hub, int wheelId, const std::string& deviceName, int simHandle)
    : hub_(hub), id_(wheelId), name_(deviceName), simHandle_(simHandle) {
    setDeviceName(name_.c_str());
    setVersion(1, 0);
    setFilterConnection(CONNECTION_NONE);
}

ZelWheelDevice::~ZelWheelDevice() {
    stopTimer();
    freeFilterNames();
}

const ZelApi& ZelWheelDevice::lib() const { return hub_.library(); }

bool ZelWheelDevice::initProperties() {
    INDI::FilterWheel::initProperties();
    addAuxControls();
    setDefaultPollingPeriod(DEFAULT_POLL_MS);

    const char* dev = getDeviceName();
    IUFillText(&InfoT[0], "DISPLAY_NAME", "Name", "");
    IUFillText(&InfoT[1], "WHEEL_ID", "Wheel ID", "");
    IUFillText(&InfoT[2], "SLOTS", "Slots", "");
    IUFillText(&InfoT[3], "FIRMWARE", "Firmware", "");
    IUFillText(&InfoT[4], "SERIAL", "Serial number", "");
    IUFillText(&InfoT[5], "LIBRARY", "Library", "");
    IUFillTextVector(&InfoTP, InfoT, 6, dev, "WHEEL_INFO", "Wheel", INFO_TAB, IP_RO, 60, IPS_IDLE);

    IUFillText(&AliasT[0], "ALIAS", "Alias", "");
    IUFillTextVector(&AliasTP, AliasT, 1, dev, "WHEEL_ALIAS", "Alias", FILTER_TAB, IP_RW, 60, IPS_IDLE);

    IUFillSwitch(&MoveModeS[0], "ONE_WAY", "One way", ISS_ON);
    IUFillSwitch(&MoveModeS[1], "BIDIRECTIONAL", "Either way", ISS_OFF);
    IUFillSwitchVector(&MoveModeSP, MoveModeS, 2, dev, "WHEEL_MOVE_MODE", "Move mode", FILTER_TAB, IP_RW,
                       ISR_1OFMANY, 60, IPS_IDLE);

    IUFillNumber(&SimFaultN[0], "HW_ERROR", "Hardware error code", "%.0f", 1, 255, 1, 1);
    IUFillNumberVector(&SimFaultNP, SimFaultN, 1, dev, "SIM_FAULT", "Inject fault", SIM_TAB, IP_WO, 60, IPS_IDLE);
    IUFillNumber(&SimOffTargetN[0], "MOVES", "Moves", "%.0f", 0, 100, 1, 0);
    IUFillNumberVector(&SimOffTargetNP, SimOffTargetN, 1, dev, "SIM_OFF_TARGET", "Stop off target", SIM_TAB,
                       IP_WO, 60, IPS_IDLE);
    IUFillNumber(&SimSlotN[0], "SLOT", "Slot", "%.0f", 0, 255, 1, 0);
    IUFillNumberVector(&SimSlotNP, SimSlotN, 1, dev, "SIM_TRUE_SLOT", "True slot", SIM_TAB, IP_RO, 60, IPS_IDLE);
    IUFillSwitch(&SimBusS[0], "UNPLUG", "Unplug this wheel", ISS_OFF);
    IUFillSwitch(&SimBusS[1], "PLUG_NEW", "Plug in another wheel", ISS_OFF);
    IUFillSwitchVector(&SimBusSP, SimBusS, 2, dev, "SIM_BUS", "Bus", SIM_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);
    return true;
}

void ZelWheelDevice::ISGetProperties(const char* dev) {
    // The driver's entry point hands every device each request; one for
    // another device must not reach the base class, which would take that
    // name as its own on its first call.
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) != 0) return;
    INDI::FilterWheel::ISGetProperties(dev);
    // Defined once: from then on the base class offers them with the rest.
    if (!configRead_) {
        configRead_ = true;
        defineProperty(&MoveModeSP);
        if (hub_.simulated()) defineProperty(&SimBusSP);
        loadConfig(true, MoveModeSP.name);
    }
}

bool ZelWheelDevice::updateProperties() {
    INDI::FilterWheel::updateProperties();
    if (isConnected()) {
        defineProperty(&InfoTP);
        defineProperty(&AliasTP);
        if (hub_.simulated()) {
            defineProperty(&SimSlotNP);
            defineProperty(&SimFaultNP);
            defineProperty(&SimOffTargetNP);
        }
    } else {
        deleteProperty(InfoTP.name);
        deleteProperty(AliasTP.name);
        if (hub_.simulated()) {
            deleteProperty(SimSlotNP.name);
            deleteProperty(SimFaultNP.name);
            deleteProperty(SimOffTargetNP.name);
        }
    }
    return true;
}

bool ZelWheelDevice::Connect() {
    if (gone_) {
        LOG_ERROR("This wheel has left; it gets a new device when it is found again.");
        return false;
    }
    const ZelApi& l = lib();
    int rc = l.Open(id_);
    if (rc != ZEL_OK) {
        LOGF_ERROR("Cannot open the wheel: %s (code %d).", ResultText(rc), rc);
        if (rc == ZEL_ERR_REMOVED || rc == ZEL_ERR_BAD_ID) hub_.requestRescan();
        return false;
    }
    // Reading the properties of an open wheel reads its slot count, without
    // which the library refuses every move.
    ZEL_INFO info{};
    rc = l.GetProperty(id_, &info);
    if (rc != ZEL_OK || info.SlotCount <= 0) {
        LOGF_ERROR("Cannot read the wheel's slot count: %s (code %d).", ResultText(rc), rc);
        l.Close(id_);
        return false;
    }
    slotCount_ = info.SlotCount;
    displayName_ = Text(info.Name, sizeof info.Name);

    // The move mode returns to one-way at every open.
    const bool bidirectional = MoveModeS[1].s == ISS_ON;
    rc = l.SetDirection(id_, bidirectional);
    MoveModeSP.s = rc == ZEL_OK ? IPS_OK : IPS_ALERT;

    int position = -1;
    rc = l.GetPosition(id_, &position);
    if (rc == ZEL_ERR_REMOVED || rc == ZEL_ERR_GENERAL) {
        LOGF_ERROR("Cannot read the wheel's position: %s (code %d).", ResultText(rc), rc);
        l.Close(id_);
        return false;
    }

    FilterSlotN[0].min = 1;
    FilterSlotN[0].max = slotCount_;
    FilterSlotN[0].step = 1;
    moving_ = false;
    if (rc == ZEL_OK && position >= 0) {
        CurrentFilter = TargetFilter = position + 1;
        FilterSlotN[0].value = CurrentFilter;
        FilterSlotNP.s = IPS_OK;
    } else if (rc == ZEL_OK) {
        // Still moving from before: report the slot it settles on.
        moving_ = true;
        TargetFilter = -1;
        moveDeadline_ = std::chrono::steady_clock::now() + MoveBudget(slotCount_);
        FilterSlotNP.s = IPS_BUSY;
    } else {
        FilterSlotNP.s = IPS_ALERT;
    }

    buildFilterNames(slotCount_);
    refreshInfo();
    IUSaveText(&AliasT[0], zel::frontend::AliasFromName(displayName_).c_str());
    AliasTP.s = IPS_IDLE;
    SimSlotN[0].value = position >= 0 ? position + 1 : 0;

    startTimer(getCurrentPollingPeriod());
    LOGF_INFO("%s connected: %d slots, at slot %d.", displayName_.c_str(), slotCount_,
              position >= 0 ? position + 1 : 0);
    if (rc == ZEL_ERR_FAULT) reportFault(position);
    return true;
}

bool ZelWheelDevice::Disconnect() {
    stopTimer();
    if (!gone_) lib().Close(id_);
    moving_ = false;
    return true;
}

int ZelWheelDevice::QueryFilter() { return CurrentFilter; }

bool ZelWheelDevice::SelectFilter(int slot) {
    if (!isConnected() || gone_) return false;
    const ZelApi& l = lib();
    int rc = l.SetPosition(id_, slot - 1);
    if (rc == ZEL_ERR_GENERAL && MoveModeS[1].s == ISS_ON) {
        // A long either-way move is split in two, which needs a settled
        // position first: read one and ask once more.
        int position = -1;
        l.GetPosition(id_, &position);
        rc = l.SetPosition(id_, slot - 1);
    }
    if (rc != ZEL_OK) {
        if (rc == ZEL_ERR_FAULT) {
            reportFault(-1);
        } else {
            LOGF_ERROR("Cannot move to slot %d: %s (code %d).", slot, ResultText(rc), rc);
            if (rc == ZEL_ERR_REMOVED || rc == ZEL_ERR_BAD_ID || rc == ZEL_ERR_NOT_OPEN) {
                // Leave the disconnecting to the timer, outside this request.
                startTimer(0);
            }
        }
        return false;
    }
    TargetFilter = slot;
    moving_ = true;
    moveDeadline_ = std::chrono::steady_clock::now() + MoveBudget(slotCount_);
    SimSlotN[0].value = 0;
    startTimer(getCurrentPollingPeriod());
    return true;
}

void ZelWheelDevice::TimerHit() {
    timerId_ = -1;
    if (!isConnected() || gone_) return;
    poll();
    if (isConnected() && !gone_) startTimer(getCurrentPollingPeriod());
}

void ZelWheelDevice::poll() {
    int position = -1;
    const int rc = lib().GetPosition(id_, &position);
    switch (rc) {
        case ZEL_OK:
            if (position >= 0) {
                CurrentFilter = position + 1;
                if (moving_) {
                    moving_ = false;
                    showTrueSlot();
                    SelectFilterDone(CurrentFilter);
                    LOGF_DEBUG("Settled at slot %d.", CurrentFilter);
                } else if (static_cast<int>(FilterSlotN[0].value) != CurrentFilter) {
                    FilterSlotN[0].value = CurrentFilter;
                    IDSetNumber(&FilterSlotNP, nullptr);
                }
            } else if (moving_ && std::chrono::steady_clock::now() > moveDeadline_) {
                moving_ = false;
                FilterSlotNP.s = IPS_ALERT;
                IDSetNumber(&FilterSlotNP, nullptr);
                LOGF_ERROR("The move to slot %d did not finish in time; the wheel still reports it is moving.",
                           TargetFilter);
            }
            break;
        case ZEL_ERR_FAULT:
            if (moving_) {
                moving_ = false;
                reportFault(position);
            } else {
                // While idle only a wheel fault is news; the library's later
                // attempts at a target it already gave up on were reported.
                int hwError = 0;
                lib().GetHWErrorCode(id_, &hwError);
                if (hwError != 0) reportFault(position);
            }
            break;
        case ZEL_ERR_REMOVED:
            wheelGone("the wheel was unplugged", true);
            break;
        case ZEL_ERR_BAD_ID:
        case ZEL_ERR_NOT_OPEN:
            wheelGone("the wheel was unplugged", false);
            break;
        default:
            LOGF_DEBUG("Position read failed: %s (code %d).", ResultText(rc), rc);
            break;
    }
}

void ZelWheelDevice::reportFault(int position) {
    // The code must be read now: the next poll without fault resets it to 0.
    int hwError = 0;
    lib().GetHWErrorCode(id_, &hwError);
    if (position >= 0) {
        CurrentFilter = position + 1;
        FilterSlotN[0].value = CurrentFilter;
    }
    FilterSlotNP.s = IPS_ALERT;
    IDSetNumber(&FilterSlotNP, nullptr);
    if (hwError != 0) {
        LOGF_ERROR("The wheel reports a fault: hardware error code %d (0x%02X).", hwError, hwError);
    } else if (position >= 0) {
        LOGF_ERROR("The move to slot %d gave up: the wheel kept stopping off target, last at slot %d.",
                   TargetFilter, position + 1);
    } else {
        LOGF_ERROR("The move to slot %d gave up: the wheel kept stopping off target.", TargetFilter);
    }
}

void ZelWheelDevice::wheelGone(const char* reason, bool closeWheel) {
    if (gone_) return;
    gone_ = true;
    stopTimer();
    // An ID that left the listing may already belong to another wheel.
    if (closeWheel) lib().Close(id_);
    moving_ = false;
    if (isConnected()) {
        FilterSlotNP.s = IPS_ALERT;
        IDSetNumber(&FilterSlotNP, nullptr);
        LOGF_ERROR("Disconnected: %s.", reason);
        setConnected(false, IPS_ALERT);
        updateProperties();
    }
    hub_.requestRescan();
}

void ZelWheelDevice::withdraw() {
    stopTimer();
    if (isConnected() && !gone_) lib().Close(id_);
    gone_ = true;
    deleteProperty(nullptr);
}

void ZelWheelDevice::showSimulation(bool simulated, const char* why) {
    if (why != nullptr) LOG_WARN(why);
    if (isSimulation() != simulated) setSimulation(simulated);
}

void ZelWheelDevice::simulationTriggered(bool enable) {
    // The switch chooses the library for the whole driver; a value read back
    // from a saved configuration does not.
    if (isConfigLoading()) return;
    if (enable != hub_.simulated()) hub_.requestBackend(enable, name_);
}

void ZelWheelDevice::startTimer(uint32_t ms) {
    stopTimer();
    timerId_ = SetTimer(ms);
}

void ZelWheelDevice::stopTimer() {
    if (timerId_ != -1) RemoveTimer(timerId_);
    timerId_ = -1;
}

void ZelWheelDevice::refreshInfo() {
    const ZelApi& l = lib();
    char buf[64];
    IUSaveText(&InfoT[0], displayName_.c_str());
    std::snprintf(buf, sizeof buf, "%d", id_);
    IUSaveText(&InfoT[1], buf);
    std::snprintf(buf, sizeof buf, "%d", slotCount_);
    IUSaveText(&InfoT[2], buf);
    unsigned char major = 0, minor = 0, build = 0;
    if (l.GetFirmwareVersion(id_, &major, &minor, &build) == ZEL_OK)
        std::snprintf(buf, sizeof buf, "%u.%u.%u", major, minor, build);
    else
        std::snprintf(buf, sizeof buf, "unknown");
    IUSaveText(&InfoT[3], buf);
    ZEL_SERIAL serial{};
    const int rc = l.GetSerialNumber(id_, &serial);
    if (rc == ZEL_OK) {
        for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, sizeof buf - 2 * i, "%02X", serial.Data[i]);
    } else {
        std::snprintf(buf, sizeof buf, "%s", rc == ZEL_ERR_UNSUPPORTED ? "not kept by this firmware" : "unknown");
    }
    IUSaveText(&InfoT[4], buf);
    std::string library = std::string("SDK ") + l.GetSDKVersion() + (l.simulated ? ", simulator" : "");
    IUSaveText(&InfoT[5], library.c_str());
    InfoTP.s = IPS_OK;
}

void ZelWheelDevice::showTrueSlot() {
    if (!hub_.simulated() || simHandle_ < 0) return;
    const int truth = lib().SimPosition(simHandle_);
    SimSlotN[0].value = truth >= 0 ? truth + 1 : 0;
    SimSlotNP.s = IPS_OK;
    // Sent before the slot settles, so a client that sees the slot Ok sees
    // the wheel's own position too.
    IDSetNumber(&SimSlotNP, nullptr);
}

void ZelWheelDevice::freeFilterNames() {
    if (FilterNameT == nullptr) return;
    for (int i = 0; i < FilterNameTP->ntp; ++i) std::free(FilterNameT[i].text);
    delete[] FilterNameT;
    FilterNameT = nullptr;
}

void ZelWheelDevice::buildFilterNames(int count) {
    // One name per slot of this wheel: names already known (from the saved
    // configuration, or from the last connection) keep their slots.
    std::vector<std::string> known;
    if (FilterNameT != nullptr) {
        for (int i = 0; i < FilterNameTP->ntp; ++i) known.emplace_back(FilterNameT[i].text ? FilterNameT[i].text : "");
    }
    freeFilterNames();
    FilterNameT = new IText[count];
    std::memset(static_cast<void*>(FilterNameT), 0, sizeof(IText) * count);
    for (int i = 0; i < count; ++i) {
        char name[MAXINDINAME], label[MAXINDILABEL], text[MAXINDILABEL];
        std::snprintf(name, sizeof name, "FILTER_SLOT_NAME_%d", i + 1);
        std::snprintf(label, sizeof label, "Filter#%d", i + 1);
        std::snprintf(text, sizeof text, "Filter %d", i + 1);
        const bool have = i < static_cast<int>(known.size()) && !known[i].empty();
        IUFillText(&FilterNameT[i], name, label, have ? known[i].c_str() : text);
    }
    IUFillTextVector(FilterNameTP, FilterNameT, count, getDeviceName(), "FILTER_NAME", "Filter", FilterSlotNP.group,
                     IP_RW, 0, IPS_IDLE);
}

bool ZelWheelDevice::GetFilterNames() {
    // Built at connection from the wheel's slot count.
    return FilterNameT != nullptr;
}

bool ZelWheelDevice::SetFilterNames() { return saveConfig(true); }

bool ZelWheelDevice::saveConfigItems(FILE* fp) {
    // The slot is left out on purpose: connecting never moves the wheel. The
    // logging levels are left out too: the driver's logger is shared by all
    // its devices and would write them under another device's name.
    for (const char* name : {"DEBUG", "POLLING_PERIOD"}) {
        INDI::Property property = getProperty(name);
        if (property.isValid()) property.save(fp);
    }
    if (FilterNameT != nullptr) IUSaveConfigText(fp, FilterNameTP);
    IUSaveConfigSwitch(fp, &MoveModeSP);
    return true;
}

bool ZelWheelDevice::ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && hub_.simulated()) {
        if (std::strcmp(name, SimFaultNP.name) == 0) {
            IUUpdateNumber(&SimFaultNP, values, names, n);
            const int rc = lib().SimInjectFault(simHandle_, static_cast<unsigned char>(SimFaultN[0].value));
            SimFaultNP.s = rc == 0 ? IPS_OK : IPS_ALERT;
            IDSetNumber(&SimFaultNP, nullptr);
            return true;
        }
        if (std::strcmp(name, SimOffTargetNP.name) == 0) {
            IUUpdateNumber(&SimOffTargetNP, values, names, n);
            const int rc = lib().SimStopOffTarget(simHandle_, static_cast<int>(SimOffTargetN[0].value));
            SimOffTargetNP.s = rc == 0 ? IPS_OK : IPS_ALERT;
            IDSetNumber(&SimOffTargetNP, nullptr);
            return true;
        }
    }
    return INDI::FilterWheel::ISNewNumber(dev, name, values, names, n);
}

bool ZelWheelDevice::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0) {
        if (std::strcmp(name, MoveModeSP.name) == 0) {
            if (IUUpdateSwitch(&MoveModeSP, states, names, n) != 0) return false;
            const bool bidirectional = MoveModeS[1].s == ISS_ON;
            MoveModeSP.s = IPS_OK;
            if (isConnected() && !gone_) {
                const int rc = lib().SetDirection(id_, bidirectional);
                if (rc != ZEL_OK) {
                    MoveModeSP.s = IPS_ALERT;
                    LOGF_ERROR("Cannot change the move mode: %s (code %d).", ResultText(rc), rc);
                }
            }
            if (!isConfigLoading()) saveConfig(true);
            IDSetSwitch(&MoveModeSP, nullptr);
            return true;
        }
        if (std::strcmp(name, SimBusSP.name) == 0 && hub_.simulated()) {
            IUUpdateSwitch(&SimBusSP, states, names, n);
            const bool unplug = SimBusS[0].s == ISS_ON;
            const bool plug = SimBusS[1].s == ISS_ON;
            IUResetSwitch(&SimBusSP);
            SimBusSP.s = IPS_OK;
            if (unplug) {
                // The next poll, or the next listing, finds the wheel gone.
                SimBusSP.s = lib().SimRemoveWheel(simHandle_) == 0 ? IPS_OK : IPS_ALERT;
                hub_.requestRescan();
            }
            if (plug) hub_.requestSimulatedWheel();
            IDSetSwitch(&SimBusSP, nullptr);
            return true;
        }
    }
    return INDI::FilterWheel::ISNewSwitch(dev, name, states, names, n);
}

bool ZelWheelDevice::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0) {
        if (std::strcmp(name, "FILTER_NAME") == 0) {
            // Matched by element, so that names saved for a wheel of another
            // slot count fill the slots this wheel has and no more.
            if (FilterNameT == nullptr) return true;
            for (int i = 0; i < n; ++i) {
                IText* t = IUFindText(FilterNameTP, names[i]);
                if (t != nullptr) IUSaveText(t, texts[i]);
            }
            FilterNameTP->s = IPS_OK;
            if (!isConfigLoading() && !SetFilterNames()) {
                FilterNameTP->s = IPS_ALERT;
                LOG_ERROR("Cannot save the filter names in the configuration.");
            }
            IDSetText(FilterNameTP, nullptr);
            return true;
        }
        if (std::strcmp(name, AliasTP.name) == 0) {
            const char* alias = "";
            for (int i = 0; i < n; ++i)
                if (std::strcmp(names[i], AliasT[0].name) == 0) alias = texts[i];
            handleAlias(alias);
            IDSetText(&AliasTP, nullptr);
            return true;
        }
    }
    return INDI::FilterWheel::ISNewText(dev, name, texts, names, n);
}

bool ZelWheelDevice::handleAlias(const char* alias) {
    AliasTP.s = IPS_ALERT;
    if (!isConnected() || gone_) {
        LOG_ERROR("Connect the wheel to set its alias.");
        return false;
    }
    if (const auto problem = zel::frontend::AliasProblem(alias)) {
        LOGF_ERROR("Cannot set the alias: %s.", problem->c_str());
        return false;
    }
    const ZEL_ALIAS data = zel::frontend::ToAliasRecord(alias);
    const ZelApi& l = lib();
    int rc = l.SetID(id_, data);
    if (rc != ZEL_OK) {
        LOGF_ERROR("Cannot set the alias: %s (code %d).", ResultText(rc), rc);
        return false;
    }
    // The wheel does not confirm an alias; its display name shows what it took.
    ZEL_INFO info{};
    rc = l.GetProperty(id_, &info);
    if (rc == ZEL_OK) displayName_ = Text(info.Name, sizeof info.Name);
    IUSaveText(&InfoT[0], displayName_.c_str());
    IDSetText(&InfoTP, nullptr);
    IUSaveText(&AliasT[0], zel::frontend::AliasFromName(displayName_).c_str());
    if (zel::frontend::AliasFromName(displayName_) != alias) {
        LOGF_ERROR("The wheel did not take the alias; its name is %s.", displayName_.c_str());
        return false;
    }
    AliasTP.s = IPS_OK;
    LOGF_INFO("The wheel's name is now %s; this device keeps its name until the wheel is found again.",
              displayName_.c_str());
    return true;
}

}  // namespace zelindi
