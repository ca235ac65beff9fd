// Scaling: aggregate status polls per second with 1 to N threads, thread t on
// wheel t, through the library and, side by side, as raw transfers on the same
// devices (what the simulated bus itself allows).
#include <algorithm>
#include <atomic>
#include <thread>

#include "bench_world.h"
#include "run_threads.h"

namespace zel {
namespace bench {
namespace {

constexpr int kPollsPerThread = 4000;

int WheelCount() {
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw == 0 ? 2u : hw, 2u, 8u));
}

void BM_Scaling(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    std::vector<OpenWheel> wheels = OpenWheels(WheelCount());
    std::vector<std::unique_ptr<RawHandle>> raw;
    for (int t = 0; t < k; ++t) raw.emplace_back(new RawHandle(wheels[t].path));

    std::atomic<int> failures{0};
    double tLib = 0, tRaw = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        const bool libFirst = (rounds & 1) == 0;
        for (int pass = 0; pass < 2; ++pass) {
            if ((pass == 0) == libFirst) {
                tLib += RunThreads(
                    k, kPollsPerThread,
                    [&](int t) {
                        int pos;
                        return ZELGetPosition(wheels[t].id, &pos) == ZEL_OK;
                    },
                    &failures);
            } else {
                tRaw += RunThreads(
                    k, kPollsPerThread, [&](int t) { return raw[t]->Poll(); }, &failures);
            }
        }
        ++rounds;
    }
    if (failures.load()) state.SkipWithError("a poll failed");
    const double polls = static_cast<double>(rounds) * k * kPollsPerThread;
    state.counters["threads"] = k;
    state.counters["lib_polls_per_s"] = polls / tLib;
    state.counters["raw_polls_per_s"] = polls / tRaw;
    state.counters["lib_vs_raw_rate"] = tRaw / tLib;
}

void ThreadCounts(benchmark::internal::Benchmark* b) {
    const int n = WheelCount();
    for (int k = 1; k <= n; k *= 2) b->Arg(k);
    if ((n & (n - 1)) != 0) b->Arg(n);
}
BENCHMARK(BM_Scaling)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace
}  // namespace bench
}  // namespace zel
