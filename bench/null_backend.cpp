// hid.h over in-memory wheels that share nothing: every device answers from its
// own cache line, with no lock, no log and no clock. The simulated bus keeps
// one lock for all its devices, so it cannot show whether the library itself
// lets calls on different wheels run side by side; this backend can.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "ZEL_filter.h"
#include "hid/hid.h"
#include "null_backend.h"

namespace zel {
namespace hid {

struct HidDevice {
    int index;
};

struct HidPreparsed {
    HidCaps caps;
};

struct CHidEnumerator::Impl {
    HidDevice device{0};
    bool held = false;
    char path[kMaxPathLen] = {};
};

namespace {

struct alignas(64) NullWheel {
    std::atomic<uint8_t> lastQuery{0};
};

NullWheel g_wheels[kNullMaxDevices];
std::atomic<int> g_count{0};

}  // namespace

void SetNullDevices(int n) { g_count.store(n < 0 ? 0 : (n > kNullMaxDevices ? kNullMaxDevices : n)); }

HidGuid HidGetHidGuid() { return HidGuid{0, 0, 0, {0}}; }

CHidEnumerator::CHidEnumerator(const HidGuid&) : m_impl(new Impl) {}

CHidEnumerator::~CHidEnumerator() {
    CloseInterface();
    delete m_impl;
}

int CHidEnumerator::CountInterfaces() { return g_count.load(); }

// Paths and IDs come with an open handle only, and one process owns all.
const char* CHidEnumerator::ListedPath(int) const { return nullptr; }

bool CHidEnumerator::ListedIds(int, uint16_t*, uint16_t*) const { return false; }

bool CHidEnumerator::ListedOpenable(int) const { return true; }
void CHidEnumerator::ListOnlyIds(const HidIds*, int) {}

bool CHidEnumerator::ClaimInterface(int i) { return OpenInterface(i); }

bool CHidEnumerator::OpenInterface(int i) {
    CloseInterface();
    if (i < 0 || i >= g_count.load()) return false;
    m_impl->device.index = i;
    m_impl->held = true;
    std::snprintf(m_impl->path, sizeof m_impl->path, "/null/wheel%d", i);
    return true;
}

void CHidEnumerator::CloseInterface() {
    m_impl->held = false;
    m_impl->path[0] = 0;
}

HidHandle CHidEnumerator::Handle() const { return m_impl->held ? &m_impl->device : nullptr; }

const char* CHidEnumerator::DevicePath() const { return m_impl->path; }

bool HidGetAttributes(HidHandle handle, uint16_t* vendorId, uint16_t* productId) {
    if (!handle) return false;
    *vendorId = ZEL_VENDOR_ID;
    *productId = ZEL_PRODUCT_ID_1;
    return true;
}

bool HidGetPreparsedData(HidHandle handle, HidPreparsed** preparsed) {
    if (!handle) return false;
    *preparsed = new HidPreparsed{HidCaps{16, 16}};
    return true;
}

void HidFreePreparsedData(HidPreparsed* preparsed) { delete preparsed; }

bool HidGetCaps(const HidPreparsed* preparsed, HidCaps* caps) {
    if (!preparsed) return false;
    *caps = preparsed->caps;
    return true;
}

bool BackendSetOutputReport(HidHandle handle, const uint8_t* buffer, size_t length) {
    if (!handle) return false;
    if (length >= 5 && buffer[3] == 2) g_wheels[handle->index].lastQuery.store(buffer[4], std::memory_order_relaxed);
    return true;
}

bool BackendGetInputReport(HidHandle handle, uint8_t* buffer, size_t length) {
    if (!handle) return false;
    // Firmware 3.1.0; status: idle, settled on slot 1 of 7.
    uint8_t r[16] = {1, 0x7E, 0x5A};
    const uint8_t query = g_wheels[handle->index].lastQuery.load(std::memory_order_relaxed);
    r[3] = query;
    if (query == 1) {
        r[4] = 1;
        r[6] = r[7] = r[8] = 1;
        r[9] = 7;
    } else if (query == 4) {
        r[4] = 3;
        r[5] = 1;
    }
    std::memcpy(buffer, r, length < sizeof r ? length : sizeof r);
    return true;
}

unsigned long HidLastError() { return 0; }

bool HidErrorIsDisconnected(unsigned long) { return false; }

// Only polls are timed here, and they have no pause; the handshake's pause
// at open is skipped.
void BackendSleepMs(unsigned) {}

}  // namespace hid
}  // namespace zel
