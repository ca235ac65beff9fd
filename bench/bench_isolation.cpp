// Cross-wheel isolation: the latency of ZELGetPosition on wheel B while
// another thread's ZELSetPosition on wheel A sits in its 200 ms wait, against
// the same call while A is idle. Real clock: the wait is a real sleep holding
// A's lock, which must not hold up B.
#include <algorithm>
#include <atomic>
#include <thread>

#include "bench_world.h"

namespace zel {
namespace bench {
namespace {

double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

void BM_CrossWheelIsolation(benchmark::State& state) {
    sim::WheelConfig config;
    config.msPerSlot = 0;  // A is at rest again by the end of each command's wait
    std::vector<OpenWheel> wheels = OpenWheels(2, config);
    const int a = wheels[0].id, b = wheels[1].id;
    hid::SimBus::Instance().SetRealTime(true);

    std::atomic<bool> stop{false};
    std::atomic<bool> moving{false};  // A's thread keeps commanding moves
    // Count of A's ZELSetPosition calls in progress, odd while inside one.
    std::atomic<uint64_t> inside{0};
    std::atomic<int> failures{0};
    std::thread mover([&] {
        int target = 1;
        while (!stop.load()) {
            if (!moving.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            inside.fetch_add(1);
            if (ZELSetPosition(a, target) != ZEL_OK) failures.fetch_add(1);
            inside.fetch_add(1);
            target = 1 - target;
        }
    });

    std::vector<double> busy, idle;
    int pos = 0;
    auto sample = [&](std::vector<double>& into, bool needBusy, double seconds) {
        const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
            const uint64_t before = inside.load();
            const Clock::time_point t0 = Clock::now();
            const ZEL_ERROR_CODE r = ZELGetPosition(b, &pos);
            const double dt = SecondsSince(t0);
            const uint64_t after = inside.load();
            if (r != ZEL_OK) failures.fetch_add(1);
            // Keep only samples taken wholly inside one of A's commands, or
            // wholly while A's thread rests.
            const bool wasBusy = before == after && (before & 1) == 1;
            if (wasBusy == needBusy) into.push_back(dt);
        }
    };

    for (auto _ : state) {
        // Alternate busy and idle phases so both see the same machine.
        for (int phase = 0; phase < 6; ++phase) {
            const bool busyPhase = phase % 2 == 0;
            moving.store(busyPhase);
            if (busyPhase) {
                while ((inside.load() & 1) == 0) std::this_thread::yield();
            } else {
                while ((inside.load() & 1) == 1) std::this_thread::yield();
            }
            sample(busyPhase ? busy : idle, busyPhase, 0.25);
        }
    }
    moving.store(false);
    stop.store(true);
    mover.join();
    hid::SimBus::Instance().SetRealTime(false);

    if (failures.load() != 0) state.SkipWithError("a call failed");
    const double busyMedian = Percentile(busy, 0.5), idleMedian = Percentile(idle, 0.5);
    const double busyP99 = Percentile(busy, 0.99), idleP99 = Percentile(idle, 0.99);
    state.counters["busy_samples"] = static_cast<double>(busy.size());
    state.counters["idle_samples"] = static_cast<double>(idle.size());
    state.counters["busy_med_us"] = busyMedian * 1e6;
    state.counters["idle_med_us"] = idleMedian * 1e6;
    state.counters["busy_p99_us"] = busyP99 * 1e6;
    state.counters["idle_p99_us"] = idleP99 * 1e6;
    state.counters["busy_max_ms"] = (busy.empty() ? 0 : busy.back()) * 1e3;
    state.counters["med_ratio"] = idleMedian > 0 ? busyMedian / idleMedian : 0;
    state.counters["p99_ratio"] = idleP99 > 0 ? busyP99 / idleP99 : 0;
}
BENCHMARK(BM_CrossWheelIsolation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench
}  // namespace zel
