// Scaling of the library alone: aggregate status polls per second with 1 to N
// threads, thread t on wheel t, over a backend whose devices share nothing.
// Side by side in each round: through the exports, through controllers of our
// own (no export layer), and the bare transfers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZEL_filter.h"
#include "hid/hid.h"
#include "null_backend.h"
#include "run_threads.h"
#include "wheel/filter_wheel.h"

namespace zel {
namespace bench {
namespace {

constexpr int kPollsPerThread = 20000;

// hardware_concurrency may return 0 when the count is unknown, which is taken as 2. The clamp
// turns 1 into 2 and 64 into 16, so the result always fits within kNullMaxDevices.
int WheelCount() {
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw == 0 ? 2u : hw, 2u, 16u));
}

// Holds each wheel open in three ways at once: by library ID, by a controller and by a bare
// enumerator. Thread i uses entry i of one vector per pass, so no two threads work through the
// same entry.
struct World {
    std::vector<int> ids;
    std::vector<std::unique_ptr<CFilterWheel>> controllers;
    std::vector<std::unique_ptr<hid::CHidEnumerator>> raw;

    explicit World(int n) {
        // The device count must be set before ZELGetNum, because the backend lists exactly that
        // many wheels and the check compares against it.
        hid::SetNullDevices(n);
        if (ZELGetNum() != n) throw std::runtime_error("enumeration");
        for (int i = 0; i < n; ++i) {
            int id = -1;
            ZELGetID(i, &id);
            ZELOpen(id);
            ids.push_back(id);
            controllers.emplace_back(new CFilterWheel());
            // The path has to be spelled as the backend builds it, so index 3 gives /null/wheel3.
            controllers.back()->Open(("/null/wheel" + std::to_string(i)).c_str());
            // An enumerator holds one interface at a time, and OpenInterface closes the previous
            // one, so every wheel needs its own.
            raw.emplace_back(new hid::CHidEnumerator(hid::HidGetHidGuid()));
            raw.back()->CountInterfaces();
            raw.back()->OpenInterface(i);
        }
    }
    ~World() {
        controllers.clear();
        // With the count at 0, the next enumeration finds no wheel, which is what makes the
        // library let go of its open ones before another World is built.
        hid::SetNullDevices(0);
        ZELGetNum();  // closes every open wheel
    }
};

// All WheelCount() wheels are open whatever k is, so the runs differ only in how many threads
// poll. k must not exceed that count, since thread i indexes entry i; ThreadCounts keeps to this.
void BM_ScalingLibraryAlone(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    World world(WheelCount());
    std::atomic<int> failures{0};
    double t[3] = {0, 0, 0};
    int64_t rounds = 0;
    // The backend remembers byte 4 as the query when byte 3 is 2, so this asks for query 1, the
    // status reply. The threads share the array but only read it.
    const uint8_t query[16] = {3, 0x7E, 0x5A, 2, 1};
    for (auto _ : state) {
        for (int pass = 0; pass < 3; ++pass) {
            // Rotates the order: round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0,
            // 1, so no variant keeps the first place.
            const int which = static_cast<int>((rounds + pass) % 3);
            if (which == 0) {
                t[0] += RunThreads(
                    k, kPollsPerThread,
                    [&](int i) {
                        int p;
                        return ZELGetPosition(world.ids[i], &p) == ZEL_OK;
                    },
                    &failures);
            } else if (which == 1) {
                t[1] += RunThreads(
                    k, kPollsPerThread,
                    [&](int i) {
                        int p;
                        return world.controllers[i]->GetPosition(&p) == ZEL_OK;
                    },
                    &failures);
            } else {
                t[2] += RunThreads(
                    k, kPollsPerThread,
                    [&](int i) {
                        // Byte 0 carries the report ID for the read. A failed write skips the read
                        // and counts as one failed poll.
                        uint8_t reply[16] = {1};
                        return hid::HidSetOutputReport(world.raw[i]->Handle(), query, 16) &&
                               hid::HidGetInputReport(world.raw[i]->Handle(), reply, 16);
                    },
                    &failures);
            }
        }
        ++rounds;
    }
    if (failures.load()) state.SkipWithError("a poll failed");
    // Each variant makes this many polls, and t holds wall time per variant, so the rates are
    // totals over all threads. For example, 10 rounds on 4 threads are 800,000 polls; in 0.04 s
    // that is 20 million per second.
    const double polls = static_cast<double>(rounds) * k * kPollsPerThread;
    state.counters["threads"] = k;
    state.counters["exports_per_s"] = polls / t[0];
    state.counters["controller_per_s"] = polls / t[1];
    state.counters["bare_per_s"] = polls / t[2];
}

// Doubles from 1 and adds n itself when it is not a power of two: 12 gives 1, 2, 4, 8, 12, while 8
// gives 1, 2, 4, 8. The run with 1 thread is the baseline main divides by.
void ThreadCounts(benchmark::internal::Benchmark* b) {
    const int n = WheelCount();
    for (int k = 1; k <= n; k *= 2) b->Arg(k);
    if ((n & (n - 1)) != 0) b->Arg(n);
}
// Real time is needed because the polling happens on worker threads while the benchmark's own
// thread mostly waits in join, using little CPU time.
BENCHMARK(BM_ScalingLibraryAlone)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

// Prints to the console as usual and also keeps every counter by thread count and name, so main
// can compare runs once all have ended.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<int, std::map<std::string, std::vector<double>>> byThreads;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregate rows from repetitions would otherwise be counted as extra samples, and
            // failed runs carry no usable rates.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto it = run.counters.find("threads");
            if (it == run.counters.end()) continue;
            for (const auto& [name, counter] : run.counters)
                byThreads[static_cast<int>(it->second.value)][name].push_back(counter.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Sorts a copy and takes the upper middle value for an even count, so 1, 2, 3, 4 gives 3. An
    // unknown name gives 0, and the lookup inserts an empty entry for it.
    double Median(int k, const std::string& name) {
        std::vector<double> v = byThreads[k][name];
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

}  // namespace
}  // namespace bench
}  // namespace zel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zel::bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A command-line filter can leave out the run with 1 thread; without that baseline no ratio
    // can be formed, so the table is skipped.
    if (!reporter.byThreads.empty() && reporter.byThreads.count(1)) {
        std::printf("\n== ZEL_filter scaling, library alone (backend devices share nothing; %u hardware threads)\n",
                    std::thread::hardware_concurrency());
        const double e1 = reporter.Median(1, "exports_per_s"), c1 = reporter.Median(1, "controller_per_s"),
                     b1 = reporter.Median(1, "bare_per_s");
        for (const auto& [k, figures] : reporter.byThreads) {
            const double e = reporter.Median(k, "exports_per_s"), c = reporter.Median(k, "controller_per_s"),
                         b = reporter.Median(k, "bare_per_s");
            // The x figure is the rate over that of 1 thread, and efficiency divides it by k. With
            // 10 million polls/s on 1 thread and 36 million on 4, it prints x3.60 and 0.90.
            std::printf(
                "  %2d threads: exports %10.0f polls/s x%.2f (efficiency %.2f) | controller %10.0f x%.2f | "
                "bare transfers x%.2f\n",
                k, e, e / e1, e / e1 / k, c, c / c1, b / b1);
        }
    }
    benchmark::Shutdown();
    return 0;
}
