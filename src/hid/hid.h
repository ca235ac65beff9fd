// Platform HID access: the one seam between the wheel library and the system.
//
// Exactly one backend is linked into a build (Linux hidraw, Windows HID, or the
// simulated bus). Nothing above this header knows which one it has, and no
// backend knows the wheel protocol.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {
namespace hid {

// The HID device interface class identifier (16 bytes, as the system gives it).
struct HidGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// An open device. Owned by the CHidEnumerator that opened it.
struct HidDevice;
using HidHandle = HidDevice*;

// Parsed report structure of one device, obtained from an open handle and
// released with HidFreePreparsedData.
struct HidPreparsed;

// The two report lengths the library uses, each counting the report ID byte.
struct HidCaps {
    uint16_t InputReportByteLength;
    uint16_t OutputReportByteLength;
};

// Longest device path the listing hands out, terminator included. An interface
// whose path does not fit is not listed.
constexpr size_t kMaxPathLen = 512;

HidGuid HidGetHidGuid();

// A vendor and product ID pair.
struct HidIds {
    uint16_t vendorId;
    uint16_t productId;
};

// Lists the present interfaces of one class and holds at most one of them open.
class CHidEnumerator {
public:
    explicit CHidEnumerator(const HidGuid& guid);
    ~CHidEnumerator();  // closes the handle it holds, if any
    CHidEnumerator(const CHidEnumerator&) = delete;
    CHidEnumerator& operator=(const CHidEnumerator&) = delete;

    // Takes a fresh listing and returns its size, 0 to 255, or -1 when no
    // listing could be taken (the system's device listing failed, or memory
    // ran out): that says nothing about which devices are present.
    int CountInterfaces();

    // From the next CountInterfaces on, the listing may leave out interfaces
    // whose IDs it knows without opening them and that are not among the
    // COUNT pairs at IDS (which must outlive the enumerator; nullptr or 0:
    // list everything). A hint: a platform may list everything all the same.
    void ListOnlyIds(const HidIds* ids, int count);

    // What the listing itself knows of interface i, without opening it. The
    // path is nullptr, and ListedIds false, where the platform tells these
    // only through an open handle: open the interface to learn them.
    const char* ListedPath(int i) const;
    bool ListedIds(int i, uint16_t* vendorId, uint16_t* productId) const;
    // Whether this caller may open interface i for reading and writing, told
    // without opening it. True where the platform cannot tell beforehand.
    bool ListedOpenable(int i) const;

    // Opens interface i of the last listing, shared, to read its attributes.
    // Closes any handle still held first. Fails when i is out of range, the
    // interface has gone since the listing, or the open fails.
    bool OpenInterface(int i);

    // Opens interface i for reading and writing as its one owner, for as long
    // as the handle is held: fails, without disturbing the owner, while
    // another process holds it the same way; a process that opens it later
    // is refused the same way until CloseInterface. Otherwise as OpenInterface.
    bool ClaimInterface(int i);

    // Closes the held handle; does nothing when none is held.
    void CloseInterface();

    // The held handle, or nullptr.
    HidHandle Handle() const;

    // Zero-terminated device path of the interface last opened successfully;
    // empty when none is held.
    const char* DevicePath() const;

    struct Impl;

private:
    Impl* m_impl;
};

bool HidGetAttributes(HidHandle handle, uint16_t* vendorId, uint16_t* productId);
bool HidGetPreparsedData(HidHandle handle, HidPreparsed** preparsed);
void HidFreePreparsedData(HidPreparsed* preparsed);
bool HidGetCaps(const HidPreparsed* preparsed, HidCaps* caps);

// Writes one output report (Set_Report, type Output); buffer[0] is the report ID.
bool HidSetOutputReport(HidHandle handle, const uint8_t* buffer, size_t length);

// Requests one input report on demand (Get_Report, type Input), never from the
// interrupt stream. The caller zeroes the buffer and puts the report ID in
// byte 0 first.
bool HidGetInputReport(HidHandle handle, uint8_t* buffer, size_t length);

// The system error left by the last failed HidSetOutputReport or
// HidGetInputReport on the calling thread, captured at the failing call.
unsigned long HidLastError();

// Whether an error from HidLastError means the device is no longer connected.
// A backend that sees a transfer fail for another reason looks whether the
// device is still present, and reports it as not connected when it has gone.
bool HidErrorIsDisconnected(unsigned long error);

// Sleeps the calling thread for the given number of milliseconds.
void HidSleepMs(unsigned milliseconds);

// The three calls above are the trace's (hid/trace.cpp): each logs when
// ZEL_TRACE is set and hands over to the backend's own below, which every
// backend defines.
bool BackendSetOutputReport(HidHandle handle, const uint8_t* buffer, size_t length);
bool BackendGetInputReport(HidHandle handle, uint8_t* buffer, size_t length);
void BackendSleepMs(unsigned milliseconds);

// A backend tells the trace the name to log for a handle it has just opened
// ("/dev/hidraw3"), and when it closes that handle again. Nearly free while
// tracing is off.
void TraceOpened(HidHandle handle, const char* label);
void TraceClosed(HidHandle handle);

}  // namespace hid
}  // namespace zel
