// Allocations per exchange: GetPosition, SetPosition and SendCMD, through the
// controller and through the exports, must not touch the heap. The wheel behind
// them is a model that itself never allocates, and the wire log is off, so
// every allocation counted inside a call is the library's (or the bus's).
#include <cstring>

#include "alloc_count.h"
#include "bench_world.h"
#include "wheel/filter_wheel.h"

namespace zel {
namespace bench {
namespace {

// A wheel of 7 slots on firmware 3.1.0 that is always at rest on the slot it
// was last sent to, and answers every query from fixed storage.
class QuietWheel : public hid::SimDeviceModel {
public:
    void OnOutputReport(uint64_t, const uint8_t* data, size_t length) override {
        if (length < 5 || data[0] != 3) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (data[3] == 2) m_query = data[4];
        if (data[3] == 1 && (data[4] == 2 || data[4] == 3) && length > 5 && data[5] >= 1 && data[5] <= 7)
            m_slot = data[5];
    }
    bool OnGetInputReport(uint64_t, uint8_t* data, size_t length) override {
        uint8_t r[16] = {1, 0x7E, 0x5A};
        std::lock_guard<std::mutex> lock(m_mutex);
        r[3] = m_query;
        if (m_query == 1) {
            r[4] = 1;  // idle
            r[6] = r[7] = r[8] = m_slot;
            r[9] = 7;
        } else if (m_query == 4) {
            r[4] = 3;
            r[5] = 1;
            r[6] = 0;
        }
        std::memcpy(data, r, length < sizeof r ? length : sizeof r);
        return true;
    }

private:
    std::mutex m_mutex;
    uint8_t m_query = 0;
    uint8_t m_slot = 1;
};

struct QuietWorld {
    int id = -1;
    std::string path = "/bench/quiet0";
    // The controller of its own works a twin: a device has one owner.
    std::string twin = "/bench/quiet1";
    QuietWorld() {
        ResetWorld();
        for (const std::string& p : {path, twin}) {
            hid::SimInterfaceConfig c;
            c.path = p;
            c.vendorId = ZEL_VENDOR_ID;
            c.productId = ZEL_PRODUCT_ID_1;
            c.model = std::make_shared<QuietWheel>();
            hid::SimBus::Instance().Add(std::move(c));
        }
        ZELGetNum();
        ZELGetID(0, &id);
        ZELOpen(id);
        ZEL_INFO info;
        ZELGetProperty(id, &info);
    }
};

// Calls op `calls` times and returns the allocations made inside the calls
// only. The virtual clock records each sleep in a list; it is emptied before
// each call (keeping its room), so that list never grows inside a call.
template <typename Op>
double AllocationsPerCall(int calls, Op op, bool* ok) {
    hid::SimBus& bus = hid::SimBus::Instance();
    for (int i = 0; i < 4; ++i) {  // warm-up: first-use growth is not per exchange
        bus.ClearSleeps();
        *ok &= op(i);
    }
    uint64_t counted = 0;
    for (int i = 0; i < calls; ++i) {
        bus.ClearSleeps();
        const uint64_t before = ThreadAllocations();
        *ok &= op(i);
        counted += ThreadAllocations() - before;
    }
    return static_cast<double>(counted) / calls;
}

constexpr int kCalls = 2000;
unsigned char kFirmwareQuery[5] = {3, 0x7E, 0x5A, 2, 4};

void BM_Allocations(benchmark::State& state) {
    QuietWorld world;
    CFilterWheel controller;
    bool ok = controller.Open(world.twin.c_str());
    int slots = 0;
    ok &= controller.GetSlotCount(&slots) == ZEL_OK && slots == 7;
    RawHandle raw(world.path);
    uint8_t reply[128];

    std::map<std::string, double> perCall;
    for (auto _ : state) {
        perCall["raw_poll"] = AllocationsPerCall(
            kCalls, [&](int) { return raw.Poll(); }, &ok);
        perCall["ctl_GetPosition"] = AllocationsPerCall(
            kCalls,
            [&](int) {
                int p;
                return controller.GetPosition(&p) == ZEL_OK;
            },
            &ok);
        perCall["ctl_SetPosition"] = AllocationsPerCall(
            kCalls, [&](int i) { return controller.SetPosition(i % 7, true) == ZEL_OK; }, &ok);
        perCall["ctl_SendCMD"] = AllocationsPerCall(
            kCalls, [&](int) { return controller.SendCMD(kFirmwareQuery, 5, true, reply) == ZEL_OK; }, &ok);
        perCall["ZELGetPosition"] = AllocationsPerCall(
            kCalls,
            [&](int) {
                int p;
                return ZELGetPosition(world.id, &p) == ZEL_OK;
            },
            &ok);
        perCall["ZELSetPosition"] = AllocationsPerCall(
            kCalls, [&](int i) { return ZELSetPosition(world.id, i % 7) == ZEL_OK; }, &ok);
        perCall["ZELSendCMD"] = AllocationsPerCall(
            kCalls, [&](int) { return ZELSendCMD(world.id, kFirmwareQuery, 5, true, reply) == ZEL_OK; }, &ok);
    }
    if (!ok) state.SkipWithError("a call failed");
    for (const auto& [name, value] : perCall) state.counters[name] = value;
    controller.Close();
}
BENCHMARK(BM_Allocations)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same calls on the simulated wheel that the tests use, for comparison:
// its firmware model records every move it receives, which allocates now and
// then as the record grows; that is the model's, not the library's.
void BM_AllocationsFirmwareModel(benchmark::State& state) {
    std::vector<OpenWheel> wheels = OpenWheels(1);
    const int id = wheels[0].id;
    bool ok = true;
    std::map<std::string, double> perCall;
    for (auto _ : state) {
        perCall["ZELGetPosition"] = AllocationsPerCall(
            kCalls,
            [&](int) {
                int p;
                return ZELGetPosition(id, &p) == ZEL_OK;
            },
            &ok);
        perCall["ZELSetPosition"] = AllocationsPerCall(
            kCalls,
            [&](int i) {
                hid::SimBus::Instance().AdvanceMs(2000);  // let the last move finish
                return ZELSetPosition(id, i % 7) == ZEL_OK;
            },
            &ok);
    }
    if (!ok) state.SkipWithError("a call failed");
    for (const auto& [name, value] : perCall) state.counters[name] = value;
}
BENCHMARK(BM_AllocationsFirmwareModel)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
}  // namespace zel
