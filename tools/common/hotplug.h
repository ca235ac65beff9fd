// News from the system that HID devices came or went, so that a front end
// lists the wheels only when something changed. Linux: a udev monitor on the
// hidraw subsystem; Windows: device-interface arrival and removal
// notifications for the HID class. Each waits in the system, on a thread of
// its own, and costs nothing while no device changes.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zel::frontend {

class HotplugMonitor {
public:
    virtual ~HotplugMonitor() = default;
};

// Starts watching; changed() is called on the monitor's thread after each
// burst of device events. Null, with *error, when the system gives no such
// news (then a front end lists at start and on request only). The monitor
// stops, and its thread has ended, when the object is destroyed.
std::unique_ptr<HotplugMonitor> WatchHidDevices(std::function<void()> changed, std::string* error);

}  // namespace zel::frontend
