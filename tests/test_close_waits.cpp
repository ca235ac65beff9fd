// A guarded call that arrives while ZELClose is under way waits until the
// close has ended and then finds the wheel closed; the close itself waits only
// for the call that was inside before it, however many callers come late.
//
// Runs on the virtual clock. One call sits in its guard slot: stalled by the
// bus on one of its output reports, or, for the exports that never reach the
// device, the slot is held by the test as such a call holds it (its caller
// count raised, its lock taken). ZELClose then queues on that slot, late
// callers of every guarded export come, and the clock is moved on while the
// call inside still runs. Every time is asserted exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/wheel_table.h"
#include "sim_fixture.h"
#include "staged_threads.h"

namespace zel {
namespace test {
namespace {

// How long the call inside goes on once the close and the late callers queue.
constexpr uint64_t kInsideMs = 700;

// A wheel whose bus stalls the next output report with a chosen command byte
// (and sub-code, unless -1) until the test releases it.
class StallingWheel : public hid::SimDeviceModel {
public:
    explicit StallingWheel(const sim::WheelConfig& config) : m_firmware(config) {}

    void Arm(int command, int subCode) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_command = command;
        m_subCode = subCode;
    }
    bool Stalled() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stalled;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

    void OnOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const int command = length > CMD_BYTE_COMMAND ? data[CMD_BYTE_COMMAND] : -2;
            const int subCode = length > CMD_BYTE_SUBCODE ? data[CMD_BYTE_SUBCODE] : -2;
            if (m_command >= 0 && command == m_command && (m_subCode < 0 || subCode == m_subCode)) {
                m_command = -1;
                m_stalled = true;
                if (!m_cv.wait_for(lock, kStageDeadline * 2, [this] { return m_released; }))
                    Hang("the stalled report was never released");
            }
        }
        m_firmware.HandleOutput(nowMs, data, length);
    }
    bool OnGetInputReport(uint64_t nowMs, uint8_t* data, size_t length) override {
        return m_firmware.HandleGetInput(nowMs, data, length);
    }

private:
    sim::WheelFirmware m_firmware;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_command = -1;
    int m_subCode = -1;
    bool m_stalled = false;
    bool m_released = false;
};

using Call = std::function<ZEL_ERROR_CODE(int id)>;

ZEL_ERROR_CODE Property(int id) {
    ZEL_INFO info;
    return ZELGetProperty(id, &info);
}
ZEL_ERROR_CODE Position(int id) {
    int position;
    return ZELGetPosition(id, &position);
}
ZEL_ERROR_CODE RawFirmwareQuery(int id) {
    unsigned char query[] = {REPORT_ID_COMMAND, SYNC1, SYNC2, CMD_QUERY, QRY_FIRMWARE};
    return ZELSendCMD(id, query, sizeof query, false, nullptr);
}
ZEL_ERROR_CODE Firmware(int id) {
    unsigned char major, minor, build;
    return ZELGetFirmwareVersion(id, &major, &minor, &build);
}
ZEL_ERROR_CODE Serial(int id) {
    ZEL_SERIAL serial;
    return ZELGetSerialNumber(id, &serial);
}
ZEL_ERROR_CODE SetAlias(int id) {
    ZEL_ALIAS alias;
    std::memset(&alias, 0, sizeof alias);
    alias.Data[0] = 'Q';
    return ZELSetID(id, alias);
}
ZEL_ERROR_CODE GetDirection(int id) {
    bool bidirectional;
    return ZELGetDirection(id, &bidirectional);
}
ZEL_ERROR_CODE HwError(int id) {
    int code;
    return ZELGetHWErrorCode(id, &code);
}

// Every guarded export but ZELGetProperty, whose short opening of a closed
// wheel after the close has pauses of its own (its own case below).
const std::vector<std::pair<const char*, Call>> kLateCalls = {
    {"GetPosition", Position},
    {"SetPosition", [](int id) { return ZELSetPosition(id, 2); }},
    {"SetDirection", [](int id) { return ZELSetDirection(id, true); }},
    {"GetDirection", GetDirection},
    {"SendCMD", RawFirmwareQuery},
    {"SetRepeatTime", [](int id) { return ZELSetRepeatTime(id, 5); }},
    {"Calibrate", [](int id) { return ZELCalibrate(id); }},
    {"SetClearErr", [](int id) { return ZELSetClearErr(id, false); }},
    {"GetHWErrorCode", HwError},
    {"GetFirmwareVersion", Firmware},
    {"GetSerialNumber", Serial},
    {"SetID", SetAlias},
};

// A call that sits in its guard slot while the close comes.
struct Inside {
    const char* name;
    GuardSlot slot;
    Call call;
    int command;           // output report the bus stalls it on; -1: never reaches the device, the test holds the slot
    int subCode;           // -1: any
    unsigned remainingMs;  // pauses it still takes inside its slot once released
    ZEL_ERROR_CODE result;
};

const Inside kInside[] = {
    // After the alias read (200 ms query wait, 100 ms pause) in slot 2 the
    // slot-count read, slot 1, is stalled on its status query.
    {"GetPropertySlotCount", SLOT_GET_PROPERTY, Property, CMD_QUERY, QRY_STATUS, 0, ZEL_OK},
    // Stalled in the alias read: its slot-count read comes once the close has
    // begun, so it too waits for the close and finds the wheel closed.
    {"GetPropertyAlias", SLOT_GET_PROPERTY_ALIAS, Property, CMD_QUERY, QRY_ALIAS, 300, ZEL_ERR_NOT_OPEN},
    {"GetPosition", SLOT_GET_POSITION, Position, CMD_QUERY, QRY_STATUS, 0, ZEL_OK},
    // Stalled on the status poll that comes before the move command.
    {"SetPosition", SLOT_SET_POSITION, [](int id) { return ZELSetPosition(id, 3); }, CMD_QUERY, QRY_STATUS, 200,
     ZEL_OK},
    {"SetDirection", SLOT_SET_DIRECTION, nullptr, -1, -1, 0, ZEL_OK},
    {"GetDirection", SLOT_GET_DIRECTION, nullptr, -1, -1, 0, ZEL_OK},
    {"SendCMD", SLOT_SEND_CMD, RawFirmwareQuery, CMD_QUERY, QRY_FIRMWARE, 200, ZEL_OK},
    {"SetRepeatTime", SLOT_SET_REPEAT_TIME, nullptr, -1, -1, 0, ZEL_OK},
    {"Calibrate", SLOT_CALIBRATE, [](int id) { return ZELCalibrate(id); }, CMD_ACTION, ACT_CALIBRATE, 200, ZEL_OK},
    {"SetClearErr", SLOT_SET_CLEAR_ERR, nullptr, -1, -1, 0, ZEL_OK},
    {"GetHWErrorCode", SLOT_GET_HW_ERROR, nullptr, -1, -1, 0, ZEL_OK},
    {"GetFirmwareVersion", SLOT_GET_FIRMWARE, Firmware, CMD_QUERY, QRY_FIRMWARE, 200, ZEL_OK},
    {"GetSerialNumber", SLOT_GET_SERIAL, Serial, CMD_QUERY, QRY_SERIAL, 200, ZEL_OK},
    {"SetID", SLOT_SET_ID, SetAlias, CMD_SET_ALIAS, -1, 200, ZEL_OK},
};

void PrintTo(const Inside& c, std::ostream* os) { *os << c.name; }

class CloseWaits : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        Bus().SetWireLogEnabled(false);
        sim::WheelConfig config;
        m_wheel = std::make_shared<StallingWheel>(config);
        hid::SimInterfaceConfig c;
        c.path = "/sim/close-waits/wheel0";
        c.vendorId = ZEL_VENDOR_ID;
        c.productId = ZEL_PRODUCT_ID_1;
        c.model = m_wheel;
        Bus().Add(c);
        ASSERT_EQ(ZELGetNum(), 1);
        ASSERT_EQ(ZELGetID(0, &m_id), ZEL_OK);
        ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
        ASSERT_EQ(Property(m_id), ZEL_OK);  // the slot count is known
    }
    void TearDown() override {
        m_wheel->Release();
        SimFixture::TearDown();
    }

    // Puts the call of `inside` in its slot; returns its thread, or none when
    // the test holds the slot itself.
    std::unique_ptr<Task> Enter(const Inside& inside, std::atomic<int>* result) {
        CallGuardBlock& guard = g_callGuards[m_id];
        if (inside.command < 0) {
            guard.busy[inside.slot].fetch_add(1);
            guard.locks.lock(inside.slot);
            return nullptr;
        }
        m_wheel->Arm(inside.command, inside.subCode);
        const int id = m_id;
        auto task = std::make_unique<Task>([&inside, id, result] { result->store(inside.call(id)); });
        if (!WaitUntil([&] { return m_wheel->Stalled(); })) Hang("the call never reached the device");
        return task;
    }
    void Leave(const Inside& inside) {
        if (inside.command >= 0) {
            m_wheel->Release();
            return;
        }
        CallGuardBlock& guard = g_callGuards[m_id];
        guard.busy[inside.slot].fetch_sub(1);
        guard.locks.unlock(inside.slot);
    }

    std::shared_ptr<StallingWheel> m_wheel;
    int m_id = -1;
};

// A late caller's result and virtual time of return.
struct Late {
    std::atomic<int> result{-1};
    std::atomic<uint64_t> returnedAt{0};
    std::unique_ptr<Task> task;
};

class CloseWaitsFor : public CloseWaits, public ::testing::WithParamInterface<std::tuple<Inside, int>> {};

TEST_P(CloseWaitsFor, LateCallersReturnWithTheCloseWhichWaitsOnlyForTheCallInside) {
    const Inside& inside = std::get<0>(GetParam());
    const int copies = std::get<1>(GetParam());  // late callers of each export
    const int id = m_id;
    CallGuardBlock& guard = g_callGuards[id];

    std::atomic<int> insideResult{-1};
    std::unique_ptr<Task> insideTask = Enter(inside, &insideResult);
    Bus().ClearSleeps();
    const uint64_t t0 = Bus().NowMs();

    std::atomic<uint64_t> closeEnd{0};
    std::atomic<int> closeResult{-1};
    Task closer([&] {
        closeResult.store(ZELClose(id));
        closeEnd.store(Bus().NowMs());
    });
    ASSERT_TRUE(WaitUntil([&] { return guard.locks.Queued(inside.slot) == 1; })) << "ZELClose never queued";

    std::vector<std::unique_ptr<Late>> late;
    for (int n = 0; n < copies; ++n) {
        for (const auto& c : kLateCalls) {
            late.push_back(std::make_unique<Late>());
            Late* l = late.back().get();
            const Call call = c.second;
            l->task = std::make_unique<Task>([l, call, id] {
                l->result.store(call(id));
                l->returnedAt.store(hid::SimBus::Instance().NowMs());
            });
        }
    }
    // Each late caller is back (too early) or waits for the close.
    ASSERT_TRUE(WaitUntil([&] {
        int back = 0;
        for (auto& l : late) back += l->task->Done() ? 1 : 0;
        return back + guard.lifecycle.Queued() == static_cast<int>(late.size());
    }));
    for (int s = 0; s < GUARD_SLOTS; ++s) EXPECT_EQ(guard.locks.Queued(s), s == inside.slot ? 1 : 0) << "slot " << s;

    Bus().AdvanceMs(kInsideMs);  // the call inside goes on meanwhile
    Leave(inside);
    if (insideTask) insideTask->Join();
    closer.Join();
    for (auto& l : late) l->task->Join();

    const uint64_t end = t0 + kInsideMs + inside.remainingMs;
    EXPECT_EQ(closeResult.load(), ZEL_OK);
    EXPECT_EQ(closeEnd.load(), end) << "the close took longer than the call inside";
    // The only pauses: the call inside's own. No drain step of the close.
    const std::vector<unsigned> pausesInside = inside.remainingMs == 0     ? std::vector<unsigned>{}
                                               : inside.remainingMs == 200 ? std::vector<unsigned>{200}
                                                                           : std::vector<unsigned>{200, 100};
    EXPECT_EQ(Bus().Sleeps(), pausesInside);
    if (insideTask) {
        EXPECT_EQ(insideResult.load(), inside.result);
    }
    for (size_t i = 0; i < late.size(); ++i) {
        const char* name = kLateCalls[i % kLateCalls.size()].first;
        EXPECT_EQ(late[i]->result.load(), ZEL_ERR_NOT_OPEN) << name;
        EXPECT_EQ(late[i]->returnedAt.load(), end) << name << " returned before the close had ended";
    }
    EXPECT_EQ(Bus().OpenHandles(), 0);
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
}

INSTANTIATE_TEST_SUITE_P(CloseWaits, CloseWaitsFor,
                         ::testing::Combine(::testing::ValuesIn(kInside), ::testing::Values(0, 1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<Inside, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "LatePerExport";
                         });

// A late ZELGetProperty waits for the close too; then, the wheel being closed,
// it reads the alias through a short opening of its own (handshake 200 ms,
// alias query 200 ms, pause 100 ms) and reports the wheel not open.
TEST_F(CloseWaits, LatePropertyReadWaitsForTheCloseThenOpensForTheAlias) {
    const Inside& inside = kInside[2];  // GetPosition, stalled on its status query
    CallGuardBlock& guard = g_callGuards[m_id];
    const int id = m_id;
    std::atomic<int> insideResult{-1};
    std::unique_ptr<Task> insideTask = Enter(inside, &insideResult);
    Bus().ClearSleeps();
    const uint64_t t0 = Bus().NowMs();

    std::atomic<uint64_t> closeEnd{0};
    Task closer([&] {
        EXPECT_EQ(ZELClose(id), ZEL_OK);
        closeEnd.store(Bus().NowMs());
    });
    ASSERT_TRUE(WaitUntil([&] { return guard.locks.Queued(inside.slot) == 1; }));
    std::atomic<int> result{-1};
    std::atomic<uint64_t> returnedAt{0};
    ZEL_INFO info;
    Task late([&] {
        result.store(ZELGetProperty(id, &info));
        returnedAt.store(hid::SimBus::Instance().NowMs());
    });
    ASSERT_TRUE(WaitUntil([&] { return late.Done() || guard.lifecycle.Queued() == 1; }));
    EXPECT_FALSE(late.Done());
    Bus().AdvanceMs(kInsideMs);
    Leave(inside);
    insideTask->Join();
    closer.Join();
    late.Join();

    EXPECT_EQ(insideResult.load(), ZEL_OK);
    EXPECT_EQ(result.load(), ZEL_ERR_NOT_OPEN);
    // The late call's 500 ms start exactly when the close ends. The closer's
    // own reading of the clock may come after the late call's first pause
    // has advanced it, on a slow machine.
    EXPECT_EQ(returnedAt.load(), t0 + kInsideMs + 500);
    EXPECT_GE(closeEnd.load(), t0 + kInsideMs);
    EXPECT_LE(closeEnd.load(), returnedAt.load());
    EXPECT_EQ(Bus().Sleeps(), (std::vector<unsigned>{200, 200, 100}));
    EXPECT_EQ(Bus().OpenHandles(), 0);
}

}  // namespace
}  // namespace test
}  // namespace zel
