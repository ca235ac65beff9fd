// The hosts that put virtual wheels in front of a real kernel HID stack.
//
// A host plugs devices in and out and serves each wheel with the firmware
// model that the simulated bus uses too (sim::WheelFirmware), on the real
// monotonic clock. The kernel scenario drives the library against any host
// through this interface:
//   uhid     the kernel's uhid driver: hidraw over a virtual HID device, no USB
//   usb      a USB gadget on FunctionFS behind dummy_hcd, seen through usbhid;
//            output reports travel as Set_Report on the control endpoint
//   usb-out  the same gadget with an interrupt OUT endpoint, which usbhid then
//            uses for output reports
//
// Only for a disposable machine: the devices are real to the kernel, so every
// HID user on it sees them.
#pragma once

#include "sim/reply_faults.h"
#include "sim/wheel_firmware.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel {
namespace vmtest {

struct DeviceConfig {
    std::string name;
    uint16_t vendor = 0;
    uint16_t product = 0;
    // The device's serial text (HID_UNIQ; the USB serial string on a USB
    // host), by which its hidraw node is found. Empty: "zel-vm-INDEX".
    std::string serial;
    bool wheel = true;          // served by a firmware model; otherwise a bystander
    sim::WheelConfig firmware;  // used when wheel is set
    // A wheel's report lengths, report ID included (at most kMaxReportLength).
    size_t inputLength = 16;
    size_t outputLength = 16;
};

// Milliseconds on the monotonic clock: the time base handed to the models.
uint64_t NowMs();

// The bound on a wait for the kernel to act (a node to appear or go, a held
// request to be taken up): a safety net only, the wait ends as soon as it
// has; a guest under software emulation on two loaded cores is slow.
constexpr int kKernelBoundMs = 60000;
// Microseconds on the same clock, for measurements.
uint64_t NowUs();

// Every wheel has input report 1 (replies) and output report 3 (commands),
// 15 data bytes each, so 16 bytes with the report ID, unless its DeviceConfig
// says otherwise. A bystander has unnumbered 8-byte reports on another page.
constexpr uint8_t kReplyReportId = 1;
constexpr size_t kWheelReportLength = 16;
constexpr size_t kMaxReportLength = 256;
std::vector<uint8_t> ReportDescriptorOf(const DeviceConfig& config);

// A wheel's firmware model as a host serves it, with the faults of its
// replies staged on top (sim::ReplyFaults, as on the simulated bus). Any
// thread may stage while the host's thread serves.
class ServedWheel {
public:
    explicit ServedWheel(const sim::WheelConfig& config) : firmware(config) {}
    // One output report, as written (byte 0 is the report ID).
    void Output(const uint8_t* data, size_t length);
    // The reply to a Get_Report(Input) of LENGTH bytes, from byte 1 on; false
    // when the wheel refuses it.
    bool Reply(uint8_t* data, size_t length);
    bool StageReplies(int fault, int value, int count);

    sim::WheelFirmware firmware;

private:
    std::mutex m_lock;
    sim::ReplyFaults m_replies;
};

// The serial text of device INDEX under CONFIG.
std::string SerialOf(const DeviceConfig& config, int index);
// /dev/hidrawN of the HID device whose HID_UNIQ is SERIAL, or "".
std::string FindHidrawBySerial(const std::string& serial);

// A Get_Report left unanswered on purpose (WheelHost::HoldGetReport), kept per
// device by each host under that device's own lock.
struct GetReportHold {
    int nextMs = -1;       // -1: answer the next request normally
    bool answer = false;   // answered, not refused, at the end
    bool holding = false;  // a request is left unanswered now
    uint64_t untilMs = 0;  // 0: until released
    bool release = false;

    void Arm(int holdMs, bool answerAtEnd) {
        nextMs = holdMs;
        answer = answerAtEnd;
        release = false;
    }
    // True when a request is held and its server must be woken to let it go.
    bool Release() {
        nextMs = -1;
        if (!holding) return false;
        release = true;
        return true;
    }
};

// Whether hold.holding becomes HOLDING within timeoutMs, read under LOCK.
bool WaitHoldState(std::mutex& lock, const GetReportHold& hold, bool holding, int timeoutMs);

class WheelHost {
public:
    virtual ~WheelHost();

    // "uhid", "usb" or "usb-out".
    virtual const char* Kind() const = 0;

    // Adds a device description; only before Start. Returns its index.
    virtual int Add(const DeviceConfig& config) = 0;

    // Sets up every device, plugs it in and starts serving. On failure
    // *error says why.
    virtual bool Start(std::string* error) = 0;

    // An unplugged wheel's model keeps its state, as a wheel keeps its alias
    // across reconnection; a replugged device gets a new path. Unplug returns
    // once the device is gone from the kernel's view.
    virtual bool Plug(int index) = 0;
    virtual bool Unplug(int index) = 0;
    virtual bool Plugged(int index) const = 0;

    // The device's /dev/hidrawN once the kernel has made it (creation is
    // asynchronous), or "" after timeoutMs.
    std::string WaitForNode(int index, int timeoutMs) const;
    // Whether no hidraw node of the device is left, waiting up to timeoutMs.
    bool WaitGone(int index, int timeoutMs) const;

    sim::WheelFirmware& Firmware(int index) { return Served(index).firmware; }

    // Plays a fault of the simulator's (a ZELSIM_* code of ZEL_filter_sim.h,
    // with its value and count) on wheel INDEX now, as the simulated bus
    // does; false for one this host cannot play. Every host plays the reply
    // faults (fail-read, silent-firmware, busy, state, unsettled,
    // zero-readings), the firmware's own (fault, off-target), and another
    // program's hold (held: this host holds the node's flock; released).
    // Report lengths are the device's (DeviceConfig), not staged.
    virtual bool Stage(int index, int fault, int value, int count);

    // Reports seen per device since Start, for checks that nothing was sent.
    virtual int OutputCount(int index) const = 0;
    virtual int GetReportCount(int index) const = 0;
    // Times the kernel opened the device for a reader, or -1 where the host
    // cannot see it (behind usbhid an open shows only as traffic on the
    // interrupt endpoint).
    virtual int OpenCount(int) const { return -1; }

    // The next Get_Report(Input) of wheel INDEX gets no answer for holdMs
    // (0: until ReleaseHold); then the device answers it from the model
    // (ANSWER; only within the kernel's 5 s) or refuses it (uhid: EIO, USB:
    // a STALL, which a kernel that gave the request up meanwhile no longer
    // sees). An unplug ends the hold: the request goes with the device.
    virtual void HoldGetReport(int index, int holdMs, bool answer = false) = 0;
    // Whether a held request is outstanding, waiting up to timeoutMs for it
    // to become so (or to end).
    virtual bool WaitHolding(int index, bool holding, int timeoutMs) const = 0;
    virtual void ReleaseHold(int index) = 0;

protected:
    virtual std::string SerialOfDevice(int index) const = 0;
    virtual ServedWheel& Served(int index) = 0;

private:
    std::map<int, int> m_heldNodes;  // device index -> the descriptor that holds its flock
};

// The host named KIND, or nullptr (with *error) for an unknown name.
std::unique_ptr<WheelHost> MakeWheelHost(const std::string& kind, std::string* error);

}  // namespace vmtest
}  // namespace zel
