// CFilterWheel: what its lock guarantees when several threads use one wheel.
// Waits for other threads are bounded; the wheel's own waits run on the
// virtual clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "controller_fixture.h"

namespace zel {
namespace test {

namespace {

using namespace std::chrono_literals;

// A scripted wheel that can hold the thread writing to it inside the write, so
// that the writer keeps the controller's lock for as long as the test wants.
class HeldWheel : public ScriptedWheel {
public:
    using ScriptedWheel::ScriptedWheel;

    void OnOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) override {
        {
            std::unique_lock<std::mutex> lock(m_gate);
            if (m_holdNext) {
                m_holdNext = false;
                m_held = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return !m_held; });
            }
        }
        ScriptedWheel::OnOutputReport(nowMs, data, length);
    }

    void HoldNextWrite() {
        std::lock_guard<std::mutex> lock(m_gate);
        m_holdNext = true;
    }
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(m_gate);
        return m_changed.wait_for(lock, 5s, [this] { return m_held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_gate);
        m_holdNext = false;
        m_held = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_gate;
    std::condition_variable m_changed;
    bool m_holdNext = false;
    bool m_held = false;
};

}  // namespace

class WheelLocking : public ControllerFixture {
protected:
    void OpenHeld() {
        held = std::make_shared<HeldWheel>(3, 1, 0);
        model = held;
        device = PlugModel(kPath, held);
        wheel = std::make_unique<CFilterWheel>();
        ASSERT_TRUE(wheel->Open(kPath));
        Forget();
    }

    std::shared_ptr<HeldWheel> held;
};

// Close takes the lock, so it waits for an exchange in progress, and that
// exchange finishes on a device that is still open.
TEST_F(WheelLocking, CloseWaitsForTheExchangeInProgress) {
    OpenHeld();
    held->HoldNextWrite();
    ZEL_ERROR_CODE calibrated = ZEL_ERR_GENERAL;
    std::thread exchange([&] { calibrated = wheel->Calibrate(); });
    EXPECT_TRUE(held->WaitUntilHeld());

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        wheel->Close();
        closed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(Bus().OpenHandles(device), 1);

    held->Release();
    exchange.join();
    closer.join();
    EXPECT_EQ(calibrated, ZEL_OK);
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(Bus().OpenHandles(device), 0);
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
}

// A poll that was already past its open check when Close ran must not reach
// the closed device: it either ran before Close or finds the wheel closed.
TEST_F(WheelLocking, ExchangeQueuedAroundCloseNeverUsesTheClosedDevice) {
    OpenHeld();
    held->HoldNextWrite();
    std::thread exchange([&] { wheel->Calibrate(); });
    EXPECT_TRUE(held->WaitUntilHeld());

    std::thread closer([&] { wheel->Close(); });
    std::this_thread::sleep_for(20ms);
    ZEL_ERROR_CODE polled = ZEL_ERR_GENERAL;
    std::thread poller([&] { polled = wheel->PollStatus(); });
    std::this_thread::sleep_for(20ms);

    held->Release();
    exchange.join();
    closer.join();
    poller.join();
    EXPECT_TRUE(polled == ZEL_OK || polled == ZEL_ERR_BAD_ID) << polled;
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
    EXPECT_EQ(Bus().OpenHandles(device), 0);
    EXPECT_FALSE(wheel->IsOpen());
}

// Two threads drive one wheel. On the wire every query is followed at once by
// its own reply, and every command that needs its 200 ms gets them before
// anything else reaches the wheel.
TEST_F(WheelLocking, ExchangesOfTwoThreadsNeverInterleave) {
    sim::WheelConfig config;
    config.msPerSlot = 10;
    OpenFirmware(config);
    ASSERT_EQ(wheel->GetSlotCount(nullptr), ZEL_OK);
    Forget();

    std::vector<ZEL_ERROR_CODE> moverResults, readerResults;
    std::thread mover([&] {
        for (int i = 0; i < 60; ++i) {
            moverResults.push_back(wheel->SetPosition((i * 3) % 7, true));
            int position = 0;
            moverResults.push_back(wheel->GetPosition(&position));
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 60; ++i) {
            readerResults.push_back(wheel->GetSlotCount(nullptr));
            unsigned char major, minor, build;
            readerResults.push_back(wheel->GetFirmwareVersion(&major, &minor, &build));
            readerResults.push_back(wheel->PollStatus());
            ZEL_ALIAS alias;
            readerResults.push_back(wheel->GetAlias(&alias));
        }
    });
    mover.join();
    reader.join();

    for (ZEL_ERROR_CODE r : moverResults) EXPECT_TRUE(r == ZEL_OK || r == ZEL_ERR_MOVING || r == ZEL_ERR_FAULT) << r;
    for (ZEL_ERROR_CODE r : readerResults) EXPECT_EQ(r, ZEL_OK);

    const auto log = Bus().WireLog(device);
    ASSERT_GT(log.size(), 500u);
    for (size_t i = 0; i < log.size(); ++i) {
        const hid::WireRecord& r = log[i];
        if (r.kind != hid::WireRecord::Write) continue;
        const bool query = r.bytes[3] == 0x02;
        const bool statusQuery = query && r.bytes[4] == 0x01;
        const bool clearError = r.bytes[3] == 0x01 && r.bytes[4] == 0x0F;
        if (i + 1 == log.size()) break;
        const hid::WireRecord& next = log[i + 1];
        if (query) {
            EXPECT_EQ(next.kind, hid::WireRecord::Read) << "record " << i;
        }
        if (!statusQuery && !clearError) {
            EXPECT_GE(next.timeMs, r.timeMs + 200) << "record " << i;
        }
    }
}

// The wheel's 200 ms pause after a command is taken with the lock held, so no
// other exchange reaches the wheel meanwhile; the 100 ms pause after an alias
// read is taken without it. During each pause another thread tries a status
// poll: it must still be blocked when the pause ends, or have finished.
TEST_F(WheelLocking, CommandPausesHoldTheLockAndTheAliasPauseDoesNot) {
    OpenScripted(3, 1, 0);
    ReadSlotCount(7);
    struct Row {
        const char* name;
        std::function<ZEL_ERROR_CODE(CFilterWheel&)> call;
        unsigned pause;
        bool locked;
    };
    const std::vector<Row> rows = {
        {"move", [](CFilterWheel& w) { return w.SetPosition(2, true); }, 200, true},
        {"calibrate", [](CFilterWheel& w) { return w.Calibrate(); }, 200, true},
        {"alias write",
         [](CFilterWheel& w) {
             ZEL_ALIAS a{{'A', 'B'}};
             return w.SetAlias(a);
         },
         200, true},
        {"alias read",
         [](CFilterWheel& w) {
             ZEL_ALIAS a;
             return w.GetAlias(&a);
         },
         100, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> pollsDone{0};
        std::atomic<bool> pollFinishedInPause{false};
        std::thread poller;
        Bus().SetSleepHook([&](unsigned ms) {
            if (ms != row.pause || poller.joinable()) return;
            poller = std::thread([&] {
                wheel->PollStatus();
                pollsDone.fetch_add(1);
            });
            // Locked: the poll must not finish while the pause lasts (a window);
            // otherwise it finishes, and the bound is only a safety net.
            const auto deadline = std::chrono::steady_clock::now() + (row.locked ? 100ms : 60s);
            while (pollsDone.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            pollFinishedInPause = pollsDone.load() != 0;
        });
        EXPECT_EQ(row.call(*wheel), ZEL_OK);
        Bus().SetSleepHook(nullptr);
        ASSERT_TRUE(poller.joinable());
        poller.join();
        EXPECT_EQ(pollFinishedInPause.load(), !row.locked);
        EXPECT_EQ(pollsDone.load(), 1);
    }
}

}  // namespace test
}  // namespace zel
