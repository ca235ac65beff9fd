// Listing: ZELGetNum over 1, 16, 128 and 255 interfaces, per interface, next
// to a bare listing of the same interfaces (count, open, attributes, close) on
// the simulated bus, so the bus's own cost can be told apart.
#include "bench_world.h"

namespace zel {
namespace bench {
namespace {

constexpr int kTableSize = 128;  // wheels the library's tables hold

// One bare pass over the listing, the way an enumeration must walk it.
int RawListing() {
    hid::CHidEnumerator enumerator(hid::HidGetHidGuid());
    const int n = enumerator.CountInterfaces();
    int wheels = 0;
    for (int i = 0; i < n; ++i) {
        if (!enumerator.OpenInterface(i)) continue;
        uint16_t vid = 0, pid = 0;
        if (hid::HidGetAttributes(enumerator.Handle(), &vid, &pid) && vid == ZEL_VENDOR_ID &&
            (pid == ZEL_PRODUCT_ID_1 || pid == ZEL_PRODUCT_ID_2))
            ++wheels;
        enumerator.CloseInterface();
    }
    return wheels;
}

void BM_Listing(benchmark::State& state) {
    const int interfaces = static_cast<int>(state.range(0));
    ResetWorld();
    // Every interface is a wheel (the tables hold 128; the rest are passed over).
    for (int i = 0; i < interfaces; ++i) sim::PlugWheel("/bench/list/wheel" + std::to_string(i));
    const int expected = interfaces < kTableSize ? interfaces : kTableSize;
    if (ZELGetNum() != expected) {
        state.SkipWithError("unexpected count");
        return;
    }

    double tLib = 0, tRaw = 0;
    int64_t calls = 0;
    bool ok = true;
    for (auto _ : state) {
        const bool libFirst = (calls & 1) == 0;
        for (int k = 0; k < 2; ++k) {
            const Clock::time_point t0 = Clock::now();
            if ((k == 0) == libFirst) {
                ok &= ZELGetNum() == expected;
                tLib += SecondsSince(t0);
            } else {
                ok &= RawListing() == interfaces;
                tRaw += SecondsSince(t0);
            }
        }
        ++calls;
    }
    if (!ok) state.SkipWithError("count changed");
    const double perCall = tLib / static_cast<double>(calls);
    const double perCallRaw = tRaw / static_cast<double>(calls);
    state.counters["interfaces"] = interfaces;
    state.counters["lib_us_per_if"] = perCall / interfaces * 1e6;
    state.counters["bus_us_per_if"] = perCallRaw / interfaces * 1e6;
    state.counters["own_us_per_if"] = (perCall - perCallRaw) / interfaces * 1e6;
    state.counters["lib_vs_bus"] = tLib / tRaw;
}
BENCHMARK(BM_Listing)
    ->Arg(1)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(255)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

}  // namespace
}  // namespace bench
}  // namespace zel
