// Cross-wheel isolation: the latency of calls on wheel B, and of listing,
// while another thread keeps wheel A busy, against the same calls while A is
// idle. Real clock: A's waits are real sleeps, which must not hold up B.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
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
        const Clock::time_point end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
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

// Samples per call and phase; ZEL_BENCH_SAMPLES for more.
int SampleCount() {
    const char* text = std::getenv("ZEL_BENCH_SAMPLES");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 12;
}

// A thread that keeps calling `call` while `on` is set; counts the calls in
// progress so that samples can be kept only while it is inside one.
class Activity {
public:
    explicit Activity(std::function<ZEL_ERROR_CODE()> call) : m_call(std::move(call)), m_thread([this] { Run(); }) {}
    ~Activity() {
        m_stop.store(true);
        m_thread.join();
    }
    void Start() {
        m_on.store(true);
        while ((m_inside.load() & 1) == 0) std::this_thread::yield();
    }
    void Stop() {
        m_on.store(false);
        while ((m_inside.load() & 1) == 1) std::this_thread::yield();
    }
    int Failures() const { return m_failures.load(); }

private:
    void Run() {
        while (!m_stop.load()) {
            if (!m_on.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            m_inside.fetch_add(1);
            if (m_call() != ZEL_OK) m_failures.fetch_add(1);
            m_inside.fetch_add(1);
        }
    }
    std::function<ZEL_ERROR_CODE()> m_call;
    std::atomic<bool> m_stop{false}, m_on{false};
    std::atomic<uint64_t> m_inside{0};
    std::atomic<int> m_failures{0};
    std::thread m_thread;
};

int PlugAndList(const std::string& path, const sim::WheelConfig& config) {
    sim::PlugWheel(path, config);
    const int n = ZELGetNum();
    int id = -1;
    for (int i = 0; i < n; ++i) {
        int k = -1;
        if (ZELGetID(i, &k) == ZEL_OK) id = std::max(id, k);
    }
    return id;
}

// ZELOpen(B), ZELGetProperty(B), ZELClose(B) and ZELGetNum() while another
// thread loops on wheel A, against the same calls while A's thread rests.
// Argument 0: A's thread loops ZELGetProperty(A) (an alias exchange and its
// pause each time); 1: it loops ZELSetPosition(A), sitting in the move's wait.
void BM_CrossWheelCalls(benchmark::State& state) {
    ResetWorld();
    sim::WheelConfig withAlias;
    withAlias.msPerSlot = 0;
    withAlias.alias[0] = 'A';
    sim::WheelConfig noAlias = withAlias;  // B's property read is one status poll
    noAlias.minor = 0;
    noAlias.build = 8;
    const int a = PlugAndList("/bench/cross/a", withAlias);
    const int b = PlugAndList("/bench/cross/b", noAlias);
    ZEL_INFO info;
    if (a < 0 || b < 0 || ZELOpen(a) != ZEL_OK || ZELGetProperty(a, &info) != ZEL_OK) {
        state.SkipWithError("set-up failed");
        return;
    }
    hid::SimBus::Instance().SetRealTime(true);

    const bool polling = state.range(0) == 0;
    int target = 1;
    Activity activity([&]() -> ZEL_ERROR_CODE {
        if (polling) {
            ZEL_INFO i;
            return ZELGetProperty(a, &i);
        }
        target = 1 - target;
        return ZELSetPosition(a, target);
    });

    const char* names[] = {"open", "prop", "close", "getnum"};
    std::vector<double> busy[4], idle[4];
    int failures = 0;
    auto timed = [&](std::vector<double>& into, const std::function<bool()>& call) {
        const Clock::time_point t0 = Clock::now();
        if (!call()) ++failures;
        into.push_back(SecondsSince(t0));
    };
    const int samples = SampleCount();
    for (auto _ : state) {
        for (int phase = 0; phase < 4; ++phase) {
            const bool busyPhase = phase % 2 == 1;
            if (busyPhase) activity.Start();
            std::vector<double>* into = busyPhase ? busy : idle;
            for (int i = 0; i < samples; ++i) {
                timed(into[0], [&] { return ZELOpen(b) == ZEL_OK; });
                for (int k = 0; k < 20; ++k)  // a few microseconds each: more samples for a steady p99
                    timed(into[1], [&] {
                        ZEL_INFO i2;
                        return ZELGetProperty(b, &i2) == ZEL_OK;
                    });
                timed(into[2], [&] { return ZELClose(b) == ZEL_OK; });
                timed(into[3], [&] { return ZELGetNum() == 2; });
            }
            if (busyPhase) activity.Stop();
        }
    }
    hid::SimBus::Instance().SetRealTime(false);
    if (failures != 0 || activity.Failures() != 0) state.SkipWithError("a call failed");
    for (int k = 0; k < 4; ++k) {
        const std::string n = names[k];
        const double bm = Percentile(busy[k], 0.5), im = Percentile(idle[k], 0.5);
        const double bp = Percentile(busy[k], 0.99), ip = Percentile(idle[k], 0.99);
        state.counters[n + "_busy_med_us"] = bm * 1e6;
        state.counters[n + "_idle_med_us"] = im * 1e6;
        state.counters[n + "_busy_p99_us"] = bp * 1e6;
        state.counters[n + "_idle_p99_us"] = ip * 1e6;
        state.counters[n + "_med_ratio"] = im > 0 ? bm / im : 0;
        state.counters[n + "_p99_ratio"] = ip > 0 ? bp / ip : 0;
    }
    // The listing reads A's position, so it may wait for A's exchange in
    // progress (200 ms), never more.
    const double exchange = 0.2;
    state.counters["getnum_vs_bound_p99"] = Percentile(busy[3], 0.99) / (Percentile(idle[3], 0.99) + exchange);
    state.counters["getnum_busy_max_ms"] = (busy[3].empty() ? 0 : busy[3].back()) * 1e3;
}
BENCHMARK(BM_CrossWheelCalls)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ZELGetNum while two threads keep moving two wheels, each a ZELSetPosition
// then ZELGetPosition until settled, without end. Every listing waits for at
// most the exchange in progress on each wheel (200 ms), not for the moves.
void BM_ListingDuringEndlessMoves(benchmark::State& state) {
    sim::WheelConfig config;
    config.msPerSlot = 10;
    std::vector<OpenWheel> wheels = OpenWheels(2, config);
    hid::SimBus::Instance().SetRealTime(true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> movers;
    for (const OpenWheel& w : wheels) {
        movers.emplace_back([&stop, id = w.id] {
            int target = 3;
            while (!stop.load()) {
                if (ZELSetPosition(id, target) != ZEL_OK) continue;
                int position = -1;
                while (!stop.load() && ZELGetPosition(id, &position) == ZEL_OK && position != target) {
                }
                target = 3 - target;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> took;
    const int samples = 2 * SampleCount();
    for (auto _ : state) {
        for (int i = 0; i < samples; ++i) {
            const Clock::time_point t0 = Clock::now();
            if (ZELGetNum() != 2) state.SkipWithError("listing lost a wheel");
            took.push_back(SecondsSince(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(37));
        }
    }
    stop.store(true);
    for (auto& t : movers) t.join();
    hid::SimBus::Instance().SetRealTime(false);
    state.counters["med_ms"] = Percentile(took, 0.5) * 1e3;
    state.counters["max_ms"] = (took.empty() ? 0 : took.back()) * 1e3;
    state.counters["bound_ms"] = 2 * 200.0;  // one exchange per open wheel
}
BENCHMARK(BM_ListingDuringEndlessMoves)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench
}  // namespace zel
