// Windows backend: HID interfaces are listed through SetupAPI's device
// interface class and driven through hid.dll's HidD_*/HidP_* services.
//
// Nothing here throws and nothing here holds global mutable state except the
// per-thread error, so enumerators and handles can be used from any thread.

#include "hid/hid.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <setupapi.h>

// mingw's HID headers declare C functions without a linkage guard of their own.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace zel {
namespace hid {

// Lives inside its enumerator, so a handle used after CloseInterface sees
// INVALID_HANDLE_VALUE and fails cleanly. Closing while another thread is
// mid-exchange on the same handle is excluded by the caller's per-device lock.
struct HidDevice {
    HANDLE handle;
};

struct HidPreparsed {
    PHIDP_PREPARSED_DATA data;
};

namespace {

// The listing count is handed out as one byte.
constexpr int kMaxInterfaces = 255;

thread_local unsigned long t_lastError = 0;

// Records the error of the call that just failed, before anything else can
// overwrite the thread's last-error value.
void CaptureLastError() { t_lastError = static_cast<unsigned long>(GetLastError()); }

void CaptureError(DWORD error) { t_lastError = static_cast<unsigned long>(error); }

GUID ToSystemGuid(const HidGuid& guid) {
    GUID out;
    out.Data1 = guid.data1;
    out.Data2 = guid.data2;
    out.Data3 = guid.data3;
    std::memcpy(out.Data4, guid.data4, sizeof out.Data4);
    return out;
}

// Whether a length passes the services' ULONG parameter unchanged; always so
// where size_t is 32 bits wide.
template <typename Size>
bool FitsUlong(Size length) {
    if constexpr (sizeof(Size) > sizeof(ULONG)) {
        return length <= static_cast<Size>(MAXDWORD);
    } else {
        return true;
    }
}

bool IsOpen(HidHandle handle) { return handle != nullptr && handle->handle != INVALID_HANDLE_VALUE; }

// Room for the fixed head of the detail record plus a path of kMaxPathLen
// bytes, terminator included; DWORD storage keeps the record aligned.
constexpr size_t kDetailBytes = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + kMaxPathLen;
using DetailBuffer = DWORD[(kDetailBytes + sizeof(DWORD) - 1) / sizeof(DWORD)];

// Walks the present interfaces of the class in the system's order and calls
// visit(index, path) for each one that is listed. An interface whose path does
// not fit kMaxPathLen bytes, or whose details cannot be read, is not listed.
// Returns how many were listed (at most kMaxInterfaces), or -1 when the class
// cannot be listed at all.
template <typename Visit>
int ListInterfaces(const GUID& guid, Visit&& visit) {
    GUID classGuid = guid;
    HDEVINFO set = SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return -1;
    }

    DetailBuffer storage;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage);
    // The path runs past the record's declared one-byte array, inside storage.
    char* path = reinterpret_cast<char*>(storage) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

    int listed = 0;
    for (DWORD member = 0; listed < kMaxInterfaces; ++member) {
        SP_DEVICE_INTERFACE_DATA data;
        std::memset(&data, 0, sizeof data);
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, member, &data)) {
            break;  // ERROR_NO_MORE_ITEMS, or the set itself is unusable
        }
        std::memset(storage, 0, sizeof storage);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        // Fails with ERROR_INSUFFICIENT_BUFFER when the path is too long.
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, static_cast<DWORD>(kDetailBytes), nullptr, nullptr)) {
            continue;
        }
        path[kMaxPathLen - 1] = '\0';
        visit(listed++, static_cast<const char*>(path));
    }
    SetupDiDestroyDeviceInfoList(set);
    return listed;
}

}  // namespace

HidGuid HidGetHidGuid() {
    GUID guid;
    HidD_GetHidGuid(&guid);
    HidGuid out;
    out.data1 = guid.Data1;
    out.data2 = guid.Data2;
    out.data3 = guid.Data3;
    std::memcpy(out.data4, guid.Data4, sizeof out.data4);
    return out;
}

struct CHidEnumerator::Impl {
    GUID guid;
    // The paths of the last listing, to tell whether interface i is still the
    // same interface when it is opened.
    char paths[kMaxInterfaces][kMaxPathLen];
    int count = 0;

    HidDevice device{INVALID_HANDLE_VALUE};
    char openPath[kMaxPathLen] = {};
    // Held with a claimed handle: the machine-wide name of its ownership.
    HANDLE ownerMark = nullptr;
};

namespace {
bool OpenListed(CHidEnumerator::Impl& impl, int i, bool claim);

// "<scope>\ZEL_filter.wheel.<hash>", from the device path as Windows
// compares it (without regard to case); a name may not hold the path's
// backslashes.
void OwnerMarkName(const char* path, const char* scope, char* name, size_t size) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (const char* p = path; *p != '\0'; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    static const char kDigits[] = "0123456789abcdef";
    char hex[17];
    for (int k = 15; k >= 0; --k) {
        hex[k] = kDigits[hash & 0xF];
        hash >>= 4;
    }
    hex[16] = '\0';
    std::snprintf(name, size, "%s\\ZEL_filter.wheel.%s", scope, hex);
}

// A new owner mark for the device, or null when the mark exists already or
// cannot be made. The machine-wide name is tried first; where a sandbox has
// no global namespace at all, the session's guards the wheel within it.
HANDLE ClaimOwnerMark(const char* path) {
    static const char* const kScopes[] = {"Global", "Local"};
    for (const char* scope : kScopes) {
        char name[80];
        OwnerMarkName(path, scope, name, sizeof name);
        SetLastError(ERROR_SUCCESS);
        HANDLE mark = CreateMutexA(nullptr, FALSE, name);
        const DWORD error = GetLastError();
        if (mark != nullptr && error != ERROR_ALREADY_EXISTS) {
            return mark;
        }
        if (mark != nullptr) {
            CloseHandle(mark);
            return nullptr;
        }
        // Denied, or a name taken by an object of another type: held.
        if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) {
            return nullptr;
        }
    }
    return nullptr;
}
}  // namespace

CHidEnumerator::CHidEnumerator(const HidGuid& guid) : m_impl(new (std::nothrow) Impl) {
    if (m_impl != nullptr) {
        m_impl->guid = ToSystemGuid(guid);
    }
}

CHidEnumerator::~CHidEnumerator() {
    if (m_impl == nullptr) {
        return;
    }
    CloseInterface();
    delete m_impl;
}

int CHidEnumerator::CountInterfaces() {
    if (m_impl == nullptr) {
        return -1;
    }
    Impl& impl = *m_impl;
    impl.count = ListInterfaces(impl.guid, [&impl](int index, const char* path) {
        // The listing guarantees the path and its terminator fit.
        std::memset(impl.paths[index], 0, kMaxPathLen);
        std::memcpy(impl.paths[index], path, std::strlen(path) + 1);
    });
    return impl.count;
}

const char* CHidEnumerator::ListedPath(int i) const {
    if (m_impl == nullptr || i < 0 || i >= m_impl->count) {
        return nullptr;
    }
    return m_impl->paths[i];
}

// The IDs come from HidD_GetAttributes on an open handle only.
bool CHidEnumerator::ListedIds(int, uint16_t*, uint16_t*) const { return false; }

bool CHidEnumerator::ListedOpenable(int) const { return true; }

// The listing knows no IDs, so it leaves nothing out.
void CHidEnumerator::ListOnlyIds(const HidIds*, int) {}

bool CHidEnumerator::OpenInterface(int i) {
    if (m_impl == nullptr) {
        return false;
    }
    CloseInterface();
    return OpenListed(*m_impl, i, false);
}

bool CHidEnumerator::ClaimInterface(int i) {
    if (m_impl == nullptr) {
        return false;
    }
    CloseInterface();
    return OpenListed(*m_impl, i, true);
}

namespace {
bool OpenListed(CHidEnumerator::Impl& impl, int i, bool claim) {
    if (i < 0 || i >= impl.count) {
        return false;
    }

    // Indices shift when an interface arrives or leaves, so interface i is
    // only the one counted when the listing is the same size and still holds
    // the same path at i.
    bool samePath = false;
    const int now = ListInterfaces(impl.guid, [&](int index, const char* path) {
        if (index == i) {
            samePath = std::strcmp(path, impl.paths[i]) == 0;
        }
    });
    if (now != impl.count || !samePath) {
        return false;
    }

    // The owner's handle reads and writes and shares nothing: a second opener,
    // in any process, is refused (ERROR_SHARING_VIOLATION) and sends nothing.
    // A handle that only reads the attributes asks for no access at all, so
    // it opens beside an owner and a listing still finds an owned wheel.
    // Opened in overlapped mode; the HidD_ report transfers used here are
    // synchronous on any handle. Neither this handle nor the mark below is
    // inheritable (no security attributes), so a process this one starts
    // gets no copy of the opening, whatever it asks CreateProcess for; there
    // is no fork to copy it otherwise.
    const DWORD access = claim ? GENERIC_READ | GENERIC_WRITE : 0;
    const DWORD share = claim ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE handle = CreateFileA(impl.paths[i], access, share, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Besides the share mode, a named object marks the ownership, so that a
    // system that grants a second unshared handle (wine does) still refuses
    // the second owner. It lasts while its handle does, so it goes with the
    // owning process however that ends. Any program can make an object of
    // that name, so a mark that cannot be had for any reason (it exists, it
    // is of another type, its access is denied) counts as another owner:
    // the wheel is reported as in use, never shared.
    if (claim) {
        HANDLE mark = ClaimOwnerMark(impl.paths[i]);
        if (mark == nullptr) {
            CloseHandle(handle);
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
        impl.ownerMark = mark;
    }
    impl.device.handle = handle;
    std::memcpy(impl.openPath, impl.paths[i], kMaxPathLen);
    TraceOpened(&impl.device, impl.openPath);
    return true;
}
}  // namespace

void CHidEnumerator::CloseInterface() {
    if (m_impl == nullptr || m_impl->device.handle == INVALID_HANDLE_VALUE) {
        return;
    }
    TraceClosed(&m_impl->device);
    CloseHandle(m_impl->device.handle);
    if (m_impl->ownerMark != nullptr) {
        CloseHandle(m_impl->ownerMark);
        m_impl->ownerMark = nullptr;
    }
    m_impl->device.handle = INVALID_HANDLE_VALUE;
    m_impl->openPath[0] = '\0';
}

HidHandle CHidEnumerator::Handle() const {
    if (m_impl == nullptr || m_impl->device.handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return &m_impl->device;
}

const char* CHidEnumerator::DevicePath() const {
    if (m_impl == nullptr || m_impl->device.handle == INVALID_HANDLE_VALUE) {
        return "";
    }
    return m_impl->openPath;
}

bool HidGetAttributes(HidHandle handle, uint16_t* vendorId, uint16_t* productId) {
    if (!IsOpen(handle) || vendorId == nullptr || productId == nullptr) {
        return false;
    }
    HIDD_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.Size = sizeof attributes;
    if (!HidD_GetAttributes(handle->handle, &attributes)) {
        return false;
    }
    *vendorId = attributes.VendorID;
    *productId = attributes.ProductID;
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
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!HidD_GetPreparsedData(handle->handle, &data) || data == nullptr) {
        return false;
    }
    HidPreparsed* result = new (std::nothrow) HidPreparsed;
    if (result == nullptr) {
        HidD_FreePreparsedData(data);
        return false;
    }
    result->data = data;
    *preparsed = result;
    return true;
}

void HidFreePreparsedData(HidPreparsed* preparsed) {
    if (preparsed == nullptr) {
        return;
    }
    HidD_FreePreparsedData(preparsed->data);
    delete preparsed;
}

bool HidGetCaps(const HidPreparsed* preparsed, HidCaps* caps) {
    if (preparsed == nullptr || caps == nullptr) {
        return false;
    }
    HIDP_CAPS systemCaps;
    std::memset(&systemCaps, 0, sizeof systemCaps);
    if (HidP_GetCaps(preparsed->data, &systemCaps) != HIDP_STATUS_SUCCESS) {
        return false;
    }
    caps->InputReportByteLength = systemCaps.InputReportByteLength;
    caps->OutputReportByteLength = systemCaps.OutputReportByteLength;
    return true;
}

bool BackendSetOutputReport(HidHandle handle, const uint8_t* buffer, size_t length) {
    if (!IsOpen(handle)) {
        CaptureError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A report is at least its ID byte.
    if (buffer == nullptr || length == 0 || !FitsUlong(length)) {
        CaptureError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Set_Report(Output) on the control pipe. The service only reads the
    // buffer; its prototype merely lacks the const.
    if (!HidD_SetOutputReport(handle->handle, const_cast<uint8_t*>(buffer), static_cast<ULONG>(length))) {
        CaptureLastError();
        return false;
    }
    return true;
}

bool BackendGetInputReport(HidHandle handle, uint8_t* buffer, size_t length) {
    if (!IsOpen(handle)) {
        CaptureError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (buffer == nullptr || length == 0 || !FitsUlong(length)) {
        CaptureError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Get_Report(Input) on the control pipe: the device's current report, not
    // whatever is queued from the interrupt stream.
    if (!HidD_GetInputReport(handle->handle, buffer, static_cast<ULONG>(length))) {
        CaptureLastError();
        return false;
    }
    return true;
}

unsigned long HidLastError() { return t_lastError; }

bool HidErrorIsDisconnected(unsigned long error) {
    return error == static_cast<unsigned long>(ERROR_DEVICE_NOT_CONNECTED);
}

void BackendSleepMs(unsigned milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

}  // namespace hid
}  // namespace zel
