// Mandated waits on the real clock: how long each command takes against the
// pause the wheel needs (200 ms after a command, 100 ms more after an alias
// read). Each figure is measured / mandated, so 1.00 is exact and below 1.00
// would cut a pause short.
#include <algorithm>

#include "bench_world.h"

namespace zel {
namespace bench {
namespace {

constexpr int kSamples = 3;

template <typename Op>
double MedianSeconds(Op op, bool* ok) {
    std::vector<double> t;
    for (int i = 0; i < kSamples; ++i) {
        const Clock::time_point t0 = Clock::now();
        *ok &= op(i);
        t.push_back(SecondsSince(t0));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

bool IsQuery(const hid::WireRecord& r, uint8_t code) {
    return r.kind == hid::WireRecord::Write && r.bytes.size() >= 5 && r.bytes[3] == 2 && r.bytes[4] == code;
}

void BM_MandatedWaits(benchmark::State& state) {
    sim::WheelConfig config;
    config.msPerSlot = 0;  // moves end at once: only the library's pauses are timed
    config.calibrateMs = 0;
    const char alias[8] = {'B', 'E', 'N', 'C', 'H'};
    std::copy(alias, alias + 8, config.alias);
    std::vector<OpenWheel> wheels = OpenWheels(1, config);
    const int id = wheels[0].id;
    hid::SimBus& bus = hid::SimBus::Instance();
    bus.SetRealTime(true);

    bool ok = true;
    std::map<std::string, double> f;
    for (auto _ : state) {
        unsigned char fw[5] = {3, 0x7E, 0x5A, 2, 4};
        unsigned char reply[128];
        unsigned char major, minor, build;
        ZEL_SERIAL serial;
        ZEL_ALIAS newAlias = {{'B', 'E', 'N', 'C', 'H'}};
        int pos;
        f["SetPosition"] = MedianSeconds([&](int i) { return ZELSetPosition(id, 1 + i % 2) == ZEL_OK; }, &ok) / 0.2;
        f["Calibrate"] = MedianSeconds([&](int) { return ZELCalibrate(id) == ZEL_OK; }, &ok) / 0.2;
        f["SendCMD"] = MedianSeconds([&](int) { return ZELSendCMD(id, fw, 5, true, reply) == ZEL_OK; }, &ok) / 0.2;
        f["FirmwareVersion"] =
            MedianSeconds([&](int) { return ZELGetFirmwareVersion(id, &major, &minor, &build) == ZEL_OK; }, &ok) / 0.2;
        f["SerialNumber"] = MedianSeconds([&](int) { return ZELGetSerialNumber(id, &serial) == ZEL_OK; }, &ok) / 0.2;
        f["SetID"] = MedianSeconds([&](int) { return ZELSetID(id, newAlias) == ZEL_OK; }, &ok) / 0.2;
        // Alias read: 200 ms after its query, then 100 ms more; the slot-count
        // poll that ZELGetProperty makes afterwards has no pause.
        f["GetProperty_alias"] = MedianSeconds(
                                     [&](int) {
                                         ZEL_INFO info;
                                         return ZELGetProperty(id, &info) == ZEL_OK;
                                     },
                                     &ok) /
                                 0.3;
        // The two pauses of the alias read, apart, from the bus's timestamps:
        // alias query written -> reply read (200 ms), reply read -> next write (100 ms).
        std::vector<double> afterQuery, afterRead;
        for (int i = 0; i < kSamples; ++i) {
            bus.SetWireLogEnabled(true);
            bus.ClearWireLog();
            ZEL_INFO info;
            ok &= ZELGetProperty(id, &info) == ZEL_OK;
            bus.SetWireLogEnabled(false);
            const std::vector<hid::WireRecord> log = bus.WireLog();
            for (size_t r = 0; r + 2 < log.size(); ++r) {
                if (IsQuery(log[r], 13) && log[r + 1].kind == hid::WireRecord::Read &&
                    log[r + 2].kind == hid::WireRecord::Write) {
                    afterQuery.push_back(static_cast<double>(log[r + 1].timeMs - log[r].timeMs));
                    afterRead.push_back(static_cast<double>(log[r + 2].timeMs - log[r + 1].timeMs));
                }
            }
        }
        std::sort(afterQuery.begin(), afterQuery.end());
        std::sort(afterRead.begin(), afterRead.end());
        ok &= !afterQuery.empty();
        if (!afterQuery.empty()) {
            f["alias_query_wait"] = afterQuery.front() / 200.0;  // shortest seen
            f["alias_after_read_wait"] = afterRead.front() / 100.0;
        }
        // A status poll has no pause at all: its time in ms against the 200 ms of a command.
        f["poll_ms"] = MedianSeconds([&](int) { return ZELGetPosition(id, &pos) == ZEL_OK; }, &ok) * 1e3;
    }
    bus.SetRealTime(false);
    if (!ok) state.SkipWithError("a call failed");
    for (const auto& [name, value] : f) state.counters[name] = value;
}
BENCHMARK(BM_MandatedWaits)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench
}  // namespace zel
