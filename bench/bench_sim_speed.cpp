// A program's full cycle on the simulator build, through its public header
// alone as a user's test suite runs it: list, open, read the slot count, move,
// poll the position until it settles, close. At speed 0 (ZELSimSetWaitScale)
// the library's own waits and the wheel's travel take no time, so the cycle
// costs what the library's work costs; at 100 it takes the real wheel's time.
#include <benchmark/benchmark.h>

#include <chrono>

#include "ZEL_filter_sim.h"

namespace {

bool Cycle(int target) {
    if (ZELGetNum() != 1) return false;
    int id = -1;
    if (ZELGetID(0, &id) != ZEL_OK || ZELOpen(id) != ZEL_OK) return false;
    ZEL_INFO info;
    bool ok = ZELGetProperty(id, &info) == ZEL_OK && ZELSetPosition(id, target) == ZEL_OK;
    int position = -1;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ok && position != target)
        ok = ZELGetPosition(id, &position) == ZEL_OK && std::chrono::steady_clock::now() < giveUp;
    return ZELClose(id) == ZEL_OK && ok;
}

void BM_FullCycle(benchmark::State& state) {
    ZELSimSetWaitScale(static_cast<int>(state.range(0)));
    ZELSIM_WHEEL config;
    ZELSimDefaultWheel(&config);
    const int handle = ZELSimAddWheel(&config);
    int target = 3;
    double worstMs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!Cycle(target)) {
            state.SkipWithError("the cycle failed");
            break;
        }
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
        if (took.count() > worstMs) worstMs = took.count();
        target = target == 3 ? 0 : 3;
    }
    state.counters["worst_ms"] = worstMs;
    ZELSimRemoveWheel(handle);
    ZELGetNum();
    ZELSimSetWaitScale(100);
}
BENCHMARK(BM_FullCycle)->ArgName("speed")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullCycle)->ArgName("speed")->Arg(100)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
