/*
 * Turns udev's events for hidraw devices into calls of one callback. WatchHidDevices sets up the
 * context and filtered monitor, then hands both to a UdevMonitor, which reads the events from an
 * FdWatch callback.
 */
#include <libudev.h>

#include "fd_watch.h"
#include "hotplug.h"

namespace zel::frontend {

namespace {

class UdevMonitor : public HotplugMonitor {
public:
    UdevMonitor(udev* context, udev_monitor* monitor, std::function<void()> changed)
        : context_(context), monitor_(monitor), changed_(std::move(changed)) {}
    ~UdevMonitor() override {
        // The watch ends first: its callback still uses monitor_ and changed_.
        watch_.reset();
        udev_monitor_unref(monitor_);
        udev_unref(context_);
    }
    bool Start(std::string* error) {
        watch_ = FdWatch::Start(
            udev_monitor_get_fd(monitor_), [this] { Received(); }, error);
        return watch_ != nullptr;
    }

private:
    // The monitor's socket does not block, so a null device means the queue is empty; three queued
    // events give one call.
    void Received() {
        // One plug is several events (the node, its parents): take them
        // all, then say once that something changed.
        while (udev_device* device = udev_monitor_receive_device(monitor_)) udev_device_unref(device);
        changed_();
    }

    udev* const context_;
    udev_monitor* const monitor_;
    const std::function<void()> changed_;
    std::unique_ptr<FdWatch> watch_;
};

}  // namespace

std::unique_ptr<HotplugMonitor> WatchHidDevices(std::function<void()> changed, std::string* error) {
    udev* context = udev_new();
    if (context == nullptr) {
        *error = "no udev context";
        return nullptr;
    }
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    // A null monitor stops the chain here; the filter is in place before events start to arrive.
    if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        *error = "no udev monitor for hidraw devices";
        if (monitor != nullptr) udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    auto watcher = std::make_unique<UdevMonitor>(context, monitor, std::move(changed));
    // The watcher already owns both references, so its destructor releases them when the start
    // fails.
    if (!watcher->Start(error)) return nullptr;
    return watcher;
}

}  // namespace zel::frontend
