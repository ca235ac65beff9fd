/*
 * Serves simulated wheels to the kernel as USB HID devices, each a configfs gadget with a
 * FunctionFS function on its own dummy_hcd controller. Devices are added first; Start then builds
 * the gadgets, launches one service thread and binds them. That thread polls every ep0 and OUT
 * endpoint, passes output reports to the wheel model and writes the model's replies to ep0.
 * Callers on other threads plug, unplug, reset or stage faults through state under each device's
 * lock, and a pipe wakes the thread when a held request is released.
 */
#include "tests/vm/ffs_wheel.h"

#include "ZEL_filter_sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/hid.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zel {
namespace vmtest {

namespace {

const char kConfigfs[] = "/sys/kernel/config";
const char kGadgets[] = "/sys/kernel/config/usb_gadget";
const char kMountRoot[] = "/run/zel-ffs";
constexpr int kPacket = 64;  // interrupt endpoints' wMaxPacketSize
// Upper bound on the wait in HandleSetup for an OUT completion that the kernel has not posted yet.
constexpr long kOutWaitMs = 20;

// Whether an output report is a query of the wheel's protocol (report 3,
// sync bytes, command 2): the Get_Report after it fetches its reply.
bool IsQuery(const uint8_t* data, size_t length) {
    return length >= 5 && data[0] == 3 && data[1] == 0x7E && data[2] == 0x5A && data[3] == 2;
}

void PutLe16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
}

// Overwrites four bytes that are already in the vector, so at + 4 must not exceed its size. Used
// to fill in a total length once it is known.
void SetLe32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

// The HID class descriptor: HID 1.11, one report descriptor of SIZE bytes.
std::vector<uint8_t> HidDescriptor(size_t size) {
    // Seven bytes here and two of size make the nine that the first byte announces. 0x11, 0x01 is
    // 1.11 in BCD, low byte first.
    std::vector<uint8_t> d = {9, HID_DT_HID, 0x11, 0x01, 0, 1, HID_DT_REPORT};
    PutLe16(d, static_cast<unsigned>(size));
    return d;
}

// One speed's descriptors: the interface, its HID descriptor, interrupt IN
// (and OUT) at a 1 ms interval (bInterval 1 at full speed, 4 at high speed).
void PutInterface(std::vector<uint8_t>& out, bool highSpeed, bool outEndpoint, size_t reportSize) {
    const uint8_t endpoints = outEndpoint ? 2 : 1;
    // High speed counts in powers of two of 125 us microframes: 4 means 2^3 = 8 of them, 1 ms.
    // Full speed counts whole milliseconds.
    const uint8_t interval = highSpeed ? 4 : 1;
    // The last byte is a string index: 1 is the single string that Strings supplies. The endpoint
    // count must match the endpoint descriptors appended below.
    const uint8_t interface[9] = {9, USB_DT_INTERFACE, 0, 0, endpoints, USB_INTERFACE_CLASS_HID, 0, 0, 1};
    out.insert(out.end(), interface, interface + 9);
    const std::vector<uint8_t> hid = HidDescriptor(reportSize);
    out.insert(out.end(), hid.begin(), hid.end());
    const uint8_t in[7] = {7, USB_DT_ENDPOINT, USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT, kPacket, 0, interval};
    out.insert(out.end(), in, in + 7);
    if (outEndpoint) {
        const uint8_t o[7] = {7, USB_DT_ENDPOINT, USB_DIR_OUT | 2, USB_ENDPOINT_XFER_INT, kPacket, 0, interval};
        out.insert(out.end(), o, o + 7);
    }
}

// Builds the block that FunctionFS expects as the first write to ep0: header, one count per speed,
// then the descriptors in the same order as the counts. With an OUT endpoint that is 20 + 2 * (9 +
// 9 + 7 + 7) = 84 bytes, without one 20 + 2 * 25 = 70.
std::vector<uint8_t> Descriptors(bool outEndpoint, size_t reportSize) {
    std::vector<uint8_t> d;
    PutLe32(d, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    PutLe32(d, 0);  // length, set below
    PutLe32(d, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    // Interface, HID, IN and, where there is one, OUT; it has to agree with what PutInterface
    // appends.
    const uint32_t count = outEndpoint ? 4 : 3;
    PutLe32(d, count);  // full speed
    PutLe32(d, count);  // high speed
    PutInterface(d, false, outEndpoint, reportSize);
    PutInterface(d, true, outEndpoint, reportSize);
    // The length field sits at offset 4, after the magic, and covers the whole block with its
    // header.
    SetLe32(d, 4, static_cast<uint32_t>(d.size()));
    return d;
}

std::vector<uint8_t> Strings(const std::string& interfaceName) {
    std::vector<uint8_t> s;
    PutLe32(s, FUNCTIONFS_STRINGS_MAGIC);
    PutLe32(s, 0);
    PutLe32(s, 1);  // strings per language
    PutLe32(s, 1);  // languages
    // US English, the same language as the gadget's strings/0x409 directory.
    PutLe16(s, 0x0409);
    s.insert(s.end(), interfaceName.begin(), interfaceName.end());
    // FunctionFS takes each string with its terminating zero, and the length set next counts it
    // too.
    s.push_back(0);
    SetLe32(s, 4, static_cast<uint32_t>(s.size()));
    return s;
}

// Opens without O_CREAT, so a missing configfs attribute is an error and not a new file. The text
// goes out in one write, which configfs takes as one value; a short write counts as failure.
bool WriteFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    return n == static_cast<ssize_t>(text.size());
}

// Gives an empty string for a missing file as well as for an empty first line; the newline is
// dropped.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

// Creates one level only, so parents must come first. A directory that is already there counts as
// success.
bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// Reads errno when called, so it belongs right after the call that failed.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Kernel AIO has no wrappers in glibc, hence the raw system calls. Through syscall() they return
// -1 and set errno on failure.
long IoSetup(unsigned events, aio_context_t* context) { return syscall(SYS_io_setup, events, context); }
long IoSubmit(aio_context_t context, long count, iocb** iocbs) { return syscall(SYS_io_submit, context, count, iocbs); }
long IoGetEvents(aio_context_t context, long min, long max, io_event* events, long waitMs) {
    // The whole wait goes into the nanosecond field, so waitMs must stay below 1000; 20 ms gives
    // 20000000. Zero makes the call return at once with what is there.
    timespec wait = {0, waitMs * 1000000L};
    return syscall(SYS_io_getevents, context, min, max, events, &wait);
}
long IoDestroy(aio_context_t context) { return syscall(SYS_io_destroy, context); }

// ZEL_VM_TRACE=1: every control request and what became of it, on stderr.
bool Tracing() {
    // The environment is read once, at the first call. Any value turns tracing on, even an empty
    // one.
    static const bool on = std::getenv("ZEL_VM_TRACE") != nullptr;
    return on;
}
// The attribute lets the compiler check the arguments against the format, as it does for printf.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
    if (!Tracing()) return;
    // Longer messages are cut to 255 characters.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "ffs %llu ms: %s\n", static_cast<unsigned long long>(NowMs() % 1000000), text);
}

}  // namespace

// One gadget with its open files and staged faults. Setup fills in the files before the service
// thread starts and Teardown closes them when it is not running; in between, the OUT endpoint's
// state belongs to that thread and needs no lock. The kernel writes into outBuffer while a read is
// queued, so a Device must keep its address; the hub holds each one through a unique_ptr.
struct FfsHub::Device {
    int index = 0;
    DeviceConfig config;
    std::unique_ptr<ServedWheel> wheel;
    std::string name;       // gadget, function instance and mount name
    std::string gadgetDir;  // in configfs
    std::string mountDir;   // the FunctionFS mount
    std::string udc;        // dummy_udc.N
    bool mounted = false;
    int ep0 = -1;
    // The interrupt OUT endpoint, read through AIO with an eventfd.
    int epOut = -1;
    // The kernel signals this eventfd when a queued read completes, which lets poll wait for AIO
    // and ep0 together.
    int outEvent = -1;
    aio_context_t aio = 0;
    iocb outIocb{};
    uint8_t outBuffer[kPacket] = {};
    // At most one read is queued at a time, because there is one buffer.
    bool outQueued = false;
    unsigned enableCount = 0;   // ENABLE events seen
    unsigned outQueuedAt = 0;   // enableCount when the read was queued
    bool queryPending = false;  // a query came by the OUT endpoint, its reply not yet fetched

    mutable std::mutex lock;  // guards plugged and the misbehaviour below
    bool plugged = false;
    // How many of the next Get_Report requests to stall; zero or less stalls none.
    int stallGetReports = 0;
    int stallSetReports = 0;  // -1: every one
    GetReportHold hold;
    // Atomic because the service thread counts while other threads read.
    std::atomic<int> outputs{0};
    std::atomic<int> getReports{0};
};

FfsHub::FfsHub(bool outEndpoint) : m_outEndpoint(outEndpoint) {}

// The thread uses the devices' descriptors, so it has to end before they are torn down. It may
// sleep in poll without a timeout, hence the wake-up before the join. If Start failed before
// launching it, there is nothing to join, but what Setup had built is still removed.
FfsHub::~FfsHub() {
    if (m_running.exchange(false)) {
        Wake();
        m_thread.join();
    }
    for (auto& device : m_devices) Teardown(*device);
    for (int fd : m_wakeFd) {
        if (fd >= 0) close(fd);
    }
}

// Call before Start: only Start sets devices up, and the service thread walks the list without a
// lock. The index is the position in the list and names everything else, so the first device is
// zelvm0 on dummy_udc.0.
int FfsHub::Add(const DeviceConfig& config) {
    auto device = std::make_unique<Device>();
    device->index = static_cast<int>(m_devices.size());
    device->config = config;
    // A device without a wheel is a bystander: it enumerates as HID but stalls every Get_Report.
    if (config.wheel) device->wheel = std::make_unique<ServedWheel>(config.firmware);
    device->name = "zelvm" + std::to_string(device->index);
    device->gadgetDir = std::string(kGadgets) + "/" + device->name;
    device->mountDir = std::string(kMountRoot) + "/" + device->name;
    device->udc = "dummy_udc." + std::to_string(device->index);
    m_devices.push_back(std::move(device));
    return m_devices.back()->index;
}

// Returns false with the reason in *error at the first step that fails; the destructor removes
// what was built up to then.
bool FfsHub::Start(std::string* error) {
    if (access(kGadgets, F_OK) != 0) {
        // EBUSY means that configfs is mounted there already. The directory is checked again
        // afterwards, since it exists only while libcomposite is loaded.
        if (mount("configfs", kConfigfs, "configfs", 0, nullptr) != 0 && errno != EBUSY) {
            *error = Errno(std::string("mount configfs on ") + kConfigfs);
            return false;
        }
        if (access(kGadgets, F_OK) != 0) {
            *error = std::string(kGadgets) + " missing: libcomposite not loaded";
            return false;
        }
    }
    // Both ends are non-blocking: Serve reads until the pipe is empty, and Wake must not block
    // when it is full.
    if (pipe2(m_wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = Errno("pipe");
        return false;
    }
    MakeDir(kMountRoot);
    for (auto& device : m_devices) {
        if (access(("/sys/class/udc/" + device->udc).c_str(), F_OK) != 0) {
            *error = device->udc + " missing: dummy_hcd not loaded with num=" + std::to_string(m_devices.size()) +
                     " or more";
            return false;
        }
        if (!Setup(*device, error)) return false;
    }
    // Set before the thread exists, as Serve would otherwise leave its loop at the first test.
    m_running = true;
    m_thread = std::thread([this] { Serve(); });
    // Binding comes last: the host enumerates as soon as a gadget is bound, and its request for
    // the report descriptor is answered by the thread.
    for (auto& device : m_devices) {
        if (!Plug(device->index)) {
            *error = Errno("binding " + device->name + " to " + device->udc);
            return false;
        }
    }
    return true;
}

// Builds one gadget up to the point where Plug can bind it. The order is fixed by the kernel: the
// function directory must exist before FunctionFS can be mounted under its name, and the function
// is ready to bind only when ep0 has been given descriptors and strings.
bool FfsHub::Setup(Device& device, std::string* error) {
    Teardown(device);  // what an earlier run may have left behind
    const std::string& g = device.gadgetDir;
    const std::string function = g + "/functions/ffs." + device.name;
    const std::vector<std::pair<std::string, std::string>> attributes = {
        {g + "/idVendor", Hex4(device.config.vendor)},
        {g + "/idProduct", Hex4(device.config.product)},
        {g + "/bcdDevice", "0x0100"},
        {g + "/bcdUSB", "0x0200"},
        {g + "/strings/0x409/serialnumber", SerialOf(device.config, device.index)},
        {g + "/strings/0x409/manufacturer", "ZEL test"},
        {g + "/strings/0x409/product", device.config.name},
        {g + "/configs/c.1/strings/0x409/configuration", "wheel"},
        {g + "/configs/c.1/MaxPower", "100"},
    };
    // Each mkdir in configfs creates a kernel object along with its attribute files, so this must
    // come before the writes below.
    if (!MakeDir(g) || !MakeDir(g + "/strings/0x409") || !MakeDir(g + "/configs/c.1") ||
        !MakeDir(g + "/configs/c.1/strings/0x409") || !MakeDir(function)) {
        *error = Errno("configfs gadget " + g);
        return false;
    }
    for (const auto& attribute : attributes) {
        if (!WriteFile(attribute.first, attribute.second)) {
            *error = Errno("writing " + attribute.first);
            return false;
        }
    }
    // The link is what puts the function into the configuration.
    if (symlink(function.c_str(), (g + "/configs/c.1/ffs." + device.name).c_str()) != 0 && errno != EEXIST) {
        *error = Errno("linking the function into the configuration");
        return false;
    }
    // The mount source selects the function instance: zelvm0 here belongs to functions/ffs.zelvm0.
    if (!MakeDir(device.mountDir) ||
        mount(device.name.c_str(), device.mountDir.c_str(), "functionfs", 0, nullptr) != 0) {
        *error = Errno("mount functionfs on " + device.mountDir);
        return false;
    }
    device.mounted = true;
    device.ep0 = open((device.mountDir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (device.ep0 < 0) {
        *error = Errno("open ep0");
        return false;
    }
    // Only the report descriptor's size is given here; its content is sent by HandleSetup when the
    // host asks.
    const std::vector<uint8_t> descriptors = Descriptors(m_outEndpoint, ReportDescriptorOf(device.config).size());
    const std::vector<uint8_t> strings = Strings(device.config.name);
    // Descriptors first, then strings, each in a single write. The endpoint files appear in the
    // mount only after both are accepted.
    if (write(device.ep0, descriptors.data(), descriptors.size()) != static_cast<ssize_t>(descriptors.size()) ||
        write(device.ep0, strings.data(), strings.size()) != static_cast<ssize_t>(strings.size())) {
        *error = Errno("FunctionFS descriptors of " + device.name);
        return false;
    }
    if (m_outEndpoint) {
        // Non-blocking: a read queued while the endpoint is disabled fails at
        // once instead of waiting in io_submit.
        device.epOut = open((device.mountDir + "/ep2").c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        device.outEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The context has room for 4 events, the number DrainOut collects at once.
        if (device.epOut < 0 || device.outEvent < 0 || IoSetup(4, &device.aio) != 0) {
            *error = Errno("interrupt OUT endpoint of " + device.name);
            return false;
        }
    }
    return true;
}

// Copes with a device that is only partly set up, and with a gadget left by an earlier process,
// for which none of the fields here are set. That is why it looks at the file system as well as at
// its own state.
void FfsHub::Teardown(Device& device) {
    const std::string& g = device.gadgetDir;
    if (access(g.c_str(), F_OK) == 0) {
        // A non-empty UDC attribute means bound; a lone newline unbinds. The host is then given
        // time to drop the device before its files go.
        if (!ReadLine(g + "/UDC").empty()) {
            WriteFile(g + "/UDC", "\n");
            WaitGone(device.index, kKernelBoundMs);
        }
    }
    // Before the descriptors are closed: once the context is gone, the kernel no longer writes
    // into outBuffer.
    if (device.aio != 0) {
        IoDestroy(device.aio);  // cancels and waits for a queued read
        device.aio = 0;
    }
    // Open files would keep the mount busy, so they are closed before umount.
    for (int* fd : {&device.epOut, &device.outEvent, &device.ep0}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    // An ep0 file in the directory shows a mount left by an earlier run, where mounted is still
    // false.
    if (device.mounted || access((device.mountDir + "/ep0").c_str(), F_OK) == 0) umount(device.mountDir.c_str());
    device.mounted = false;
    if (access(g.c_str(), F_OK) != 0) return;
    // Reverse order of creation, since configfs refuses to remove a directory that is still linked
    // or has directories made in it. Attribute files vanish with their directory.
    unlink((g + "/configs/c.1/ffs." + device.name).c_str());
    rmdir((g + "/configs/c.1/strings/0x409").c_str());
    rmdir((g + "/configs/c.1").c_str());
    rmdir((g + "/functions/ffs." + device.name).c_str());
    rmdir((g + "/strings/0x409").c_str());
    rmdir(g.c_str());
}

// Success means that the gadget is bound, not that the host has finished enumerating it. Plugging
// a plugged device does nothing and returns true.
bool FfsHub::Plug(int index) {
    Device& device = *m_devices.at(static_cast<size_t>(index));
    std::lock_guard<std::mutex> guard(device.lock);
    if (device.plugged) return true;
    if (!WriteFile(device.gadgetDir + "/UDC", device.udc + "\n")) return false;
    device.plugged = true;
    return true;
}

bool FfsHub::Unplug(int index) {
    Device& device = *m_devices.at(static_cast<size_t>(index));
    {
        // The lock ends with this block because ReleaseHold takes the same one, and std::mutex
        // cannot be locked twice by a thread.
        std::lock_guard<std::mutex> guard(device.lock);
        if (!device.plugged) return true;
        if (!WriteFile(device.gadgetDir + "/UDC", "\n")) return false;
        device.plugged = false;
    }
    // Unbound, the function has cancelled a request left pending: giving a
    // held one up now only clears that (EIDRM) and lets ep0 be served again.
    ReleaseHold(index);
    return WaitGone(index, kKernelBoundMs);
}

bool FfsHub::Plugged(int index) const {
    const Device& device = *m_devices.at(static_cast<size_t>(index));
    std::lock_guard<std::mutex> guard(device.lock);
    return device.plugged;
}

// Only for devices added with config.wheel set; a bystander has no model to refer to.
ServedWheel& FfsHub::Served(int index) { return *m_devices.at(static_cast<size_t>(index))->wheel; }

// Counts reports received by either route, the OUT endpoint or Set_Report. A stalled Set_Report is
// not counted.
int FfsHub::OutputCount(int index) const { return m_devices.at(static_cast<size_t>(index))->outputs.load(); }

// Counts every Get_Report that arrives, including those stalled or held.
int FfsHub::GetReportCount(int index) const { return m_devices.at(static_cast<size_t>(index))->getReports.load(); }

std::string FfsHub::SerialOfDevice(int index) const {
    const Device& device = *m_devices.at(static_cast<size_t>(index));
    return SerialOf(device.config, device.index);
}

bool FfsHub::Stage(int index, int fault, int value, int count) {
    // Output reports cross the control endpoint only without an OUT
    // endpoint: there a refused write is a stalled Set_Report(Output).
    if (fault != ZELSIM_FAIL_WRITE) return WheelHost::Stage(index, fault, value, count);
    // With an OUT endpoint this fault is not offered, and false tells the caller so.
    if (m_outEndpoint) return false;
    Device& device = *m_devices.at(static_cast<size_t>(index));
    std::lock_guard<std::mutex> guard(device.lock);
    // Replaces an earlier count. With 2, two writes fail and the third goes through; -1 fails them
    // until another count is set.
    device.stallSetReports = count;
    return true;
}

void FfsHub::StallGetReports(int index, int count) {
    Device& device = *m_devices.at(static_cast<size_t>(index));
    std::lock_guard<std::mutex> guard(device.lock);
    device.stallGetReports = count;
}

// Applies to the next Get_Report for the wheel's reply; stalls staged with StallGetReports are
// used up first.
void FfsHub::HoldGetReport(int index, int holdMs, bool answer) {
    Device& device = *m_devices.at(static_cast<size_t>(index));
    std::lock_guard<std::mutex> guard(device.lock);
    device.hold.Arm(holdMs, answer);
}

bool FfsHub::WaitHolding(int index, bool holding, int timeoutMs) const {
    const Device& device = *m_devices.at(static_cast<size_t>(index));
    return WaitHoldState(device.lock, device.hold, holding, timeoutMs);
}

// Only marks the request; the service thread gives it up, since it alone uses ep0. The wake-up is
// needed because a hold without a time limit leaves that thread in poll with no timeout.
void FfsHub::ReleaseHold(int index) {
    Device& device = *m_devices.at(static_cast<size_t>(index));
    {
        std::lock_guard<std::mutex> guard(device.lock);
        if (!device.hold.Release()) return;
    }
    Wake();
}

// Resets the device from the host's side through usbfs. The service thread has to keep answering
// ep0 meanwhile, so this must run on another thread.
bool FfsHub::ResetDevice(int index, std::string* error) {
    const Device& device = *m_devices.at(static_cast<size_t>(index));
    // The device is the only one on the root hub of its dummy_hcd.N.
    const std::string platform = "/sys/devices/platform/dummy_hcd." + std::to_string(device.index);
    std::string usbDevice;
    if (DIR* dir = opendir(platform.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, "usb", 3) != 0) continue;
            // Entry usb3 is the root hub of bus 3, and the device on its first port is 3-1. Its
            // devnum file exists only while the host has it enumerated.
            const std::string bus = entry->d_name + 3;
            if (access((platform + "/" + entry->d_name + "/" + bus + "-1/devnum").c_str(), F_OK) == 0)
                usbDevice = platform + "/" + entry->d_name + "/" + bus + "-1";
        }
        closedir(dir);
    }
    if (usbDevice.empty()) {
        *error = "no USB device below " + platform;
        return false;
    }
    char node[64];
    // The usbfs nodes use three digits: bus 3, device 5 is /dev/bus/usb/003/005.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(ReadLine(usbDevice + "/busnum").c_str()),
                  std::atoi(ReadLine(usbDevice + "/devnum").c_str()));
    const int fd = open(node, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Errno(std::string("open ") + node);
        return false;
    }
    Trace("%s reset of %s", device.name.c_str(), node);
    const int rc = ioctl(fd, USBDEVFS_RESET, 0);
    Trace("%s reset done: %d", device.name.c_str(), rc);
    if (rc != 0) *error = Errno("USBDEVFS_RESET");
    close(fd);
    return rc == 0;
}

// The byte only makes Serve's poll return; its value is read and thrown away.
void FfsHub::Wake() {
    const char byte = 1;
    if (write(m_wakeFd[1], &byte, 1) < 0) {
        // Full pipe: the thread has a wake-up pending already.
    }
}

// Queues the next OUT read. Does nothing without an OUT endpoint or while a read is still queued,
// so it can be called on every ENABLE.
void FfsHub::SubmitOut(Device& device) {
    if (device.epOut < 0 || device.outQueued) return;
    std::memset(&device.outIocb, 0, sizeof device.outIocb);
    device.outIocb.aio_fildes = static_cast<uint32_t>(device.epOut);
    device.outIocb.aio_lio_opcode = IOCB_CMD_PREAD;
    device.outIocb.aio_buf = reinterpret_cast<uintptr_t>(device.outBuffer);
    device.outIocb.aio_nbytes = sizeof device.outBuffer;
    // Makes the kernel signal outEvent on completion; without it Serve would not wake for the
    // report.
    device.outIocb.aio_flags = IOCB_FLAG_RESFD;
    device.outIocb.aio_resfd = static_cast<uint32_t>(device.outEvent);
    iocb* list[1] = {&device.outIocb};
    if (IoSubmit(device.aio, 1, list) == 1) {
        device.outQueued = true;
        // Lets DrainOut tell whether the endpoint has been enabled again since this read was
        // queued.
        device.outQueuedAt = device.enableCount;
    }
}

// Hands every interrupt OUT transfer the host has completed to the model.
// WAITMS: how long to wait for one when none is there yet.
void FfsHub::DrainOut(Device& device, long waitMs) {
    if (device.epOut < 0) return;
    uint64_t ignored;
    // Resets the eventfd before the completions are fetched. One that arrives in between signals
    // it again, which costs a needless wake-up at worst but loses nothing.
    if (read(device.outEvent, &ignored, sizeof ignored) < 0) {
        // Nothing signalled; completions are read below all the same.
    }
    io_event events[4];
    long n = IoGetEvents(device.aio, 0, 4, events, 0);
    // Waiting makes sense only with a read queued; otherwise nothing could complete.
    if (n == 0 && waitMs > 0 && device.outQueued) {
        const uint64_t t0 = NowUs();
        n = IoGetEvents(device.aio, 1, 4, events, waitMs);
        Trace("%s waited %llu us for %ld OUT completions", device.name.c_str(),
              static_cast<unsigned long long>(NowUs() - t0), n);
    }
    for (long i = 0; i < n; ++i) {
        // Cleared first, or SubmitOut below would refuse. Take a read queued at enableCount 1 and
        // cancelled by a disable: if ENABLE has already made it 2, SubmitOut found the old read
        // still queued, so it is queued again here. If the count is still 1, nothing is queued now
        // and the next ENABLE does it.
        device.outQueued = false;
        Trace("%s OUT completion %lld", device.name.c_str(), static_cast<long long>(events[i].res));
        // A positive result is the number of bytes received; a negative one is an error code.
        if (events[i].res > 0) {
            device.outputs.fetch_add(1);
            if (IsQuery(device.outBuffer, static_cast<size_t>(events[i].res))) device.queryPending = true;
            if (device.wheel) device.wheel->Output(device.outBuffer, static_cast<size_t>(events[i].res));
            // Only after the model has taken the report, as the next read overwrites the same
            // buffer.
            SubmitOut(device);
        } else if (device.outQueuedAt != device.enableCount) {
            // Cancelled by a disable that an ENABLE has followed since.
            SubmitOut(device);
        }
    }
}

// The service thread's loop. Each round settles holds that are due, rebuilds the poll set, waits,
// and handles what is ready. The set changes from round to round because a device with a held
// request leaves its ep0 out.
void FfsHub::Serve() {
    while (m_running.load()) {
        std::vector<pollfd> fds;
        std::vector<Device*> owners;
        fds.push_back({m_wakeFd[0], POLLIN, 0});
        // owners runs parallel to fds; the wake pipe at index 0 belongs to no device.
        owners.push_back(nullptr);
        // Waits without limit unless a hold below has a deadline.
        int timeoutMs = -1;
        const uint64_t now = NowMs();
        for (auto& device : m_devices) {
            bool holding;
            {
                std::lock_guard<std::mutex> guard(device->lock);
                if (device->hold.holding &&
                    (device->hold.release || (device->hold.untilMs != 0 && now >= device->hold.untilMs))) {
                    // Answers or gives the request up (a STALL when it is
                    // still pending, EIDRM when the host has moved on: a new
                    // setup, a reset, an unbind).
                    uint8_t data[kMaxReportLength] = {kReplyReportId};
                    const size_t length = device->config.inputLength;
                    // Hands over any query that has already arrived, so that the reply is made
                    // from the model's current state.
                    DrainOut(*device, 0);
                    // Answers only when the time ran out and the hold was armed to answer; an
                    // explicit release always gives the request up.
                    const bool answer = device->hold.answer && !device->hold.release && device->wheel &&
                                        device->wheel->Reply(data, length);
                    const ssize_t r = answer ? write(device->ep0, data, length) : read(device->ep0, nullptr, 0);
                    Trace("%s held request given up: %zd (%s)", device->name.c_str(), r,
                          r < 0 ? std::strerror(errno) : "ok");
                    // With holding cleared, ep0 goes back into the poll set in this same round.
                    device->hold.holding = false;
                    device->hold.release = false;
                }
                holding = device->hold.holding;
                if (holding && device->hold.untilMs != 0) {
                    // Positive, because a deadline at or before now was settled above. The
                    // shortest one wins: 300 ms and 120 ms left give a timeout of 120.
                    const int left = static_cast<int>(device->hold.untilMs - now);
                    timeoutMs = timeoutMs < 0 ? left : std::min(timeoutMs, left);
                }
            }
            // While a setup is pending, ep0 always polls ready: leave it out.
            if (!holding) {
                fds.push_back({device->ep0, POLLIN, 0});
                owners.push_back(device.get());
            }
            // Polled even during a hold, so output reports still reach the model.
            if (device->outEvent >= 0) {
                fds.push_back({device->outEvent, POLLIN, 0});
                owners.push_back(device.get());
            }
        }
        const int n = poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) {
            // Emptied completely, so several wake-ups cost one round and the next poll can sleep.
            char drain[16];
            while (read(m_wakeFd[0], drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            // A device can have two entries in the set; the descriptor tells which one is ready.
            if (fds[i].fd == owners[i]->ep0)
                HandleEp0(*owners[i]);
            else
                DrainOut(*owners[i], 0);
        }
    }
}

// Called when poll reports ep0 readable. One read can return several events, handled in order: 24
// bytes are two events of 12.
void FfsHub::HandleEp0(Device& device) {
    usb_functionfs_event events[4];
    const ssize_t n = read(device.ep0, events, sizeof events);
    if (n <= 0) return;  // EIDRM: a setup the host has given up on
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
        switch (events[i].type) {
            case FUNCTIONFS_ENABLE:
                Trace("%s enable", device.name.c_str());
                // Counted before SubmitOut, so that a read queued now carries the new number.
                ++device.enableCount;
                SubmitOut(device);
                break;
            case FUNCTIONFS_SETUP:
                HandleSetup(device, reinterpret_cast<const uint8_t*>(&events[i].u.setup));
                break;
            default:
                Trace("%s event %d", device.name.c_str(), events[i].type);
                break;  // BIND, UNBIND, DISABLE, SUSPEND, RESUME: queued reads end by themselves
        }
    }
}

// Answers, stalls or holds one control request. Each path but the hold must end it with a transfer
// on ep0, since the host waits until then.
void FfsHub::HandleSetup(Device& device, const uint8_t* setup) {
    const uint8_t requestType = setup[0];
    const uint8_t request = setup[1];
    // Setup fields are little-endian: bytes 05 01 give 0x0105, which for a report request is type
    // 1, ID 5. The index field is not read, as the function has a single interface.
    const unsigned value = setup[2] | (setup[3] << 8);
    const size_t length = setup[6] | (setup[7] << 8);
    const bool in = (requestType & USB_DIR_IN) != 0;
    Trace("%s setup %02x %02x %04x len %zu", device.name.c_str(), requestType, request, value, length);
    auto stall = [&] {
        Trace("%s stall", device.name.c_str());
        // The transfer in the wrong direction is FunctionFS's way to stall.
        if (in) {
            if (read(device.ep0, nullptr, 0) < 0) {
            }
        } else if (write(device.ep0, nullptr, 0) < 0) {
        }
    };
    auto reply = [&](const uint8_t* data, size_t size) {
        // The host's length is the upper limit: if it asks for 4 bytes of the 9-byte HID
        // descriptor, it gets 4.
        const ssize_t n = write(device.ep0, data, std::min(size, length));
        Trace("%s reply %zd (%s)", device.name.c_str(), n, n < 0 ? std::strerror(errno) : "ok");
    };
    // An empty read completes a host-to-device request that carries no data.
    auto acknowledge = [&] {
        if (read(device.ep0, nullptr, 0) < 0) {
        }
    };

    constexpr uint8_t kStandardIn = USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_INTERFACE;
    constexpr uint8_t kClassIn = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
    constexpr uint8_t kClassOut = USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
    const unsigned reportType = value >> 8;
    const unsigned reportId = value & 0xFF;

    if (requestType == kStandardIn && request == USB_REQ_GET_DESCRIPTOR) {
        const std::vector<uint8_t> report = ReportDescriptorOf(device.config);
        // For Get_Descriptor the high byte of the value is a descriptor type, although the
        // variable is named for reports.
        if (reportType == HID_DT_REPORT) {
            reply(report.data(), report.size());
        } else if (reportType == HID_DT_HID) {
            const std::vector<uint8_t> hid = HidDescriptor(report.size());
            reply(hid.data(), hid.size());
        } else {
            stall();
        }
        return;
    }
    if (requestType == kClassOut && request == HID_REQ_SET_REPORT) {
        if (reportType == 2 /* output */ && device.wheel) {
            std::lock_guard<std::mutex> guard(device.lock);
            if (device.stallSetReports != 0) {
                // A negative count is left as it is, so it stalls every time.
                if (device.stallSetReports > 0) --device.stallSetReports;
                stall();  // the host's write fails with EPIPE; the data never reaches the wheel
                return;
            }
        }
        uint8_t data[kMaxReportLength] = {};
        // Fetches the data stage and completes the request. Reports of other types are accepted
        // this way too, but go no further.
        const ssize_t n = read(device.ep0, data, std::min(length, sizeof data));
        if (n > 0 && reportType == 2 /* output */) {
            device.outputs.fetch_add(1);
            // Numbered reports travel with their ID in the first byte, as written.
            if (device.wheel) device.wheel->Output(data, static_cast<size_t>(n));
        }
        return;
    }
    // Accepted so that the host is satisfied; neither changes what the wheel does.
    if (requestType == kClassOut && (request == HID_REQ_SET_IDLE || request == HID_REQ_SET_PROTOCOL)) {
        acknowledge();
        return;
    }
    if (requestType == kClassIn && request == HID_REQ_GET_REPORT) {
        device.getReports.fetch_add(1);
        if (!device.wheel || reportType != 1 /* input */ || reportId != kReplyReportId) {
            stall();  // the bystander answers none
            return;
        }
        {
            std::lock_guard<std::mutex> guard(device.lock);
            // Checked before the hold, so a stalled request leaves an armed hold in place for a
            // later one.
            if (device.stallGetReports > 0) {
                --device.stallGetReports;
                stall();
                return;
            }
            if (device.hold.nextMs >= 0) {
                device.hold.holding = true;
                // Zero stands for no deadline: Serve then waits for a release. Otherwise 300 at
                // time 5000 gives 5300.
                device.hold.untilMs = device.hold.nextMs == 0 ? 0 : NowMs() + static_cast<uint64_t>(device.hold.nextMs);
                // A hold is used once; the next request is answered normally unless another is
                // armed.
                device.hold.nextMs = -1;
                Trace("%s holding the request", device.name.c_str());
                // Returning without touching ep0 keeps the request pending on the host's side.
                // Serve finishes it later.
                return;
            }
        }
        // The query that this request fetches the reply to must reach the
        // model first. The host's OUT transfer is complete when this setup
        // comes, but FunctionFS posts the AIO completion from a work queue,
        // which may not have run yet: with no query seen since the last
        // reply, wait for it a little. A Get_Report that follows no query
        // (the library always sends one first) pays that wait in full.
        DrainOut(device, device.queryPending ? 0 : kOutWaitMs);
        // Cleared for the next exchange, so that the following Get_Report waits for its own query.
        device.queryPending = false;
        uint8_t data[kMaxReportLength] = {};
        data[0] = kReplyReportId;
        // When the model has no reply to give, the host sees a stall and not an empty report.
        if (device.wheel->Reply(data, device.config.inputLength))
            reply(data, device.config.inputLength);
        else
            stall();
        return;
    }
    // Whatever is not handled above is refused, so the host does not wait for an answer.
    stall();
}

}  // namespace vmtest
}  // namespace zel
