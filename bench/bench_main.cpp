// Runs the benchmarks with the usual console table, then prints the ratios
// they measured: every figure is two measurements taken side by side in the
// same run, so a noisy machine shifts both alike.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "bench_world.h"

namespace zel {
namespace bench {
namespace {

// Runs the registered benchmarks and closes with a summary of their figures. While the library
// prints its console table, this reporter also copies the counters of each successful iteration
// run into the shared Figures store, keyed by benchmark name. PrintSummary then reads that store
// back, so it has to come after RunSpecifiedBenchmarks. Each section is printed if its benchmark
// left figures, which lets a filtered run produce a shorter summary. The ratios are mostly
// computed inside the benchmarks; a few that compare two runs, such as 255 interfaces against 1,
// are divided here.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregate rows (mean, median and the like, produced with repetitions) and runs ended
            // by SkipWithError are not stored, so a failed benchmark cannot supply a figure. They
            // still reach the console through the base call below.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            std::map<std::string, double> counters;
            for (const auto& [name, counter] : run.counters) counters[name] = counter.value;
            Figures::Instance().Add(run.benchmark_name(), counters);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// The figure name has to match the state.counters key set by the benchmark. The compiler does not
// check this, so renaming a counter means changing both places.
double F(const std::string& benchmark, const std::string& figure) { return Figures::Instance().Get(benchmark, figure); }

// Declared apart from its definition because GCC does not take this attribute on a definition.
// Format is parameter 1 and the checked arguments start at 2, so a mismatch between the two is
// reported at compile time.
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

// Exact comparison is right here: the value is a whole count divided by the number of calls, so no
// allocations gives exactly 0. A single one in 2000 calls gives 0.0005 and is marked.
const char* Mark(double allocations) { return allocations == 0 ? "ok" : "NOT ZERO"; }

}  // namespace

void PrintSummary() {
    std::printf("\n");
    Line("== ZEL_filter benchmark ratios (each measured side by side in this run)");

    if (Figures::Instance().Has("BM_PollOverhead")) {
        const std::string b = "BM_PollOverhead";
        Line("Poll overhead (status poll, simulated bus):");
        Line("  ZELGetPosition / raw write+read        = %.2f  (%.0f ns vs %.0f ns: %.0f ns of library)",
             F(b, "lib_vs_raw"), F(b, "lib_ns"), F(b, "raw_ns"), F(b, "lib_ns") - F(b, "raw_ns"));
        Line("  CFilterWheel::GetPosition / raw        = %.2f  (%.0f ns)", F(b, "ctl_vs_raw"), F(b, "ctl_ns"));
    }

    if (Figures::Instance().Has("BM_Listing/1")) {
        Line("Listing (ZELGetNum, every interface a wheel; the tables keep 128):");
        // These counts repeat the Arg values registered for BM_Listing; a size added there shows
        // up in the summary once it is added here too.
        for (int n : {1, 16, 32, 64, 128, 255}) {
            const std::string b = "BM_Listing/" + std::to_string(n);
            if (!Figures::Instance().Has(b)) continue;
            Line(
                "  %3d interfaces: %.3f us per interface (bus alone %.3f, library's own %.3f; ZELGetNum / bare listing "
                "%.2f)",
                n, F(b, "lib_us_per_if"), F(b, "bus_us_per_if"), F(b, "own_us_per_if"), F(b, "lib_vs_bus"));
        }
        if (Figures::Instance().Has("BM_Listing/255")) {
            // A ratio near 1 means the listing time grows in proportion to the number of
            // interfaces. The second figure leaves out the bus: it uses the library's time minus
            // the bare listing's, per interface.
            Line("  per-interface cost 255 vs 1            = %.2f  (library's own share: %.2f)",
                 F("BM_Listing/255", "lib_us_per_if") / F("BM_Listing/1", "lib_us_per_if"),
                 F("BM_Listing/255", "own_us_per_if") / F("BM_Listing/1", "own_us_per_if"));
            // Both sizes fit the 128-entry tables, so unlike the 255 case no interface is passed
            // over in either figure.
            Line("  per-interface cost 128 vs 16           = %.2f",
                 F("BM_Listing/128", "lib_us_per_if") / F("BM_Listing/16", "lib_us_per_if"));
        }
    }

    if (Figures::Instance().Has("BM_CrossWheelIsolation")) {
        const std::string b = "BM_CrossWheelIsolation";
        Line("Cross-wheel isolation (real clock; ZELGetPosition on B while A's ZELSetPosition waits its 200 ms):");
        // Near 1 means A's wait does not delay B. The benchmark reports 0 when the idle figure is
        // 0, as with no idle samples, so 0.00 is not a very good result.
        Line("  latency while A moves / idle, median   = %.2f  (%.1f us vs %.1f us)", F(b, "med_ratio"),
             F(b, "busy_med_us"), F(b, "idle_med_us"));
        Line("  latency while A moves / idle, p99      = %.2f  (%.1f us vs %.1f us; slowest while A moved %.2f ms)",
             F(b, "p99_ratio"), F(b, "busy_p99_us"), F(b, "idle_p99_us"), F(b, "busy_max_ms"));
    }

    // The argument picks what A's thread loops on, and the wording below must agree with
    // BM_CrossWheelCalls: 0 reads the property, 1 commands moves.
    for (int arg : {0, 1}) {
        const std::string b = "BM_CrossWheelCalls/" + std::to_string(arg);
        if (!Figures::Instance().Has(b)) continue;
        Line("Calls on B and listing while a thread loops %s (real clock; busy / idle, goal <= 1.1 on B):",
             arg == 0 ? "ZELGetProperty(A)" : "ZELSetPosition(A)");
        for (const char* n : {"open", "prop", "close"}) {
            const std::string k = n;
            // The short name is both the prefix of the counter keys, as in open_busy_med_us, and
            // the selector for the printed call name.
            Line("  ZEL%-12s(B) median %.2f (%.1f us vs %.1f us), p99 %.2f (%.1f us vs %.1f us)",
                 k == "open"   ? "Open"
                 : k == "prop" ? "GetProperty"
                               : "Close",
                 F(b, k + "_med_ratio"), F(b, k + "_busy_med_us"), F(b, k + "_idle_med_us"), F(b, k + "_p99_ratio"),
                 F(b, k + "_busy_p99_us"), F(b, k + "_idle_p99_us"));
        }
        // Listing gets its own line because it may wait for A's exchange, so it is held to a bound
        // and not to the idle time. With a busy p99 of 150 ms and an idle p99 of 1 ms, the figure
        // is 150 / (1 + 200) = 0.746.
        Line(
            "  ZELGetNum()         median %.1f us vs %.1f us idle, p99 %.1f us; p99 / (idle p99 + one 200 ms "
            "exchange of A) = %.3f (goal <= 1; an exchange is its 200 ms sleep plus the sleep's overshoot), slowest "
            "%.1f ms",
            F(b, "getnum_busy_med_us"), F(b, "getnum_idle_med_us"), F(b, "getnum_busy_p99_us"),
            F(b, "getnum_vs_bound_p99"), F(b, "getnum_busy_max_ms"));
    }
    if (Figures::Instance().Has("BM_ListingDuringEndlessMoves")) {
        const std::string b = "BM_ListingDuringEndlessMoves";
        Line("ZELGetNum while two threads move two wheels without end (real clock):");
        Line("  median %.1f ms, slowest %.1f ms; bound one exchange per open wheel = %.0f ms", F(b, "med_ms"),
             F(b, "max_ms"), F(b, "bound_ms"));
    }

    const std::string s1 = "BM_Scaling/1";
    // The one-thread run is the divisor for every speed-up below, so without it the whole section
    // is left out.
    if (Figures::Instance().Has(s1)) {
        Line("Scaling (ZELGetPosition, thread t on wheel t; raw = the same transfers without the library):");
        const double lib1 = F(s1, "lib_polls_per_s"), raw1 = F(s1, "raw_polls_per_s");
        // Tries every count up to 64 and skips those without figures, so this loop needs no list
        // of the registered thread counts.
        for (int k = 1; k <= 64; ++k) {
            const std::string b = "BM_Scaling/" + std::to_string(k);
            if (!Figures::Instance().Has(b)) continue;
            // With 100000 polls/s on one thread and 350000 on four, the four-thread row shows
            // x3.50. The raw column shows how far the transfers alone scale, and so how much of a
            // shortfall is not the library's.
            Line("  %2d threads: %9.0f polls/s, x%.2f of 1 thread (raw %9.0f, x%.2f); library / raw rate %.2f", k,
                 F(b, "lib_polls_per_s"), F(b, "lib_polls_per_s") / lib1, F(b, "raw_polls_per_s"),
                 F(b, "raw_polls_per_s") / raw1, F(b, "lib_vs_raw_rate"));
        }
    }

    if (Figures::Instance().Has("BM_OneWheelContention/1")) {
        Line(
            "One wheel, K threads polling it (ZELGetPosition; context switches of the whole process per poll, goal <= "
            "2):");
        for (int k : {1, 2, 4, 8, 16}) {
            const std::string b = "BM_OneWheelContention/" + std::to_string(k);
            if (!Figures::Instance().Has(b)) continue;
            Line("  %2d threads: %9.0f polls/s, %.2f context switches per poll", k, F(b, "polls_per_s"),
                 F(b, "switches_per_poll"));
        }
        // Needs both ends of the comparison, since a filter may have run just one of them.
        if (Figures::Instance().Has("BM_OneWheelContention/16") && Figures::Instance().Has("BM_OneWheelContention/2"))
            Line("  throughput 16 threads / 2 threads      = %.2f  (goal >= 0.5)",
                 F("BM_OneWheelContention/16", "polls_per_s") / F("BM_OneWheelContention/2", "polls_per_s"));
    }

    const std::string a = "BM_Allocations";
    if (Figures::Instance().Has(a)) {
        Line("Heap allocations per call (allocation-free device model, wire log off; must be 0):");
        // raw_poll goes through no library call, so a count there points at the bus or the model,
        // and helps to place a count in the rows above it.
        for (const char* name : {"ctl_GetPosition", "ctl_SetPosition", "ctl_SendCMD", "ZELGetPosition",
                                 "ZELSetPosition", "ZELSendCMD", "raw_poll"}) {
            const double v = F(a, name);
            Line("  %-24s %.3f  %s", name, v, Mark(v));
        }
        // Shown for comparison and without a mark: this model records the moves it receives, and
        // its record allocates as it grows.
        const std::string m = "BM_AllocationsFirmwareModel";
        if (Figures::Instance().Has(m))
            Line("  (with the test suite's firmware model: ZELGetPosition %.3f, ZELSetPosition %.3f; the model's own)",
                 F(m, "ZELGetPosition"), F(m, "ZELSetPosition"));
    }

    const std::string w = "BM_MandatedWaits";
    if (Figures::Instance().Has(w)) {
        Line("Mandated waits (real clock; measured / mandated, median of 3; 1.00 = exact, below 1 = cut short):");
        Line("  ZELSetPosition        / 200 ms       = %.3f", F(w, "SetPosition"));
        Line("  ZELCalibrate          / 200 ms       = %.3f", F(w, "Calibrate"));
        Line("  ZELSendCMD (reply)    / 200 ms       = %.3f", F(w, "SendCMD"));
        Line("  ZELGetFirmwareVersion / 200 ms       = %.3f", F(w, "FirmwareVersion"));
        Line("  ZELGetSerialNumber    / 200 ms       = %.3f", F(w, "SerialNumber"));
        Line("  ZELSetID              / 200 ms       = %.3f", F(w, "SetID"));
        // The 300 ms are the two pauses listed separately below: 200 ms from alias query to reply
        // read, then 100 ms before the next command.
        Line("  ZELGetProperty (alias read) / 300 ms = %.3f", F(w, "GetProperty_alias"));
        Line("  alias query -> reply read  / 200 ms  = %.3f  (bus timestamps, ms resolution, shortest)",
             F(w, "alias_query_wait"));
        Line("  reply read -> next command / 100 ms  = %.3f  (bus timestamps, ms resolution, shortest)",
             F(w, "alias_after_read_wait"));
        // Given in milliseconds because there is no mandated pause to divide by.
        Line("  status poll (no pause)               = %.3f ms", F(w, "poll_ms"));
    }
    std::fflush(stdout);
}

}  // namespace bench
}  // namespace zel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so anything left is a mistyped
    // or unknown option, and the program stops before measuring.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zel::bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    zel::bench::PrintSummary();
    benchmark::Shutdown();
    zel::bench::ResetWorld();
    return 0;
}
