/*
 * Carries what the virtual wheel hosts share: report descriptors, the fault layer over a wheel's
 * firmware model, faults played on demand, and the polling that ties a device index to its hidraw
 * node. An output report passes the staged reply faults first and then the model; a Get_Report
 * takes the same route and has its reply rewritten on the way back. Nodes are found by serial text
 * through sysfs, since a replugged device gets a new path. The waits, the model and the fault
 * layer share one monotonic clock, so their times can be compared.
 */
#include "tests/vm/wheel_host.h"

#include "tests/vm/ffs_wheel.h"
#include "tests/vm/uhid_wheel.h"

#include "ZEL_filter_sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zel {
namespace vmtest {

namespace {

// ReportDescriptorOf patches this table by byte position: offsets 19 and 27 are the two Report
// Count values. An item added or removed before them moves those offsets.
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

}  // namespace

std::vector<uint8_t> ReportDescriptorOf(const DeviceConfig& config) {
    if (!config.wheel) return std::vector<uint8_t>(std::begin(kOtherDescriptor), std::end(kOtherDescriptor));
    std::vector<uint8_t> d(std::begin(kWheelDescriptor), std::end(kWheelDescriptor));
    // The Report Count items of the input and the output report: the data
    // bytes behind the report ID.
    d[19] = static_cast<uint8_t>(config.inputLength - 1);
    // A length of 16 gives a count of 15; the largest allowed, 256, gives 255, which still fits
    // the one-byte item.
    d[27] = static_cast<uint8_t>(config.outputLength - 1);
    return d;
}

// m_lock covers only m_replies and is released before the model runs, so staging a fault never
// waits for the firmware.
void ServedWheel::Output(const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_replies.OnOutput(data, length);
    }
    firmware.HandleOutput(NowMs(), data, length);
}

// Refusal by a staged fault comes before the model is asked, so a silenced request never reaches
// it. Rewrite takes the same timestamp as the model, and changes the reply only after the model
// has filled it in.
bool ServedWheel::Reply(uint8_t* data, size_t length) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_replies.Answers()) return false;
    }
    const uint64_t now = NowMs();
    if (!firmware.HandleGetInput(now, data, length)) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    m_replies.Rewrite(now, data, length);
    return true;
}

bool ServedWheel::StageReplies(int fault, int value, int count) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_replies.Stage(NowMs(), fault, value, count);
}

WheelHost::~WheelHost() {
    for (const auto& held : m_heldNodes) close(held.second);
}

// Reply faults go to the fault layer and the rest are handled here. StopOffTarget takes its
// argument from count, not value, and a hardware fault code keeps only its low 8 bits.
bool WheelHost::Stage(int index, int fault, int value, int count) {
    if (sim::ReplyFaults::Covers(fault)) return Served(index).StageReplies(fault, value, count);
    switch (fault) {
        case ZELSIM_HW_FAULT:
            Firmware(index).Fault(static_cast<uint8_t>(value));
            return true;
        case ZELSIM_OFF_TARGET:
            Firmware(index).StopOffTarget(count);
            return true;
        case ZELSIM_HELD: {
            // Held for a time would need a timer of its own: until released only.
            auto held = m_heldNodes.find(index);
            // Zero releases, and succeeds even when nothing is held. A negative value holds until
            // released; a positive one, such as 500, is refused, as is a second hold on the same
            // index.
            if (value == 0) {
                if (held != m_heldNodes.end()) {
                    close(held->second);
                    m_heldNodes.erase(held);
                }
                return true;
            }
            if (value > 0 || held != m_heldNodes.end()) return false;
            const std::string node = WaitForNode(index, kKernelBoundMs);
            // A flock belongs to the open file description, so it also conflicts with a separate
            // open of the node within this same process. The descriptor must stay open for as long
            // as the hold lasts.
            const int fd = node.empty() ? -1 : open(node.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return false;
            // The lock another program takes on a wheel it has open.
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                return false;
            }
            m_heldNodes[index] = fd;
            return true;
        }
        default:
            return false;
    }
}

uint64_t NowMs() { return NowUs() / 1000; }

uint64_t NowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// Index 2 without a serial becomes "zel-vm-2". Configured serials must differ between devices,
// because the lookup stops at the first match.
std::string SerialOf(const DeviceConfig& config, int index) {
    return config.serial.empty() ? "zel-vm-" + std::to_string(index) : config.serial;
}

std::string FindHidrawBySerial(const std::string& serial) {
    const std::string wanted = "HID_UNIQ=" + serial;
    DIR* dir = opendir("/sys/class/hidraw");
    if (dir == nullptr) return "";
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "hidraw", 6) != 0) continue;
        std::ifstream uevent(std::string("/sys/class/hidraw/") + entry->d_name + "/device/uevent");
        std::string line;
        // The whole line must match, so "zel-vm-1" does not find "zel-vm-10". A uevent file that
        // cannot be opened yields no lines and the entry is passed over.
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

std::string WheelHost::WaitForNode(int index, int timeoutMs) const {
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    do {
        const std::string node = FindHidrawBySerial(SerialOfDevice(index));
        // The sysfs entry can appear before the /dev node exists or has its final permissions, so
        // access is checked too. The loop tests at least once, even with a timeout of 0.
        if (!node.empty() && access(node.c_str(), R_OK | W_OK) == 0) return node;
        usleep(5000);
    } while (NowMs() < deadline);
    return "";
}

// The caller must pass the mutex that guards this hold. It is dropped before each sleep so the
// serving thread can change the state; a state lasting less than the 1 ms pause can be missed.
bool WaitHoldState(std::mutex& lock, const GetReportHold& hold, bool holding, int timeoutMs) {
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    do {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (hold.holding == holding) return true;
        }
        usleep(1000);
    } while (NowMs() < deadline);
    return false;
}

bool WheelHost::WaitGone(int index, int timeoutMs) const {
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    do {
        if (FindHidrawBySerial(SerialOfDevice(index)).empty()) return true;
        usleep(5000);
    } while (NowMs() < deadline);
    return false;
}

// error is written only for an unknown kind, and must not be null then. The returned host has no
// devices yet: Add them before calling Start.
std::unique_ptr<WheelHost> MakeWheelHost(const std::string& kind, std::string* error) {
    if (kind == "uhid") return std::make_unique<UhidHub>();
    if (kind == "usb") return std::make_unique<FfsHub>(false);
    if (kind == "usb-out") return std::make_unique<FfsHub>(true);
    *error = "unknown wheel host '" + kind + "' (uhid, usb or usb-out)";
    return nullptr;
}

}  // namespace vmtest
}  // namespace zel
