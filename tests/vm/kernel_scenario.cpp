// End-to-end run of the shipped library on a real kernel HID stack.
//
// Runs inside the disposable guest that tests/vm/kernel_vm.sh boots: it plugs
// two virtual wheels and one other HID device in through a wheel host (uhid,
// or USB gadgets behind usbhid; served by the firmware model in a background
// thread), drives the shipped libZEL_filter.so through its public header
// only, and checks what a host would see, hot-plug included. Then it measures
// the library against the raw hidraw calls and against hidapi's listing on
// the same devices, and the real length of the library's 200 ms waits.
//
//   kernel_scenario --host KIND   one run on one host (uhid, usb, usb-out)
//   kernel_scenario               one run per host of $ZEL_VM_HOSTS (default
//                                 all three), each in a process of its own,
//                                 then their figures side by side
// Exit code 0 only when every check passed.

#include "ZEL_filter.h"
#include "ZEL_filter_sim.h"
#include "tests/vm/ffs_wheel.h"
#include "tests/vm/guest_clock.h"
#include "tests/vm/host_runner.h"
#include "tests/vm/uhid_wheel.h"
#include "src/wheel/protocol.h"
#include "tests/vm/wheel_host.h"
#include "tools/sim_lib/fault_cases.h"
#include "tools/sim_lib/fault_script.h"

#include <hidapi.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

using zel::simlib::FaultAct;
using zel::simlib::FaultCase;
using zel::simlib::ScriptStep;
using zel::vmtest::DeviceConfig;
using zel::vmtest::FfsHub;
using zel::vmtest::kKernelBoundMs;
using zel::vmtest::kWheelReportLength;
using zel::vmtest::NowMs;
using zel::vmtest::NowUs;
using zel::vmtest::UhidHub;
using zel::vmtest::WheelHost;

namespace {

int g_passed = 0;
int g_failed = 0;

bool Check(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Check(bool ok, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", text);
    std::fflush(stdout);
    (ok ? g_passed : g_failed)++;
    return ok;
}

// Each section says when it starts, in seconds since the run began, so that a
// run's time can be told section by section.
void Section(const char* title) {
    static const uint64_t start = NowMs();
    std::printf("\n== %s (at %.1f s)\n", title, static_cast<double>(NowMs() - start) / 1000.0);
    std::fflush(stdout);
}

// The alias the wheel holds when the run starts, and the one the run writes.
const char kFirstAlias[] = "FRONT";
const unsigned char kNewAlias[8] = {'K', 'E', 'R', 'N', 'E', 'L', '-', '1'};

// Serial the firmware model reports by default, as the library assembles it.
const unsigned char kExpectedSerial[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xFF};

bool NameIs(const ZEL_INFO& info, const std::string& expected) {
    if (expected.size() >= sizeof info.Name) return false;
    if (std::memcmp(info.Name, expected.c_str(), expected.size() + 1) != 0) return false;
    for (size_t i = expected.size(); i < sizeof info.Name; ++i) {
        if (info.Name[i] != 0) return false;  // zero-filled behind the text
    }
    return true;
}

// Polls ZELGetPosition until the wheel settles or fails; notes whether a -1
// (still moving) was seen on the way. The bound only keeps a broken run from
// hanging.
struct Settle {
    ZEL_ERROR_CODE rc = ZEL_ERR_GENERAL;
    int position = -1;
    bool sawMoving = false;
    int polls = 0;
};
Settle WaitSettled(int id) {
    Settle s;
    const uint64_t deadline = NowMs() + kKernelBoundMs;
    while (NowMs() < deadline) {
        int pos = -2;
        s.rc = ZELGetPosition(id, &pos);
        ++s.polls;
        s.position = pos;
        if (s.rc != ZEL_OK || pos >= 0) return s;
        if (pos == -1) s.sawMoving = true;
        usleep(10000);
    }
    return s;
}

std::set<int> CurrentIds(int count) {
    std::set<int> ids;
    for (int i = 0; i < count; ++i) {
        int id = -1;
        if (ZELGetID(i, &id) == ZEL_OK) ids.insert(id);
    }
    return ids;
}

// This process's open hidraw handles, and how many of them point at a node
// the kernel has already removed.
struct HidrawFds {
    int open = 0;
    int stale = 0;
};
HidrawFds CountHidrawFds() {
    HidrawFds result;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return result;
    while (dirent* entry = readdir(dir)) {
        char link[256];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (std::strncmp(link, "/dev/hidraw", 11) != 0) continue;
        ++result.open;
        if (std::strstr(link, "(deleted)") != nullptr) ++result.stale;
    }
    closedir(dir);
    return result;
}

uint64_t Median(std::vector<uint64_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Ratio(uint64_t a, uint64_t b) { return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b); }

// The status exchange the library makes for a position read, done by hand:
// one output report written, one input report requested on demand.
bool RawStatusPair(int fd, uint8_t* reply) {
    uint8_t command[kWheelReportLength] = {};
    zel::BuildCommand(command, zel::CMD_QUERY, zel::QRY_STATUS);
    if (write(fd, command, sizeof command) != static_cast<ssize_t>(sizeof command)) return false;
    std::memset(reply, 0, kWheelReportLength);
    reply[0] = zel::REPORT_ID_REPLY;
    return ioctl(fd, HIDIOCGINPUT(kWheelReportLength), reply) >= 0;
}

int HidapiCount(std::vector<std::pair<uint16_t, uint16_t>>* ids) {
    int count = 0;
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* d = list; d != nullptr; d = d->next) {
        ++count;
        if (ids) ids->emplace_back(d->vendor_id, d->product_id);
    }
    hid_free_enumeration(list);
    return count;
}

// The main run's two wheels and the bystander on one host, and the IDs the
// cases find on the way.
struct Rig {
    WheelHost& hub;
    int devA, devB, devOther;
    std::string nodeA;
    int id0 = -1, id1 = -1;  // the IDs of the first listing
    int idA = -1, idB = -1;  // told apart by their names before opening
    int newA = -1;           // A's ID once it is plugged in again
};

// A wheel slow to answer, on every host: the library waits for the kernel's
// answer, whatever it is, and the wheel stays usable. On the replugged A,
// which rests on slot 1.
bool SlowDevice(Rig& r) {
    WheelHost& hub = r.hub;
    const int dev = r.devA, id = r.newA, position = 1;
    const struct {
        const char* name;
        int holdMs;
        bool answer;
        ZEL_ERROR_CODE expected;
        uint64_t minMs, maxMs;
    } cases[] = {
        {"Get_Report answered after 1 s", 1000, true, ZEL_OK, 1000, 2500},
        {"Get_Report refused after 300 ms", 300, false, ZEL_ERR_GENERAL, 300, 1500},
    };
    for (const auto& c : cases) {
        hub.HoldGetReport(dev, c.holdMs, c.answer);
        int pos = 12345;
        const uint64_t t0 = NowUs();
        const ZEL_ERROR_CODE rc = ZELGetPosition(id, &pos);
        const uint64_t ms = (NowUs() - t0) / 1000;
        const bool over = hub.WaitHolding(dev, false, kKernelBoundMs);
        const int expectedPos = c.expected == ZEL_OK ? position : 12345;
        Check(rc == c.expected && pos == expectedPos && ms >= c.minMs && ms <= c.maxMs && over,
              "%s: ZELGetPosition gives %d, position %d, after %llu ms", c.name, rc, pos,
              static_cast<unsigned long long>(ms));
        Settle s = WaitSettled(id);
        Check(s.rc == ZEL_OK && s.position == position, "then the wheel reads slot %d again: %d", s.position, s.rc);
    }
    // The reply to a query refused: the report exchange does not look at its
    // read, so the version reads 0.0.0 with ZEL_OK, as on the simulator.
    hub.HoldGetReport(dev, 100, false);
    unsigned char major = 9, minor = 9, build = 9;
    const ZEL_ERROR_CODE rc = ZELGetFirmwareVersion(id, &major, &minor, &build);
    const bool over = hub.WaitHolding(dev, false, 1000);
    Check(rc == ZEL_OK && major == 0 && minor == 0 && build == 0 && over,
          "a query's Get_Report refused: ZELGetFirmwareVersion gives %d, version %d.%d.%d", rc, major, minor, build);
    unsigned char again[3] = {0, 0, 0};
    const ZEL_ERROR_CODE arc = ZELGetFirmwareVersion(id, &again[0], &again[1], &again[2]);
    Check(arc == ZEL_OK && again[0] == 3, "then the firmware query is answered again: %d, %d.%d.%d", arc, again[0],
          again[1], again[2]);

    // The handshake's firmware query refused: the wheel opens all the same,
    // as firmware 0.0.0 without the serial-number command, as on the simulator.
    const ZEL_ERROR_CODE crc = ZELClose(id);
    hub.HoldGetReport(dev, 100, false);
    const ZEL_ERROR_CODE orc = ZELOpen(id);
    const bool handshakeOver = hub.WaitHolding(dev, false, 1000);
    ZEL_SERIAL serial;
    const ZEL_ERROR_CODE src = ZELGetSerialNumber(id, &serial);
    Check(crc == ZEL_OK && orc == ZEL_OK && handshakeOver && src == ZEL_ERR_UNSUPPORTED,
          "a handshake whose Get_Report is refused: ZELOpen gives %d, then ZELGetSerialNumber %d", orc, src);
    const ZEL_ERROR_CODE c2 = ZELClose(id);
    const ZEL_ERROR_CODE o2 = ZELOpen(id);
    const ZEL_ERROR_CODE s2 = ZELGetSerialNumber(id, &serial);
    Check(c2 == ZEL_OK && o2 == ZEL_OK && s2 == ZEL_OK, "opened again with its handshake answered: %d, serial %d", o2,
          s2);
    return true;
}

// What only a USB device can do to its host, on the replugged A, which rests
// on slot 1. Each case makes one position read while
// the device misbehaves, gives a fixed result within its bound, and leaves
// the wheel readable again on the same hidraw node.
// The late answer costs 6.5 s and crosses only the control endpoint, as in
// the variant without an OUT endpoint: it runs there only.
bool UsbStack(Rig& r) {
    FfsHub& hub = dynamic_cast<FfsHub&>(r.hub);
    const int dev = r.devA, id = r.newA, position = 1;
    enum class Misdeed { Stall, Late, Reset };
    struct Case {
        const char* name;
        Misdeed misdeed;
        ZEL_ERROR_CODE expected;
        uint64_t minMs, maxMs;  // how long the position read takes
    };
    const Case cases[] = {
        // usbhid hands the STALL up as EPIPE at once.
        {"stalled Get_Report", Misdeed::Stall, ZEL_ERR_GENERAL, 0, 1000},
        // usbhid waits 5 s for a control transfer, then fails it with
        // ETIMEDOUT; the answer, 6.5 s late, finds no request any more.
        {"Get_Report answered after usbhid's 5 s timeout", Misdeed::Late, ZEL_ERR_GENERAL, 4900, 6200},
        // The reset flushes the control endpoint at once: the transfer in
        // flight fails with ESHUTDOWN, as it does when the device is pulled.
        // The library waits its 500 ms for the node to go, finds the device
        // still there (back from the reset as it was), and reports a failure.
        {"port reset during a Get_Report", Misdeed::Reset, ZEL_ERR_GENERAL, 500, 3000},
    };
    const std::string node = hub.WaitForNode(dev, kKernelBoundMs);
    for (const Case& c : cases) {
        if (c.misdeed == Misdeed::Late && std::strcmp(hub.Kind(), "usb") != 0) continue;
        switch (c.misdeed) {
            case Misdeed::Stall:
                hub.StallGetReports(dev, 1);
                break;
            case Misdeed::Late:
                hub.HoldGetReport(dev, 6500);
                break;
            case Misdeed::Reset:
                hub.HoldGetReport(dev, 0);
                break;
        }
        std::atomic<bool> done{false};
        ZEL_ERROR_CODE rc = ZEL_OK;
        int pos = 12345;
        const uint64_t t0 = NowUs();
        std::thread reader([&] {
            rc = ZELGetPosition(id, &pos);
            done = true;
        });
        bool resetOk = true;
        std::string resetError;
        std::thread resetter;
        if (c.misdeed == Misdeed::Reset) {
            // Reset once the device holds the request, the read in flight.
            if (hub.WaitHolding(dev, true, kKernelBoundMs))
                resetter = std::thread([&] { resetOk = hub.ResetDevice(dev, &resetError); });
            else
                resetOk = false;
        }
        // A hang is a failure of its own, not a guest that runs into its timeout.
        while (!done && NowUs() - t0 < (c.maxMs + 5000) * 1000) usleep(1000);
        const uint64_t ms = (NowUs() - t0) / 1000;
        if (!done) {
            Check(false, "%s: the position read hangs (%llu ms)", c.name, static_cast<unsigned long long>(ms));
            std::_Exit(1);
        }
        reader.join();
        // The late answer comes by itself; after a reset the device gives the
        // old request up once the host has.
        if (c.misdeed == Misdeed::Reset) hub.ReleaseHold(dev);
        if (resetter.joinable()) resetter.join();
        const bool holdOver = hub.WaitHolding(dev, false, kKernelBoundMs);
        hub.StallGetReports(dev, 0);
        Check(rc == c.expected && pos == 12345 && ms >= c.minMs && ms <= c.maxMs && resetOk && holdOver,
              "%s: ZELGetPosition gives %d after %llu ms (expected %d in %llu..%llu ms), position untouched%s%s",
              c.name, rc, static_cast<unsigned long long>(ms), c.expected, static_cast<unsigned long long>(c.minMs),
              static_cast<unsigned long long>(c.maxMs), resetError.empty() ? "" : "; reset: ", resetError.c_str());
        Settle s = WaitSettled(id);
        const std::string after = hub.WaitForNode(dev, kKernelBoundMs);
        Check(s.rc == ZEL_OK && s.position == position && after == node,
              "after the %s the wheel reads slot %d again on %s: %d", c.name, s.position, after.c_str(), s.rc);
    }
    return true;
}

int ChildRole(const char* role, const char* argument);

// A wheel of the first product ID with 7 slots and firmware 3.1.0 (which has
// the serial-number and alias commands), named NAME on the bus.
DeviceConfig SevenSlotWheel(const char* name) {
    DeviceConfig w;
    w.name = name;
    w.vendor = ZEL_VENDOR_ID;
    w.product = ZEL_PRODUCT_ID_1;
    w.firmware.slots = 7;
    w.firmware.major = 3;
    w.firmware.minor = 1;
    w.firmware.build = 0;
    return w;
}

// ---- One owner per wheel, a listing that opens nothing, an unplug mid-exchange.
// These run at the end, on every host, on a wheel of their own: the host of
// the cases above is gone by then, so its USB device controllers are free.

// A copy of this program in another process, with its output on a pipe and a
// pipe to its standard input; as another user when uid is not -1 (a fork only:
// that user may not be allowed to run this program's file).
struct Child {
    pid_t pid = -1;
    int toChild = -1;     // a byte, or closing it, ends the child's loop
    int fromChild = -1;   // its standard output
    std::string failure;  // why it could not be started, or gave no line
};

Child Spawn(const char* role, const char* argument, int uid) {
    Child child;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        child.failure = std::string("pipe: ") + std::strerror(errno);
        return child;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        child.failure = std::string("pipe: ") + std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return child;
    }
    std::fflush(stdout);
    // A guest short of memory for a moment may refuse a fork: tried again.
    pid_t pid = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        pid = fork();
        if (pid >= 0 || errno != EAGAIN) break;
        usleep(100000);
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (uid >= 0) {
            const gid_t gid = static_cast<gid_t>(uid);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(static_cast<uid_t>(uid)) != 0) _exit(3);
            // Nothing of the library is open in this process yet.
            _exit(ChildRole(role, argument));
        }
        // A new program: the library starts from nothing, holding none of
        // this process's descriptors (and so none of its locks).
        const char* args[] = {"/proc/self/exe", role, argument, nullptr};
        execv(args[0], const_cast<char* const*>(args));
        _exit(4);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        child.failure = std::string("fork: ") + std::strerror(errno);
        close(in[1]);
        close(out[0]);
        return child;
    }
    child.pid = pid;
    child.toChild = in[1];
    child.fromChild = out[0];
    return child;
}

// One line from a plain descriptor (a child's own standard input, a pipe from
// a forked child that ends with it), without its newline; "" at its end.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    ssize_t n;
    while ((n = read(fd, &c, 1)) == 1 || (n < 0 && errno == EINTR))
        if (n == 1) {
            if (c == '\n') break;
            line += c;
        }
    return line;
}

// One line of the child's output, without its newline; "" at its end, and
// then what ended it in child.failure (the child's own end, or no line in
// the bound: a safety net, far above what a loaded emulator takes).
std::string ReadLine(Child& child, int boundMs = 600000) {
    std::string line;
    if (child.fromChild < 0) return line;
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(boundMs);
    for (;;) {
        const uint64_t now = NowMs();
        pollfd pfd{child.fromChild, POLLIN, 0};
        const int ready = now < deadline ? poll(&pfd, 1, static_cast<int>(deadline - now)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            child.failure = "no line within " + std::to_string(boundMs / 1000) + " s";
            return line;
        }
        char c;
        const ssize_t n = ready > 0 ? read(child.fromChild, &c, 1) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && c != '\n') {
            line += c;
            continue;
        }
        if (n == 1) return line;
        if (n < 0) {
            child.failure = std::string("reading its output: ") + std::strerror(errno);
            return line;
        }
        // Its output ended: so did the child, or it closed its output.
        int status = 0;
        if (child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid) {
            child.pid = -1;
            char text[64];
            if (WIFEXITED(status))
                std::snprintf(text, sizeof text, "it ended with exit status %d", WEXITSTATUS(status));
            else
                std::snprintf(text, sizeof text, "it was ended by signal %d", WTERMSIG(status));
            child.failure = text;
        } else {
            child.failure = "its output ended";
        }
        return line;
    }
}

// The child's line, or what became of it when it gave none.
std::string Said(const Child& child, const std::string& line) {
    if (!child.failure.empty()) return line + " (" + child.failure + ")";
    return line;
}

// Ends the child's loop and collects its exit code.
int Finish(Child& child) {
    if (child.toChild >= 0) close(child.toChild);
    if (child.fromChild >= 0) close(child.fromChild);
    int status = 0;
    if (child.pid <= 0 || waitpid(child.pid, &status, 0) != child.pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool StdinHasInput() {
    pollfd pfd{0, POLLIN, 0};
    return poll(&pfd, 1, 0) != 0;
}

// The other process's side. "contend": keeps listing, naming (the alias read
// opens a closed wheel for a moment) and opening every wheel until told to
// stop, then says what it got. "open": lists and opens every wheel once.
// "count": lists, and says whether it may open the node given.
// "serve-wheel KIND": one wheel on a KIND host for the servers' scenario
// (tests/vm/servers_scenario.py), plugged in and out on its commands: each
// line on stdin ("unplug", "plug") is done and answered with the node
// ("node /dev/hidrawN") or "unplugged"; the end of stdin ends it.
int ServeWheel(const char* kind) {
    std::string error;
    std::unique_ptr<WheelHost> host = zel::vmtest::MakeWheelHost(kind, &error);
    if (!host) {
        std::printf("error %s\n", error.c_str());
        return 2;
    }
    DeviceConfig w = SevenSlotWheel("ZEL virtual wheel S");
    w.firmware.msPerSlot = 100;
    w.serial = "0123456789ABC001";
    const int wheel = host->Add(w);
    if (!host->Start(&error)) {
        std::printf("error %s\n", error.c_str());
        return 2;
    }
    std::printf("node %s\n", host->WaitForNode(wheel, 10000).c_str());
    std::fflush(stdout);
    for (std::string line = ReadLine(0); !line.empty(); line = ReadLine(0)) {
        if (line == "unplug") {
            const bool gone = host->Unplug(wheel) && host->WaitGone(wheel, 10000);
            std::printf("%s\n", gone ? "unplugged" : "error unplug");
        } else if (line == "plug") {
            const std::string node = host->Plug(wheel) ? host->WaitForNode(wheel, 10000) : "";
            std::printf("%s%s\n", node.empty() ? "error plug" : "node ", node.c_str());
        } else {
            std::printf("error unknown command %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}

int ChildRole(const char* role, const char* argument) {
    if (std::strcmp(role, "serve-wheel") == 0) return ServeWheel(argument);
    if (std::strcmp(role, "count") == 0) {
        const int n = ZELGetNum();
        const int fd = open(argument, O_RDWR | O_CLOEXEC);
        if (fd >= 0) close(fd);
        std::printf("listed %d access %d\n", n, fd >= 0 ? 1 : 0);
        std::fflush(stdout);
        return 0;
    }
    if (std::strcmp(role, "open") == 0) {
        const int n = ZELGetNum();
        int opened = 0;
        unsigned char ma = 0, mi = 0, bu = 0;
        for (int i = 0; i < n; ++i) {
            int id = -1;
            if (ZELGetID(i, &id) == ZEL_OK && ZELOpen(id) == ZEL_OK) {
                ++opened;
                ZELGetFirmwareVersion(id, &ma, &mi, &bu);
                ZELClose(id);
            }
        }
        std::printf("listed %d opened %d firmware %d.%d.%d\n", n, opened, ma, mi, bu);
        return 0;
    }
    if (std::strcmp(role, "contend") != 0) return 2;
    int minListed = 1000, maxListed = -1, attempts = 0, refused = 0, opened = 0, other = 0;
    bool announced = false;
    do {
        const int n = ZELGetNum();
        minListed = std::min(minListed, n);
        maxListed = std::max(maxListed, n);
        for (int i = 0; i < n; ++i) {
            int id = -1;
            if (ZELGetID(i, &id) != ZEL_OK) continue;
            ZEL_INFO info;
            ZELGetProperty(id, &info);
            const ZEL_ERROR_CODE rc = ZELOpen(id);
            ++attempts;
            if (rc == ZEL_ERR_REMOVED) {
                ++refused;
            } else if (rc == ZEL_OK) {
                ++opened;
                ZELClose(id);
            } else {
                ++other;
            }
        }
        if (!announced) {
            std::printf("trying\n");
            std::fflush(stdout);
            announced = true;
        }
    } while (!StdinHasInput());
    std::printf("listed %d-%d attempts %d refused %d opened %d other %d\n", minListed, maxListed, attempts, refused,
                opened, other);
    return 0;
}

// The IDs of the wheels listed now.
std::vector<int> ListedIds() {
    const int n = ZELGetNum();
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
        int id = -1;
        if (ZELGetID(i, &id) == ZEL_OK) ids.push_back(id);
    }
    return ids;
}

// A second process cannot open a wheel this one has open, nor disturb it; it
// still lists it; once the owner closes, it opens.
// The line of /proc/locks for a whole-file lock on the node, or "": what the
// front ends read to name the program that has a wheel.
std::string FlockLine(const std::string& node) {
    struct stat st;
    if (stat(node.c_str(), &st) != 0) return "";
    char file[64];
    std::snprintf(file, sizeof file, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) return "";
    char line[256];
    std::string found;
    while (std::fgets(line, sizeof line, locks) != nullptr)
        if (std::strstr(line, "FLOCK") != nullptr && std::strstr(line, file) != nullptr) found = line;
    std::fclose(locks);
    while (!found.empty() && found.back() == '\n') found.pop_back();
    return found;
}

// The owner makes READS identity reads (firmware and serial, 0.4 s each with
// the wheel's waits) while the other process keeps trying.
void OneOwnerPerWheel(WheelHost& hub, int dev, int id, const std::string& node, int reads) {
    Section("one owner per wheel");
    Check(FlockLine(node).empty(), "no lock on the closed wheel's node");
    Check(ZELOpen(id) == ZEL_OK, "this process opens the wheel (ID %d) and owns it", id);
    const std::string lock = FlockLine(node);
    char pidText[32];
    std::snprintf(pidText, sizeof pidText, " WRITE %d ", static_cast<int>(getpid()));
    Check(lock.find(pidText) != std::string::npos, "/proc/locks names this process as the holder: \"%s\"",
          lock.c_str());
    unsigned char ma = 0, mi = 0, bu = 0;
    ZEL_SERIAL serial;
    // What one identity read costs on the wire, with nobody else about.
    const int outputs0 = hub.OutputCount(dev), gets0 = hub.GetReportCount(dev);
    const bool alone = ZELGetFirmwareVersion(id, &ma, &mi, &bu) == ZEL_OK && ZELGetSerialNumber(id, &serial) == ZEL_OK;
    const int outputsPerRead = hub.OutputCount(dev) - outputs0, getsPerRead = hub.GetReportCount(dev) - gets0;
    Check(alone && outputsPerRead > 0, "alone: firmware and serial take %d output and %d input reports", outputsPerRead,
          getsPerRead);

    Child contender = Spawn("contend", "", -1);
    const std::string ready = ReadLine(contender);
    Check(ready == "trying", "a second process keeps listing, naming and opening: \"%s\"",
          Said(contender, ready).c_str());
    const int outputs1 = hub.OutputCount(dev), gets1 = hub.GetReportCount(dev);
    int exact = 0;
    for (int i = 0; i < reads; ++i) {
        ma = mi = bu = 0;
        std::memset(&serial, 0, sizeof serial);
        if (ZELGetFirmwareVersion(id, &ma, &mi, &bu) == ZEL_OK && ma == 3 && mi == 1 && bu == 0 &&
            ZELGetSerialNumber(id, &serial) == ZEL_OK && std::memcmp(serial.Data, kExpectedSerial, 8) == 0)
            ++exact;
    }
    const int outputs = hub.OutputCount(dev) - outputs1, gets = hub.GetReportCount(dev) - gets1;
    const char stop = 's';
    const bool told = write(contender.toChild, &stop, 1) == 1;
    const std::string result = ReadLine(contender);
    const int code = Finish(contender);
    Check(exact == reads, "the owner's %d identity reads meanwhile are all exact (firmware 3.1.0, serial): %d", reads,
          exact);
    Check(outputs == reads * outputsPerRead && gets == reads * getsPerRead,
          "and the wheel saw only the owner's reports: %d output, %d input (owner alone: %d, %d)", outputs, gets,
          reads * outputsPerRead, reads * getsPerRead);
    int minListed = -1, maxListed = -1, attempts = 0, refused = -1, opened = -1, other = -1;
    const bool parsed = std::sscanf(result.c_str(), "listed %d-%d attempts %d refused %d opened %d other %d",
                                    &minListed, &maxListed, &attempts, &refused, &opened, &other) == 6;
    Check(told && code == 0 && parsed && minListed == 1 && maxListed == 1,
          "the second process lists the owned wheel every time: %s", Said(contender, result).c_str());
    Check(parsed && attempts > 0 && refused == attempts && opened == 0 && other == 0,
          "its every ZELOpen is refused with REMOVED: %d of %d", refused, attempts);

    Check(ZELClose(id) == ZEL_OK, "the owner closes the wheel");
    Child late = Spawn("open", "", -1);
    const std::string opened2 = ReadLine(late);
    Check(Finish(late) == 0 && opened2 == "listed 1 opened 1 firmware 3.1.0",
          "then the second process opens it: \"%s\"", Said(late, opened2).c_str());
    Check(ZELOpen(id) == ZEL_OK && ZELClose(id) == ZEL_OK && FlockLine(node).empty(),
          "and after it has gone, this process opens it again; closed, no lock is left");
}

// fork() without exec while a wheel is open: the child gets no usable copy
// of the opening. Its calls on the wheel fail as on an unplugged wheel, it
// cannot open the wheel while the parent has it, and the lock is the
// parent's alone: it ends with the parent's ZELClose while the child lives on.
void ForkedChildDropsTheOpening(int id, const std::string& node) {
    Section("fork without exec");
    if (!Check(ZELOpen(id) == ZEL_OK, "the parent opens the wheel (ID %d)", id)) return;
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        Check(false, "pipes for the child");
        return;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        unsigned char ma = 0, mi = 0, bu = 0;
        int position = -2;
        const int firmware = ZELGetFirmwareVersion(id, &ma, &mi, &bu);
        const int read = ZELGetPosition(id, &position);
        // Its table still says open: closed first, then an opening of its own.
        const int closed = ZELClose(id);
        const int reopen = ZELOpen(id);
        char line[128];
        std::snprintf(line, sizeof line, "firmware %d position %d close %d open %d\n", firmware, read, closed, reopen);
        (void)!write(fromChild[1], line, std::strlen(line));
        // Waits for the parent's close, then opens the freed wheel.
        char go = 0;
        (void)!::read(toChild[0], &go, 1);
        const int late = ZELOpen(id);
        if (late == ZEL_OK) ZELClose(id);
        std::snprintf(line, sizeof line, "late open %d\n", late);
        (void)!write(fromChild[1], line, std::strlen(line));
        _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    const std::string first = ReadLine(fromChild[0]);
    char expected[128];
    std::snprintf(expected, sizeof expected, "firmware %d position %d close %d open %d", ZEL_ERR_REMOVED,
                  ZEL_ERR_REMOVED, ZEL_OK, ZEL_ERR_REMOVED);
    Check(first == expected,
          "the child's calls on the inherited opening fail as unplugged, its own open is refused: \"%s\"",
          first.c_str());
    unsigned char ma = 0, mi = 0, bu = 0;
    const bool drives = ZELGetFirmwareVersion(id, &ma, &mi, &bu) == ZEL_OK && ma == 3;
    Check(drives, "the parent still drives the wheel: firmware %d.%d.%d", ma, mi, bu);
    char pidText[32];
    std::snprintf(pidText, sizeof pidText, " WRITE %d ", static_cast<int>(getpid()));
    const std::string lock = FlockLine(node);
    Check(lock.find(pidText) != std::string::npos, "/proc/locks names the parent: \"%s\"", lock.c_str());
    Check(ZELClose(id) == ZEL_OK && FlockLine(node).empty(),
          "the parent's ZELClose ends the lock while the child still runs");
    const char go = 'g';
    (void)!write(toChild[1], &go, 1);
    const std::string second = ReadLine(fromChild[0]);
    Check(second == "late open 0", "then the child opens the freed wheel itself: \"%s\"", second.c_str());
    close(toChild[1]);
    close(fromChild[0]);
    int status = 0;
    Check(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child ends cleanly");
}

// A wheel node the caller may not open for reading and writing is not listed;
// one it may open is. Told for a user other than root, who may open anything.
void ListingFollowsAccess(const std::string& node) {
    Section("listing follows the node's permissions");
    struct Case {
        mode_t mode;
        gid_t group;
        int listed;  // for the user and group 65534
    };
    const Case cases[] = {
        {0600, 0, 0},      // root's only
        {0604, 0, 0},      // others may read, not write
        {0606, 0, 1},      // others may read and write
        {0660, 65534, 1},  // the caller's group may
        {0640, 65534, 0},  // the group may only read
    };
    struct stat before;
    const bool saved = stat(node.c_str(), &before) == 0;
    for (const Case& c : cases) {
        const bool set = chown(node.c_str(), 0, c.group) == 0 && chmod(node.c_str(), c.mode) == 0;
        Child child = Spawn("count", node.c_str(), 65534);
        const std::string line = ReadLine(child);
        const int code = Finish(child);
        int listed = -1, access = -1;
        const bool parsed = std::sscanf(line.c_str(), "listed %d access %d", &listed, &access) == 2;
        Check(set && code == 0 && parsed && listed == c.listed && access == c.listed,
              "mode %04o group %u: user 65534 lists %d wheel(s), its own open %s", static_cast<unsigned>(c.mode),
              static_cast<unsigned>(c.group), listed, access == 1 ? "succeeds" : "fails");
    }
    if (saved) {
        if (chown(node.c_str(), before.st_uid, before.st_gid) != 0 || chmod(node.c_str(), before.st_mode & 07777) != 0)
            Check(false, "the node's permissions restored");
    }
}

// Listing opens no HID node: the devices see no UHID_OPEN, closed or open.
// The crowd is on uhid on every host; a wheel behind usbhid cannot show its
// opens (its host's OpenCount is -1), so there only the crowd's are counted.
void ListingOpensNothing(WheelHost& solo, int wheel, int id, WheelHost& crowd, int crowdSize) {
    Section("a listing opens no device");
    auto crowdOpens = [&] {
        int total = 0;
        for (int i = 0; i < crowdSize; ++i) total += crowd.OpenCount(i);
        return total;
    };
    const bool wheelShowsOpens = solo.OpenCount(wheel) >= 0;
    for (bool open : {false, true}) {
        if (open && !Check(ZELOpen(id) == ZEL_OK, "the wheel opened")) return;
        const int others0 = crowdOpens(), wheel0 = solo.OpenCount(wheel);
        int listedEachTime = 0;
        for (int i = 0; i < 10; ++i) listedEachTime += ListedIds() == std::vector<int>{id} ? 1 : 0;
        const int wheelOpens = solo.OpenCount(wheel) - wheel0;
        char wheelText[48] = "";
        if (wheelShowsOpens) std::snprintf(wheelText, sizeof wheelText, ", the wheel %d", wheelOpens);
        Check(listedEachTime == 10 && crowdOpens() == others0 && wheelOpens == 0,
              "wheel %s: 10 listings list it each time (%d), the %d other devices saw %d UHID_OPEN%s",
              open ? "open" : "closed", listedEachTime, crowdSize, crowdOpens() - others0, wheelText);
    }
    ZELClose(id);
}

// Medians of ZELGetNum over ROUNDS listings and of hidapi's listing over
// every HIDAPI_EVERY-th of them, interleaved, which goes first alternating.
// hidapi takes 4 ms per device here (30 ms on arm64): sampling it less keeps
// a run with many devices short.
std::pair<uint64_t, uint64_t> TimeListings(int rounds, int hidapiEvery, int wheels, int devices, bool* consistent) {
    std::vector<uint64_t> numUs, hidUs;
    for (int i = 0; i < rounds + 5; ++i) {
        const bool withHidapi = i % hidapiEvery == 0;
        const bool zelFirst = (i / hidapiEvery) % 2 == 0;
        int n = -1, h = devices;
        uint64_t num = 0, hid = 0;
        for (int half = 0; half < 2; ++half) {
            const uint64_t t0 = NowUs();
            if ((half == 0) == zelFirst) {
                n = ZELGetNum();
                num = NowUs() - t0;
            } else if (withHidapi) {
                h = HidapiCount(nullptr);
                hid = NowUs() - t0;
            }
        }
        *consistent = *consistent && n == wheels && h == devices;
        if (i >= 5) {
            numUs.push_back(num);
            if (withHidapi) hidUs.push_back(hid);
        }
    }
    return {Median(numUs), Median(hidUs)};
}

// An unplug during a loop of exchanges: the first call that fails says REMOVED.
void UnplugMidExchange(WheelHost& solo, int wheel) {
    Section("unplug during exchanges");
    for (int round = 0; round < 4; ++round) {
        const std::vector<int> ids = ListedIds();
        const int id = ids.size() == 1 ? ids[0] : -1;
        if (!Check(id >= 0 && ZELOpen(id) == ZEL_OK, "round %d: the wheel listed and opened (ID %d)", round, id))
            return;
        std::atomic<int> calls{0};
        ZEL_ERROR_CODE firstFailure = ZEL_OK;
        std::thread loop([&] {
            const uint64_t deadline = NowMs() + 20000;
            while (NowMs() < deadline) {
                int pos = -2;
                const ZEL_ERROR_CODE rc = ZELGetPosition(id, &pos);
                if (rc != ZEL_OK) {
                    firstFailure = rc;
                    return;
                }
                calls.fetch_add(1);
            }
        });
        // Unplugged at a different point of the exchange each round.
        while (calls.load() < 20 + 7 * round) usleep(100);
        usleep(static_cast<useconds_t>(round * 130));
        const bool unplugged = solo.Unplug(wheel);
        loop.join();
        Check(unplugged && firstFailure == ZEL_ERR_REMOVED, "round %d: after %d calls, the first failed call gives %d",
              round, calls.load(), firstFailure);
        Check(solo.WaitGone(wheel, kKernelBoundMs) && solo.Plug(wheel) &&
                  !solo.WaitForNode(wheel, kKernelBoundMs).empty(),
              "round %d: plugged in again", round);
    }
}

// The wheel alone, then beside 30 other HID devices, always made through
// uhid, which shows their opens. The listing's cost per other node is timed
// (TIMED) on the uhid host only: the crowd is the same on every host, and
// hidapi's listings of it are slow. The crowd is gone again on return.
void BesideACrowd(WheelHost& solo, int wheel, int id, bool timed) {
    bool consistent = true;
    std::pair<uint64_t, uint64_t> alone{0, 0};
    if (timed) alone = TimeListings(40, 1, 1, 1, &consistent);
    UhidHub crowd;
    constexpr int kCrowd = 30;
    for (int i = 0; i < kCrowd; ++i) {
        DeviceConfig other;
        other.name = "Other HID device " + std::to_string(i);
        other.vendor = 0x16C0;
        other.product = static_cast<uint16_t>(0x0500 + i);
        other.wheel = false;
        crowd.Add(other);
    }
    std::string error;
    bool crowdUp = crowd.Start(&error);
    const uint64_t deadline = NowMs() + kKernelBoundMs;
    while (crowdUp && HidapiCount(nullptr) != 1 + kCrowd && NowMs() < deadline) usleep(10000);
    crowdUp = crowdUp && HidapiCount(nullptr) == 1 + kCrowd;
    if (!Check(crowdUp, "30 other HID devices plugged in%s%s", error.empty() ? "" : ": ", error.c_str())) return;
    ListingOpensNothing(solo, wheel, id, crowd, kCrowd);
    if (!timed) return;
    const std::pair<uint64_t, uint64_t> crowded = TimeListings(40, 4, 1, 1 + kCrowd, &consistent);
    Check(consistent, "every timed listing: 1 wheel; hidapi: all devices");
    std::printf("ZELGetNum, wheel alone          median %8.1f us\n", alone.first / 1.0);
    std::printf("hidapi, wheel alone             median %8.1f us\n", alone.second / 1.0);
    std::printf("ZELGetNum, wheel + 30 others    median %8.1f us\n", crowded.first / 1.0);
    std::printf("hidapi, wheel + 30 others       median %8.1f us\n", crowded.second / 1.0);
    std::printf("RATIO listing beside 30  ZELGetNum / ZELGetNum wheel alone = %.2fx (target <= 1.2)\n",
                Ratio(crowded.first, alone.first));
    std::printf("RATIO listing beside 30  ZELGetNum / hidapi hid_enumerate   = %.2fx (target <= 2)\n",
                Ratio(crowded.first, crowded.second));
}

void OwnerAndListingCases(const std::string& kind) {
    std::string error;
    const std::unique_ptr<WheelHost> soloHost = zel::vmtest::MakeWheelHost(kind, &error);
    if (!Check(soloHost != nullptr, "a %s host for wheel W%s%s", kind.c_str(), error.empty() ? "" : ": ",
               error.c_str()))
        return;
    WheelHost& solo = *soloHost;
    DeviceConfig w = SevenSlotWheel("ZEL virtual wheel W");
    // Apart from the crowd's serial texts, which its hub numbers from 0.
    w.serial = "zel-vm-W";
    const int wheel = solo.Add(w);
    const bool started = solo.Start(&error);
    const std::string node = started ? solo.WaitForNode(wheel, kKernelBoundMs) : "";
    if (!Check(!node.empty(), "wheel W plugged in alone: %s%s", node.c_str(), error.c_str())) return;
    const std::vector<int> ids = ListedIds();
    if (!Check(ids.size() == 1, "ZELGetNum lists W alone: %zu", ids.size())) return;
    const int id = ids[0];

    // Twenty reads on uhid; five behind usbhid, where the USB stack adds
    // nothing to what one owner means and each host's run is kept short.
    OneOwnerPerWheel(solo, wheel, id, node, kind == "uhid" ? 20 : 5);
    ForkedChildDropsTheOpening(id, node);
    ListingFollowsAccess(node);

    BesideACrowd(solo, wheel, id, kind == "uhid");
    UnplugMidExchange(solo, wheel);
}

// ---- The simulator's staged faults on a real HID stack: each row of the
// simulator test's own table (tools/common/fault_cases.tsv) that names this
// host is played on a wheel F of its own, on a new host of this kind, and
// must end in the result the simulator gives.

// One row: its script staged through the host (report lengths made the
// device's own before it is plugged in), then its act, as the simulator test
// does it.
void StagedFaultCase(const std::string& kind, const FaultCase& c) {
    std::vector<ScriptStep> steps;
    int badLine = 0;
    std::string trouble;
    if (!zel::simlib::ParseFaultScript(zel::simlib::ScriptFor(c.script, 0), &steps, &badLine, &trouble)) {
        Check(false, "%s: its script does not read: %s", c.name.c_str(), trouble.c_str());
        return;
    }
    DeviceConfig w = SevenSlotWheel("ZEL virtual wheel F");
    w.serial = "zel-vm-F";
    std::vector<ScriptStep> staged;
    for (const ScriptStep& step : steps) {
        if (step.kind == ScriptStep::Wheel && step.fault == ZELSIM_REPORT_LENGTH) {
            w.inputLength = static_cast<size_t>(step.value);
            w.outputLength = static_cast<size_t>(step.count);
        } else {
            staged.push_back(step);
        }
    }
    std::unique_ptr<WheelHost> host = zel::vmtest::MakeWheelHost(kind, &trouble);
    const int wheel = host ? host->Add(w) : -1;
    if (!host || !host->Start(&trouble) || host->WaitForNode(wheel, kKernelBoundMs).empty()) {
        Check(false, "%s: wheel F is not plugged in: %s", c.name.c_str(), trouble.c_str());
        return;
    }
    auto stage = [&] {
        bool all = true;
        for (const ScriptStep& step : staged)
            all = all && step.kind == ScriptStep::Wheel && step.after == 0 &&
                  host->Stage(wheel, step.fault, step.value, step.count);
        if (!all) trouble = "; the host cannot stage its script";
        return all;
    };
    const bool opens = c.act == FaultAct::Open, lists = c.act == FaultAct::Listing;
    int id = -1;
    bool ready = true;
    if (c.beforeOpen) {
        ready = stage();
        if (ready && !lists && (ZELGetNum() != 1 || ZELGetID(0, &id) != ZEL_OK)) trouble = "; not listed alone";
        if (ready && trouble.empty() && !opens && !lists && ZELOpen(id) != ZEL_OK) trouble = "; it does not open";
    } else {
        ZEL_INFO info;
        int position = -1;
        if (ZELGetNum() != 1 || ZELGetID(0, &id) != ZEL_OK || ZELOpen(id) != ZEL_OK ||
            ZELGetProperty(id, &info) != ZEL_OK || ZELGetPosition(id, &position) != ZEL_OK || position != 0)
            trouble = "; not listed, opened and read at slot 0 first";
        else
            stage();
    }
    ready = trouble.empty();
    int value = 0;
    const ZEL_ERROR_CODE rc = ready ? zel::simlib::RunFaultAct(c.act, id, &value) : ZEL_ERR_GENERAL;
    const bool valueOk = c.value == zel::simlib::kAnyValue || value == c.value;
    Check(ready && rc == c.result && valueOk, "%s: %d, value %d (as on the simulator: %d, %s)%s", c.name.c_str(), rc,
          value, c.result, c.value == zel::simlib::kAnyValue ? "any" : std::to_string(c.value).c_str(),
          trouble.c_str());
    if (id >= 0) ZELClose(id);
    host.reset();
    ZELGetNum();  // forgets wheel F
}

void StagedFaultCases(const std::string& kind) {
    Section("the simulator's staged faults");
    std::vector<FaultCase> cases;
    std::string why;
    if (!Check(zel::simlib::LoadFaultCases(&cases, &why), "the simulator's table of faults read%s%s",
               why.empty() ? "" : ": ", why.c_str()))
        return;
    const uint64_t t0 = NowMs();
    int played = 0;
    for (const FaultCase& c : cases) {
        if (!c.PlayedOn(kind)) continue;
        StagedFaultCase(kind, c);
        ++played;
    }
    std::printf("%d of the %zu staged faults played on %s in %.1f s\n", played, cases.size(), kind.c_str(),
                static_cast<double>(NowMs() - t0) / 1000.0);
}

// The library lists the two wheels, not the bystander, which hidapi lists too.
bool Enumeration(Rig& r) {
    const int count = ZELGetNum();
    Check(count == 2, "ZELGetNum counts the two wheels, not the other device: %d", count);
    std::vector<std::pair<uint16_t, uint16_t>> listed;
    const int hidapiCount = HidapiCount(&listed);
    const bool otherListed =
        std::find(listed.begin(), listed.end(), std::make_pair<uint16_t, uint16_t>(0x16C0, 0x05DF)) != listed.end();
    Check(hidapiCount == 3 && otherListed, "hidapi lists all three HID devices, the other one included: %d",
          hidapiCount);
    int idBad = 77;
    const ZEL_ERROR_CODE rc0 = ZELGetID(0, &r.id0);
    const ZEL_ERROR_CODE rc1 = ZELGetID(1, &r.id1);
    Check(rc0 == ZEL_OK && rc1 == ZEL_OK && std::set<int>{r.id0, r.id1} == std::set<int>{0, 1},
          "first enumeration gives IDs 0 and 1: %d %d", r.id0, r.id1);
    Check(ZELGetID(2, &idBad) == ZEL_ERR_BAD_INDEX && idBad == 77, "ZELGetID past the count: BAD_INDEX, ID untouched");
    return true;
}

// Wheel A holds an alias, wheel B's firmware has no alias command: the name
// tells them apart before either is opened. False when it does not.
bool NamesBeforeOpening(Rig& r) {
    for (int id : {r.id0, r.id1}) {
        ZEL_INFO info;
        std::memset(&info, 0x55, sizeof info);
        const ZEL_ERROR_CODE rc = ZELGetProperty(id, &info);
        Check(rc == ZEL_ERR_NOT_OPEN && info.ID == id && info.SlotCount == 0,
              "ZELGetProperty(%d) on a closed wheel: NOT_OPEN, SlotCount 0, name \"%s\"", id, info.Name);
        if (NameIs(info, std::string("ZEL(") + kFirstAlias + ")")) r.idA = id;
        if (NameIs(info, "ZEL")) r.idB = id;
    }
    return Check(r.idA >= 0 && r.idB >= 0 && r.idA != r.idB,
                 "wheel A is ID %d (\"ZEL(%s)\"), wheel B is ID %d (\"ZEL\")", r.idA, kFirstAlias, r.idB);
}

// Each wheel opens with the firmware handshake and its 200 ms wait.
bool OpenWithHandshake(Rig& r) {
    for (int id : {r.idA, r.idB}) {
        const uint64_t t0 = NowUs();
        const ZEL_ERROR_CODE rc = ZELOpen(id);
        const uint64_t us = NowUs() - t0;
        Check(rc == ZEL_OK && us >= 200000, "ZELOpen(%d): %d after %.1f ms (handshake with its 200 ms wait)", id, rc,
              us / 1000.0);
    }
    unsigned char ma = 0, mi = 0, bu = 0;
    ZEL_ERROR_CODE rc = ZELGetFirmwareVersion(r.idA, &ma, &mi, &bu);
    Check(rc == ZEL_OK && ma == 3 && mi == 1 && bu == 0, "firmware of A: %d.%d.%d", ma, mi, bu);
    rc = ZELGetFirmwareVersion(r.idB, &ma, &mi, &bu);
    Check(rc == ZEL_OK && ma == 3 && mi == 0 && bu == 8, "firmware of B: %d.%d.%d", ma, mi, bu);

    ZEL_INFO info;
    rc = ZELGetProperty(r.idA, &info);
    Check(rc == ZEL_OK && info.SlotCount == 7 && NameIs(info, std::string("ZEL(") + kFirstAlias + ")"),
          "ZELGetProperty on open A: %d, %d slots, \"%s\"", rc, info.SlotCount, info.Name);
    rc = ZELGetProperty(r.idB, &info);
    Check(rc == ZEL_OK && info.SlotCount == 5 && NameIs(info, "ZEL"), "ZELGetProperty on open B: %d, %d slots, \"%s\"",
          rc, info.SlotCount, info.Name);
    return true;
}

// A's serial number and a new alias on A; B, without those commands, refuses both.
bool SerialNumberAndAlias(Rig& r) {
    ZEL_ERROR_CODE rc = ZEL_OK;
    ZEL_INFO info;
    ZEL_SERIAL serial;
    std::memset(&serial, 0x55, sizeof serial);
    rc = ZELGetSerialNumber(r.idA, &serial);
    Check(rc == ZEL_OK && std::memcmp(serial.Data, kExpectedSerial, 8) == 0,
          "serial of A: %d, %02X%02X%02X%02X%02X%02X%02X%02X", rc, serial.Data[0], serial.Data[1], serial.Data[2],
          serial.Data[3], serial.Data[4], serial.Data[5], serial.Data[6], serial.Data[7]);
    std::memset(&serial, 0x55, sizeof serial);
    rc = ZELGetSerialNumber(r.idB, &serial);
    const unsigned char zeros[8] = {};
    Check(rc == ZEL_ERR_UNSUPPORTED && std::memcmp(serial.Data, zeros, 8) == 0,
          "serial of B (firmware 3.0.8): UNSUPPORTED with zero bytes: %d", rc);

    ZEL_ALIAS alias;
    std::memcpy(alias.Data, kNewAlias, 8);
    rc = ZELSetID(r.idA, alias);
    const std::vector<uint8_t> held = r.hub.Firmware(r.devA).Alias();
    Check(rc == ZEL_OK && std::equal(held.begin(), held.end(), kNewAlias), "ZELSetID on A: %d, the wheel holds it", rc);
    rc = ZELGetProperty(r.idA, &info);
    Check(rc == ZEL_OK && NameIs(info, "ZEL(KERNEL-1)"), "ZELGetProperty shows the new alias: \"%s\"", info.Name);
    const int outputsB = r.hub.OutputCount(r.devB);
    rc = ZELSetID(r.idB, alias);
    Check(rc == ZEL_ERR_UNSUPPORTED && r.hub.OutputCount(r.devB) == outputsB,
          "ZELSetID on B: UNSUPPORTED and no report sent: %d", rc);
    return true;
}

// A one-way move on A, an either-way move on B, a position past the slots.
bool Moves(Rig& r) {
    ZEL_ERROR_CODE rc = ZEL_OK;
    uint64_t t0 = NowUs();
    rc = ZELSetPosition(r.idA, 3);
    uint64_t us = NowUs() - t0;
    Check(rc == ZEL_OK && us >= 200000, "ZELSetPosition(A, 3): %d, returned after %.1f ms", rc, us / 1000.0);
    Settle s = WaitSettled(r.idA);
    const std::vector<int> args = r.hub.Firmware(r.devA).MoveArguments();
    Check(s.rc == ZEL_OK && s.position == 3 && s.sawMoving && !args.empty() && args.back() == 4 &&
              r.hub.Firmware(r.devA).Position(NowMs()) == 3,
          "A settles on 3 after %d polls (saw -1 while moving, move carried slot 4)", s.polls);

    bool bidir = false;
    Check(ZELSetDirection(r.idB, true) == ZEL_OK && ZELGetDirection(r.idB, &bidir) == ZEL_OK && bidir,
          "B set to either-way moves");
    t0 = NowUs();
    rc = ZELSetPosition(r.idB, 4);
    us = NowUs() - t0;
    Check(rc == ZEL_OK && us >= 200000, "ZELSetPosition(B, 4): %d, returned after %.1f ms", rc, us / 1000.0);
    s = WaitSettled(r.idB);
    Check(s.rc == ZEL_OK && s.position == 4 && r.hub.Firmware(r.devB).Position(NowMs()) == 4,
          "B settles on 4 after %d polls", s.polls);
    Check(ZELSetPosition(r.idA, 7) == ZEL_ERR_BAD_VALUE, "ZELSetPosition(A, 7) past the slots: BAD_VALUE");
    return true;
}

// Queries sent as raw commands, their replies read back.
bool RawCommands(Rig& r) {
    using namespace zel;
    unsigned char command[CMD_QUERY_LEN];
    BuildCommand(command, CMD_QUERY, QRY_FIRMWARE);
    unsigned char reply[REPORT_BUF_LEN] = {};
    ZEL_ERROR_CODE rc = ZELSendCMD(r.idA, command, CMD_QUERY_LEN, true, reply);
    Check(rc == ZEL_OK && reply[FW_MAJOR] == 3 && reply[FW_MINOR] == 1 && reply[FW_BUILD] == 0,
          "ZELSendCMD firmware query on A: %d, reply %d.%d.%d", rc, reply[FW_MAJOR], reply[FW_MINOR], reply[FW_BUILD]);
    unsigned char status[CMD_QUERY_LEN];
    BuildCommand(status, CMD_QUERY, QRY_STATUS);
    std::memset(reply, 0, sizeof reply);
    rc = ZELSendCMD(r.idA, status, CMD_QUERY_LEN, true, reply);
    // A rests on position 3, that is slot 4 in each of its three readings.
    Check(rc == ZEL_OK && reply[ST_STATE] == STATE_IDLE && reply[ST_POS_A1] == 4 && reply[ST_POS_A2] == 4 &&
              reply[ST_POS_A3] == 4 && reply[ST_SLOTS_A] == 7,
          "ZELSendCMD status query on A: %d, state %d, slots %d/%d/%d of %d", rc, reply[ST_STATE], reply[ST_POS_A1],
          reply[ST_POS_A2], reply[ST_POS_A3], reply[ST_SLOTS_A]);
    return true;
}

// The library against the same exchanges and listing made by hand and by
// hidapi, and the real length of its 200 ms waits (printed, never checked
// against a figure); A calibrates on the way. Leaves both wheels closed.
bool Benchmark(Rig& r) {
    uint64_t medZelPos = 0, medRawPair = 0, medZelNum = 0, medHidapi = 0;
    double waitRatio = 0.0;
    {
        // Position read against the same exchange made by hand, interleaved.
        const int fd = open(r.nodeA.c_str(), O_RDWR | O_CLOEXEC);
        Check(fd >= 0, "raw hidraw handle on A");
        std::vector<uint64_t> zelUs, rawUs;
        bool allOk = true;
        for (int i = 0; i < 320; ++i) {
            int pos = -2;
            uint8_t reply[kWheelReportLength];
            ZEL_ERROR_CODE read = ZEL_ERR_GENERAL;
            bool rawOk = false;
            uint64_t lib = 0, raw = 0;
            // Alternate which goes first, so neither always runs on a warmer path.
            for (int half = 0; half < 2; ++half) {
                const uint64_t t0 = NowUs();
                if ((half == 0) == (i % 2 == 0)) {
                    read = ZELGetPosition(r.idA, &pos);
                    lib = NowUs() - t0;
                } else {
                    rawOk = RawStatusPair(fd, reply);
                    raw = NowUs() - t0;
                }
            }
            allOk = allOk && read == ZEL_OK && pos == 3 && rawOk && reply[zel::ST_POS_A1] == 4;
            if (i >= 20) {  // first rounds warm caches
                zelUs.push_back(lib);
                rawUs.push_back(raw);
            }
        }
        if (fd >= 0) close(fd);
        Check(allOk, "300 ZELGetPosition and 300 raw pairs all read slot 3");
        medZelPos = Median(zelUs);
        medRawPair = Median(rawUs);

        // The 200 ms waits, timed on commands that wait and read nothing.
        std::vector<uint64_t> waitUs;
        unsigned char status[zel::CMD_QUERY_LEN];
        zel::BuildCommand(status, zel::CMD_QUERY, zel::QRY_STATUS);
        for (int i = 0; i < 4; ++i) {
            const uint64_t t0 = NowUs();
            const ZEL_ERROR_CODE sent = ZELSendCMD(r.idA, status, zel::CMD_QUERY_LEN, false, nullptr);
            waitUs.push_back(NowUs() - t0);
            allOk = allOk && sent == ZEL_OK;
        }
        const size_t movesBefore = r.hub.Firmware(r.devA).MoveArguments().size();
        const uint64_t t0 = NowUs();
        const ZEL_ERROR_CODE rcal = ZELCalibrate(r.idA);
        waitUs.push_back(NowUs() - t0);
        Check(rcal == ZEL_OK && r.hub.Firmware(r.devA).CalibrateCount() == 1, "ZELCalibrate on A reaches the wheel");
        // Calibrating turns the wheel to its first slot; the target is still
        // slot 3, so the position read sends it back there.
        Settle s = WaitSettled(r.idA);
        const std::vector<int> args = r.hub.Firmware(r.devA).MoveArguments();
        Check(s.rc == ZEL_OK && s.position == 3 && args.size() == movesBefore + 1 && args.back() == 4,
              "after calibrating, the position read re-issues the move and A settles on %d again", s.position);
        uint64_t sum = 0;
        for (uint64_t w : waitUs) sum += w;
        waitRatio = static_cast<double>(sum) / waitUs.size() / 200000.0;

        // Listing against hidapi's, on the same three devices, with no wheel
        // open so that the library's sweep has nothing to poll.
        Check(ZELClose(r.idA) == ZEL_OK && ZELClose(r.idB) == ZEL_OK, "both wheels closed for the listing benchmark");
        std::vector<uint64_t> numUs, hidUs;
        bool sameIds = true;
        // Behind usbhid every open of a node costs 50 ms: fewer rounds there.
        const int listings = std::strcmp(r.hub.Kind(), "uhid") == 0 ? 45 : 15;
        for (int i = 0; i < listings; ++i) {
            int n = -1, h = -1;
            uint64_t num = 0, hid = 0;
            for (int half = 0; half < 2; ++half) {
                const uint64_t t0 = NowUs();
                if ((half == 0) == (i % 2 == 0)) {
                    n = ZELGetNum();
                    num = NowUs() - t0;
                } else {
                    h = HidapiCount(nullptr);
                    hid = NowUs() - t0;
                }
            }
            sameIds = sameIds && n == 2 && h == 3 && CurrentIds(n) == std::set<int>{r.idA, r.idB};
            if (i >= 5) {
                numUs.push_back(num);
                hidUs.push_back(hid);
            }
        }
        Check(sameIds, "%d listings: always 2 wheels of 3 devices, IDs unchanged", listings);
        medZelNum = Median(numUs);
        medHidapi = Median(hidUs);

        std::printf("ZELGetPosition           median %8.1f us\n", medZelPos / 1.0);
        std::printf("raw write + HIDIOCGINPUT median %8.1f us\n", medRawPair / 1.0);
        std::printf("ZELGetNum                median %8.1f us\n", medZelNum / 1.0);
        std::printf("hidapi hid_enumerate     median %8.1f us\n", medHidapi / 1.0);
        for (size_t i = 0; i < waitUs.size(); ++i)
            std::printf("%s %8.1f ms\n",
                        i + 1 < waitUs.size() ? "ZELSendCMD (no reply)   " : "ZELCalibrate            ",
                        waitUs[i] / 1000.0);
        std::printf("RATIO position read   ZELGetPosition / raw pair       = %.2fx\n", Ratio(medZelPos, medRawPair));
        std::printf("RATIO listing         ZELGetNum / hidapi hid_enumerate = %.2fx\n", Ratio(medZelNum, medHidapi));
        std::printf("RATIO wait            measured / 200 ms                = %.3fx\n", waitRatio);
    }
    return true;
}

// Both wheels open again after the listing benchmark.
bool Reopen(Rig& r) {
    ZEL_ERROR_CODE rc = ZEL_OK;
    for (int id : {r.idA, r.idB}) {
        rc = ZELOpen(id);
        ZEL_INFO reinfo;
        const ZEL_ERROR_CODE prc = ZELGetProperty(id, &reinfo);
        Check(rc == ZEL_OK && prc == ZEL_OK && reinfo.SlotCount > 0, "ZELOpen(%d) again and slot count read: %d %d", id,
              rc, prc);
    }
    return true;
}

// A pulled out while its move is under way; B stays open.
bool UnplugADuringAMove(Rig& r) {
    ZEL_ERROR_CODE rc = ZEL_OK;
    bool bidir = false;
    Check(ZELGetDirection(r.idB, &bidir) == ZEL_OK, "B open before the unplug");
    const size_t movesBefore = r.hub.Firmware(r.devA).MoveArguments().size();
    ZEL_ERROR_CODE moveRc = ZEL_ERR_GENERAL;
    const uint64_t t0 = NowUs();
    std::thread mover([&] { moveRc = ZELSetPosition(r.idA, 6); });
    // Unplug as soon as the wheel has the move: the library is then in its
    // 200 ms wait and the wheel is turning.
    while (r.hub.Firmware(r.devA).MoveArguments().size() == movesBefore && NowUs() - t0 < 10000000) usleep(500);
    const bool movingAtUnplug = r.hub.Firmware(r.devA).Moving(NowMs());
    const bool unplugged = r.hub.Unplug(r.devA) && r.hub.WaitGone(r.devA, kKernelBoundMs);
    const uint64_t unplugMs = (NowUs() - t0) / 1000;
    mover.join();
    const uint64_t callMs = (NowUs() - t0) / 1000;
    Check(unplugged && movingAtUnplug, "A unplugged while turning, %llu ms into a ZELSetPosition of %llu ms",
          static_cast<unsigned long long>(unplugMs), static_cast<unsigned long long>(callMs));
    Check(moveRc == ZEL_OK, "that ZELSetPosition still succeeds (its move went out): %d", moveRc);
    int pos = 12345;
    rc = ZELGetPosition(r.idA, &pos);
    Check(rc == ZEL_ERR_REMOVED && pos == 12345, "next call on A: ZELGetPosition gives REMOVED, position untouched: %d",
          rc);
    unsigned char m1 = 9, m2 = 9, m3 = 9;
    rc = ZELGetFirmwareVersion(r.idA, &m1, &m2, &m3);
    Check(rc == ZEL_ERR_REMOVED && m1 == 9 && m2 == 9 && m3 == 9,
          "ZELGetFirmwareVersion on A: REMOVED, outputs untouched: %d", rc);
    const HidrawFds before = CountHidrawFds();
    const int n = ZELGetNum();
    const HidrawFds after = CountHidrawFds();
    Check(before.open == 2 && before.stale == 1 && after.open == 1 && after.stale == 0,
          "the sweep closes A's dead handle: hidraw handles %d (%d stale) -> %d (%d stale)", before.open, before.stale,
          after.open, after.stale);
    int first = -1;
    const ZEL_ERROR_CODE grc = ZELGetID(0, &first);
    Check(n == 1 && grc == ZEL_OK && first == r.idB, "ZELGetNum: %d wheel, index 0 is B (ID %d)", n, first);
    Check(ZELOpen(r.idA) == ZEL_ERR_BAD_ID, "A's ID %d is freed: ZELOpen gives BAD_ID", r.idA);
    Check(ZELGetPosition(r.idA, &pos) == ZEL_ERR_BAD_ID, "and ZELGetPosition(%d) gives BAD_ID", r.idA);
    Settle s = WaitSettled(r.idB);
    Check(s.rc == ZEL_OK && s.position == 4, "B stayed open and reads its slot: %d %d", s.rc, s.position);
    return true;
}

// A back: the lowest free ID, its alias kept, its move finished.
bool ReplugA(Rig& r) {
    ZEL_ERROR_CODE rc = ZEL_OK;
    unsigned char ma = 0, mi = 0, bu = 0;
    ZEL_INFO info;
    Check(r.hub.Plug(r.devA) && !r.hub.WaitForNode(r.devA, kKernelBoundMs).empty(), "A plugged in again");
    const int n = ZELGetNum();
    std::set<int> ids = CurrentIds(n);
    Check(n == 2 && ids.size() == 2 && ids.count(r.idB) == 1, "ZELGetNum: %d wheels, B keeps ID %d", n, r.idB);
    ids.erase(r.idB);
    r.newA = ids.empty() ? -1 : *ids.begin();
    Check(r.newA == r.idA, "A gets the lowest free ID again: %d", r.newA);
    rc = ZELOpen(r.newA);
    Check(rc == ZEL_OK, "ZELOpen on the replugged A: %d", rc);
    rc = ZELGetFirmwareVersion(r.newA, &ma, &mi, &bu);
    Check(rc == ZEL_OK && ma == 3 && mi == 1 && bu == 0, "it is A: firmware %d.%d.%d", ma, mi, bu);
    rc = ZELGetProperty(r.newA, &info);
    Check(rc == ZEL_OK && info.SlotCount == 7 && NameIs(info, "ZEL(KERNEL-1)"),
          "the wheel kept its alias across the unplug: \"%s\", %d slots", info.Name, info.SlotCount);
    Settle s = WaitSettled(r.newA);
    Check(s.rc == ZEL_OK && s.position == 6, "A finished the interrupted move on its own and reads %d", s.position);
    rc = ZELSetPosition(r.newA, 1);
    s = WaitSettled(r.newA);
    Check(rc == ZEL_OK && s.rc == ZEL_OK && s.position == 1, "and moves again: settles on %d", s.position);
    return true;
}

// B pulled out at rest, then plugged in again.
bool UnplugBAfterAMove(Rig& r) {
    ZEL_ERROR_CODE rc = ZEL_OK;
    rc = ZELSetPosition(r.idB, 1);
    Settle s = WaitSettled(r.idB);
    Check(rc == ZEL_OK && s.rc == ZEL_OK && s.position == 1, "B settles on 1");
    Check(r.hub.Unplug(r.devB) && r.hub.WaitGone(r.devB, kKernelBoundMs), "B unplugged while at rest");
    unsigned char m1 = 9, m2 = 9, m3 = 9;
    rc = ZELGetFirmwareVersion(r.idB, &m1, &m2, &m3);
    Check(rc == ZEL_ERR_REMOVED && m1 == 9 && m2 == 9 && m3 == 9,
          "next call on B: ZELGetFirmwareVersion gives REMOVED, outputs untouched: %d", rc);
    const int n = ZELGetNum();
    int first = -1;
    const ZEL_ERROR_CODE grc = ZELGetID(0, &first);
    Check(n == 1 && grc == ZEL_OK && first == r.newA, "ZELGetNum: %d wheel, index 0 is A (ID %d)", n, first);
    Check(ZELOpen(r.idB) == ZEL_ERR_BAD_ID, "B's ID %d is freed: ZELOpen gives BAD_ID", r.idB);
    rc = ZELGetFirmwareVersion(r.newA, &m1, &m2, &m3);
    Check(rc == ZEL_OK && m1 == 3, "A stayed open: %d", rc);

    Check(r.hub.Plug(r.devB) && !r.hub.WaitForNode(r.devB, kKernelBoundMs).empty(), "B plugged in again");
    const int n2 = ZELGetNum();
    std::set<int> ids = CurrentIds(n2);
    Check(n2 == 2 && ids == std::set<int>{r.newA, r.idB}, "ZELGetNum: %d wheels, B back on ID %d", n2, r.idB);
    rc = ZELOpen(r.idB);
    const ZEL_ERROR_CODE frc = ZELGetFirmwareVersion(r.idB, &m1, &m2, &m3);
    Check(rc == ZEL_OK && frc == ZEL_OK && m1 == 3 && m2 == 0 && m3 == 8, "replugged B opens: firmware %d.%d.%d", m1,
          m2, m3);
    return true;
}

// Both wheels closed, every device unplugged: nothing of them is left.
bool CloseAll(Rig& r) {
    Check(ZELClose(r.newA) == ZEL_OK && ZELClose(r.idB) == ZEL_OK, "both wheels closed");
    Check(CountHidrawFds().open == 0, "no hidraw handle left open by the library");
    Check(r.hub.Unplug(r.devA) && r.hub.Unplug(r.devB) && r.hub.Unplug(r.devOther), "all devices unplugged");
    const int none = ZELGetNum();
    Check(none == 0 && ZELOpen(r.newA) == ZEL_ERR_BAD_ID, "ZELGetNum with nothing plugged in: %d, IDs freed", none);
    return true;
}

// The cases of the main run, in order: each goes on from where the one before
// left the wheels, and one that returns false ends the run.
const struct {
    const char* title;
    bool (*run)(Rig&);
    bool usbOnly;  // what only a USB device can do to its host
} kMainCases[] = {
    {"enumeration", Enumeration, false},
    {"names before opening", NamesBeforeOpening, false},
    {"open with handshake", OpenWithHandshake, false},
    {"serial number and alias", SerialNumberAndAlias, false},
    {"moves", Moves, false},
    {"raw commands", RawCommands, false},
    {"benchmark (guest, real clock)", Benchmark, false},
    {"reopen", Reopen, false},
    {"unplug A during a move", UnplugADuringAMove, false},
    {"replug A", ReplugA, false},
    {"unplug B after a move", UnplugBAfterAMove, false},
    {"slow device", SlowDevice, false},
    {"USB stack cases", UsbStack, true},
    {"close", CloseAll, false},
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The devices made here are real to the kernel: only a throw-away guest
    // may run this.
    if (std::getenv("ZEL_VM_GUEST") == nullptr) {
        std::fprintf(stderr, "kernel_scenario: runs only inside the test VM (tests/vm/kernel_vm.sh)\n");
        return 2;
    }
    if (argc == 1) return zel::vmtest::RunEveryHost(argv[0]);
    // Started by this program as the other process of a case below.
    if (argc >= 3 && std::strcmp(argv[1], "--host") != 0) return ChildRole(argv[1], argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: kernel_scenario [--host uhid|usb|usb-out]\n");
        return 2;
    }
    std::string hostError;
    std::unique_ptr<WheelHost> host = zel::vmtest::MakeWheelHost(argv[2], &hostError);
    if (!host) {
        std::fprintf(stderr, "kernel_scenario: %s\n", hostError.c_str());
        return 2;
    }

    // A run may put the wall clock past 2038 first: the device nodes made from
    // here on carry times that a 32-bit time_t cannot hold.
    if (const char* clock = std::getenv("ZEL_VM_CLOCK")) {
        std::string clockError;
        const bool set = zel_vm::SetWallClock(clock, &clockError);
        if (!Check(set, "wall clock set to %s s after 1970%s%s", clock, set ? "" : ": ", clockError.c_str())) return 1;
    }

    WheelHost& hub = *host;
    DeviceConfig a = SevenSlotWheel("ZEL virtual wheel A");
    // Slow enough that a move is still under way well after the library's
    // 200 ms wait, however busy the emulated machine is.
    a.firmware.msPerSlot = 400;
    std::memcpy(a.firmware.alias, kFirstAlias, sizeof kFirstAlias - 1);
    // Its serial number, as the library reads it from the wheel, is also its
    // serial text on the bus (the USB serial string).
    a.serial = "123456789ABCDEFF";
    DeviceConfig b;
    b.name = "ZEL virtual wheel B";
    b.vendor = ZEL_VENDOR_ID;
    b.product = ZEL_PRODUCT_ID_2;
    b.firmware.slots = 5;
    b.firmware.major = 3;
    b.firmware.minor = 0;
    b.firmware.build = 8;  // before the serial-number and alias commands
    DeviceConfig other;
    other.name = "Other HID device";
    other.vendor = 0x16C0;
    other.product = 0x05DF;
    other.wheel = false;
    const int devA = hub.Add(a);
    const int devB = hub.Add(b);
    const int devOther = hub.Add(other);

    std::string error;
    const bool started = hub.Start(&error);
    if (!Check(started, "devices created on the %s host%s%s", hub.Kind(), error.empty() ? "" : ": ", error.c_str()))
        return 1;
    const std::string nodeA = hub.WaitForNode(devA, kKernelBoundMs);
    const std::string nodeB = hub.WaitForNode(devB, kKernelBoundMs);
    const std::string nodeOther = hub.WaitForNode(devOther, kKernelBoundMs);
    if (!Check(!nodeA.empty() && !nodeB.empty() && !nodeOther.empty(), "hidraw nodes appeared: A %s, B %s, other %s",
               nodeA.c_str(), nodeB.c_str(), nodeOther.c_str()))
        return 1;
    hid_init();

    Rig rig{hub, devA, devB, devOther, nodeA};
    for (const auto& c : kMainCases) {
        if (c.usbOnly && dynamic_cast<FfsHub*>(&hub) == nullptr) continue;
        Section(c.title);
        if (!c.run(rig)) return 1;
    }

    // On a wheel of its own, on a new host of the same kind. This host goes
    // first: on USB it frees its gadgets and their device controllers.
    const std::string kind = hub.Kind();
    host.reset();
    OwnerAndListingCases(kind);
    StagedFaultCases(kind);
    hid_exit();

    std::printf("\nkernel scenario: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
