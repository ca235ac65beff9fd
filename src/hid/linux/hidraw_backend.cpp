// Linux backend: HID interfaces are hidraw character devices, listed through
// libudev (which reads /sys directly, so no udev daemon is needed).
//
// Nothing here throws and nothing here holds global mutable state except the
// per-thread error, so enumerators and handles can be used from any thread.

#include "hid/hid.h"

#include "hid/linux/report_descriptor.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace zel {
namespace hid {

// Lives inside its enumerator, so a handle used after CloseInterface sees fd -1
// and fails with EBADF. Closing while another thread is mid-exchange on the
// same handle is excluded by the caller's per-device lock.
struct HidDevice {
    int fd;
};

struct HidPreparsed {
    ReportLengths lengths;
};

namespace {

// The listing count is handed out as one byte.
constexpr int kMaxInterfaces = 255;

// Devnodes are "/dev/hidrawN"; this leaves ample room.
constexpr size_t kMaxNodeLen = 64;

thread_local unsigned long t_lastError = 0;

void SetLastError(int error) {
    t_lastError = static_cast<unsigned long>(error);
}

// Copies a C string into a fixed buffer; false when it does not fit.
bool CopyString(char* dst, size_t capacity, const char* src) {
    const size_t len = std::strlen(src);
    if (len >= capacity) {
        return false;
    }
    std::memcpy(dst, src, len + 1);
    return true;
}

bool IsOpen(HidHandle handle) {
    return handle != nullptr && handle->fd >= 0;
}

}  // namespace

HidGuid HidGetHidGuid() {
    // Only an opaque value here: hidraw covers every HID interface.
    return HidGuid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}

struct CHidEnumerator::Impl {
    struct Entry {
        // The udev syspath names the hidraw node under its parent HID instance,
        // whose number changes on every connection, so the path never passes to
        // another device that later gets the same /dev/hidrawN.
        char path[kMaxPathLen];
        char devnode[kMaxNodeLen];
        dev_t devnum;
    };

    udev* context = nullptr;  // one per enumerator: libudev contexts are not shared across threads
    Entry entries[kMaxInterfaces];
    int count = 0;

    HidDevice device{-1};
    char openPath[kMaxPathLen] = {};

    // Whether the character device numbered devnum is, right now, the one at
    // syspath. Catches a node handed to a new connection between listing and open.
    bool DevnumBelongsTo(dev_t devnum, const char* syspath) {
        udev_device* dev = udev_device_new_from_devnum(context, 'c', devnum);
        if (dev == nullptr) {
            return false;
        }
        const char* current = udev_device_get_syspath(dev);
        const bool same = current != nullptr && std::strcmp(current, syspath) == 0;
        udev_device_unref(dev);
        return same;
    }
};

CHidEnumerator::CHidEnumerator(const HidGuid& guid) : m_impl(new (std::nothrow) Impl) {
    (void)guid;  // hidraw lists every HID interface; there is one class only
}

CHidEnumerator::~CHidEnumerator() {
    if (m_impl == nullptr) {
        return;
    }
    CloseInterface();
    if (m_impl->context != nullptr) {
        udev_unref(m_impl->context);
    }
    delete m_impl;
}

int CHidEnumerator::CountInterfaces() {
    if (m_impl == nullptr) {
        return -1;
    }
    Impl& impl = *m_impl;
    impl.count = 0;
    if (impl.context == nullptr) {
        impl.context = udev_new();
        if (impl.context == nullptr) {
            return -1;
        }
    }

    udev_enumerate* enumerate = udev_enumerate_new(impl.context);
    if (enumerate == nullptr) {
        return -1;
    }
    if (udev_enumerate_add_match_subsystem(enumerate, "hidraw") < 0 ||
        udev_enumerate_scan_devices(enumerate) < 0) {
        udev_enumerate_unref(enumerate);
        return -1;
    }

    udev_list_entry* item;
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumerate)) {
        if (impl.count == kMaxInterfaces) {
            break;
        }
        const char* name = udev_list_entry_get_name(item);
        if (name == nullptr) {
            continue;
        }
        udev_device* dev = udev_device_new_from_syspath(impl.context, name);
        if (dev == nullptr) {
            continue;  // gone while listing
        }
        Impl::Entry& entry = impl.entries[impl.count];
        const char* syspath = udev_device_get_syspath(dev);
        const char* devnode = udev_device_get_devnode(dev);
        if (syspath != nullptr && devnode != nullptr &&
            CopyString(entry.path, sizeof entry.path, syspath) &&
            CopyString(entry.devnode, sizeof entry.devnode, devnode)) {
            entry.devnum = udev_device_get_devnum(dev);
            ++impl.count;
        }
        udev_device_unref(dev);
    }
    udev_enumerate_unref(enumerate);
    return impl.count;
}

bool CHidEnumerator::OpenInterface(int i) {
    if (m_impl == nullptr) {
        return false;
    }
    CloseInterface();
    Impl& impl = *m_impl;
    if (i < 0 || i >= impl.count) {
        return false;
    }
    const Impl::Entry& entry = impl.entries[i];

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

    impl.device.fd = fd;
    std::memcpy(impl.openPath, entry.path, std::strlen(entry.path) + 1);
    TraceOpened(&impl.device, entry.devnode);
    return true;
}

void CHidEnumerator::CloseInterface() {
    if (m_impl == nullptr || m_impl->device.fd < 0) {
        return;
    }
    TraceClosed(&m_impl->device);
    // No retry on EINTR: Linux releases the descriptor even then.
    close(m_impl->device.fd);
    m_impl->device.fd = -1;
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

void HidFreePreparsedData(HidPreparsed* preparsed) {
    delete preparsed;
}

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
        SetLastError(EBADF);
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
        SetLastError(errno);
        return false;
    }
    if (static_cast<size_t>(written) != length) {
        SetLastError(EIO);  // the device took part of a report: treat as a failed transfer
        return false;
    }
    return true;
}

bool BackendGetInputReport(HidHandle handle, uint8_t* buffer, size_t length) {
    if (!IsOpen(handle)) {
        SetLastError(EBADF);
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
        SetLastError(errno);
        return false;
    }
    return true;
}

unsigned long HidLastError() {
    return t_lastError;
}

bool HidErrorIsDisconnected(unsigned long error) {
    // ENODEV: hidraw's answer once the device is gone, and the USB core's for
    // a detached device. ESHUTDOWN: the device or its host controller was torn
    // down under the transfer. Other errors (timeouts, stalls, protocol errors)
    // can clear on a retry, so they do not count.
    return error == static_cast<unsigned long>(ENODEV) || error == static_cast<unsigned long>(ESHUTDOWN);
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
