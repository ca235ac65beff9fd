// Closing a wheel while calls on it are in flight. ZELClose, and the sweep of
// ZELGetNum that closes an unplugged wheel, must let every caller that holds or
// waits on one of the ID's guard slots leave before they return, and no caller
// may reach the destroyed controller.
//
// The scenes are staged with a wheel whose bus stalls one chosen command until
// the test releases it: the caller of that command then sits in its guard slot
// holding the wheel's exchange lock, so ZELClose, which takes the slots in
// ascending order, stops at that slot. Each step waits for an observable state
// (a slot lock held, a caller count raised) with a deadline, so every outcome
// is fixed by the order of locks, never by timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/registry.h"
#include "api/wheel_table.h"
#include "sim_fixture.h"
#include "staged_threads.h"

namespace zel {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// Longest a command stays stalled: beyond every staged step of a test, so that
// a test that misses a step still releases it itself and fails cleanly.
constexpr std::chrono::seconds kStallLimit{60};

// A command byte the firmware ignores; sending it is what the bus stalls.
constexpr uint8_t kStallCommand = 0x55;

// True while another thread holds the lock (or waits on it). A free lock is
// taken and given back at once, which only delays its next owner for a moment.
bool HeldElsewhere(FifoMutex& lock) {
    if (!lock.try_lock()) return true;
    lock.unlock();
    return false;
}
bool HeldElsewhere(CallGuardBlock& guard, int slot) {
    if (!guard.locks.try_lock(slot)) return true;
    guard.locks.unlock(slot);
    return false;
}

// Callers counted in any slot of the block, plus slots whose lock is held.
int CallersInSlots(CallGuardBlock& guard) {
    int n = 0;
    for (int s = 0; s < GUARD_SLOTS; ++s) n += guard.busy[s].load() + (HeldElsewhere(guard, s) ? 1 : 0);
    return n;
}

// Order of events across threads.
std::atomic<int> g_sequence{0};
int NextSequence() { return g_sequence.fetch_add(1) + 1; }

// Waits for a staged state; on a miss, releases the stalled command first so
// that the threads already started run out and are joined before the test
// body returns with the failure.
#define AWAIT(wheel, ...)                                        \
    do {                                                         \
        if (!WaitUntil(__VA_ARGS__)) {                           \
            (wheel)->Release();                                  \
            FAIL() << "staged state not reached: " #__VA_ARGS__; \
        }                                                        \
    } while (0)

// A wheel whose next output report carrying a chosen command byte stalls on
// the bus until released, and which numbers every output report it receives.
class GatedWheel : public hid::SimDeviceModel {
public:
    explicit GatedWheel(const sim::WheelConfig& config) : m_firmware(config) {}

    void Arm(uint8_t command) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_command = command;
        m_armed = true;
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
    // Sequence number of the last output report with these command and
    // sub-code bytes, or 0 if none came.
    int LastSequenceOf(uint8_t command, uint8_t subCode) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int last = 0;
        for (auto& r : m_received)
            if (r.command == command && r.subCode == subCode) last = r.sequence;
        return last;
    }

    void OnOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const uint8_t command = length > CMD_BYTE_COMMAND ? data[CMD_BYTE_COMMAND] : 0;
            const uint8_t subCode = length > CMD_BYTE_SUBCODE ? data[CMD_BYTE_SUBCODE] : 0;
            m_received.push_back({command, subCode, NextSequence()});
            if (m_armed && command == m_command) {
                m_armed = false;
                m_stalled = true;
                // Bounded: a test that fails to release must not hang the bus.
                if (!m_cv.wait_for(lock, kStallLimit, [this] { return m_released; }))
                    Hang("the stalled command was never released");
            }
        }
        m_firmware.HandleOutput(nowMs, data, length);
    }
    bool OnGetInputReport(uint64_t nowMs, uint8_t* data, size_t length) override {
        return m_firmware.HandleGetInput(nowMs, data, length);
    }

private:
    struct Received {
        uint8_t command, subCode;
        int sequence;
    };
    sim::WheelFirmware m_firmware;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint8_t m_command = 0;
    bool m_armed = false;
    bool m_stalled = false;
    bool m_released = false;
    std::vector<Received> m_received;
};

class CloseDrain : public SimFixture {
protected:
    struct Gated {
        int device;
        std::shared_ptr<GatedWheel> wheel;
        int id;
    };

    // One gated wheel (firmware 3.1.0, 7 slots), listed, opened, slot count read.
    static Gated OpenGatedWheel() {
        sim::WheelConfig config;
        auto wheel = std::make_shared<GatedWheel>(config);
        hid::SimInterfaceConfig c;
        c.path = "/sim/drain/wheel0";
        c.vendorId = ZEL_VENDOR_ID;
        c.productId = ZEL_PRODUCT_ID_1;
        c.model = wheel;
        const int device = Bus().Add(c);
        Gated g{device, wheel, -1};
        EXPECT_EQ(ZELGetNum(), 1);
        EXPECT_EQ(ZELGetID(0, &g.id), ZEL_OK);
        EXPECT_EQ(ZELOpen(g.id), ZEL_OK);
        ZEL_INFO info;
        EXPECT_EQ(ZELGetProperty(g.id, &info), ZEL_OK);
        EXPECT_EQ(info.SlotCount, config.slots);
        return g;
    }

    // Sends the stalled command through ZELSendCMD (slot 10) and returns once
    // the caller sits in slot 10 with the wheel's exchange lock held.
    static std::unique_ptr<Task> StallSlot10(const Gated& g, std::atomic<int>& result) {
        g.wheel->Arm(kStallCommand);
        const int id = g.id;
        auto task = std::make_unique<Task>([id, &result] {
            unsigned char command[] = {REPORT_ID_COMMAND, SYNC1, SYNC2, kStallCommand, 0};
            result.store(ZELSendCMD(id, command, sizeof command, false, nullptr));
        });
        if (!WaitUntil([&] { return g.wheel->Stalled(); })) Hang("the slot-10 holder never reached the wheel");
        return task;
    }
};

// Callers inside the ID's slots when ZELClose starts finish on the live wheel,
// and ZELClose returns only after they have left: the stalled caller in slot
// 10, and callers in slots 12 and 15 queued behind it for the wheel. Callers
// that arrive once ZELClose has started, on slots it already holds or on free
// ones, wait until the close has ended and then get ZEL_ERR_NOT_OPEN with
// nothing written; they queue on no slot, so the close never waits for them.
TEST_F(CloseDrain, CallersInsideFinishAndLateCallersWaitForTheClose) {
    Gated g = OpenGatedWheel();
    ASSERT_GE(g.id, 0);
    CallGuardBlock& guard = g_callGuards[g.id];
    const int id = g.id;

    std::atomic<int> holderResult{-1};
    auto holder = StallSlot10(g, holderResult);

    // Callers in free slots above 10, inside before the close: they hold their
    // slot and queue on the wheel's exchange lock behind the stalled command.
    std::atomic<int> firmwareResult{-1}, calibrateResult{-1};
    unsigned char major = 0, minor = 0, build = 0;
    Task firmware([&] { firmwareResult.store(ZELGetFirmwareVersion(id, &major, &minor, &build)); });
    Task calibrate([&] { calibrateResult.store(ZELCalibrate(id)); });
    AWAIT(g.wheel, [&] { return HeldElsewhere(guard, SLOT_CALIBRATE) && HeldElsewhere(guard, SLOT_GET_FIRMWARE); });

    std::atomic<int> closeResult{-1}, callersAtCloseReturn{-1}, closeReturned{0};
    Task closer([&] {
        closeResult.store(ZELClose(id));
        callersAtCloseReturn.store(CallersInSlots(guard));
        closeReturned.store(NextSequence());
    });
    // Slots are taken in ascending order and slot 10 is held by the stalled
    // caller: once slot 9 is held, ZELClose holds 0 to 9 and waits on 10.
    AWAIT(g.wheel, [&] { return HeldElsewhere(guard, 9); });

    // Late callers: on slots ZELClose holds (several on one), and on a free one.
    // Each notes, as it comes back, whether the close had ended by then.
    constexpr int kPositionWaiters = 3;
    constexpr int kLate = kPositionWaiters + 4;
    std::atomic<bool> closeOverAtReturn[kLate];
    auto lateCall = [&](int n, std::function<void()> call) {
        closeOverAtReturn[n].store(false);
        return std::make_unique<Task>([&, n, call] {
            call();
            closeOverAtReturn[n].store(!guard.closing.load() && g_wheels[id].load() == nullptr);
        });
    };
    std::atomic<int> positionResult[kPositionWaiters];
    int positions[kPositionWaiters];
    std::vector<std::unique_ptr<Task>> late;
    for (int i = 0; i < kPositionWaiters; ++i) {
        positionResult[i].store(-1);
        positions[i] = 1234;
        late.push_back(lateCall(i, [&, i] { positionResult[i].store(ZELGetPosition(id, &positions[i])); }));
    }
    std::atomic<int> setPositionResult{-1}, setDirectionResult{-1}, getDirectionResult{-1}, serialResult{-1};
    bool direction = true;  // the wheel's own value is false: a write would show
    ZEL_SERIAL serial;
    std::memset(&serial, 0xCC, sizeof serial);
    late.push_back(lateCall(kPositionWaiters, [&] { setPositionResult.store(ZELSetPosition(id, 3)); }));
    late.push_back(lateCall(kPositionWaiters + 1, [&] { setDirectionResult.store(ZELSetDirection(id, true)); }));
    late.push_back(lateCall(kPositionWaiters + 2, [&] { getDirectionResult.store(ZELGetDirection(id, &direction)); }));
    late.push_back(lateCall(kPositionWaiters + 3, [&] { serialResult.store(ZELGetSerialNumber(id, &serial)); }));
    // All of them wait for the close, none on a slot.
    AWAIT(g.wheel, [&] { return guard.lifecycle.Queued() == kLate; });
    for (auto& t : late) EXPECT_FALSE(t->Done()) << "a late caller returned before the close";
    for (int s = 0; s < GUARD_SLOTS; ++s) {
        EXPECT_EQ(guard.busy[s].load(), s == SLOT_SEND_CMD || s == SLOT_CALIBRATE || s == SLOT_GET_FIRMWARE ? 1 : 0)
            << "slot " << s;
        EXPECT_EQ(guard.locks.Queued(s), s == SLOT_SEND_CMD ? 1 : 0) << "slot " << s;  // the close only
    }
    EXPECT_FALSE(closer.Done()) << "ZELClose returned while a caller held slot 10";
    g.wheel->Release();

    holder->Join();
    firmware.Join();
    calibrate.Join();
    for (auto& t : late) t->Join();
    closer.Join();

    for (int n = 0; n < kLate; ++n) EXPECT_TRUE(closeOverAtReturn[n].load()) << "late caller " << n;
    for (int i = 0; i < kPositionWaiters; ++i) {
        EXPECT_EQ(positionResult[i].load(), ZEL_ERR_NOT_OPEN) << "position caller " << i;
        EXPECT_EQ(positions[i], 1234) << "position caller " << i << " wrote its output";
    }
    EXPECT_EQ(setPositionResult.load(), ZEL_ERR_NOT_OPEN);
    EXPECT_EQ(setDirectionResult.load(), ZEL_ERR_NOT_OPEN);
    EXPECT_EQ(getDirectionResult.load(), ZEL_ERR_NOT_OPEN);
    EXPECT_TRUE(direction);
    EXPECT_EQ(serialResult.load(), ZEL_ERR_NOT_OPEN);
    EXPECT_EQ(serial.Data[0], 0xCC);

    EXPECT_EQ(holderResult.load(), ZEL_OK);
    EXPECT_EQ(firmwareResult.load(), ZEL_OK);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(build, 0);
    EXPECT_EQ(calibrateResult.load(), ZEL_OK);
    EXPECT_EQ(closeResult.load(), ZEL_OK);
    EXPECT_EQ(callersAtCloseReturn.load(), 0) << "ZELClose returned while callers were still in a slot";
    // The exchanges of the callers inside slots 12 and 15 came before ZELClose returned.
    const int firmwareQuery = g.wheel->LastSequenceOf(CMD_QUERY, QRY_FIRMWARE);
    const int calibration = g.wheel->LastSequenceOf(CMD_ACTION, ACT_CALIBRATE);
    EXPECT_GT(firmwareQuery, 0);
    EXPECT_GT(calibration, 0);
    EXPECT_LT(firmwareQuery, closeReturned.load());
    EXPECT_LT(calibration, closeReturned.load());
    // The late callers never reached the wheel.
    EXPECT_EQ(g.wheel->LastSequenceOf(CMD_ACTION, ACT_MOVE), 0);
    EXPECT_EQ(g.wheel->LastSequenceOf(CMD_QUERY, QRY_SERIAL), 0);

    EXPECT_EQ(Bus().OpenHandles(), 0);
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
    int position = 1234;
    EXPECT_EQ(ZELGetPosition(id, &position), ZEL_ERR_NOT_OPEN);
    EXPECT_EQ(position, 1234);

    // Opening again gives a fresh controller with the defaults: the late
    // ZELSetDirection(true) never ran.
    ASSERT_EQ(ZELOpen(id), ZEL_OK);
    direction = true;
    EXPECT_EQ(ZELGetDirection(id, &direction), ZEL_OK);
    EXPECT_FALSE(direction);
    EXPECT_EQ(ZELClose(id), ZEL_OK);
    EXPECT_EQ(Bus().OpenHandles(), 0);
}

// The wheel is unplugged while callers are inside their slots, and ZELGetNum
// runs: its sweep finds the device gone and closes the wheel. The callers
// inside see the device gone (ZEL_ERR_REMOVED, outputs untouched), ZELGetNum
// returns only after they have left, and the wheel's ID is freed.
TEST_F(CloseDrain, SweepOfUnpluggedWheelWaitsForCallersInside) {
    Gated g = OpenGatedWheel();
    ASSERT_GE(g.id, 0);
    CallGuardBlock& guard = g_callGuards[g.id];
    const int id = g.id;

    std::atomic<int> holderResult{-1};
    auto holder = StallSlot10(g, holderResult);

    // One caller per slot, each holding its slot and queued on the wheel's
    // exchange lock behind the stalled command.
    std::atomic<int> positionResult{-1}, firmwareResult{-1};
    int position = 1234;
    unsigned char major = 0xCC, minor = 0xCC, build = 0xCC;
    Task positionCaller([&] { positionResult.store(ZELGetPosition(id, &position)); });
    Task firmwareCaller([&] { firmwareResult.store(ZELGetFirmwareVersion(id, &major, &minor, &build)); });
    AWAIT(g.wheel, [&] { return HeldElsewhere(guard, SLOT_GET_POSITION) && HeldElsewhere(guard, SLOT_GET_FIRMWARE); });

    Bus().Remove(g.device);

    std::atomic<int> count{-1}, callersAtReturn{-1};
    Task enumerate([&] {
        count.store(ZELGetNum());
        callersAtReturn.store(CallersInSlots(guard));
    });
    // The sweep holds the ID's lifecycle lock while its position read waits
    // for the wheel's exchange lock, held by the stalled command.
    AWAIT(g.wheel, [&] { return HeldElsewhere(guard.lifecycle); });
    EXPECT_FALSE(enumerate.Done());
    g.wheel->Release();

    holder->Join();
    positionCaller.Join();
    firmwareCaller.Join();
    enumerate.Join();

    EXPECT_EQ(holderResult.load(), ZEL_OK);  // its write went out before the unplug
    EXPECT_EQ(positionResult.load(), ZEL_ERR_REMOVED);
    EXPECT_EQ(position, 1234);
    EXPECT_EQ(firmwareResult.load(), ZEL_ERR_REMOVED);
    EXPECT_EQ(major, 0xCC);
    EXPECT_EQ(minor, 0xCC);
    EXPECT_EQ(build, 0xCC);
    EXPECT_EQ(count.load(), 0);
    EXPECT_EQ(callersAtReturn.load(), 0) << "ZELGetNum returned while callers were still in a slot";
    EXPECT_EQ(ZELGetPosition(id, &position), ZEL_ERR_BAD_ID);
    EXPECT_EQ(Bus().OpenHandles(), 0);
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
}

// ZEL_STRESS_THREADS callers (default 6) call into one wheel without pause
// while another thread closes, reopens and lists it back to back, for
// ZEL_STRESS_SECONDS (default 2): each close, open and listing returns within
// 2 s however busy the wheel is, every caller gets a result its call can give,
// and no transfer ever reaches a closed handle.
TEST_F(CloseDrain, CloseOpenAndListBackToBackAgainstBusyCallers) {
    constexpr std::chrono::seconds kAdminLimit{2};
    const int callers = Knob("ZEL_STRESS_THREADS", 6);
    const std::chrono::seconds duration{Knob("ZEL_STRESS_SECONDS", 2)};
    Bus().SetWireLogEnabled(false);
    sim::WheelConfig config;
    config.alias[0] = 'S';
    Plug("/sim/drain/soak", config);
    ASSERT_EQ(ZELGetNum(), 1);
    int id = -1;
    ASSERT_EQ(ZELGetID(0, &id), ZEL_OK);

    std::atomic<bool> stop{false};
    std::atomic<long> ok{0}, notOpen{0}, unexpected{0}, adminCalls{0};
    std::atomic<int64_t> adminSince{0};  // start of the admin call in progress, 0 between calls
    std::vector<std::unique_ptr<Task>> threads;
    for (int t = 0; t < callers; ++t) {
        threads.push_back(std::make_unique<Task>([&, t] {
            unsigned n = static_cast<unsigned>(t);
            while (!stop.load()) {
                ZEL_ERROR_CODE code;
                unsigned char query[] = {REPORT_ID_COMMAND, SYNC1, SYNC2, CMD_QUERY, QRY_STATUS};
                unsigned char major, minor, build;
                int position;
                ZEL_INFO info;
                switch (n++ % 5) {
                    case 0:
                        code = ZELGetPosition(id, &position);
                        break;
                    case 1:
                        code = ZELSendCMD(id, query, sizeof query, false, nullptr);
                        break;
                    case 2:
                        code = ZELGetFirmwareVersion(id, &major, &minor, &build);
                        break;
                    case 3:
                        code = ZELGetProperty(id, &info);
                        break;
                    default:
                        code = ZELSetDirection(id, (n & 8) != 0);
                        break;
                }
                if (code == ZEL_OK) {
                    ok.fetch_add(1);
                } else if (code == ZEL_ERR_NOT_OPEN) {
                    notOpen.fetch_add(1);
                } else {
                    unexpected.fetch_add(1);
                }
            }
        }));
    }
    threads.push_back(std::make_unique<Task>([&] {
        for (unsigned n = 0; !stop.load(); ++n) {
            adminSince.store(Clock::now().time_since_epoch().count());
            switch (n % 3) {
                case 0:
                    EXPECT_EQ(ZELOpen(id), ZEL_OK);
                    break;
                case 1:
                    EXPECT_EQ(ZELGetNum(), 1);
                    break;
                default:
                    EXPECT_EQ(ZELClose(id), ZEL_OK);
                    break;
            }
            adminSince.store(0);
            adminCalls.fetch_add(1);
        }
    }));

    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int64_t since = adminSince.load();
        if (since != 0 && Clock::now().time_since_epoch().count() - since >
                              std::chrono::duration_cast<Clock::duration>(kAdminLimit).count())
            Hang("a close, open or listing waited longer than 2 s: starved");
    }
    stop.store(true);
    threads.clear();  // joins each with a deadline

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(ok.load(), 0);
    EXPECT_GT(notOpen.load(), 0);
    EXPECT_GT(adminCalls.load(), 3);
    std::printf("%d callers, %lld s: %ld calls on the open wheel, %ld on the closed one, %ld opens/closes/listings\n",
                callers, static_cast<long long>(duration.count()), ok.load(), notOpen.load(), adminCalls.load());
    EXPECT_EQ(ZELClose(id), ZEL_OK);
    EXPECT_EQ(Bus().OpenHandles(), 0);
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
}

}  // namespace
}  // namespace test
}  // namespace zel
