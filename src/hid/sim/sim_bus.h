// A simulated HID bus: in-process virtual interfaces with device models behind
// them, hot-plug, injected failures, a wire log and a virtual clock behind the
// millisecond sleep. The sim backend of hid.h runs on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel {
namespace hid {

// System error values the simulated bus leaves behind a failed transfer.
constexpr unsigned long kSimErrorDisconnected = 1167;
constexpr unsigned long kSimErrorGeneral = 31;

// What stands behind one simulated interface.
class SimDeviceModel {
public:
    virtual ~SimDeviceModel() = default;
    // An output report was written; data[0] is the report ID.
    virtual void OnOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) = 0;
    // A Get_Report(Input) request; data is zeroed with the report ID in byte 0.
    // Returning false makes the read fail with a general error.
    virtual bool OnGetInputReport(uint64_t nowMs, uint8_t* data, size_t length) = 0;
    // Takes an output report as OnOutputReport does; false refuses it. A
    // refused write, or a failed read, fails as not connected when the model
    // has unplugged its own device (SimBus::Remove) meanwhile: a device
    // pulled out mid-exchange.
    virtual bool AcceptOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) {
        OnOutputReport(nowMs, data, length);
        return true;
    }
};

enum class SimFailure { None, Disconnected, General };

struct SimInterfaceConfig {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t inputLength = 16;
    uint16_t outputLength = 16;
    bool failOpen = false;
    bool failAttributes = false;
    bool failPreparsed = false;
    bool failCaps = false;
    std::shared_ptr<SimDeviceModel> model;  // null: writes accepted, reads give zeros
};

struct WireRecord {
    enum Kind { Write, Read };
    int device;
    Kind kind;
    bool ok;
    uint64_t timeMs;
    std::vector<uint8_t> bytes;  // as written, or as read back
};

struct SimHandleState;

class SimBus {
public:
    static SimBus& Instance();

    // Removes every interface, clears logs and counters, and sets the virtual
    // clock to 0 in virtual mode. I/O on handles from before fails as not
    // connected.
    void Reset();

    // Plugs in an interface at the end of the listing; returns its device number.
    int Add(SimInterfaceConfig config);
    // Unplugs it: the listing no longer holds it and I/O on its handles fails
    // as not connected. The device, its model included, is freed as soon as no
    // handle refers to it; until then it is kept, absent, for those handles.
    void Remove(int device);
    bool IsPresent(int device) const;
    // Devices the bus keeps: those plugged in and those unplugged that a handle
    // still refers to.
    int LiveDevices() const;
    // Lists the present interfaces in this order from now on (others follow).
    void SetListingOrder(const std::vector<int>& devices);

    void FailNextWrite(int device, SimFailure failure, int count = 1);
    void FailNextRead(int device, SimFailure failure, int count = 1);
    void SetFailOpen(int device, bool fail);
    // Makes every listing fail (the enumerator's count is -1) until cleared.
    void SetListingFails(bool fail);
    // Report lengths handed out from the next opening on.
    void SetReportLengths(int device, uint16_t inputLength, uint16_t outputLength);
    // Another program holds the device as its one owner until the bus clock
    // reaches untilMs (UINT64_MAX: until cleared with 0): a claim is refused,
    // a shared open still works.
    void SetHeldElsewhere(int device, uint64_t untilMs);
    bool HeldElsewhere(int device) const;

    // Every duration of the simulated world runs at this percentage of its
    // length: the sleeps of the platform layer (the library's own waits) and
    // what models scale with Scaled(). 100 is as requested; 0 is none.
    void SetWaitScale(unsigned percent);
    unsigned WaitScale() const;
    uint64_t Scaled(uint64_t ms) const;

    int OpenHandles() const;
    int OpenHandles(int device) const;
    int TotalOpens(int device) const;
    // Transfers attempted on a handle after it was closed (must stay 0).
    int TransfersAfterClose() const;

    std::vector<WireRecord> WireLog() const;
    std::vector<WireRecord> WireLog(int device) const;
    void ClearWireLog();
    void SetWireLogEnabled(bool enabled);

    // Clock. In virtual mode a sleep advances the time at once and is recorded;
    // in real mode it sleeps and the time is the steady clock.
    void SetRealTime(bool realTime);
    uint64_t NowMs() const;
    void AdvanceMs(uint64_t ms);
    std::vector<unsigned> Sleeps() const;
    void ClearSleeps();
    // Runs on the sleeping thread during every virtual sleep, so a test can
    // look at what the sleeper holds while it waits. Empty to remove.
    void SetSleepHook(std::function<void(unsigned)> hook);

    // Used by the backend.
    struct Listing {
        std::vector<int> devices;
    };
    bool List(Listing* listing) const;
    // CLAIM: as the device's one owner, refused while another handle holds
    // the device that way (a shared open is never refused on that account).
    SimHandleState* Open(int device, std::string* path, bool claim = false);
    void Close(SimHandleState* handle);
    bool Attributes(SimHandleState* handle, uint16_t* vid, uint16_t* pid);
    bool Lengths(SimHandleState* handle, bool forCaps, uint16_t* in, uint16_t* out);
    bool Write(SimHandleState* handle, const uint8_t* data, size_t length, unsigned long* error);
    bool Read(SimHandleState* handle, uint8_t* data, size_t length, unsigned long* error);
    void Sleep(unsigned ms);

private:
    SimBus();
    struct Device;
    Device* Find(int device) const;
    void Free(int device);
    void Log(int device, WireRecord::Kind kind, bool ok, const uint8_t* data, size_t length);

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::vector<std::unique_ptr<SimHandleState>> m_handles;
    std::vector<int> m_order;
    std::vector<WireRecord> m_wire;
    std::vector<unsigned> m_sleeps;
    std::function<void(unsigned)> m_sleepHook;
    bool m_wireEnabled = true;
    bool m_realTime = false;
    bool m_listingFails = false;
    unsigned m_waitScale = 100;
    uint64_t m_virtualNow = 0;
    int m_transfersAfterClose = 0;
    int m_nextDevice = 0;
};

}  // namespace hid
}  // namespace zel
