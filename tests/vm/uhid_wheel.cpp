#include "tests/vm/uhid_wheel.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace zel {
namespace vmtest {

namespace {

// The wheel's interface: input report 1 (replies) and output report 3
// (commands), 15 data bytes each, so 16 bytes with the report ID.
const uint8_t kWheelDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x85, 0x01,        //   Report ID (1)
    0x09, 0x02,        //   Usage (2)
    0x95, 0x0F,        //   Report Count (15)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x85, 0x03,        //   Report ID (3)
    0x09, 0x03,        //   Usage (3)
    0x95, 0x0F,        //   Report Count (15)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// A bystander of another kind: unnumbered 8-byte reports on another page.
const uint8_t kOtherDescriptor[] = {
    0x06, 0x60, 0xFF,  // Usage Page (vendor 0xFF60)
    0x09, 0x61,        // Usage (0x61)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x08,        //   Report Count (8)
    0x09, 0x62,        //   Usage (0x62)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x63,        //   Usage (0x63)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

constexpr uint8_t kReplyReportId = 1;

std::string UniqOf(int index) {
    return "zel-vm-" + std::to_string(index);
}

bool WriteEvent(int fd, const uhid_event& ev) {
    ssize_t n;
    do {
        n = write(fd, &ev, sizeof ev);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof ev);
}

}  // namespace

uint64_t NowMs() {
    return NowUs() / 1000;
}

uint64_t NowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

struct UhidHub::Device {
    int index = 0;
    DeviceConfig config;
    std::unique_ptr<sim::WheelFirmware> firmware;
    int fd = -1;
    mutable std::mutex lock;  // orders create/destroy against replies on fd
    bool plugged = false;
    std::atomic<int> outputs{0};
    std::atomic<int> getReports{0};
    std::atomic<int> opens{0};
};

UhidHub::UhidHub() = default;

UhidHub::~UhidHub() {
    if (m_running.exchange(false)) {
        const char stop = 1;
        if (write(m_wakeFd[1], &stop, 1) < 0) {
            // The thread also ends on its own once the channels close below.
        }
        m_thread.join();
    }
    for (auto& device : m_devices) {
        if (device->fd >= 0) {
            Unplug(device->index);
            close(device->fd);
        }
    }
    for (int fd : m_wakeFd) {
        if (fd >= 0) close(fd);
    }
}

int UhidHub::Add(const DeviceConfig& config) {
    auto device = std::make_unique<Device>();
    device->index = static_cast<int>(m_devices.size());
    device->config = config;
    if (config.wheel) device->firmware = std::make_unique<sim::WheelFirmware>(config.firmware);
    m_devices.push_back(std::move(device));
    return m_devices.back()->index;
}

bool UhidHub::Start(std::string* error) {
    if (pipe2(m_wakeFd, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    for (auto& device : m_devices) {
        device->fd = open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (device->fd < 0) {
            *error = std::string("/dev/uhid: ") + std::strerror(errno);
            return false;
        }
    }
    m_running = true;
    m_thread = std::thread([this] { Serve(); });
    for (auto& device : m_devices) {
        if (!Plug(device->index)) {
            *error = "UHID_CREATE2 failed for " + device->config.name + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool UhidHub::Create(Device& device) {
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_CREATE2;
    uhid_create2_req& req = ev.u.create2;
    std::snprintf(reinterpret_cast<char*>(req.name), sizeof req.name, "%s", device.config.name.c_str());
    std::snprintf(reinterpret_cast<char*>(req.phys), sizeof req.phys, "uhid/%d", device.index);
    // The uniq text is how WaitForNode finds this device's hidraw node.
    std::snprintf(reinterpret_cast<char*>(req.uniq), sizeof req.uniq, "%s", UniqOf(device.index).c_str());
    const uint8_t* descriptor = device.config.wheel ? kWheelDescriptor : kOtherDescriptor;
    const size_t size = device.config.wheel ? sizeof kWheelDescriptor : sizeof kOtherDescriptor;
    std::memcpy(req.rd_data, descriptor, size);
    req.rd_size = static_cast<uint16_t>(size);
    // Announced as USB, as a real wheel is; hidapi lists only the buses it knows.
    req.bus = BUS_USB;
    req.vendor = device.config.vendor;
    req.product = device.config.product;
    req.version = 0x0100;
    req.country = 0;
    return WriteEvent(device.fd, ev);
}

bool UhidHub::Plug(int index) {
    Device& device = *m_devices.at(static_cast<size_t>(index));
    std::lock_guard<std::mutex> guard(device.lock);
    if (device.plugged) return true;
    if (!Create(device)) return false;
    device.plugged = true;
    return true;
}

bool UhidHub::Unplug(int index) {
    Device& device = *m_devices.at(static_cast<size_t>(index));
    std::lock_guard<std::mutex> guard(device.lock);
    if (!device.plugged) return true;
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_DESTROY;
    // Synchronous: when the write returns, the kernel has removed the device
    // and every open hidraw handle of it answers ENODEV.
    if (!WriteEvent(device.fd, ev)) return false;
    device.plugged = false;
    return true;
}

bool UhidHub::Plugged(int index) const {
    const Device& device = *m_devices.at(static_cast<size_t>(index));
    std::lock_guard<std::mutex> guard(device.lock);
    return device.plugged;
}

sim::WheelFirmware& UhidHub::Firmware(int index) {
    return *m_devices.at(static_cast<size_t>(index))->firmware;
}

int UhidHub::OutputCount(int index) const {
    return m_devices.at(static_cast<size_t>(index))->outputs.load();
}

int UhidHub::GetReportCount(int index) const {
    return m_devices.at(static_cast<size_t>(index))->getReports.load();
}

int UhidHub::OpenCount(int index) const {
    return m_devices.at(static_cast<size_t>(index))->opens.load();
}

void UhidHub::Serve() {
    std::vector<pollfd> fds;
    fds.push_back({m_wakeFd[0], POLLIN, 0});
    for (auto& device : m_devices) fds.push_back({device->fd, POLLIN, 0});
    while (m_running.load()) {
        const int n = poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) HandleEvent(*m_devices[i - 1]);
        }
    }
}

void UhidHub::HandleEvent(Device& device) {
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    const ssize_t n = read(device.fd, &ev, sizeof ev);
    if (n <= 0) return;

    switch (ev.type) {
        case UHID_OUTPUT: {
            device.outputs.fetch_add(1);
            // A hidraw write arrives with the report ID as its first byte.
            const size_t size = std::min<size_t>(ev.u.output.size, UHID_DATA_MAX);
            if (device.firmware) device.firmware->HandleOutput(NowMs(), ev.u.output.data, size);
            break;
        }
        case UHID_GET_REPORT: {
            device.getReports.fetch_add(1);
            const uint32_t id = ev.u.get_report.id;
            const uint8_t rnum = ev.u.get_report.rnum;
            const uint8_t rtype = ev.u.get_report.rtype;
            uhid_event reply;
            std::memset(&reply, 0, sizeof reply);
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = id;
            uint8_t data[16] = {};
            data[0] = kReplyReportId;
            const bool answered = device.firmware && rtype == UHID_INPUT_REPORT && rnum == kReplyReportId &&
                                  device.firmware->HandleGetInput(NowMs(), data, sizeof data);
            if (answered) {
                reply.u.get_report_reply.err = 0;
                reply.u.get_report_reply.size = sizeof data;
                std::memcpy(reply.u.get_report_reply.data, data, sizeof data);
            } else {
                reply.u.get_report_reply.err = EIO;  // the ioctl fails with EIO
            }
            std::lock_guard<std::mutex> guard(device.lock);
            // After an unplug the kernel has dropped the request; nothing to answer.
            if (device.plugged) WriteEvent(device.fd, reply);
            break;
        }
        case UHID_SET_REPORT: {
            uhid_event reply;
            std::memset(&reply, 0, sizeof reply);
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = ev.u.set_report.id;
            reply.u.set_report_reply.err = EIO;  // the wheel has no feature reports
            std::lock_guard<std::mutex> guard(device.lock);
            if (device.plugged) WriteEvent(device.fd, reply);
            break;
        }
        case UHID_OPEN:
            device.opens.fetch_add(1);
            break;
        default:
            break;  // START, STOP, CLOSE: nothing to do
    }
}

std::string UhidHub::FindNode(int index) const {
    const std::string wanted = "HID_UNIQ=" + UniqOf(index);
    DIR* dir = opendir("/sys/class/hidraw");
    if (dir == nullptr) return "";
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "hidraw", 6) != 0) continue;
        std::ifstream uevent(std::string("/sys/class/hidraw/") + entry->d_name + "/device/uevent");
        std::string line;
        while (std::getline(uevent, line)) {
            if (line == wanted) {
                found = std::string("/dev/") + entry->d_name;
                break;
            }
        }
        if (!found.empty()) break;
    }
    closedir(dir);
    return found;
}

std::string UhidHub::WaitForNode(int index, int timeoutMs) const {
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    do {
        const std::string node = FindNode(index);
        if (!node.empty() && access(node.c_str(), R_OK | W_OK) == 0) return node;
        usleep(5000);
    } while (NowMs() < deadline);
    return "";
}

bool UhidHub::WaitGone(int index, int timeoutMs) const {
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    do {
        if (FindNode(index).empty()) return true;
        usleep(5000);
    } while (NowMs() < deadline);
    return false;
}

}  // namespace vmtest
}  // namespace zel
