// Shared set-up for the benchmarks: a fresh simulated bus with wheels on it,
// raw handles on the same devices, timing helpers and the figures that the
// summary prints at the end of a run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZEL_filter.h"
#include "hid/hid.h"
#include "hid/sim/sim_bus.h"
#include "sim/sim_wheel.h"

namespace zel {
namespace bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Closes every open wheel and frees every ID, then leaves an empty bus on the
// virtual clock with the wire log off (it would grow with every transfer).
void ResetWorld();

// A wheel plugged, enumerated and opened; its ID and bus device number.
struct OpenWheel {
    int id = -1;
    int device = -1;
    std::string path;
    std::shared_ptr<sim::SimWheel> wheel;
};

// Plugs n wheels, enumerates, opens each and reads its slot count.
std::vector<OpenWheel> OpenWheels(int n, const sim::WheelConfig& config = sim::WheelConfig());

// A handle of our own on the device with the given path, next to the library's.
class RawHandle {
public:
    explicit RawHandle(const std::string& path);
    hid::HidHandle Get() const { return m_enum->Handle(); }
    // One status query written and its reply read, as the library does it.
    bool Poll();

private:
    std::unique_ptr<hid::CHidEnumerator> m_enum;
    uint16_t m_in = 16, m_out = 16;
    uint8_t m_query[128] = {};
    uint8_t m_reply[128] = {};
};

// Figures for the summary, one map of counters per reported run of each
// benchmark (repetitions append), filled by the run's reporter.
class Figures {
public:
    static Figures& Instance();
    void Add(const std::string& benchmark, const std::map<std::string, double>& counters);
    // Median over the runs of a benchmark ("BM_Listing/16"); NaN when absent.
    double Get(const std::string& benchmark, const std::string& figure) const;
    bool Has(const std::string& benchmark) const;
    int RunCount(const std::string& benchmark) const;

private:
    using Runs = std::map<std::string, std::vector<std::map<std::string, double>>>;
    // The benchmark whose name is the key, or the key followed by its options.
    Runs::const_iterator Find(const std::string& key) const;

    mutable std::mutex m_mutex;
    Runs m_runs;
};

// Prints the ratios that the run measured.
void PrintSummary();

}  // namespace bench
}  // namespace zel
