// Linux backend: HID interfaces are hidraw character devices, listed from
// /sys/class/hidraw (no udev daemon or library needed). The listing takes each
// device's IDs from its HID parent's name in /sys, so it opens no node: an
// open wakes a device from autosuspend, and usbhid makes the first open of a
// node wait for the device.
//
// Nothing here throws. The only global state is the per-thread error and the
// table of open devices that a forked child drops (below); enumerators and
// handles can be used from any thread.

#include "hid/hid.h"

#include "hid/linux/report_descriptor.h"
#include "hid/linux/sysfs_ids.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace zel {
namespace hid {

// Devnodes are "/dev/hidrawN"; this leaves ample room.
constexpr size_t kMaxNodeLen = 64;

// Lives inside its enumerator, so a handle used after CloseInterface sees fd -1
// and fails with EBADF. Closing while another thread is mid-exchange on the
// same handle is excluded by the caller's per-device lock.
struct HidDevice {
    int fd;
    // The node it was opened at, to tell after a failed transfer whether the
    // device is still there.
    char devnode[kMaxNodeLen];
    dev_t devnum;
    // Set in a forked child, whose copy of the opening was dropped: its
    // transfers fail as on a wheel that has gone.
    bool dropped;
};

struct HidPreparsed {
    ReportLengths lengths;
};

namespace {

const char kClassDir[] = "/sys/class/hidraw";
// Every HID device, bound to a driver or not, named "BBBB:VVVV:PPPP.NNNN".
const char kBusDir[] = "/sys/bus/hid/devices";

// The listing count is handed out as one byte.
constexpr int kMaxInterfaces = 255;

// How long a failed transfer waits for the device's node to go. A pulled USB
// device fails the transfer in flight (EPROTO, or ESHUTDOWN once its endpoints
// are flushed) before the hub reports the disconnect; uhid fails it (EIO) just
// before it removes the device. A port reset flushes the endpoints too, and
// the device comes back as it was: that failure waits the whole time and
// stays a plain failure.
constexpr int kRemovalWaitMs = 500;

thread_local unsigned long t_lastError = 0;

void SetLastError(int error) { t_lastError = static_cast<unsigned long>(error); }

// Copies a C string into a fixed buffer; false when it does not fit.
bool CopyString(char* dst, size_t capacity, const char* src) {
    const size_t len = std::strlen(src);
    if (len >= capacity) {
        return false;
    }
    std::memcpy(dst, src, len + 1);
    return true;
}

bool IsOpen(HidHandle handle) { return handle != nullptr && handle->fd >= 0; }

// The error of a transfer on a handle that is not open.
int NotOpenError(HidHandle handle) { return handle != nullptr && handle->dropped ? ENODEV : EBADF; }

// fork() without exec: a child gets a copy of every descriptor, and with it
// the open file that holds the wheel's lock, so it could drive a wheel its
// parent owns and would keep the lock after the parent's close. Every open
// device is listed here, and the child drops its copies at once: it closes
// them (the lock belongs to the open file, which the parent's descriptor keeps
// open, so the parent keeps its lock) and its calls on those wheels fail as on
// an unplugged wheel. Opening and closing take the table's lock, and so does
// fork, so that no descriptor is in the child unlisted.
constexpr int kMaxOpenDevices = 256;
pthread_mutex_t g_openLock = PTHREAD_MUTEX_INITIALIZER;
HidDevice* g_openDevices[kMaxOpenDevices];
pthread_once_t g_forkOnce = PTHREAD_ONCE_INIT;

void LockOpenDevices() { pthread_mutex_lock(&g_openLock); }
void UnlockOpenDevices() { pthread_mutex_unlock(&g_openLock); }
// Only the forking thread runs in the child: nobody else is inside the table.
void DropOpenDevicesInChild() {
    for (HidDevice*& device : g_openDevices) {
        if (device == nullptr) {
            continue;
        }
        close(device->fd);
        device->fd = -1;
        device->dropped = true;
        device = nullptr;
    }
    pthread_mutex_unlock(&g_openLock);
}
void WatchForks() { pthread_atfork(LockOpenDevices, UnlockOpenDevices, DropOpenDevicesInChild); }

// Under g_openLock.
bool ListOpenDevice(HidDevice* device) {
    for (HidDevice*& slot : g_openDevices) {
        if (slot == nullptr) {
            slot = device;
            return true;
        }
    }
    return false;
}
void UnlistOpenDevice(const HidDevice* device) {
    for (HidDevice*& slot : g_openDevices) {
        if (slot == device) {
            slot = nullptr;
        }
    }
}

// A uevent file of /sys is a few hundred bytes.
constexpr size_t kUeventMax = 4096;

// Reads a whole (small) sysfs file as text; false when it cannot be read.
bool ReadSysfsFile(const char* path, char* text, size_t capacity) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    size_t used = 0;
    while (used + 1 < capacity) {
        const ssize_t n = read(fd, text + used, capacity - 1 - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    close(fd);
    text[used] = '\0';
    return used > 0;
}

// The value of KEY=value in a uevent text, copied out; false when absent or
// too long.
bool UeventValue(const char* text, const char* key, char* value, size_t capacity) {
    const size_t keyLen = std::strlen(key);
    for (const char* line = text; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        const size_t len = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        if (len > keyLen && std::strncmp(line, key, keyLen) == 0 && line[keyLen] == '=') {
            const size_t valueLen = len - keyLen - 1;
            if (valueLen == 0 || valueLen >= capacity) {
                return false;
            }
            std::memcpy(value, line + keyLen + 1, valueLen);
            value[valueLen] = '\0';
            return true;
        }
        line += len;
        if (*line == '\n') {
            ++line;
        }
    }
    return false;
}

bool UeventNumber(const char* text, const char* key, unsigned* number) {
    char value[16];
    if (!UeventValue(text, key, value, sizeof value)) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || parsed > 0xFFFFFFFFul) {
        return false;
    }
    *number = static_cast<unsigned>(parsed);
    return true;
}

// Where the entry NAME of the /sys/class directory CLASSDIR (open as DIRFD)
// points, as an absolute path: one readlink, its "../" steps taken against
// that directory. Within /sys/devices there are no further links, so this is
// the path realpath would give.
bool ResolveClassLink(int dirFd, const char* classDir, const char* name, char* out, size_t capacity) {
    char target[PATH_MAX];
    const ssize_t n = readlinkat(dirFd, name, target, sizeof target - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    if (target[0] == '/') {
        return CopyString(out, capacity, target);
    }
    if (!CopyString(out, capacity, classDir)) {
        return false;
    }
    size_t len = std::strlen(out);
    for (char* part = target; *part != '\0';) {
        char* slash = std::strchr(part, '/');
        const size_t partLen = slash != nullptr ? static_cast<size_t>(slash - part) : std::strlen(part);
        if (partLen == 2 && part[0] == '.' && part[1] == '.') {
            char* up = std::strrchr(out, '/');
            if (up == nullptr || up == out) {
                return false;
            }
            *up = '\0';
            len = static_cast<size_t>(up - out);
        } else if (partLen > 0 && !(partLen == 1 && part[0] == '.')) {
            if (len + 1 + partLen >= capacity) {
                return false;
            }
            out[len++] = '/';
            std::memcpy(out + len, part, partLen);
            len += partLen;
            out[len] = '\0';
        }
        part += partLen;
        if (*part == '/') {
            ++part;
        }
    }
    return true;
}

uint64_t MonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Whether the device behind an open handle has been removed: hidraw answers
// ENODEV on the handle from the moment of the disconnect, and the node goes
// (or is given to another device) right after.
bool DeviceRemoved(const HidDevice& device) {
    hidraw_devinfo info;
    if (ioctl(device.fd, HIDIOCGRAWINFO, &info) < 0 && errno == ENODEV) {
        return true;
    }
    struct stat st;
    if (stat(device.devnode, &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    return !S_ISCHR(st.st_mode) || st.st_rdev != device.devnum;
}

// After a transfer failed for a reason other than a disconnect: whether the
// device has gone all the same. The removal may trail the failure by a moment,
// so this waits for it, woken by the node's directory, for kRemovalWaitMs.
bool RemovedAfterFailure(const HidDevice& device) {
    if (DeviceRemoved(device)) {
        return true;
    }
    char dir[kMaxNodeLen];
    std::memcpy(dir, device.devnode, sizeof dir);
    char* slash = std::strrchr(dir, '/');
    if (slash == nullptr || slash == dir) {
        return false;
    }
    *slash = '\0';
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) {
        return false;
    }
    bool removed = false;
    if (inotify_add_watch(watch, dir, IN_DELETE | IN_CREATE | IN_MOVED_FROM | IN_DELETE_SELF) >= 0) {
        // Looked at again once the watch is in place, so no removal slips by.
        removed = DeviceRemoved(device);
        const uint64_t deadline = MonotonicMs() + kRemovalWaitMs;
        while (!removed) {
            const uint64_t now = MonotonicMs();
            if (now >= deadline) {
                break;
            }
            pollfd pfd{watch, POLLIN, 0};
            const int ready = poll(&pfd, 1, static_cast<int>(deadline - now));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                break;
            }
            alignas(inotify_event) char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
            removed = DeviceRemoved(device);
        }
    }
    close(watch);
    // Where /dev is no devtmpfs (a container's copy), no node goes; the handle
    // still answers ENODEV once the kernel has let the device go.
    return removed || DeviceRemoved(device);
}

// Records the error of a failed transfer, as a disconnect when the device has
// gone under it. Only ENODEV says so by itself: every other error, ESHUTDOWN
// included, is also what a device still present gives.
void SetTransferError(const HidDevice& device, int error) {
    if (error != ENODEV && RemovedAfterFailure(device)) {
        error = ENODEV;
    }
    SetLastError(error);
}

}  // namespace

HidGuid HidGetHidGuid() {
    // Only an opaque value here: hidraw covers every HID interface.
    return HidGuid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}

struct CHidEnumerator::Impl {
    struct Entry {
        // The syspath names the hidraw node under its parent HID instance,
        // whose number changes on every connection, so the path never passes to
        // another device that later gets the same /dev/hidrawN.
        char path[kMaxPathLen];
        bool idsKnown;  // the HID parent gave its IDs
        uint16_t vendorId;
        uint16_t productId;
        // The node's name and number, read only for an entry that is asked
        // about (a wheel, as a rule): most HID nodes are passed over on their
        // IDs alone.
        enum class Node : uint8_t { Unread, Known, Unknown };
        Node node;
        char devnode[kMaxNodeLen];
        dev_t devnum;
    };

    // The IDs a listing may keep to (ListOnlyIds); none: every node.
    const HidIds* only = nullptr;
    int onlyCount = 0;

    Entry entries[kMaxInterfaces];
    // entries in syspath order: the listing's index i is entries[order[i]].
    uint8_t order[kMaxInterfaces];
    int count = 0;

    HidDevice device{-1, {}, 0, false};
    char openPath[kMaxPathLen] = {};

    // Whether the character device numbered devnum is, right now, the one at
    // syspath. Catches a node handed to a new connection between listing and open.
    static bool DevnumBelongsTo(dev_t devnum, const char* syspath) {
        char link[64];
        std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u", major(devnum), minor(devnum));
        char current[PATH_MAX];
        return realpath(link, current) != nullptr && std::strcmp(current, syspath) == 0;
    }

    const Entry* At(int i) const { return i >= 0 && i < count ? &entries[order[i]] : nullptr; }

    // Fills entry's path and IDs from the hidraw node's link in /sys; false
    // when it has gone meanwhile or cannot be named.
    static bool ReadEntry(int classFd, const char* className, Entry* entry);
    // The entry's device node and number, read on first use; false when the
    // node's uevent cannot be read (the device has gone).
    static bool ReadNode(Entry* entry);

    bool Wanted(uint16_t vendorId, uint16_t productId) const {
        for (int k = 0; k < onlyCount; ++k) {
            if (only[k].vendorId == vendorId && only[k].productId == productId) {
                return true;
            }
        }
        return false;
    }

    // The listing kept to the wanted IDs: the HID devices' names, all in one
    // directory, carry their IDs, so a device of other IDs costs nothing
    // beyond its directory entry. -1 where that cannot be told for every
    // device (no such directory, a name that does not parse): then the
    // hidraw class is listed in full.
    int ListWanted();
    // Fills entry with the hidraw node of the HID device NAME of the bus
    // directory (open as busFd); false when it has none.
    static bool ReadWanted(int busFd, const char* name, uint16_t vendorId, uint16_t productId, Entry* entry);

    // Puts the listing in syspath order, so that it does not depend on the
    // order in which /sys happens to hand out its directory.
    void SortByPath();

    bool Open(int i, bool claim);
    bool OpenListed(Entry& entry, bool claim);
};

bool CHidEnumerator::Impl::ReadEntry(int classFd, const char* className, Entry* entry) {
    // One readlink: the node's syspath, whose HID parent's directory name
    // carries the IDs whatever the transport (USB, Bluetooth, uhid). Where it
    // does not parse, the parent's uevent is read for them; a node whose
    // parent gives no IDs at all is opened to ask it.
    if (!ResolveClassLink(classFd, kClassDir, className, entry->path, sizeof entry->path)) {
        return false;
    }
    entry->node = Entry::Node::Unread;
    entry->idsKnown = HidIdsFromNodePath(entry->path, &entry->vendorId, &entry->productId);
    if (!entry->idsKnown) {
        char file[kMaxPathLen + 16];
        char text[kUeventMax];
        char hidId[64];
        std::snprintf(file, sizeof file, "%s/device/uevent", entry->path);
        entry->idsKnown = ReadSysfsFile(file, text, sizeof text) && UeventValue(text, "HID_ID", hidId, sizeof hidId) &&
                          ParseHidId(hidId, &entry->vendorId, &entry->productId);
    }
    return true;
}

bool CHidEnumerator::Impl::ReadNode(Entry* entry) {
    if (entry->node == Entry::Node::Unread) {
        char file[kMaxPathLen + 16];
        char text[kUeventMax];
        char devname[kMaxNodeLen];
        unsigned devMajor = 0, devMinor = 0;
        std::snprintf(file, sizeof file, "%s/uevent", entry->path);
        const bool known = ReadSysfsFile(file, text, sizeof text) &&
                           UeventValue(text, "DEVNAME", devname, sizeof devname) &&
                           UeventNumber(text, "MAJOR", &devMajor) && UeventNumber(text, "MINOR", &devMinor) &&
                           std::snprintf(entry->devnode, sizeof entry->devnode, "/dev/%s", devname) <
                               static_cast<int>(sizeof entry->devnode);
        entry->devnum = makedev(devMajor, devMinor);
        entry->node = known ? Entry::Node::Known : Entry::Node::Unknown;
    }
    return entry->node == Entry::Node::Known;
}

namespace {
// Paths compared component by component, as udev orders its listings (so the
// front ends, which list through udev, see the wheels in the library's order):
// "1-1/..." before "1-1.2/...". That is a byte comparison with '/' lowest.
int ComparePaths(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int ca = *a == '/' ? 1 : static_cast<unsigned char>(*a);
        const int cb = *b == '/' ? 1 : static_cast<unsigned char>(*b);
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
}
}  // namespace

void CHidEnumerator::Impl::SortByPath() {
    // Insertion sort of the order: a listing holds a few dozen nodes at most,
    // and it needs no memory. The entries themselves stay where they are.
    for (int i = 0; i < count; ++i) {
        order[i] = static_cast<uint8_t>(i);
    }
    for (int i = 1; i < count; ++i) {
        const uint8_t moving = order[i];
        int j = i;
        while (j > 0 && ComparePaths(entries[order[j - 1]].path, entries[moving].path) > 0) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = moving;
    }
}

CHidEnumerator::CHidEnumerator(const HidGuid& guid) : m_impl(new (std::nothrow) Impl) {
    (void)guid;  // hidraw lists every HID interface; there is one class only
}

CHidEnumerator::~CHidEnumerator() {
    if (m_impl == nullptr) {
        return;
    }
    CloseInterface();
    delete m_impl;
}

void CHidEnumerator::ListOnlyIds(const HidIds* ids, int count) {
    if (m_impl == nullptr) {
        return;
    }
    m_impl->only = count > 0 ? ids : nullptr;
    m_impl->onlyCount = ids != nullptr && count > 0 ? count : 0;
}

bool CHidEnumerator::Impl::ReadWanted(int busFd, const char* name, uint16_t vendorId, uint16_t productId,
                                      Entry* entry) {
    char device[kMaxPathLen];
    if (!ResolveClassLink(busFd, kBusDir, name, device, sizeof device)) {
        return false;
    }
    char dirPath[kMaxPathLen + 16];
    std::snprintf(dirPath, sizeof dirPath, "%s/hidraw", device);
    DIR* dir = opendir(dirPath);
    if (dir == nullptr) {
        return false;  // no hidraw node: not bound, or going
    }
    bool found = false;
    while (const dirent* item = readdir(dir)) {
        if (std::strncmp(item->d_name, "hidraw", 6) == 0 &&
            std::snprintf(entry->path, sizeof entry->path, "%s/%s", dirPath, item->d_name) <
                static_cast<int>(sizeof entry->path)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    if (!found) {
        return false;
    }
    entry->node = Entry::Node::Unread;
    entry->idsKnown = true;
    entry->vendorId = vendorId;
    entry->productId = productId;
    return true;
}

int CHidEnumerator::Impl::ListWanted() {
    count = 0;
    DIR* dir = opendir(kBusDir);
    if (dir == nullptr) {
        return -1;
    }
    for (;;) {
        errno = 0;
        const dirent* item = readdir(dir);
        if (item == nullptr) {
            if (errno != 0) {
                closedir(dir);
                count = 0;
                return -1;
            }
            break;
        }
        if (item->d_name[0] == '.') {
            continue;
        }
        uint16_t vendorId = 0, productId = 0;
        if (!HidIdsFromDeviceName(item->d_name, &vendorId, &productId)) {
            closedir(dir);
            count = 0;
            return -1;
        }
        if (Wanted(vendorId, productId) && count < kMaxInterfaces &&
            ReadWanted(dirfd(dir), item->d_name, vendorId, productId, &entries[count])) {
            ++count;
        }
    }
    closedir(dir);
    SortByPath();
    return count;
}

int CHidEnumerator::CountInterfaces() {
    if (m_impl == nullptr) {
        return -1;
    }
    Impl& impl = *m_impl;
    if (impl.onlyCount > 0) {
        const int wanted = impl.ListWanted();
        if (wanted >= 0) {
            return wanted;
        }
    }
    impl.count = 0;
    DIR* dir = opendir(kClassDir);
    if (dir == nullptr) {
        // No hidraw class at all: the kernel has no HID device to show.
        return errno == ENOENT ? 0 : -1;
    }
    while (impl.count < kMaxInterfaces) {
        errno = 0;
        const dirent* item = readdir(dir);
        if (item == nullptr) {
            if (errno != 0) {
                closedir(dir);
                impl.count = 0;
                return -1;
            }
            break;
        }
        if (item->d_name[0] == '.') {
            continue;
        }
        if (Impl::ReadEntry(dirfd(dir), item->d_name, &impl.entries[impl.count])) {
            ++impl.count;
        }
    }
    closedir(dir);
    impl.SortByPath();
    return impl.count;
}

const char* CHidEnumerator::ListedPath(int i) const {
    const Impl::Entry* entry = m_impl != nullptr ? m_impl->At(i) : nullptr;
    return entry != nullptr ? entry->path : nullptr;
}

bool CHidEnumerator::ListedIds(int i, uint16_t* vendorId, uint16_t* productId) const {
    const Impl::Entry* entry = m_impl != nullptr ? m_impl->At(i) : nullptr;
    if (entry == nullptr || !entry->idsKnown || vendorId == nullptr || productId == nullptr) {
        return false;
    }
    *vendorId = entry->vendorId;
    *productId = entry->productId;
    return true;
}

bool CHidEnumerator::ListedOpenable(int i) const {
    Impl::Entry* entry =
        m_impl != nullptr && i >= 0 && i < m_impl->count ? &m_impl->entries[m_impl->order[i]] : nullptr;
    // The effective IDs decide, as they do for open() itself.
    return entry != nullptr && Impl::ReadNode(entry) &&
           faccessat(AT_FDCWD, entry->devnode, R_OK | W_OK, AT_EACCESS) == 0;
}

bool CHidEnumerator::OpenInterface(int i) {
    if (m_impl == nullptr) {
        return false;
    }
    CloseInterface();
    return m_impl->Open(i, false);
}

bool CHidEnumerator::ClaimInterface(int i) {
    if (m_impl == nullptr) {
        return false;
    }
    CloseInterface();
    return m_impl->Open(i, true);
}

bool CHidEnumerator::Impl::Open(int i, bool claim) {
    Impl& impl = *this;
    if (i < 0 || i >= impl.count) {
        return false;
    }
    Impl::Entry& entry = impl.entries[impl.order[i]];
    if (!ReadNode(&entry)) {
        return false;
    }

    pthread_once(&g_forkOnce, WatchForks);
    // From the open to the listing, no fork copies the descriptor unlisted.
    LockOpenDevices();
    const bool opened = OpenListed(entry, claim);
    UnlockOpenDevices();
    return opened;
}

bool CHidEnumerator::Impl::OpenListed(Entry& entry, bool claim) {
    Impl& impl = *this;
    int fd;
    do {
        fd = open(entry.devnode, O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }

    // The node name may have been reused by another connection since the
    // listing: it must still be the same character device, and that device
    // must still sit at the listed syspath.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != entry.devnum ||
        !impl.DevnumBelongsTo(st.st_rdev, entry.path)) {
        close(fd);
        return false;
    }
    // One owner per wheel: another process that sends its commands in the
    // middle of an exchange would read the replies meant for this one. The
    // lock lasts as long as this descriptor; a refused opener has sent nothing.
    if (claim) {
        int locked;
        do {
            locked = flock(fd, LOCK_EX | LOCK_NB);
        } while (locked < 0 && errno == EINTR);
        if (locked < 0) {
            close(fd);
            return false;
        }
    }

    // A full table (more open devices than wheels can be) is refused rather
    // than left for a child to inherit.
    if (!ListOpenDevice(&impl.device)) {
        close(fd);
        return false;
    }
    impl.device.fd = fd;
    impl.device.dropped = false;
    std::memcpy(impl.device.devnode, entry.devnode, sizeof entry.devnode);
    impl.device.devnum = entry.devnum;
    std::memcpy(impl.openPath, entry.path, std::strlen(entry.path) + 1);
    TraceOpened(&impl.device, entry.devnode);
    return true;
}

void CHidEnumerator::CloseInterface() {
    if (m_impl == nullptr) {
        return;
    }
    // A forked child's dropped copy: nothing of it is left to close.
    m_impl->device.dropped = false;
    if (m_impl->device.fd < 0) {
        return;
    }
    TraceClosed(&m_impl->device);
    LockOpenDevices();
    UnlistOpenDevice(&m_impl->device);
    // No retry on EINTR: Linux releases the descriptor even then.
    close(m_impl->device.fd);
    m_impl->device.fd = -1;
    UnlockOpenDevices();
    m_impl->openPath[0] = '\0';
}

HidHandle CHidEnumerator::Handle() const {
    if (m_impl == nullptr || m_impl->device.fd < 0) {
        return nullptr;
    }
    return &m_impl->device;
}

const char* CHidEnumerator::DevicePath() const {
    if (m_impl == nullptr || m_impl->device.fd < 0) {
        return "";
    }
    return m_impl->openPath;
}

bool HidGetAttributes(HidHandle handle, uint16_t* vendorId, uint16_t* productId) {
    if (!IsOpen(handle) || vendorId == nullptr || productId == nullptr) {
        return false;
    }
    hidraw_devinfo info;
    std::memset(&info, 0, sizeof info);
    if (ioctl(handle->fd, HIDIOCGRAWINFO, &info) < 0) {
        return false;
    }
    *vendorId = static_cast<uint16_t>(info.vendor);
    *productId = static_cast<uint16_t>(info.product);
    return true;
}

bool HidGetPreparsedData(HidHandle handle, HidPreparsed** preparsed) {
    if (preparsed == nullptr) {
        return false;
    }
    *preparsed = nullptr;
    if (!IsOpen(handle)) {
        return false;
    }

    int size = 0;
    if (ioctl(handle->fd, HIDIOCGRDESCSIZE, &size) < 0 || size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
        return false;
    }
    hidraw_report_descriptor descriptor;  // about 4 KiB, fine on the stack
    std::memset(&descriptor, 0, sizeof descriptor);
    descriptor.size = static_cast<__u32>(size);
    if (ioctl(handle->fd, HIDIOCGRDESC, &descriptor) < 0) {
        return false;
    }

    ReportLengths lengths;
    if (!ParseReportLengths(descriptor.value, descriptor.size, &lengths)) {
        return false;
    }
    HidPreparsed* result = new (std::nothrow) HidPreparsed;
    if (result == nullptr) {
        return false;
    }
    result->lengths = lengths;
    *preparsed = result;
    return true;
}

void HidFreePreparsedData(HidPreparsed* preparsed) { delete preparsed; }

bool HidGetCaps(const HidPreparsed* preparsed, HidCaps* caps) {
    if (preparsed == nullptr || caps == nullptr) {
        return false;
    }
    caps->InputReportByteLength = preparsed->lengths.input;
    caps->OutputReportByteLength = preparsed->lengths.output;
    return true;
}

bool BackendSetOutputReport(HidHandle handle, const uint8_t* buffer, size_t length) {
    if (!IsOpen(handle)) {
        SetLastError(NotOpenError(handle));
        return false;
    }
    // A report is at least its ID byte.
    if (buffer == nullptr || length == 0) {
        SetLastError(EINVAL);
        return false;
    }
    // hidraw sends this on the interrupt OUT pipe, or as Set_Report(Output)
    // when the interface has none.
    ssize_t written;
    do {
        written = write(handle->fd, buffer, length);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        SetTransferError(*handle, errno);
        return false;
    }
    if (static_cast<size_t>(written) != length) {
        SetTransferError(*handle, EIO);  // the device took part of a report: treat as a failed transfer
        return false;
    }
    return true;
}

bool BackendGetInputReport(HidHandle handle, uint8_t* buffer, size_t length) {
    if (!IsOpen(handle)) {
        SetLastError(NotOpenError(handle));
        return false;
    }
    // The length travels in the 14-bit size field of the request code; a larger
    // one would corrupt the code itself.
    if (buffer == nullptr || length == 0 || length > static_cast<size_t>(_IOC_SIZEMASK)) {
        SetLastError(EINVAL);
        return false;
    }
    // Get_Report(Input) on the control pipe: the device's current report, not
    // whatever is queued from the interrupt stream.
    int rc;
    do {
        rc = ioctl(handle->fd, HIDIOCGINPUT(length), buffer);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        SetTransferError(*handle, errno);
        return false;
    }
    return true;
}

unsigned long HidLastError() { return t_lastError; }

bool HidErrorIsDisconnected(unsigned long error) {
    // ENODEV: hidraw's answer once the device is gone, and the USB core's for
    // a detached device; also what a failed transfer is recorded as when the
    // device turns out to have gone under it. Other errors (timeouts, stalls,
    // protocol errors, ESHUTDOWN from a port reset) on a device still present
    // can clear on a retry.
    return error == static_cast<unsigned long>(ENODEV);
}

void BackendSleepMs(unsigned milliseconds) {
    timespec request;
    request.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    request.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    timespec remaining;
    // clock_nanosleep returns the error rather than setting errno. A signal
    // ends the sleep early; carry on with what is left of it.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) {
        request = remaining;
    }
}

}  // namespace hid
}  // namespace zel
