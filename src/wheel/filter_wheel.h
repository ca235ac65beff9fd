// CFilterWheel: the controller of one open wheel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ZEL_filter.h"
#include "hid/hid.h"
#include "wheel/fifo_mutex.h"
#include "wheel/protocol.h"

namespace zel {

class CFilterWheel {
public:
    CFilterWheel();
    ~CFilterWheel();
    CFilterWheel(const CFilterWheel&) = delete;
    CFilterWheel& operator=(const CFilterWheel&) = delete;

    // Lifecycle and exchange.
    bool Open(const char* path);
    void Close();
    ZEL_ERROR_CODE SendCMD(const uint8_t* command, int length, bool readReply, uint8_t* reply);
    static ZEL_ERROR_CODE MapLastError();
    // Whether a vendor and product ID pair is one of the wheel's.
    static bool IsWheelIds(uint16_t vendorId, uint16_t productId);
    // The same pairs, for a listing to keep to: *count of them.
    static const hid::HidIds* WheelIds(int* count);
    // Whether an open HID interface carries the wheel's vendor and product IDs.
    static bool IsWheelInterface(hid::HidHandle handle);

    // Status, position and motion.
    ZEL_ERROR_CODE PollStatus();
    ZEL_ERROR_CODE GetPosition(int* position);
    ZEL_ERROR_CODE SetPosition(int position, bool userRequest);
    ZEL_ERROR_CODE GetSlotCount(int* slotCount);
    ZEL_ERROR_CODE Calibrate();

    // Identity.
    ZEL_ERROR_CODE GetFirmwareVersion(unsigned char* major, unsigned char* minor, unsigned char* build);
    ZEL_ERROR_CODE GetSerialNumber(ZEL_SERIAL* serial);
    ZEL_ERROR_CODE GetAlias(ZEL_ALIAS* alias);
    ZEL_ERROR_CODE SetAlias(const ZEL_ALIAS& alias);

    // Settings written by the exports without the lock.
    void SetBidirectional(bool on) { m_bidirectional.store(on); }
    bool Bidirectional() const { return m_bidirectional.load(); }
    void SetRepeatLimit(int limit) { m_repeatLimit.store(limit); }
    int RepeatLimit() const { return m_repeatLimit.load(); }
    void SetAutoClearError(bool on) { m_autoClearError.store(on); }
    bool AutoClearError() const { return m_autoClearError.load(); }
    int HwError() const { return m_hwError.load(); }

    // Open with a device handle present.
    bool IsOpen() const { return m_isOpen.load() && m_handle.load() != nullptr; }
    bool ExtendedCmds() const { return m_extendedCmds; }
    bool DualWheel() const { return m_dualWheel; }
    // Device path of the open wheel; compared by the open-wheel sweep.
    const char* Path() const { return m_path.get(); }

    // Motion fields, read under the lock (for diagnostics and tests).
    int TargetPos();
    int LastPos();
    int SlotCount();
    int RetryCount();
    // Threads waiting for the exchange lock (for tests and diagnostics).
    int LockQueue() { return m_lock.Queued(); }

private:
    void ZeroOut();
    bool WriteOut();
    bool ReadIn(uint8_t* buffer);
    bool ReadPosition(size_t a1, size_t a2, size_t a3, size_t b1, size_t b2, size_t b3, int* position) const;

    std::unique_ptr<hid::CHidEnumerator> m_usb;
    hid::HidGuid m_hidGuid;
    hid::HidPreparsed* m_preparsed = nullptr;
    hid::HidCaps m_caps{};
    std::atomic<hid::HidHandle> m_handle{nullptr};
    // Handed over in arrival order: a poll that queues behind one exchange is
    // never overtaken by a stream of later ones.
    FifoRecursiveMutex m_lock;
    std::unique_ptr<uint8_t[]> m_inReport;
    std::unique_ptr<uint8_t[]> m_outReport;
    std::unique_ptr<char[]> m_path;
    std::atomic<bool> m_isOpen{false};
    std::atomic<bool> m_bidirectional{false};
    int m_slotCount = POS_NONE;
    int m_retryCount = 0;
    std::atomic<int> m_repeatLimit{3};
    bool m_dualWheel = false;
    std::atomic<bool> m_autoClearError{true};
    int m_targetPos = POS_NONE;
    std::atomic<int> m_hwError{0};
    int m_lastPos = POS_NONE;
    bool m_extendedCmds = false;
};

}  // namespace zel
