// Virtual wheels on USB: one gadget per device, made through configfs
// (libcomposite) with a FunctionFS function, bound to its own dummy_udc.N of
// dummy_hcd (loaded with num= at least the number of devices). The host side
// sees a full-speed/high-speed USB device with one HID interface (HID class
// descriptor, interrupt IN endpoint, and optionally an interrupt OUT one),
// claimed by usbhid, so the library's hidraw calls cross the real USB HID
// driver: write() becomes Set_Report(Output) on the control endpoint or an
// interrupt OUT transfer, HIDIOCGINPUT becomes Get_Report(Input).
//
// One background thread serves every device's control endpoint (ep0 events)
// and, in the OUT variant, its interrupt OUT endpoint through kernel AIO; a
// query is handed to the model before the Get_Report that fetches its reply
// is answered (waiting up to 20 ms for its completion to be posted). Plugging and unplugging is binding and
// unbinding the UDC.
#pragma once

#include "tests/vm/wheel_host.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace vmtest {

class FfsHub : public WheelHost {
public:
    explicit FfsHub(bool outEndpoint);
    ~FfsHub() override;  // unbinds and removes every gadget
    FfsHub(const FfsHub&) = delete;
    FfsHub& operator=(const FfsHub&) = delete;

    const char* Kind() const override { return m_outEndpoint ? "usb-out" : "usb"; }
    int Add(const DeviceConfig& config) override;
    bool Start(std::string* error) override;
    // Binds the gadget to its UDC; the host then enumerates it (about half a
    // second under emulation), so wait for the node.
    bool Plug(int index) override;
    // Unbinds it and waits until the host has removed the hidraw node: the
    // unbind returns before the host has noticed the disconnect.
    bool Unplug(int index) override;
    bool Plugged(int index) const override;
    int OutputCount(int index) const override;
    int GetReportCount(int index) const override;
    // Plays a refused write too (fail-write), in the variant without an OUT
    // endpoint: the Set_Report(Output) is stalled.
    bool Stage(int index, int fault, int value, int count) override;

    // What only a USB device can do to its host.
    void HoldGetReport(int index, int holdMs, bool answer = false) override;
    bool WaitHolding(int index, bool holding, int timeoutMs) const override;
    void ReleaseHold(int index) override;
    // The next COUNT Get_Report(Input) requests are answered with a STALL.
    void StallGetReports(int index, int count);
    // A port reset of the device from the host side (USBDEVFS_RESET on its
    // /dev/bus/usb node); returns when the kernel has re-enumerated it.
    bool ResetDevice(int index, std::string* error);

protected:
    std::string SerialOfDevice(int index) const override;
    ServedWheel& Served(int index) override;

private:
    struct Device;
    bool Setup(Device& device, std::string* error);
    void Teardown(Device& device);
    void Serve();
    void HandleEp0(Device& device);
    void HandleSetup(Device& device, const uint8_t* setup);
    void SubmitOut(Device& device);
    void DrainOut(Device& device, long waitMs);
    void Wake();

    bool m_outEndpoint;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::thread m_thread;
    int m_wakeFd[2] = {-1, -1};  // a byte here makes the thread look again
    std::atomic<bool> m_running{false};
};

}  // namespace vmtest
}  // namespace zel
