// Shared pieces of the fuzzers that drive the exports on the simulated bus.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZEL_filter.h"
#include "api/registry.h"
#include "hid/sim/sim_bus.h"

namespace zel {
namespace fuzz {

// A broken invariant is a finding: say which, then abort so that libFuzzer
// keeps the input.
#define ZEL_FUZZ_CHECK(cond)                                                                    \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

// Closes every open wheel and frees every ID (enumeration with an empty bus),
// then leaves an empty bus on the virtual clock with the wire log off.
inline void ResetWorld() {
    hid::SimBus& bus = hid::SimBus::Instance();
    bus.Reset();
    ZELGetNum();
    bus.Reset();
    bus.SetWireLogEnabled(false);
}

// The end of every input: nothing may be left open, and no transfer may
// have been made on a handle after it was closed.
inline void EndOfInput() {
    hid::SimBus& bus = hid::SimBus::Instance();
    ZEL_FUZZ_CHECK(bus.TransfersAfterClose() == 0);
    bus.Reset();
    ZELGetNum();
    ZEL_FUZZ_CHECK(bus.OpenHandles() == 0);
    ZEL_FUZZ_CHECK(bus.TransfersAfterClose() == 0);
    bus.Reset();
}

// ZEL_FUZZ_TRACE=1 in the environment prints each call and its result, for
// reading what a found input does.
inline bool Tracing() {
    static const bool on = std::getenv("ZEL_FUZZ_TRACE") != nullptr;
    return on;
}

inline bool IsResultCode(int r) { return r >= ZEL_OK && r <= ZEL_ERR_NOT_OPEN; }

// The device path bound to an ID now, or empty (the ID table is the library's).
inline std::string PathOfId(int id) {
    if (id < 0 || id >= MAX_WHEELS) return std::string();
    std::lock_guard<std::mutex> lock(TableLock());
    return std::string(g_idPaths[id], strnlen(g_idPaths[id], PATH_LEN));
}

// A heap buffer of exactly n bytes, so that AddressSanitizer sees any access
// past its end. An empty one points just past a 1-byte allocation: the
// sanitizer pads an allocation of 0 bytes to one byte that may be written, so
// a write into a 0-byte buffer would go unseen.
class ExactBuffer {
public:
    explicit ExactBuffer(size_t n) : m_storage(new uint8_t[n ? n : 1]), m_data(m_storage.get() + (n ? 0 : 1)) {}
    uint8_t* get() const { return m_data; }
    uint8_t& operator[](size_t i) const { return m_data[i]; }

private:
    std::unique_ptr<uint8_t[]> m_storage;
    uint8_t* m_data;
};

// An exact buffer of n bytes, filled from the input or with 0xA5.
inline ExactBuffer Exact(size_t n, FuzzedDataProvider* fdp = nullptr) {
    ExactBuffer b(n);
    for (size_t i = 0; i < n; ++i) b[i] = fdp ? fdp->ConsumeIntegral<uint8_t>() : 0xA5;
    return b;
}

// Checks what ZELGetProperty left in the record, given its result.
inline void CheckProperty(int id, ZEL_ERROR_CODE r, const ZEL_INFO& info, const ZEL_INFO& before) {
    if (r == ZEL_ERR_BAD_ID) {
        ZEL_FUZZ_CHECK(std::memcmp(&info, &before, sizeof info) == 0);
        return;
    }
    ZEL_FUZZ_CHECK(info.ID == id);
    ZEL_FUZZ_CHECK(std::memcmp(info.Name, "ZEL", 3) == 0);
    const size_t len = strnlen(info.Name, sizeof info.Name);
    ZEL_FUZZ_CHECK(len == 3 || (len >= 6 && len <= 13 && info.Name[3] == '(' && info.Name[len - 1] == ')'));
    for (size_t i = len; i < sizeof info.Name; ++i) ZEL_FUZZ_CHECK(info.Name[i] == 0);
    if (r != ZEL_OK) ZEL_FUZZ_CHECK(info.SlotCount == 0);
}

// Copies bytes taken from the input (possibly none) to dst.
inline void CopyBytes(void* dst, const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
}

inline bool AllZero(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace fuzz
}  // namespace zel
