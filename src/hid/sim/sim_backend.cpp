// hid.h on the simulated bus.
#include <cstring>
#include <string>

#include "hid/hid.h"
#include "hid/sim/sim_bus.h"

namespace zel {
namespace hid {

// A handle handed to callers is the address of this wrapper inside the enumerator, not of the bus
// record. Closing sets state to null but leaves the wrapper in place, so a caller that kept the
// handle reaches the bus with a null state while the enumerator lives.
struct HidDevice {
    SimHandleState* state;
};

// Lengths are copied when the data is fetched, so a later change on the bus does not alter them.
// capsFail carries a staged failure forward to HidGetCaps.
struct HidPreparsed {
    HidCaps caps;
    bool capsFail;
};

struct CHidEnumerator::Impl {
    SimBus::Listing listing;
    HidDevice device{nullptr};
    bool held = false;
    char path[kMaxPathLen] = {};
};

namespace {
// Written on a failed transfer and left alone by a successful one, so it is meaningful only right
// after a failure on the same thread.
thread_local unsigned long t_lastError = 0;
bool OpenAs(CHidEnumerator* enumerator, CHidEnumerator::Impl* impl, int i, bool claim);
}  // namespace

HidGuid HidGetHidGuid() {
    return HidGuid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}

CHidEnumerator::CHidEnumerator(const HidGuid&) : m_impl(new Impl) {}

CHidEnumerator::~CHidEnumerator() {
    CloseInterface();
    delete m_impl;
}

// Takes the snapshot that later indexes refer to. On failure the listing is left empty, so opening
// by index then fails its range check.
int CHidEnumerator::CountInterfaces() {
    if (!SimBus::Instance().List(&m_impl->listing)) return -1;
    return static_cast<int>(m_impl->listing.devices.size());
}

// The simulated bus tells a device's path and IDs only through an open
// handle, as some systems do: the callers' fallback is exercised here.
const char* CHidEnumerator::ListedPath(int) const { return nullptr; }

bool CHidEnumerator::ListedIds(int, uint16_t*, uint16_t*) const { return false; }

bool CHidEnumerator::ListedOpenable(int) const { return true; }

// The bus lists every device: each one's cost is the same here.
void CHidEnumerator::ListOnlyIds(const HidIds*, int) {}

// A staged owner elsewhere (SimBus::SetHeldElsewhere) refuses a claim, as
// does another handle of this process that holds the device as its owner.
bool CHidEnumerator::ClaimInterface(int i) {
    // The index is checked before it is used to look up the device. A refusal still closes the
    // current interface, which matches what OpenAs does when it fails.
    if (i >= 0 && static_cast<size_t>(i) < m_impl->listing.devices.size() &&
        SimBus::Instance().HeldElsewhere(m_impl->listing.devices[i])) {
        CloseInterface();
        return false;
    }
    return OpenAs(this, m_impl, i, true);
}

bool CHidEnumerator::OpenInterface(int i) { return OpenAs(this, m_impl, i, false); }

namespace {
// Whatever was open is closed first, so a failed open leaves nothing held and an empty path.
bool OpenAs(CHidEnumerator* enumerator, CHidEnumerator::Impl* impl, int i, bool claim) {
    enumerator->CloseInterface();
    if (i < 0 || static_cast<size_t>(i) >= impl->listing.devices.size()) return false;
    std::string path;
    SimHandleState* state = SimBus::Instance().Open(impl->listing.devices[i], &path, claim);
    if (!state) return false;
    // A path of exactly kMaxPathLen characters is refused too, as the terminating zero would not
    // fit.
    if (path.size() >= kMaxPathLen) {  // such an interface is not listed on real systems either
        SimBus::Instance().Close(state);
        return false;
    }
    impl->device.state = state;
    impl->held = true;
    std::memset(impl->path, 0, sizeof impl->path);
    std::memcpy(impl->path, path.data(), path.size());
    TraceOpened(&impl->device, impl->path);
    return true;
}
}  // namespace

// Does nothing when no interface is held, so the destructor and repeated opens can call it freely.
// The trace call comes before the bus close because the state pointer still refers to a live
// record then.
void CHidEnumerator::CloseInterface() {
    if (!m_impl->held) return;
    TraceClosed(&m_impl->device);
    SimBus::Instance().Close(m_impl->device.state);
    m_impl->held = false;
    m_impl->device.state = nullptr;
    m_impl->path[0] = 0;
}

HidHandle CHidEnumerator::Handle() const { return m_impl->held ? &m_impl->device : nullptr; }

const char* CHidEnumerator::DevicePath() const { return m_impl->path; }

bool HidGetAttributes(HidHandle handle, uint16_t* vendorId, uint16_t* productId) {
    return handle && SimBus::Instance().Attributes(handle->state, vendorId, productId);
}

bool HidGetPreparsedData(HidHandle handle, HidPreparsed** preparsed) {
    if (!handle) return false;
    HidCaps caps{};
    if (!SimBus::Instance().Lengths(handle->state, false, &caps.InputReportByteLength, &caps.OutputReportByteLength))
        return false;
    uint16_t in, out;
    // The second query is made for its result alone, and the lengths it writes are dropped. A
    // failure here does not fail this call; it surfaces later in HidGetCaps.
    bool capsFail = !SimBus::Instance().Lengths(handle->state, true, &in, &out);
    *preparsed = new HidPreparsed{caps, capsFail};
    return true;
}

void HidFreePreparsedData(HidPreparsed* preparsed) { delete preparsed; }

bool HidGetCaps(const HidPreparsed* preparsed, HidCaps* caps) {
    if (!preparsed || preparsed->capsFail) return false;
    *caps = preparsed->caps;
    return true;
}

bool BackendSetOutputReport(HidHandle handle, const uint8_t* buffer, size_t length) {
    // Stays as the reported error when the handle is null, since the bus is not called to set one.
    unsigned long error = kSimErrorGeneral;
    if (handle && SimBus::Instance().Write(handle->state, buffer, length, &error)) return true;
    t_lastError = error;
    return false;
}

bool BackendGetInputReport(HidHandle handle, uint8_t* buffer, size_t length) {
    unsigned long error = kSimErrorGeneral;
    if (handle && SimBus::Instance().Read(handle->state, buffer, length, &error)) return true;
    t_lastError = error;
    return false;
}

unsigned long HidLastError() { return t_lastError; }

bool HidErrorIsDisconnected(unsigned long error) { return error == kSimErrorDisconnected; }

void BackendSleepMs(unsigned milliseconds) { SimBus::Instance().Sleep(milliseconds); }

}  // namespace hid
}  // namespace zel
