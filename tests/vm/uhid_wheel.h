// Virtual HID devices on a real kernel, made through /dev/uhid.
//
// A wheel device is served by the same firmware model as the simulated bus
// (sim::WheelFirmware), on the real monotonic clock: its output reports reach
// the model as written, and the kernel's Get_Report(Input) requests are
// answered from it. Other devices only stand in the listing and refuse every
// Get_Report. One background thread serves all devices, so the program that
// owns the hub can drive the library from its own threads meanwhile.
//
// Only for a disposable machine: the devices are real to the kernel, so every
// HID user on it sees them.
#pragma once

#include "sim/wheel_firmware.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace vmtest {

struct DeviceConfig {
    std::string name;
    uint16_t vendor = 0;
    uint16_t product = 0;
    bool wheel = true;          // served by a firmware model; otherwise a bystander
    sim::WheelConfig firmware;  // used when wheel is set
};

// Milliseconds on the monotonic clock: the time base handed to the models.
uint64_t NowMs();
// Microseconds on the same clock, for measurements.
uint64_t NowUs();

class UhidHub {
public:
    UhidHub();
    ~UhidHub();  // unplugs every device and stops the thread
    UhidHub(const UhidHub&) = delete;
    UhidHub& operator=(const UhidHub&) = delete;

    // Adds a device description; only before Start. Returns its index.
    int Add(const DeviceConfig& config);

    // Opens one uhid channel per device, plugs every device in and starts the
    // serving thread. On failure *error says why.
    bool Start(std::string* error);

    // Plug-in (UHID_CREATE2) and unplug (UHID_DESTROY). An unplugged wheel's
    // model keeps its state, as a wheel keeps its alias across reconnection.
    // The kernel gives a replugged device a new HID instance, so a new path.
    bool Plug(int index);
    bool Unplug(int index);
    bool Plugged(int index) const;

    // The device's /dev/hidrawN once the kernel has made it (creation is
    // asynchronous), or "" after timeoutMs.
    std::string WaitForNode(int index, int timeoutMs) const;
    // Whether no hidraw node of the device is left, waiting up to timeoutMs.
    bool WaitGone(int index, int timeoutMs) const;

    sim::WheelFirmware& Firmware(int index);

    // Reports seen per device since Start, for checks that nothing was sent.
    int OutputCount(int index) const;
    int GetReportCount(int index) const;
    // Times the kernel opened the device for a reader (UHID_OPEN: the first
    // open of its hidraw node while none was open).
    int OpenCount(int index) const;

private:
    struct Device;
    bool Create(Device& device);
    void Serve();
    void HandleEvent(Device& device);
    std::string FindNode(int index) const;

    std::vector<std::unique_ptr<Device>> m_devices;
    std::thread m_thread;
    int m_wakeFd[2] = {-1, -1};  // a byte here ends the serving thread
    std::atomic<bool> m_running{false};
};

}  // namespace vmtest
}  // namespace zel
