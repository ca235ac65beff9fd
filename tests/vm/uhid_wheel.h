// Virtual HID devices on a real kernel, made through /dev/uhid.
//
// A wheel device's output reports reach its firmware model as written, and
// the kernel's Get_Report(Input) requests are answered from it. Other devices
// only stand in the listing and refuse every Get_Report. One background
// thread serves all devices, so the program that owns the hub can drive the
// library from its own threads meanwhile.
#pragma once

#include "tests/vm/wheel_host.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace vmtest {

class UhidHub : public WheelHost {
public:
    UhidHub();
    ~UhidHub() override;  // unplugs every device and stops the thread
    UhidHub(const UhidHub&) = delete;
    UhidHub& operator=(const UhidHub&) = delete;

    const char* Kind() const override { return "uhid"; }
    int Add(const DeviceConfig& config) override;
    // Opens one uhid channel per device, plugs every device in and starts the
    // serving thread.
    bool Start(std::string* error) override;
    // Plug-in (UHID_CREATE2) and unplug (UHID_DESTROY, synchronous). The
    // kernel gives a replugged device a new HID instance, so a new path.
    bool Plug(int index) override;
    bool Unplug(int index) override;
    bool Plugged(int index) const override;
    int OutputCount(int index) const override;
    int GetReportCount(int index) const override;
    void HoldGetReport(int index, int holdMs, bool answer = false) override;
    bool WaitHolding(int index, bool holding, int timeoutMs) const override;
    void ReleaseHold(int index) override;

    // Times the kernel opened the device for a reader (UHID_OPEN: the first
    // open of its hidraw node while none was open).
    int OpenCount(int index) const override;

protected:
    std::string SerialOfDevice(int index) const override;
    ServedWheel& Served(int index) override;

private:
    struct Device;
    bool Create(Device& device);
    void Serve();
    void HandleEvent(Device& device);
    void Finish(Device& device, uint32_t id, bool answer);
    void Wake();

    std::vector<std::unique_ptr<Device>> m_devices;
    std::thread m_thread;
    int m_wakeFd[2] = {-1, -1};  // a byte here makes the serving thread look again
    std::atomic<bool> m_running{false};
};

}  // namespace vmtest
}  // namespace zel
