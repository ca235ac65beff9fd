// Poll overhead: a status poll through the library against the same write and
// read made on a raw handle of the same simulated device, side by side.
#include "bench_world.h"
#include "wheel/filter_wheel.h"

namespace zel {
namespace bench {
namespace {

constexpr int kBatch = 256;

void BM_PollOverhead(benchmark::State& state) {
    std::vector<OpenWheel> wheels = OpenWheels(1);
    const int id = wheels[0].id;
    RawHandle raw(wheels[0].path);
    // A controller of our own, to split the export layer's share from the
    // controller's: on a twin device, since a device has one owner.
    const std::string twin = "/bench/twin0";
    sim::PlugWheel(twin);
    CFilterWheel controller;
    if (!controller.Open(twin.c_str())) {
        state.SkipWithError("controller open failed");
        return;
    }

    double tLib = 0, tCtl = 0, tRaw = 0;
    int pos = 0;
    bool ok = true;
    uint64_t round = 0;
    for (auto _ : state) {
        // Rotate the order so no variant always runs first (warm caches).
        for (int k = 0; k < 3; ++k) {
            const int which = static_cast<int>((round + k) % 3);
            const Clock::time_point t0 = Clock::now();
            if (which == 0) {
                for (int i = 0; i < kBatch; ++i) ok &= ZELGetPosition(id, &pos) == ZEL_OK;
                tLib += SecondsSince(t0);
            } else if (which == 1) {
                for (int i = 0; i < kBatch; ++i) ok &= controller.GetPosition(&pos) == ZEL_OK;
                tCtl += SecondsSince(t0);
            } else {
                for (int i = 0; i < kBatch; ++i) ok &= raw.Poll();
                tRaw += SecondsSince(t0);
            }
        }
        ++round;
        benchmark::DoNotOptimize(pos);
    }
    if (!ok) state.SkipWithError("a poll failed");
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["lib_ns"] = tLib / n * 1e9;
    state.counters["ctl_ns"] = tCtl / n * 1e9;
    state.counters["raw_ns"] = tRaw / n * 1e9;
    state.counters["lib_vs_raw"] = tLib / tRaw;
    state.counters["ctl_vs_raw"] = tCtl / tRaw;
    state.SetItemsProcessed(static_cast<int64_t>(n) * 3);
    controller.Close();
}
BENCHMARK(BM_PollOverhead)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace bench
}  // namespace zel
