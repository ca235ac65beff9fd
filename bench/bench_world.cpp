/*
 * Puts wheels on the simulated bus, opens extra handles on the same devices and keeps the measured
 * counters for later lookup. OpenWheels first resets the bus and the library, so wheels from an
 * earlier call are gone afterwards. A RawHandle finds its device by path, so the wheel must be
 * plugged before the handle is built. Figures is one instance for the whole process, guarded by a
 * mutex, and gives medians over the runs added to it.
 */
#include "bench_world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zel {
namespace bench {

// The bus has to be emptied before ZELGetNum, since it is an enumeration without devices that
// makes the library close its wheels. The second reset follows the library's last use of the bus.
void ResetWorld() {
    hid::SimBus& bus = hid::SimBus::Instance();
    bus.Reset();
    ZELGetNum();  // no device present: closes every open wheel, frees every ID
    bus.Reset();
    bus.SetWireLogEnabled(false);
}

// Throws on the first failed step. The ID at listing index i is stored beside the path and device
// of wheel i, so the pairing relies on the listing following the order of plugging.
std::vector<OpenWheel> OpenWheels(int n, const sim::WheelConfig& config) {
    ResetWorld();
    std::vector<OpenWheel> wheels(n);
    for (int i = 0; i < n; ++i) {
        wheels[i].path = "/bench/wheel" + std::to_string(i);
        sim::PluggedWheel p = sim::PlugWheel(wheels[i].path, config);
        wheels[i].device = p.device;
        wheels[i].wheel = p.wheel;
    }
    if (ZELGetNum() != n) throw std::runtime_error("enumeration did not find every wheel");
    for (int i = 0; i < n; ++i) {
        if (ZELGetID(i, &wheels[i].id) != ZEL_OK) throw std::runtime_error("wheel without ID");
        if (ZELOpen(wheels[i].id) != ZEL_OK) throw std::runtime_error("open failed");
        ZEL_INFO info;
        if (ZELGetProperty(wheels[i].id, &info) != ZEL_OK) throw std::runtime_error("slot count not read");
    }
    hid::SimBus::Instance().ClearSleeps();
    return wheels;
}

// The path is read from an open interface, so each one is opened in turn and closed again unless
// it matches. The match stays open for the life of the handle; no match throws.
RawHandle::RawHandle(const std::string& path) : m_enum(new hid::CHidEnumerator(hid::HidGetHidGuid())) {
    const int n = m_enum->CountInterfaces();
    for (int i = 0; i < n; ++i) {
        if (!m_enum->OpenInterface(i)) continue;
        if (path == m_enum->DevicePath()) {
            hid::HidPreparsed* preparsed = nullptr;
            hid::HidCaps caps{};
            // If the capabilities can't be read, both lengths keep their default of 16. They must
            // fit the 128-byte buffers that Poll passes. The preparsed data is freed whether or
            // not HidGetCaps succeeds.
            if (hid::HidGetPreparsedData(m_enum->Handle(), &preparsed)) {
                if (hid::HidGetCaps(preparsed, &caps)) {
                    m_in = caps.InputReportByteLength;
                    m_out = caps.OutputReportByteLength;
                }
                hid::HidFreePreparsedData(preparsed);
            }
            // The status query, exactly as the library writes it.
            m_query[0] = 3;
            m_query[1] = 0x7E;
            m_query[2] = 0x5A;
            m_query[3] = 2;
            m_query[4] = 1;
            return;
        }
        m_enum->CloseInterface();
    }
    throw std::runtime_error("no interface with path " + path);
}

// Clears the reply so nothing from the previous poll remains, then sets the report ID in byte 0.
// The reply buffer belongs to the handle, so only one thread at a time may poll it.
bool RawHandle::Poll() {
    if (!hid::HidSetOutputReport(m_enum->Handle(), m_query, m_out)) return false;
    std::memset(m_reply, 0, sizeof m_reply);
    m_reply[0] = 1;
    return hid::HidGetInputReport(m_enum->Handle(), m_reply, m_in);
}

Figures& Figures::Instance() {
    static Figures figures;
    return figures;
}

void Figures::Add(const std::string& benchmark, const std::map<std::string, double>& counters) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runs[benchmark].push_back(counters);
}

// A benchmark is named by its family and arguments; the options that follow
// (min_time, iterations, real_time) are not part of the key.
static bool Matches(const std::string& name, const std::string& key) {
    // The slash check keeps "BM_Listing/16" from matching "BM_Listing/160", while
    // "BM_Listing/16/min_time:0.5" still matches.
    return name == key ||
           (name.size() > key.size() && name.compare(0, key.size(), key) == 0 && name[key.size()] == '/');
}

// The caller must hold m_mutex. Locking here would deadlock, as std::mutex is not recursive. When
// several names match, the first in map order wins.
Figures::Runs::const_iterator Figures::Find(const std::string& key) const {
    for (auto it = m_runs.begin(); it != m_runs.end(); ++it)
        if (Matches(it->first, key)) return it;
    return m_runs.end();
}

// Runs that lack the figure are left out of the median, and NaN is returned if none has it. An
// even count averages the middle two: 1, 2, 4, 8 gives 3.
double Figures::Get(const std::string& benchmark, const std::string& figure) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = Find(benchmark);
    if (it == m_runs.end()) return NAN;
    std::vector<double> values;
    for (const auto& run : it->second) {
        auto f = run.find(figure);
        if (f != run.end()) values.push_back(f->second);
    }
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool Figures::Has(const std::string& benchmark) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Find(benchmark) != m_runs.end();
}

int Figures::RunCount(const std::string& benchmark) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = Find(benchmark);
    return it == m_runs.end() ? 0 : static_cast<int>(it->second.size());
}

}  // namespace bench
}  // namespace zel
