/*
 * Simulates HID interfaces inside the process, with staged failures, a transfer log and a clock
 * that can be virtual or real. Devices go by number: listing hands the numbers out, opening turns
 * one into a handle record, and transfers look the device up again through that record. A transfer
 * checks state under the bus mutex, releases it, and then lets the device's model answer. That one
 * mutex guards the shared state, and Find, Free and Log expect the caller to hold it already, as
 * locking again would deadlock.
 */
#include "hid/sim/sim_bus.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace zel {
namespace hid {

// After removal a device stays here with present false while handles still refer to it, and is
// erased when the last one closes.
struct SimBus::Device {
    int number;
    SimInterfaceConfig config;
    bool present = true;
    int openHandles = 0;
    int totalOpens = 0;
    bool claimed = false;  // one handle holds it as its owner
    SimFailure writeFailure = SimFailure::None;
    // How many coming writes still fail; each failed one takes one off. Reads have their own
    // count.
    int writeFailures = 0;
    SimFailure readFailure = SimFailure::None;
    int readFailures = 0;
    // A point on the bus clock, not a duration. Zero means not held, because the comparison is
    // strict.
    uint64_t heldUntil = 0;
};

// One open handle: the record exists exactly while the handle is open.
struct SimHandleState {
    // A number rather than a pointer, so a handle that outlives its device finds nothing instead
    // of following a dangling pointer.
    int device;
    bool claim;
};

namespace {
// Counts from the first call, so real time starts near zero, as the virtual clock does.
uint64_t SteadyMs() {
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now() - start).count());
}

unsigned long ErrorFor(SimFailure failure) {
    return failure == SimFailure::Disconnected ? kSimErrorDisconnected : kSimErrorGeneral;
}
}  // namespace

SimBus::SimBus() = default;

SimBus& SimBus::Instance() {
    static SimBus* bus = new SimBus();  // never destroyed: handles may outlive statics
    return *bus;
}

// The open handle records and the next device number are kept. Since numbers go on rising, an old
// handle cannot match a device added after the reset.
void SimBus::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Handles stay as they are: I/O on them now fails as not connected, the
    // same as after an unplug, and closing them later is harmless.
    m_devices.clear();
    m_order.clear();
    m_wire.clear();
    m_sleeps.clear();
    m_realTime = false;
    m_listingFails = false;
    m_waitScale = 100;
    m_virtualNow = 0;
    m_transfersAfterClose = 0;
    m_wireEnabled = true;
    m_sleepHook = nullptr;
}

// Also finds removed devices that still have open handles, so callers that need a connected one
// must check present. The pointer holds only until the device is erased, so it must not be kept
// past the lock.
SimBus::Device* SimBus::Find(int device) const {
    for (auto& d : m_devices)
        if (d->number == device) return d.get();
    return nullptr;
}

int SimBus::Add(SimInterfaceConfig config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto d = std::make_unique<Device>();
    d->number = m_nextDevice++;
    d->config = std::move(config);
    // Copied out first, because d is empty once it has been moved into the list.
    int n = d->number;
    m_devices.push_back(std::move(d));
    m_order.push_back(n);
    return n;
}

void SimBus::Free(int device) {
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(),
                                   [device](const std::unique_ptr<Device>& d) { return d->number == device; }),
                    m_devices.end());
}

// The device leaves the listing at once, but its record may stay. With two handles open, the first
// close leaves it and the second frees it.
void SimBus::Remove(int device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Device* d = Find(device)) {
        d->present = false;
        if (d->openHandles == 0) Free(device);
    }
    m_order.erase(std::remove(m_order.begin(), m_order.end(), device), m_order.end());
}

// Includes removed devices that are still kept by an open handle.
int SimBus::LiveDevices() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_devices.size());
}

bool SimBus::IsPresent(int device) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Find(device);
    return d && d->present;
}

// Moves the given devices to the front and keeps the rest in their old order. With 1, 2, 3 listed,
// asking for 3, 1, 3 gives 3, 1, 2: repeats, unknown numbers and removed devices are skipped.
void SimBus::SetListingOrder(const std::vector<int>& devices) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int> order;
    for (int n : devices) {
        Device* d = Find(n);
        if (d && d->present && std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    }
    for (int n : m_order)
        if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    m_order = std::move(order);
}

// Replaces what was staged before instead of adding to it, so a count of 0 cancels pending
// failures.
void SimBus::FailNextWrite(int device, SimFailure failure, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Device* d = Find(device)) {
        d->writeFailure = failure;
        d->writeFailures = count;
    }
}

void SimBus::FailNextRead(int device, SimFailure failure, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Device* d = Find(device)) {
        d->readFailure = failure;
        d->readFailures = count;
    }
}

// Affects later opens; handles that are already open keep working.
void SimBus::SetFailOpen(int device, bool fail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Device* d = Find(device)) d->config.failOpen = fail;
}

int SimBus::OpenHandles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_handles.size());
}

// Gives 0 for a device dropped by Reset, even though the total above still counts its open
// handles.
int SimBus::OpenHandles(int device) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Find(device);
    return d ? d->openHandles : 0;
}

int SimBus::TotalOpens(int device) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Find(device);
    return d ? d->totalOpens : 0;
}

int SimBus::TransfersAfterClose() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfersAfterClose;
}

std::vector<WireRecord> SimBus::WireLog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wire;
}

std::vector<WireRecord> SimBus::WireLog(int device) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<WireRecord> out;
    for (auto& r : m_wire)
        if (r.device == device) out.push_back(r);
    return out;
}

void SimBus::ClearWireLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wire.clear();
}

// Turning the log off keeps the records already taken.
void SimBus::SetWireLogEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wireEnabled = enabled;
}

void SimBus::SetRealTime(bool realTime) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_realTime = realTime;
}

uint64_t SimBus::NowMs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_realTime ? SteadyMs() : m_virtualNow;
}

// Moves the virtual clock alone, without scaling the time, recording a sleep or calling the hook.
void SimBus::AdvanceMs(uint64_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_virtualNow += ms;
}

std::vector<unsigned> SimBus::Sleeps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleeps;
}

void SimBus::ClearSleeps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sleeps.clear();
}

// Hands out at most the first 255 devices in listing order. The output is cleared before the
// staged failure is checked, so a failure never leaves an older listing behind.
bool SimBus::List(Listing* listing) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    listing->devices.clear();
    if (m_listingFails) return false;
    listing->devices = m_order;
    if (listing->devices.size() > 255) listing->devices.resize(255);
    return true;
}

void SimBus::SetListingFails(bool fail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listingFails = fail;
}

void SimBus::SetReportLengths(int device, uint16_t inputLength, uint16_t outputLength) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Device* d = Find(device)) {
        d->config.inputLength = inputLength;
        d->config.outputLength = outputLength;
    }
}

void SimBus::SetHeldElsewhere(int device, uint64_t untilMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Device* d = Find(device)) d->heldUntil = untilMs;
}

bool SimBus::HeldElsewhere(int device) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Find(device);
    // With the virtual clock at 100 and heldUntil at 150, the device is held through 149 and free
    // at 150. The clock is read directly because NowMs would lock the mutex a second time.
    return d && d->heldUntil > (m_realTime ? SteadyMs() : m_virtualNow);
}

void SimBus::SetWaitScale(unsigned percent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waitScale = percent;
}

unsigned SimBus::WaitScale() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waitScale;
}

// Integer division rounds down: 15 ms at 50 percent gives 7.
uint64_t SimBus::Scaled(uint64_t ms) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ms * m_waitScale / 100;
}

// The path is written only on success. Opens without a claim are accepted beside an owner, and a
// staged owner elsewhere is not looked at here: ClaimInterface checks that before calling.
SimHandleState* SimBus::Open(int device, std::string* path, bool claim) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Find(device);
    if (!d || !d->present || d->config.failOpen) return nullptr;
    // As the platforms' exclusive lock: a second owner is refused before it
    // can send anything, whoever it is.
    if (claim && d->claimed) return nullptr;
    auto h = std::make_unique<SimHandleState>();
    h->device = device;
    h->claim = claim;
    if (claim) d->claimed = true;
    d->openHandles++;
    d->totalOpens++;
    *path = d->config.path;
    m_handles.push_back(std::move(h));
    // The record has its own allocation, so this pointer stays good when the list of handles grows
    // or shrinks around it.
    return m_handles.back().get();
}

void SimBus::Close(SimHandleState* handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!handle) return;
    // Finds nothing after a Reset, in which case only the handle record is left to drop.
    if (Device* d = Find(handle->device)) {
        d->openHandles--;
        // Only the owner's own close gives up the claim; closing another handle on the device
        // leaves it in place.
        if (handle->claim) d->claimed = false;
        // An unplugged device goes with the last handle that refers to it.
        if (!d->present && d->openHandles == 0) Free(handle->device);
    }
    // The enumerator forgets the handle as it closes it, so a later transfer
    // arrives without one and is counted; the record itself can go.
    m_handles.erase(std::remove_if(m_handles.begin(), m_handles.end(),
                                   [handle](const std::unique_ptr<SimHandleState>& h) { return h.get() == handle; }),
                    m_handles.end());
}

bool SimBus::Attributes(SimHandleState* handle, uint16_t* vid, uint16_t* pid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!handle) return false;
    Device* d = Find(handle->device);
    if (!d || !d->present || d->config.failAttributes) return false;
    *vid = d->config.vendorId;
    *pid = d->config.productId;
    return true;
}

bool SimBus::Lengths(SimHandleState* handle, bool forCaps, uint16_t* in, uint16_t* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!handle) return false;
    Device* d = Find(handle->device);
    if (!d || !d->present) return false;
    // Two separate switches let a test fail the preparsed data or only the later capabilities
    // step.
    if (forCaps ? d->config.failCaps : d->config.failPreparsed) return false;
    *in = d->config.inputLength;
    *out = d->config.outputLength;
    return true;
}

// The caller must hold the mutex. Failed reads pass a length of 0, so whatever the caller's buffer
// held does not enter the log.
void SimBus::Log(int device, WireRecord::Kind kind, bool ok, const uint8_t* data, size_t length) {
    if (!m_wireEnabled) return;
    WireRecord r;
    r.device = device;
    r.kind = kind;
    r.ok = ok;
    r.timeMs = m_realTime ? SteadyMs() : m_virtualNow;
    r.bytes.assign(data, data + length);
    m_wire.push_back(std::move(r));
}

bool SimBus::Write(SimHandleState* handle, const uint8_t* data, size_t length, unsigned long* error) {
    // Shares ownership of the model, which keeps it alive if the device is removed while the model
    // runs without the lock.
    std::shared_ptr<SimDeviceModel> model;
    uint64_t now;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!handle) {
            m_transfersAfterClose++;
            *error = kSimErrorGeneral;
            return false;
        }
        Device* d = Find(handle->device);
        if (!d || !d->present) {
            *error = kSimErrorDisconnected;
            Log(handle->device, WireRecord::Write, false, data, length);
            return false;
        }
        // Staged failures are used up before the model is reached, so the model never sees such a
        // write.
        if (d->writeFailures > 0) {
            d->writeFailures--;
            *error = ErrorFor(d->writeFailure);
            Log(handle->device, WireRecord::Write, false, data, length);
            return false;
        }
        // Logged before the model is called, so the record says ok even if the model then refuses
        // the report.
        Log(handle->device, WireRecord::Write, true, data, length);
        model = d->config.model;
        now = m_realTime ? SteadyMs() : m_virtualNow;
    }
    // The model has its own lock; calling it outside ours keeps a slow model
    // from stalling every other simulated device.
    if (!model || model->AcceptOutputReport(now, data, length)) return true;
    // The device is looked up afresh because it may have been unplugged or freed while the lock
    // was released; the error then tells an unplug from a plain refusal.
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Find(handle->device);
    *error = d && d->present ? kSimErrorGeneral : kSimErrorDisconnected;
    return false;
}

bool SimBus::Read(SimHandleState* handle, uint8_t* data, size_t length, unsigned long* error) {
    std::shared_ptr<SimDeviceModel> model;
    uint64_t now;
    int device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!handle) {
            m_transfersAfterClose++;
            *error = kSimErrorGeneral;
            return false;
        }
        // Copied so that the steps after the unlocked model call need the number and not the
        // handle record.
        device = handle->device;
        Device* d = Find(device);
        if (!d || !d->present) {
            *error = kSimErrorDisconnected;
            Log(device, WireRecord::Read, false, data, 0);
            return false;
        }
        if (d->readFailures > 0) {
            d->readFailures--;
            *error = ErrorFor(d->readFailure);
            Log(device, WireRecord::Read, false, data, 0);
            return false;
        }
        model = d->config.model;
        now = m_realTime ? SteadyMs() : m_virtualNow;
    }
    // Without a model the read succeeds and leaves the caller's buffer as it was.
    bool ok = true;
    if (model) ok = model->OnGetInputReport(now, data, length);
    // Reads are logged after the model has run, since the bytes do not exist earlier. The logged
    // time is therefore taken anew and can be later than the time the model was given.
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Find(device);
    if (!ok) *error = d && d->present ? kSimErrorGeneral : kSimErrorDisconnected;
    Log(device, WireRecord::Read, ok, data, ok ? length : 0);
    return ok;
}

void SimBus::SetSleepHook(std::function<void(unsigned)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sleepHook = std::move(hook);
}

// In virtual time nothing really waits: the clock jumps ahead by the scaled time, while the log
// and the hook get the requested one. A 100 ms sleep at 50 percent records 100 and advances the
// clock by 50. In real time the thread sleeps for the scaled time, with no record and no hook
// call.
void SimBus::Sleep(unsigned ms) {
    const unsigned requested = ms;
    bool real;
    std::function<void(unsigned)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        real = m_realTime;
        // Widened first because the product can pass 32 bits: 50,000,000 ms at 100 percent is
        // 5,000,000,000 before the division.
        const uint64_t scaled = uint64_t{ms} * m_waitScale / 100;
        ms = static_cast<unsigned>(scaled);
        if (!real) {
            m_sleeps.push_back(requested);
            m_virtualNow += ms;
            hook = m_sleepHook;
        }
    }
    // Runs on a copy with the mutex released, so the hook can call back into the bus without
    // deadlocking.
    if (hook) hook(requested);
    if (real && ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    else
        std::this_thread::yield();  // lets a thread that a sleeper polls for run
}

}  // namespace hid
}  // namespace zel
