/*
 * Presents virtual HID devices to the kernel through /dev/uhid and answers the kernel's requests
 * for them from an in-process wheel model. Devices are added first; Start then opens a descriptor
 * per device and runs a single thread that serves them all, so a device added later is not served.
 * Callers plug, unplug and arm holds from their own threads, sharing state with the serving thread
 * under a per-device lock. A pipe wakes that thread when a held request is released or the hub
 * shuts down.
 */
#include "tests/vm/uhid_wheel.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zel {
namespace vmtest {

namespace {

// A uhid write carries one whole event, so a short count is a failure, not something to continue.
// An interrupted write is repeated.
bool WriteEvent(int fd, const uhid_event& ev) {
    ssize_t n;
    do {
        n = write(fd, &ev, sizeof ev);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof ev);
}

}  // namespace

struct UhidHub::Device {
    // Equals the device's position in m_devices, which is how every public method looks it up.
    int index = 0;
    DeviceConfig config;
    std::unique_ptr<ServedWheel> wheel;
    // Stays -1 until Start opens it, and stays open across Unplug so that Plug can create the
    // device again on it.
    int fd = -1;
    mutable std::mutex lock;  // orders create/destroy against replies on fd
    bool plugged = false;
    std::atomic<int> outputs{0};
    std::atomic<int> getReports{0};
    // A Get_Report left unanswered on purpose, under lock.
    GetReportHold hold;
    // The kernel's id for the held request; the late reply must carry it to be matched. Meaningful
    // only while hold.holding is set.
    uint32_t heldId = 0;
    std::atomic<int> opens{0};
};

UhidHub::UhidHub() = default;

UhidHub::~UhidHub() {
    // The thread polls the descriptors closed below, so it must be joined first. Wake is needed
    // because its poll may have no timeout.
    if (m_running.exchange(false)) {
        Wake();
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
    if (config.wheel) device->wheel = std::make_unique<ServedWheel>(config.firmware);
    m_devices.push_back(std::move(device));
    return m_devices.back()->index;
}

bool UhidHub::Start(std::string* error) {
    // Non-blocking at both ends: the drain loop in Serve stops once the pipe is empty, and Wake
    // cannot stall on a full one.
    if (pipe2(m_wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) {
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
    // Set before the thread starts, or Serve could see false and leave at once. The thread in turn
    // runs before the first Plug, so events from a new device have a reader. On failure, what is
    // already open is left for the destructor.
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
    std::snprintf(reinterpret_cast<char*>(req.uniq), sizeof req.uniq, "%s",
                  SerialOf(device.config, device.index).c_str());
    const std::vector<uint8_t> descriptor = ReportDescriptorOf(device.config);
    std::memcpy(req.rd_data, descriptor.data(), descriptor.size());
    req.rd_size = static_cast<uint16_t>(descriptor.size());
    // Announced as USB, as a real wheel is; hidapi lists only the buses it knows.
    req.bus = BUS_USB;
    req.vendor = device.config.vendor;
    req.product = device.config.product;
    req.version = 0x0100;
    req.country = 0;
    return WriteEvent(device.fd, ev);
}

// Plugging a plugged device succeeds without a second create event. The counters carry on across a
// replug, and an index out of range throws from at().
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
    device.hold.holding = false;  // the kernel dropped the request with the device
    return true;
}

bool UhidHub::Plugged(int index) const {
    const Device& device = *m_devices.at(static_cast<size_t>(index));
    std::lock_guard<std::mutex> guard(device.lock);
    return device.plugged;
}

// Valid only for a device added with config.wheel set; others have no model.
ServedWheel& UhidHub::Served(int index) { return *m_devices.at(static_cast<size_t>(index))->wheel; }

// Read without the lock. The serving thread does the counting, so the value can trail a write the
// caller has just made.
int UhidHub::OutputCount(int index) const { return m_devices.at(static_cast<size_t>(index))->outputs.load(); }

int UhidHub::GetReportCount(int index) const { return m_devices.at(static_cast<size_t>(index))->getReports.load(); }

int UhidHub::OpenCount(int index) const { return m_devices.at(static_cast<size_t>(index))->opens.load(); }

void UhidHub::HoldGetReport(int index, int holdMs, bool answer) {
    Device& device = *m_devices.at(static_cast<size_t>(index));
    std::lock_guard<std::mutex> guard(device.lock);
    device.hold.Arm(holdMs, answer);
}

// The lock is passed on, not taken here: HandleEvent needs it to begin a hold, so keeping it
// through the wait would block the awaited change.
bool UhidHub::WaitHolding(int index, bool holding, int timeoutMs) const {
    const Device& device = *m_devices.at(static_cast<size_t>(index));
    return WaitHoldState(device.lock, device.hold, holding, timeoutMs);
}

void UhidHub::ReleaseHold(int index) {
    Device& device = *m_devices.at(static_cast<size_t>(index));
    {
        std::lock_guard<std::mutex> guard(device.lock);
        if (!device.hold.Release()) return;
    }
    // Sent after the lock is dropped, so the woken thread does not run straight into it. The
    // refusal is written by that thread and may still be pending when this returns.
    Wake();
}

void UhidHub::Wake() {
    const char byte = 1;
    if (write(m_wakeFd[1], &byte, 1) < 0) {
        // Full pipe: the thread has a wake-up pending already.
    }
}

// Answers Get_Report ID from the model (an input report of the device's
// length), or refuses it with EIO; caller holds device.lock.
void UhidHub::Finish(Device& device, uint32_t id, bool answer) {
    uhid_event reply;
    std::memset(&reply, 0, sizeof reply);
    reply.type = UHID_GET_REPORT_REPLY;
    reply.u.get_report_reply.id = id;
    uint8_t data[kMaxReportLength] = {kReplyReportId};
    const size_t length = device.config.inputLength;
    // No model, a refused request or a model that declines all end in EIO. On success err stays 0
    // from the memset.
    if (answer && device.wheel && device.wheel->Reply(data, length)) {
        reply.u.get_report_reply.size = static_cast<uint16_t>(length);
        std::memcpy(reply.u.get_report_reply.data, data, length);
    } else {
        reply.u.get_report_reply.err = EIO;  // the ioctl fails with EIO
    }
    if (device.plugged) WriteEvent(device.fd, reply);
}

// Each pass settles the holds that are due, sleeps until the next deadline or event, then handles
// at most one event per device. Entry 0 of fds is the wake pipe, so entry i belongs to m_devices[i
// - 1].
void UhidHub::Serve() {
    std::vector<pollfd> fds;
    fds.push_back({m_wakeFd[0], POLLIN, 0});
    for (auto& device : m_devices) fds.push_back({device->fd, POLLIN, 0});
    while (m_running.load()) {
        // A held request ends when released or at its time.
        int timeoutMs = -1;
        const uint64_t now = NowMs();
        for (auto& device : m_devices) {
            std::lock_guard<std::mutex> guard(device->lock);
            if (!device->hold.holding) continue;
            if (device->hold.release || (device->hold.untilMs != 0 && now >= device->hold.untilMs)) {
                // A release always refuses the request, even if the hold was armed to answer; only
                // reaching the deadline can give an answer.
                Finish(*device, device->heldId, device->hold.answer && !device->hold.release);
                device->hold.holding = false;
                device->hold.release = false;
            } else if (device->hold.untilMs != 0) {
                const int left = static_cast<int>(device->hold.untilMs - now);
                // The nearest deadline wins: with 300 ms and 120 ms left, poll sleeps 120. Holds
                // without a deadline leave -1, which sleeps until an event.
                timeoutMs = timeoutMs < 0 ? left : std::min(timeoutMs, left);
            }
        }
        const int n = poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) {
            char drain[16];
            // Emptied completely, since a leftover byte would make every later poll return at
            // once. Several wake-ups may merge, as the next pass checks all holds.
            while (read(m_wakeFd[0], drain, sizeof drain) > 0) {
            }
        }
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
            if (device.wheel) device.wheel->Output(ev.u.output.data, size);
            break;
        }
        case UHID_GET_REPORT: {
            device.getReports.fetch_add(1);
            const uint32_t id = ev.u.get_report.id;
            const bool reply = ev.u.get_report.rtype == UHID_INPUT_REPORT && ev.u.get_report.rnum == kReplyReportId;
            std::lock_guard<std::mutex> guard(device.lock);
            // A hold takes one matching request and then disarms. With nextMs 200 at time 5000,
            // untilMs becomes 5200; with nextMs 0 it becomes 0, meaning no deadline. No reply is
            // written here, so the requester keeps waiting until Serve calls Finish.
            if (device.wheel && reply && device.hold.nextMs >= 0) {
                device.hold.holding = true;
                device.heldId = id;
                device.hold.untilMs = device.hold.nextMs == 0 ? 0 : NowMs() + static_cast<uint64_t>(device.hold.nextMs);
                device.hold.nextMs = -1;
                break;
            }
            // After an unplug the kernel has dropped the request; Finish answers nothing then.
            Finish(device, id, reply);
            break;
        }
        // Refused explicitly, because without a reply the requester would wait for the kernel's
        // timeout.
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
        // The kernel reports the first opening, not each handle, so handles open at the same time
        // can count once.
        case UHID_OPEN:
            device.opens.fetch_add(1);
            break;
        default:
            break;  // START, STOP, CLOSE: nothing to do
    }
}

// Built from the same arguments as the uniq text in Create, so it matches the device's node and is
// available before plugging.
std::string UhidHub::SerialOfDevice(int index) const {
    const Device& device = *m_devices.at(static_cast<size_t>(index));
    return SerialOf(device.config, device.index);
}

}  // namespace vmtest
}  // namespace zel
