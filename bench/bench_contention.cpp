// Contention on one wheel: K threads poll the same wheel's position without
// pause, so every poll waits its turn on the wheel's guard slot. Counts polls
// per second and the process's context switches per poll: a lock that wakes
// only the next waiter costs about one switch per hand-over, one that wakes
// every waiter costs about K.
#include <sys/resource.h>

#include <atomic>

#include "bench_world.h"
#include "run_threads.h"

namespace zel {
namespace bench {
namespace {

constexpr int kPollsPerThread = 2000;

// Voluntary and involuntary context switches of every thread of the process.
double ContextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw) + static_cast<double>(usage.ru_nivcsw);
}

void BM_OneWheelContention(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    std::vector<OpenWheel> wheels = OpenWheels(1);
    const int id = wheels[0].id;

    std::atomic<int> failures{0};
    double seconds = 0, switches = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        const double before = ContextSwitches();
        seconds += RunThreads(
            k, kPollsPerThread,
            [&](int) {
                int pos;
                return ZELGetPosition(id, &pos) == ZEL_OK;
            },
            &failures);
        switches += ContextSwitches() - before;
        ++rounds;
    }
    if (failures.load()) state.SkipWithError("a poll failed");
    const double polls = static_cast<double>(rounds) * k * kPollsPerThread;
    state.counters["threads"] = k;
    state.counters["polls_per_s"] = polls / seconds;
    state.counters["switches_per_poll"] = switches / polls;
}
BENCHMARK(BM_OneWheelContention)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace
}  // namespace bench
}  // namespace zel
