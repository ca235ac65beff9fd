// CFilterWheel: lifecycle, firmware handshake and the locked report exchange.
#include "wheel/filter_wheel.h"

#include <algorithm>
#include <cstring>

namespace zel {

CFilterWheel::CFilterWheel()
    : m_hidGuid(hid::HidGetHidGuid()),
      m_inReport(new uint8_t[REPORT_BUF_LEN]()),
      m_outReport(new uint8_t[REPORT_BUF_LEN]()),
      m_path(new char[PATH_LEN]()) {}

CFilterWheel::~CFilterWheel() {
    Close();
    // The enumerator, destroyed with the members, closes any handle it still holds.
}

bool CFilterWheel::Open(const char* path) {
    if (m_isOpen.load()) return true;
    if (!m_usb) {
        m_usb.reset(new hid::CHidEnumerator(m_hidGuid));
        int idCount = 0;
        const hid::HidIds* ids = WheelIds(&idCount);
        m_usb->ListOnlyIds(ids, idCount);
    }

    // Only the interface with this path is opened where the listing tells
    // paths and IDs; it is opened as the wheel's one owner, so a wheel that
    // another program has open is refused here and never sent a command.
    const int count = m_usb->CountInterfaces();
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        const char* listedPath = m_usb->ListedPath(i);
        if (listedPath && std::strcmp(listedPath, path) != 0) continue;
        uint16_t vid = 0, pid = 0;
        if (listedPath && m_usb->ListedIds(i, &vid, &pid) && !IsWheelIds(vid, pid)) continue;
        // Where only an open handle tells the path, a shared open finds the
        // interface first: claiming every interface on the way would hold,
        // for a moment, wheels that other callers are claiming as their own.
        if (!listedPath) {
            if (!m_usb->OpenInterface(i)) continue;
            const bool ours = IsWheelInterface(m_usb->Handle()) && std::strcmp(m_usb->DevicePath(), path) == 0;
            m_usb->CloseInterface();
            if (!ours) continue;
        }
        if (!m_usb->ClaimInterface(i)) continue;
        if (!IsWheelInterface(m_usb->Handle()) || std::strcmp(m_usb->DevicePath(), path) != 0) {
            m_usb->CloseInterface();
            continue;
        }
        found = true;
    }
    if (!found) return false;

    // A device whose report lengths cannot be read, or that claims reports
    // longer than our buffers, is refused: no exchange may run past them.
    hid::HidPreparsed* preparsed = nullptr;
    hid::HidCaps caps{};
    if (!hid::HidGetPreparsedData(m_usb->Handle(), &preparsed)) {
        m_usb->CloseInterface();
        return false;
    }
    if (!hid::HidGetCaps(preparsed, &caps) || caps.InputReportByteLength > REPORT_BUF_LEN ||
        caps.OutputReportByteLength > REPORT_BUF_LEN) {
        hid::HidFreePreparsedData(preparsed);
        m_usb->CloseInterface();
        return false;
    }

    m_preparsed = preparsed;
    m_caps = caps;
    std::memset(m_path.get(), 0, PATH_LEN);
    std::memcpy(m_path.get(), path, strnlen(path, PATH_LEN - 1));
    m_handle.store(m_usb->Handle());
    m_isOpen.store(true);

    // Handshake: the firmware version decides the status layout and whether
    // the serial-number and alias commands exist. Its failure leaves 0.0.0.
    unsigned char major = 0, minor = 0, build = 0;
    GetFirmwareVersion(&major, &minor, &build);

    {
        std::lock_guard<FifoRecursiveMutex> lock(m_lock);
        m_targetPos = POS_NONE;
        m_slotCount = POS_NONE;
        m_lastPos = POS_NONE;
    }
    m_hwError.store(0);
    m_dualWheel = major > DUAL_WHEEL_MAJOR_ABOVE;
    m_extendedCmds = 100 * int{major} + 10 * int{minor} + int{build} >= EXTENDED_CMDS_VERSION;
    return true;
}

void CFilterWheel::Close() {
    std::lock_guard<FifoRecursiveMutex> lock(m_lock);
    if (m_isOpen.load()) {
        m_usb->CloseInterface();
        hid::HidFreePreparsedData(m_preparsed);
        m_preparsed = nullptr;
    }
    // Cleared while the lock is still held: an exchange that waited for the
    // lock must find the wheel closed, not a descriptor number that the system
    // may already have handed to another file.
    m_handle.store(nullptr);
    m_isOpen.store(false);
}

bool CFilterWheel::IsWheelIds(uint16_t vendorId, uint16_t productId) {
    return vendorId == ZEL_VENDOR_ID && (productId == ZEL_PRODUCT_ID_1 || productId == ZEL_PRODUCT_ID_2);
}

const hid::HidIds* CFilterWheel::WheelIds(int* count) {
    static const hid::HidIds kIds[] = {{ZEL_VENDOR_ID, ZEL_PRODUCT_ID_1}, {ZEL_VENDOR_ID, ZEL_PRODUCT_ID_2}};
    *count = static_cast<int>(sizeof kIds / sizeof kIds[0]);
    return kIds;
}

bool CFilterWheel::IsWheelInterface(hid::HidHandle handle) {
    uint16_t vid = 0, pid = 0;
    return hid::HidGetAttributes(handle, &vid, &pid) && IsWheelIds(vid, pid);
}

ZEL_ERROR_CODE CFilterWheel::MapLastError() {
    return hid::HidErrorIsDisconnected(hid::HidLastError()) ? ZEL_ERR_REMOVED : ZEL_ERR_GENERAL;
}

void CFilterWheel::ZeroOut() { std::memset(m_outReport.get(), 0, REPORT_BUF_LEN); }

bool CFilterWheel::WriteOut() {
    return hid::HidSetOutputReport(m_handle.load(), m_outReport.get(), m_caps.OutputReportByteLength);
}

bool CFilterWheel::ReadIn(uint8_t* buffer) {
    const size_t length = m_caps.InputReportByteLength;
    // A device without input reports answers nothing, and a host's buffer sized
    // to its reports has no byte 0 to put the report ID in.
    if (length == 0) return false;
    std::memset(buffer, 0, length);
    buffer[0] = REPORT_ID_REPLY;
    if (hid::HidGetInputReport(m_handle.load(), buffer, length)) return true;
    // Whatever a failed read left behind is not a reply.
    std::memset(buffer, 0, length);
    buffer[0] = REPORT_ID_REPLY;
    return false;
}

ZEL_ERROR_CODE CFilterWheel::SendCMD(const uint8_t* command, int length, bool readReply, uint8_t* reply) {
    if (!IsOpen()) return ZEL_ERR_BAD_ID;
    std::lock_guard<FifoRecursiveMutex> lock(m_lock);
    // Asked again under the lock: a Close on another thread may have come first.
    // cppcheck-suppress identicalConditionAfterEarlyExit
    if (!IsOpen()) return ZEL_ERR_BAD_ID;
    // Missing command bytes are refused where they would first be read.
    if (length > 0 && !command) return ZEL_ERR_GENERAL;

    ZeroOut();
    if (length > 0) {
        const size_t k = std::min<size_t>(static_cast<size_t>(length), m_caps.OutputReportByteLength);
        std::memcpy(m_outReport.get(), command, k);
    }
    if (!WriteOut()) return MapLastError();

    hid::HidSleepMs(WAIT_AFTER_COMMAND_MS);
    // The reply read's own outcome is not reported: a failed read leaves the
    // report ID followed by zeros.
    if (readReply && reply) ReadIn(reply);
    return ZEL_OK;
}

int CFilterWheel::TargetPos() {
    std::lock_guard<FifoRecursiveMutex> lock(m_lock);
    return m_targetPos;
}

int CFilterWheel::LastPos() {
    std::lock_guard<FifoRecursiveMutex> lock(m_lock);
    return m_lastPos;
}

int CFilterWheel::SlotCount() {
    std::lock_guard<FifoRecursiveMutex> lock(m_lock);
    return m_slotCount;
}

int CFilterWheel::RetryCount() {
    std::lock_guard<FifoRecursiveMutex> lock(m_lock);
    return m_retryCount;
}

}  // namespace zel
