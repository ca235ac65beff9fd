#include "zel_wheel_device.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alias_rule.h"  // tools/common
#include "text_rules.h"  // tools/common
#include "driver_rules.h"
#include "wheel_hub.h"

namespace zelindi {

using zel::frontend::ResultText;

namespace {

const char* const SIM_TAB = "Simulation";

// Poll often enough that a finished move shows within a fraction of a second;
// a status poll costs the wheel no wait.
constexpr uint32_t DEFAULT_POLL_MS = 250;

}  // namespace

ZelWheelDevice::ZelWheelDevice(WheelHub& hub, uint64_t wheel, const WheelFacts& facts, const WheelSettings& settings,
                               const std::string& deviceName)
    : hub_(hub), wheel_(wheel), facts_(facts), settings_(settings), name_(deviceName) {
    // The base class leaves it unset; it is built at the first connection.
    FilterNameT = nullptr;
    setDeviceName(name_.c_str());
    setVersion(1, 1);
    setFilterConnection(CONNECTION_NONE);
    const auto mode = settings_.extra.find(kMoveModeKey);
    IUFillSwitch(&MoveModeS[0], "ONE_WAY", "One way", ISS_ON);
    IUFillSwitch(&MoveModeS[1], "BIDIRECTIONAL", "Either way", ISS_OFF);
    if (mode != settings_.extra.end() && mode->second == "bidirectional") {
        MoveModeS[0].s = ISS_OFF;
        MoveModeS[1].s = ISS_ON;
    }
}

ZelWheelDevice::~ZelWheelDevice() { freeFilterNames(); }

bool ZelWheelDevice::initProperties() {
    INDI::FilterWheel::initProperties();
    addAuxControls();
    setDefaultPollingPeriod(DEFAULT_POLL_MS);
    // Requests for the debug switch go to the callback of its property.
    INDI::PropertySwitch debug = getSwitch("DEBUG");
    if (debug.isValid()) debug.onUpdate([this] { debugSwitched(); });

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

    IUFillSwitchVector(&MoveModeSP, MoveModeS, 2, dev, "WHEEL_MOVE_MODE", "Move mode", FILTER_TAB, IP_RW, ISR_1OFMANY,
                       60, IPS_IDLE);

    IUFillNumber(&SimFaultN[0], "HW_ERROR", "Hardware error code", "%.0f", 1, 255, 1, 1);
    IUFillNumberVector(&SimFaultNP, SimFaultN, 1, dev, "SIM_FAULT", "Inject fault", SIM_TAB, IP_WO, 60, IPS_IDLE);
    IUFillNumber(&SimOffTargetN[0], "MOVES", "Moves", "%.0f", 0, 100, 1, 0);
    IUFillNumberVector(&SimOffTargetNP, SimOffTargetN, 1, dev, "SIM_OFF_TARGET", "Stop off target", SIM_TAB, IP_WO, 60,
                       IPS_IDLE);
    IUFillNumber(&SimSlotN[0], "SLOT", "Slot", "%.0f", 0, 255, 1, 0);
    IUFillNumberVector(&SimSlotNP, SimSlotN, 1, dev, "SIM_TRUE_SLOT", "True slot", SIM_TAB, IP_RO, 60, IPS_IDLE);
    IUFillSwitch(&SimBusS[0], "UNPLUG", "Unplug", ISS_OFF);
    IUFillSwitch(&SimBusS[1], "PLUG_NEW", "Plug in new", ISS_OFF);
    IUFillSwitch(&SimBusS[2], "REPLUG", "Replug last", ISS_OFF);
    IUFillSwitchVector(&SimBusSP, SimBusS, 3, dev, "SIM_BUS", "Bus", SIM_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);
    return true;
}

void ZelWheelDevice::ISGetProperties(const char* dev) {
    // The driver's entry point hands every device each request; one for
    // another device must not reach the base class, which would take that
    // name as its own on its first call.
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) != 0) return;
    // The filter wheel's base class would define its joystick properties a
    // second time: they are among the device's properties already.
    INDI::DefaultDevice::ISGetProperties(dev);  // NOLINT(bugprone-parent-virtual-call): the skip is the point
    // Defined once: from then on the base class offers them with the rest.
    if (!configRead_) {
        configRead_ = true;
        if (hub_.simulated()) defineProperty(&SimBusSP);
        // The debug switch and polling period come from this device's INDI
        // configuration; filter names and move mode from the wheel's settings.
        loadConfig(true, "DEBUG");
        loadConfig(true, "POLLING_PERIOD");
    }
}

bool ZelWheelDevice::updateProperties() {
    INDI::FilterWheel::updateProperties();
    if (isConnected()) {
        defineProperty(&InfoTP);
        defineProperty(&AliasTP);
        defineProperty(&MoveModeSP);
        // A wheel without a serial keeps its move mode in this device's INDI
        // configuration, read once the switch is defined: libindi hands a
        // device no value for a property it has never defined.
        if (!keptBySerial() && !moveModeRead_) {
            moveModeRead_ = true;
            loadConfig(true, MoveModeSP.name);
        }
        if (hub_.simulated()) {
            defineProperty(&SimSlotNP);
            defineProperty(&SimFaultNP);
            defineProperty(&SimOffTargetNP);
        }
    } else {
        deleteProperty(InfoTP.name);
        deleteProperty(AliasTP.name);
        deleteProperty(MoveModeSP.name);
        if (hub_.simulated()) {
            deleteProperty(SimSlotNP.name);
            deleteProperty(SimFaultNP.name);
            deleteProperty(SimOffTargetNP.name);
        }
    }
    return true;
}

void ZelWheelDevice::debugf(const char* fmt, ...) {
    if (!debug_) return;
    va_list args;
    va_start(args, fmt);
    const std::string text = VFormat(fmt, args);
    va_end(args);
    IDMessage(getDeviceName(), "[DEBUG] %s", text.c_str());
}

// Connecting runs on the worker; CONNECTION stays Busy until it reports.
bool ZelWheelDevice::Connect() { return false; }
bool ZelWheelDevice::Disconnect() { return true; }

void ZelWheelDevice::startConnect() {
    INDI::PropertySwitch connection = getSwitch("CONNECTION");
    if (gone_) {
        LOG_ERROR("This wheel has left; it gets a new device when it is found again.");
        setConnected(false, IPS_ALERT);
        return;
    }
    if (connected_ || connecting_) {
        connection.apply();
        return;
    }
    connecting_ = true;
    // Indexed with size_t: with a 32-bit size_t (armhf) a plain 0 makes
    // libindi's subscript ambiguous.
    connection[size_t{0}].setState(ISS_ON);
    connection[size_t{1}].setState(ISS_OFF);
    connection.setState(IPS_BUSY);
    connection.apply();
    debugf("Opening wheel ID %d.", facts_.id);
    if (service() == nullptr) return;
    service()->SetPollMs(wheel_, static_cast<int>(getCurrentPollingPeriod()));
    // The move mode goes with the connection; news of it alone is not shown.
    directionGen_ = service()->SetDirection(wheel_, bidirectional());
    connectGen_ = service()->SetConnected(wheel_, true);
}

void ZelWheelDevice::finishConnect(const WheelNews& e) {
    // Only the answer to the last request counts; it is this one or later.
    if (!connecting_ || e.gen != connectGen_) return;
    connecting_ = false;
    if (e.kind == WheelNews::ConnectFailed) {
        // Another program's wheel: this device stays, and connects once that program lets go.
        if (!e.holder.empty())
            LOGF_ERROR(
                "%s. One program at a time owns a wheel: disconnect it there, or connect that program to "
                "this driver instead.",
                e.text.c_str());
        else
            LOGF_ERROR("%s: %s (code %d).", e.text.c_str(), ResultText(e.rc), e.rc);
        setConnected(false, IPS_ALERT);
        return;
    }
    // Read again at the connection; a serial read that failed now keeps the one found at arrival.
    const std::string serial = facts_.serial;
    facts_ = e.facts;
    if (facts_.serial.empty()) facts_.serial = serial;
    MoveModeSP.s = e.directionRc == ZEL_OK ? IPS_OK : IPS_ALERT;

    FilterSlotN[0].min = 1;
    FilterSlotN[0].max = facts_.slots;
    FilterSlotN[0].step = 1;
    moving_ = false;
    if (e.rc == ZEL_OK && e.position >= 0) {
        CurrentFilter = TargetFilter = target_ = e.position + 1;
        FilterSlotN[0].value = CurrentFilter;
        FilterSlotNP.s = IPS_OK;
    } else if (e.rc == ZEL_OK) {
        // Still moving from before: the slot it settles on is reported.
        moving_ = true;
        target_ = 0;
        FilterSlotNP.s = IPS_BUSY;
    } else {
        FilterSlotNP.s = IPS_ALERT;
    }
    buildFilterNames(facts_.slots);
    refreshInfo();
    IUSaveText(&AliasT[0], zel::frontend::AliasFromName(facts_.displayName).c_str());
    AliasTP.s = IPS_IDLE;
    SimSlotN[0].value = e.truth >= 0 ? e.truth + 1 : 0;

    connected_ = true;
    setConnected(true, IPS_OK);
    updateProperties();
    LOGF_INFO("%s connected: %d slots, at filter %d.", facts_.displayName.c_str(), facts_.slots,
              e.position >= 0 ? e.position + 1 : 0);
}

void ZelWheelDevice::disconnectNow() {
    // The properties of a connection are defined only once it was made: a
    // disconnect before then has none to delete.
    const bool wasConnected = connected_;
    if ((connected_ || connecting_) && service() != nullptr) connectGen_ = service()->SetConnected(wheel_, false);
    connected_ = connecting_ = false;
    moving_ = false;
    setConnected(false, IPS_IDLE);
    if (wasConnected) updateProperties();
    LOG_INFO("Disconnected.");
}

void ZelWheelDevice::traceLine(const TraceLine& line) {
    if (!debug_) return;
    if (line.event == "pause")
        debugf("%s HID pause %s", line.time.c_str(), line.detail.c_str());
    else
        debugf("%s HID %s %s", line.time.c_str(), line.event.c_str(), line.detail.c_str());
}

int ZelWheelDevice::QueryFilter() { return CurrentFilter; }

// The base class moves through here for a joystick's button: the same
// request as a client's FILTER_SLOT.
bool ZelWheelDevice::SelectFilter(int slot) {
    requestSlot(slot);
    return connected_ && !gone_;
}

void ZelWheelDevice::requestSlot(int slot) {
    if (!connected_ || gone_) {
        FilterSlotNP.s = IPS_ALERT;
        LOG_ERROR("Connect the wheel to move it.");
        IDSetNumber(&FilterSlotNP, nullptr);
        return;
    }
    if (moving_ && slot == target_) {
        // Asked again for the slot it is on its way to: no second move.
        FilterSlotNP.s = IPS_BUSY;
        IDSetNumber(&FilterSlotNP, nullptr);
        debugf("Filter %d is already the target.", slot);
        return;
    }
    if (!moving_ && slot == CurrentFilter && FilterSlotNP.s == IPS_OK) {
        FilterSlotN[0].value = slot;
        IDSetNumber(&FilterSlotNP, "The wheel is at filter %d already.", slot);
        return;
    }
    const bool retarget = moving_;
    target_ = TargetFilter = slot;
    moving_ = true;
    moveGen_ = service() != nullptr ? service()->MoveTo(wheel_, slot - 1) : 0;
    FilterSlotNP.s = IPS_BUSY;
    SimSlotN[0].value = 0;
    if (retarget)
        IDSetNumber(&FilterSlotNP, "[INFO] New target while moving: filter %d.", slot);
    else
        IDSetNumber(&FilterSlotNP, "[INFO] Moving to filter %d.", slot);
}

void ZelWheelDevice::onNews(const WheelNews& e) {
    switch (e.kind) {
        case WheelNews::Connected:
        case WheelNews::ConnectFailed:
            finishConnect(e);
            break;
        case WheelNews::Settled:
            if (!connected_) break;
            CurrentFilter = e.position + 1;
            // Generation 0: the move the wheel was on when it was connected.
            if (moving_ && (e.gen == moveGen_ || (e.gen == 0 && target_ == 0))) {
                moving_ = false;
                showTrueSlot(e.truth + 1);
                SelectFilterDone(CurrentFilter);
            }
            break;
        case WheelNews::MoveFailed:
            if (!connected_ || e.gen != moveGen_) break;
            moving_ = false;
            FilterSlotNP.s = IPS_ALERT;
            IDSetNumber(&FilterSlotNP, nullptr);
            LOGF_ERROR("Cannot move to filter %d: %s (code %d).", e.slot + 1, ResultText(e.rc), e.rc);
            break;
        case WheelNews::Fault:
            if (!connected_ || (e.gen != 0 && e.gen != moveGen_)) break;
            moving_ = false;
            reportFault(e);
            break;
        case WheelNews::TimedOut:
            if (!connected_ || e.gen != moveGen_) break;
            moving_ = false;
            FilterSlotNP.s = IPS_ALERT;
            IDSetNumber(&FilterSlotNP, nullptr);
            LOGF_ERROR("The move to filter %d did not finish in time; the wheel still reports it is moving.",
                       e.slot + 1);
            break;
        case WheelNews::AliasDone: {
            aliasPending_ = false;
            AliasTP.s = IPS_ALERT;
            if (e.rc != ZEL_OK && !e.holder.empty()) {
                LOGF_ERROR("Cannot set the alias: the wheel is %s.", e.holder.c_str());
            } else if (e.rc != ZEL_OK) {
                LOGF_ERROR("Cannot set the alias: %s (code %d).", ResultText(e.rc), e.rc);
            } else {
                if (!e.text.empty()) facts_.displayName = e.text;
                IUSaveText(&InfoT[0], title().c_str());
                IDSetText(&InfoTP, nullptr);
                if (zel::frontend::AliasFromName(facts_.displayName) != aliasAsked_) {
                    LOGF_ERROR("The wheel did not take the alias; its name is %s.", facts_.displayName.c_str());
                } else {
                    AliasTP.s = IPS_OK;
                    LOGF_INFO("The wheel's name is now %s; this device keeps its name %s.", title().c_str(),
                              getDeviceName());
                }
            }
            IUSaveText(&AliasT[0], zel::frontend::AliasFromName(facts_.displayName).c_str());
            IDSetText(&AliasTP, nullptr);
            break;
        }
        case WheelNews::DirectionDone:
            if (e.gen != directionGen_ || !connected_) break;
            MoveModeSP.s = e.rc == ZEL_OK ? IPS_OK : IPS_ALERT;
            if (e.rc != ZEL_OK) LOGF_ERROR("Cannot change the move mode: %s (code %d).", ResultText(e.rc), e.rc);
            IDSetSwitch(&MoveModeSP, nullptr);
            break;
        case WheelNews::Debug:
            debugf("%s", e.text.c_str());
            break;
        default:
            break;
    }
}

void ZelWheelDevice::settingsFailed(const std::string& error) {
    LOGF_ERROR("Cannot save the wheel's settings: %s.", error.c_str());
}

void ZelWheelDevice::reportFault(const WheelNews& e) {
    if (e.position >= 0) {
        CurrentFilter = e.position + 1;
        FilterSlotN[0].value = CurrentFilter;
    }
    FilterSlotNP.s = IPS_ALERT;
    IDSetNumber(&FilterSlotNP, nullptr);
    const int target = e.slot >= 0 ? e.slot + 1 : target_;
    if (e.hwError != 0) {
        LOGF_ERROR("The wheel reports a fault: hardware error code %d (0x%02X).", e.hwError, e.hwError);
    } else if (e.position >= 0) {
        LOGF_ERROR("The move to filter %d gave up: the wheel kept stopping off target, last at filter %d.", target,
                   e.position + 1);
    } else {
        LOGF_ERROR("The move to filter %d gave up: the wheel kept stopping off target.", target);
    }
}

void ZelWheelDevice::wheelGone(const char* reason) {
    if (gone_) return;
    gone_ = true;
    moving_ = false;
    const bool wasInUse = connected_ || connecting_;
    connected_ = connecting_ = false;
    if (wasInUse) {
        FilterSlotNP.s = IPS_ALERT;
        IDSetNumber(&FilterSlotNP, nullptr);
        LOGF_ERROR("Disconnected: %s.", reason);
        setConnected(false, IPS_ALERT);
        updateProperties();
    }
}

void ZelWheelDevice::withdraw() {
    gone_ = true;
    connected_ = connecting_ = false;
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

void ZelWheelDevice::refreshInfo() {
    IUSaveText(&InfoT[0], title().c_str());
    IUSaveText(&InfoT[1], std::to_string(facts_.id).c_str());
    IUSaveText(&InfoT[2], std::to_string(facts_.slots).c_str());
    IUSaveText(&InfoT[3], facts_.firmware.empty() ? "unknown" : facts_.firmware.c_str());
    IUSaveText(&InfoT[4], facts_.serial.empty() ? "not kept by this firmware" : facts_.serial.c_str());
    const ZelApi& l = hub_.library();
    const std::string library = std::string("SDK ") + l.GetSDKVersion() + (l.simulated ? ", simulator" : "");
    IUSaveText(&InfoT[5], library.c_str());
    InfoTP.s = IPS_OK;
}

void ZelWheelDevice::showTrueSlot(int truth) {
    if (!hub_.simulated()) return;
    SimSlotN[0].value = truth > 0 ? truth : 0;
    SimSlotNP.s = IPS_OK;
    // Sent before the slot settles, so a client that sees the slot Ok sees
    // the wheel's own position too.
    IDSetNumber(&SimSlotNP, nullptr);
}

std::string ZelWheelDevice::title() const {
    return zel::frontend::WheelTitle(zel::frontend::AliasFromName(facts_.displayName), facts_.serial, facts_.id);
}

void ZelWheelDevice::freeFilterNames() {
    if (FilterNameT == nullptr) return;
    for (int i = 0; i < FilterNameTP->ntp; ++i) std::free(FilterNameT[i].text);
    delete[] FilterNameT;
    FilterNameT = nullptr;
}

void ZelWheelDevice::buildFilterNames(int count) {
    // One name per slot of this wheel: the wheel's saved names, else the
    // names shown at the last connection (a wheel without a serial keeps them
    // in the INDI configuration), else "Filter N".
    std::vector<std::string> known;
    if (FilterNameT != nullptr) {
        for (int i = 0; i < FilterNameTP->ntp; ++i) known.emplace_back(FilterNameT[i].text ? FilterNameT[i].text : "");
    }
    freeFilterNames();
    FilterNameT = new IText[count];
    std::memset(static_cast<void*>(FilterNameT), 0, sizeof(IText) * count);
    const auto& saved = settings_.filterNames;
    for (int i = 0; i < count; ++i) {
        char name[MAXINDINAME], label[MAXINDILABEL];
        std::snprintf(name, sizeof name, "FILTER_SLOT_NAME_%d", i + 1);
        // INDI's FILTER_SLOT counts filters from 1, as people read them; the
        // label adds the position other front ends and scripts take.
        std::string shown = zel::frontend::FilterAtPosition(i);
        shown[0] = 'F';
        std::snprintf(label, sizeof label, "%s", shown.c_str());
        std::string text = zel::frontend::FilterName(settings_, i);
        if ((i >= static_cast<int>(saved.size()) || saved[i].empty()) && i < static_cast<int>(known.size()) &&
            !known[i].empty())
            text = known[i];
        IUFillText(&FilterNameT[i], name, label, text.c_str());
    }
    IUFillTextVector(FilterNameTP, FilterNameT, count, getDeviceName(), "FILTER_NAME", "Filter", FilterSlotNP.group,
                     IP_RW, 0, IPS_IDLE);
}

bool ZelWheelDevice::GetFilterNames() {
    // Built at connection from the wheel's slot count.
    return FilterNameT != nullptr;
}

bool ZelWheelDevice::SetFilterNames() {
    if (!keptBySerial()) return saveConfig(true);
    saveWheelSettings();
    return true;
}

void ZelWheelDevice::saveWheelSettings() {
    if (!keptBySerial()) {
        saveConfig(true);
        return;
    }
    std::vector<std::string> names;
    if (FilterNameT != nullptr)
        for (int i = 0; i < FilterNameTP->ntp; ++i) names.emplace_back(FilterNameT[i].text ? FilterNameT[i].text : "");
    const std::string mode = bidirectional() ? "bidirectional" : "one_way";
    if (!names.empty()) settings_.filterNames = names;
    settings_.extra[kMoveModeKey] = mode;
    // Read-modify-write of the shared file: names of slots this wheel does
    // not have (saved for it by another front end) are kept.
    hub_.saveSettings(wheel_, facts_.serial, [names, mode](WheelSettings& s) {
        if (s.filterNames.size() < names.size()) s.filterNames.resize(names.size());
        for (size_t i = 0; i < names.size(); ++i) s.filterNames[i] = names[i];
        s.extra[kMoveModeKey] = mode;
    });
}

bool ZelWheelDevice::saveConfigItems(FILE* fp) {
    // The slot is left out on purpose: connecting never moves the wheel. The
    // logging levels are left out too: the driver's logger is shared by all
    // its devices and would write them under another device's name. Filter
    // names and move mode are the wheel's settings, kept by serial, unless
    // the wheel has none.
    for (const char* name : {"DEBUG", "POLLING_PERIOD"}) {
        INDI::Property property = getProperty(name);
        if (property.isValid()) property.save(fp);
    }
    if (!keptBySerial()) {
        if (FilterNameT != nullptr) IUSaveConfigText(fp, FilterNameTP);
        IUSaveConfigSwitch(fp, &MoveModeSP);
    }
    return true;
}

void ZelWheelDevice::handleDebug(ISState* states, char* names[], int n) {
    INDI::PropertySwitch debug = getSwitch("DEBUG");
    if (!debug.isValid()) return;
    debug.update(states, names, n);
    debugSwitched();
}

void ZelWheelDevice::debugSwitched() {
    // The base class would define the logging properties on whichever device
    // the shared logger met last, and turn debug output on for every device;
    // this device keeps a debug switch of its own.
    INDI::PropertySwitch debug = getSwitch("DEBUG");
    const bool on = debug[size_t{0}].getState() == ISS_ON;
    debug.setState(IPS_OK);
    debug.apply();
    if (on == debug_) return;
    debug_ = on;
    if (service() != nullptr) service()->SetDebug(wheel_, debug_);
    hub_.debugChanged();
    if (debug_) debugf("Debug output on: commands, replies and timings of wheel ID %d.", facts_.id);
    if (!isConfigLoading()) saveConfig(true, "DEBUG");
}

bool ZelWheelDevice::ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) {
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::FilterWheel::ISNewNumber(dev, name, values, names, n);
    if (std::strcmp(name, FilterSlotNP.name) == 0) {
        const double v = n > 0 ? values[0] : -1;
        if (!connected_ || v != std::floor(v) || v < FilterSlotN[0].min || v > FilterSlotN[0].max) {
            FilterSlotNP.s = IPS_ALERT;
            IDSetNumber(&FilterSlotNP, nullptr);
            if (connected_)
                LOGF_ERROR("Error: valid range of filter is from %g to %g", FilterSlotN[0].min, FilterSlotN[0].max);
            else
                LOG_ERROR("Connect the wheel to move it.");
            return true;
        }
        requestSlot(static_cast<int>(v));
        return true;
    }
    if (hub_.simulated() && std::strcmp(name, SimFaultNP.name) == 0) {
        IUUpdateNumber(&SimFaultNP, values, names, n);
        const int rc = hub_.library().SimInjectFault(facts_.simHandle, static_cast<unsigned char>(SimFaultN[0].value));
        SimFaultNP.s = rc == 0 ? IPS_OK : IPS_ALERT;
        IDSetNumber(&SimFaultNP, nullptr);
        return true;
    }
    if (hub_.simulated() && std::strcmp(name, SimOffTargetNP.name) == 0) {
        IUUpdateNumber(&SimOffTargetNP, values, names, n);
        const int rc = hub_.library().SimStopOffTarget(facts_.simHandle, static_cast<int>(SimOffTargetN[0].value));
        SimOffTargetNP.s = rc == 0 ? IPS_OK : IPS_ALERT;
        IDSetNumber(&SimOffTargetNP, nullptr);
        return true;
    }
    const bool handled = INDI::FilterWheel::ISNewNumber(dev, name, values, names, n);
    if (std::strcmp(name, "POLLING_PERIOD") == 0 && service() != nullptr)
        service()->SetPollMs(wheel_, static_cast<int>(getCurrentPollingPeriod()));
    return handled;
}

bool ZelWheelDevice::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) {
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::FilterWheel::ISNewSwitch(dev, name, states, names, n);
    if (std::strcmp(name, "CONNECTION") == 0) {
        bool connect = connected_ || connecting_;
        for (int i = 0; i < n; ++i) {
            if (std::strcmp(names[i], "CONNECT") == 0 && states[i] == ISS_ON) connect = true;
            if (std::strcmp(names[i], "DISCONNECT") == 0 && states[i] == ISS_ON) connect = false;
        }
        if (connect)
            startConnect();
        else if (connected_ || connecting_)
            disconnectNow();
        else
            setConnected(false, IPS_IDLE);
        return true;
    }
    if (std::strcmp(name, "DEBUG") == 0) {
        handleDebug(states, names, n);
        return true;
    }
    if (std::strcmp(name, MoveModeSP.name) == 0) {
        if (IUUpdateSwitch(&MoveModeSP, states, names, n) != 0) return false;
        MoveModeSP.s = IPS_OK;
        if (connected_) {
            MoveModeSP.s = IPS_BUSY;
            if (service() != nullptr) directionGen_ = service()->SetDirection(wheel_, bidirectional());
        }
        if (!isConfigLoading()) saveWheelSettings();
        // Kept while disconnected too; the switch is shown only while connected.
        if (connected_) IDSetSwitch(&MoveModeSP, nullptr);
        return true;
    }
    if (std::strcmp(name, SimBusSP.name) == 0 && hub_.simulated()) {
        IUUpdateSwitch(&SimBusSP, states, names, n);
        const bool unplug = SimBusS[0].s == ISS_ON;
        const bool plug = SimBusS[1].s == ISS_ON;
        const bool replug = SimBusS[2].s == ISS_ON;
        IUResetSwitch(&SimBusSP);
        SimBusSP.s = IPS_OK;
        // The next poll, or the next listing, finds the wheel gone.
        if (unplug) hub_.requestUnplug(facts_.simHandle);
        if (plug) hub_.requestSimulatedWheel();
        if (replug) hub_.requestReplug();
        IDSetSwitch(&SimBusSP, nullptr);
        return true;
    }
    return INDI::FilterWheel::ISNewSwitch(dev, name, states, names, n);
}

bool ZelWheelDevice::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) {
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::FilterWheel::ISNewText(dev, name, texts, names, n);
    if (std::strcmp(name, "FILTER_NAME") == 0) {
        // Matched by element, so that names saved for a wheel of another
        // slot count fill the slots this wheel has and no more.
        if (FilterNameT == nullptr) return true;
        // Every name through the rule every front end shares; clients may send
        // Latin-1, kept as UTF-8. One bad name refuses the whole change.
        std::vector<std::pair<IText*, std::string>> accepted;
        for (int i = 0; i < n; ++i) {
            IText* t = IUFindText(FilterNameTP, names[i]);
            if (t == nullptr) continue;
            if (const auto problem = zel::frontend::FilterNameProblem(texts[i] ? texts[i] : "")) {
                FilterNameTP->s = IPS_ALERT;
                LOGF_ERROR("%s: %s.", t->label, problem->c_str());
                IDSetText(FilterNameTP, nullptr);
                return true;
            }
            accepted.emplace_back(t, zel::frontend::ToUtf8(texts[i]));
        }
        for (const auto& [t, text] : accepted) IUSaveText(t, text.c_str());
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
        return true;
    }
    return INDI::FilterWheel::ISNewText(dev, name, texts, names, n);
}

void ZelWheelDevice::handleAlias(const char* alias) {
    AliasTP.s = IPS_ALERT;
    if (!connected_ || gone_) {
        LOG_ERROR("Connect the wheel to set its alias.");
    } else if (aliasPending_) {
        LOG_ERROR("The wheel is still taking the last alias.");
    } else if (const auto problem = zel::frontend::AliasProblem(alias)) {
        LOGF_ERROR("Cannot set the alias: %s.", problem->c_str());
    } else {
        aliasPending_ = true;
        aliasAsked_ = alias;
        AliasTP.s = IPS_BUSY;
        if (service() != nullptr) service()->SetAlias(wheel_, alias);
    }
    IDSetText(&AliasTP, nullptr);
}

}  // namespace zelindi
