#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "hotplug.h"

namespace zel::frontend {

namespace {

class UdevMonitor : public HotplugMonitor {
public:
    UdevMonitor(udev* context, udev_monitor* monitor, int stopFd, std::function<void()> changed)
        : context_(context), monitor_(monitor), stopFd_(stopFd), changed_(std::move(changed)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~UdevMonitor() override {
        const uint64_t one = 1;
        while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
        udev_monitor_unref(monitor_);
        udev_unref(context_);
        close(stopFd_);
    }

private:
    void Run() {
        pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            // One plug is several events (the node, its parents): take them
            // all, then say once that something changed.
            while (udev_device* device = udev_monitor_receive_device(monitor_)) udev_device_unref(device);
            changed_();
        }
    }

    udev* const context_;
    udev_monitor* const monitor_;
    const int stopFd_;
    const std::function<void()> changed_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<HotplugMonitor> WatchHidDevices(std::function<void()> changed, std::string* error) {
    udev* context = udev_new();
    if (context == nullptr) {
        *error = "no udev context";
        return nullptr;
    }
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        *error = "no udev monitor for hidraw devices";
        if (monitor != nullptr) udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    const int stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    return std::make_unique<UdevMonitor>(context, monitor, stopFd, std::move(changed));
}

}  // namespace zel::frontend
