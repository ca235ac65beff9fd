// Calls on one wheel never wait for another wheel's pauses, and listing,
// opening and closing always get their turn, even against a thread that calls
// into the same wheel in a loop.
//
// Runs on the virtual clock. A sleep hook parks a chosen thread inside one of
// its pauses (the 200 ms command wait, the 100 ms alias pause) for as long as
// the test wants; the call under test must then finish, or queue, while the
// parked thread still sits there. Each thread's pauses are recorded on its own
// and compared exactly. Waits for other threads are bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/wheel_table.h"
#include "sim_fixture.h"
#include "staged_threads.h"

namespace zel {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using Unsigneds = std::vector<unsigned>;

thread_local std::string t_role = "main";

// Every thread's pauses, by role, and a place to park one thread in one pause.
class Pauses {
public:
    Pauses() {
        hid::SimBus::Instance().SetSleepHook([this](unsigned ms) { OnSleep(ms); });
    }
    ~Pauses() {
        Release();
        hid::SimBus::Instance().SetSleepHook(nullptr);
    }

    // Parks the thread of this role in its pause number `index` (0-based).
    void ParkAt(const std::string& role, size_t index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_parkRole = role;
        m_parkIndex = index;
        m_released = false;
    }
    bool Parked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_parked;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    Unsigneds Of(const std::string& role) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_byRole[role];
    }

private:
    void OnSleep(unsigned ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        Unsigneds& mine = m_byRole[t_role];
        mine.push_back(ms);
        if (t_role != m_parkRole || mine.size() - 1 != m_parkIndex) return;
        m_parked = true;
        if (!m_cv.wait_for(lock, kStageDeadline * 2, [this] { return m_released; }))
            Hang("a parked thread was never released");
        m_parked = false;
        m_parkRole.clear();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, Unsigneds> m_byRole;
    std::string m_parkRole;
    size_t m_parkIndex = 0;
    bool m_parked = false;
    bool m_released = false;
};

// A thread with a role, joined with a deadline.
class RoleTask : public Task {
public:
    RoleTask(std::string role, std::function<void()> body)
        : Task([role = std::move(role), body = std::move(body)] {
              t_role = role;
              body();
          }) {}
};

// The output reports one device received, as (command, sub-code) pairs.
std::vector<std::pair<int, int>> Commands(int device) {
    std::vector<std::pair<int, int>> out;
    for (const auto& r : hid::SimBus::Instance().WireLog(device))
        if (r.kind == hid::WireRecord::Write && r.bytes.size() > 4) out.emplace_back(r.bytes[3], r.bytes[4]);
    return out;
}
const std::pair<int, int> kStatusQuery{2, 1};
const std::pair<int, int> kAliasQuery{2, 13};

class FairProgress : public SimFixture {
protected:
    struct Two {
        sim::PluggedWheel a, b;
        int idA = -1, idB = -1;
    };

    // Wheels a and b listed (IDs 0 and 1), both with an alias.
    static Two Listed() {
        sim::WheelConfig config;
        config.alias[0] = 'A';
        Two t;
        t.a = Plug("/sim/fair/a", config);
        config.alias[0] = 'B';
        t.b = Plug("/sim/fair/b", config);
        EXPECT_EQ(ZELGetNum(), 2);
        EXPECT_EQ(ZELGetID(0, &t.idA), ZEL_OK);
        EXPECT_EQ(ZELGetID(1, &t.idB), ZEL_OK);
        return t;
    }

    static void OpenWithSlotCount(int id) {
        ASSERT_EQ(ZELOpen(id), ZEL_OK);
        ZEL_INFO info;
        ASSERT_EQ(ZELGetProperty(id, &info), ZEL_OK);
    }
};

// ---------------------------------------------------------------------------
// A call on wheel a parked in one of its pauses; a call on b, or a listing,
// meanwhile.

struct ParkedCall {
    const char* name;
    bool aOpen;
    std::function<void(int id)> call;
    size_t pause;         // which of its pauses it is parked in
    Unsigneds pauses;     // all its pauses, once it has run out
    bool holdsWheelLock;  // the pause is taken with a's exchange lock held
};

const ParkedCall kParked[] = {
    {"MoveCommandWait", true, [](int id) { EXPECT_EQ(ZELSetPosition(id, 3), ZEL_OK); }, 0, {200}, true},
    {"RawCommandWait",
     true,
     [](int id) {
         unsigned char query[] = {0x03, 0x7E, 0x5A, 0x02, 0x04};
         EXPECT_EQ(ZELSendCMD(id, query, 5, false, nullptr), ZEL_OK);
     },
     0,
     {200},
     true},
    {"AliasQueryWaitOfOpenWheel",
     true,
     [](int id) {
         ZEL_INFO info;
         EXPECT_EQ(ZELGetProperty(id, &info), ZEL_OK);
     },
     0,
     {200, 100},
     true},
    {"AliasPauseOfOpenWheel",
     true,
     [](int id) {
         ZEL_INFO info;
         EXPECT_EQ(ZELGetProperty(id, &info), ZEL_OK);
     },
     1,
     {200, 100},
     false},
    // A wheel that is not open is opened for a moment, by a controller that
    // no other call can reach: nothing else waits for any of its pauses.
    {"ShortOpenHandshake",
     false,
     [](int id) {
         ZEL_INFO info;
         EXPECT_EQ(ZELGetProperty(id, &info), ZEL_ERR_NOT_OPEN);
     },
     0,
     {200, 200, 100},
     false},
    {"ShortOpenAliasPause",
     false,
     [](int id) {
         ZEL_INFO info;
         EXPECT_EQ(ZELGetProperty(id, &info), ZEL_ERR_NOT_OPEN);
     },
     2,
     {200, 200, 100},
     false},
};

struct OtherCall {
    const char* name;
    bool bOpen;
    std::function<void(const FairProgress*, int idB)> call;
    Unsigneds pauses;
    bool isListing;
};

const OtherCall kOthers[] = {
    {"OpenB", false, [](const FairProgress*, int id) { EXPECT_EQ(ZELOpen(id), ZEL_OK); }, {200}, false},
    {"CloseB", true, [](const FairProgress*, int id) { EXPECT_EQ(ZELClose(id), ZEL_OK); }, {}, false},
    {"PropertyOfOpenB",
     true,
     [](const FairProgress*, int id) {
         ZEL_INFO info;
         EXPECT_EQ(ZELGetProperty(id, &info), ZEL_OK);
         EXPECT_STREQ(info.Name, "ZEL(B)");
     },
     {200, 100},
     false},
    {"PropertyOfClosedB",
     false,
     [](const FairProgress*, int id) {
         ZEL_INFO info;
         EXPECT_EQ(ZELGetProperty(id, &info), ZEL_ERR_NOT_OPEN);
         EXPECT_STREQ(info.Name, "ZEL(B)");
     },
     {200, 200, 100},
     false},
    {"PositionOfOpenB",
     true,
     [](const FairProgress*, int id) {
         int position = -5;
         EXPECT_EQ(ZELGetPosition(id, &position), ZEL_OK);
         EXPECT_EQ(position, 0);
     },
     {},
     false},
    // The sweep reads every open wheel's position, a's too: it may wait for
    // a's exchange in progress, never for a pause taken without a's lock.
    {"Listing", true, [](const FairProgress*, int) { EXPECT_EQ(ZELGetNum(), 2); }, {}, true},
};

void PrintTo(const ParkedCall& c, std::ostream* os) { *os << c.name; }
void PrintTo(const OtherCall& c, std::ostream* os) { *os << c.name; }

class ParkedOnA : public FairProgress, public ::testing::WithParamInterface<std::tuple<ParkedCall, OtherCall>> {};

TEST_P(ParkedOnA, OtherWheelsCallsDoNotWait) {
    const ParkedCall& parked = std::get<0>(GetParam());
    const OtherCall& other = std::get<1>(GetParam());
    Two t = Listed();
    if (parked.aOpen) OpenWithSlotCount(t.idA);
    if (other.bOpen) OpenWithSlotCount(t.idB);

    Pauses pauses;
    pauses.ParkAt("a", parked.pause);
    RoleTask a("a", [&] { parked.call(t.idA); });
    ASSERT_TRUE(WaitUntil([&] { return pauses.Parked(); })) << "the call on a never reached its pause";

    RoleTask b("b", [&] { other.call(this, t.idB); });
    const bool waitsForA = other.isListing && parked.holdsWheelLock;
    if (waitsForA) {
        // Queued for a's exchange lock, behind the parked exchange only.
        CFilterWheel* wheelA = g_wheels[t.idA].load();
        ASSERT_NE(wheelA, nullptr);
        EXPECT_TRUE(WaitUntil([&] { return wheelA->LockQueue() == 1; })) << "the listing never queued for a";
        EXPECT_FALSE(b.Done());
    } else {
        EXPECT_TRUE(WaitUntil([&] { return b.Done(); })) << "the call waited for a pause of another wheel";
        EXPECT_TRUE(pauses.Parked());
    }
    pauses.Release();
    a.Join();
    b.Join();
    EXPECT_EQ(pauses.Of("a"), parked.pauses);
    EXPECT_EQ(pauses.Of("b"), other.pauses);
}

INSTANTIATE_TEST_SUITE_P(FairProgress, ParkedOnA,
                         ::testing::Combine(::testing::ValuesIn(kParked), ::testing::ValuesIn(kOthers)),
                         [](const ::testing::TestParamInfo<std::tuple<ParkedCall, OtherCall>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// A thread that calls into wheel a in a loop: a listing or a close of a that
// arrives while one of its exchanges runs goes next, before any later call of
// the loop.

// Loops `call` on a until stop is set or the call stops succeeding; counts the
// calls that succeeded.
struct Looper {
    std::atomic<bool> stop{false};
    std::atomic<int> succeeded{0};
    std::atomic<int> lastCode{-1};

    // Calls until stop is set or done(code) says so.
    void Run(const std::function<ZEL_ERROR_CODE()>& call, const std::function<bool(ZEL_ERROR_CODE)>& done) {
        while (!stop.load()) {
            const ZEL_ERROR_CODE code = call();
            lastCode.store(code);
            if (code == ZEL_OK) succeeded.fetch_add(1);
            if (done(code)) break;
        }
    }
};

ZEL_ERROR_CODE Property(int id) {
    ZEL_INFO info;
    return ZELGetProperty(id, &info);
}
bool Failed(ZEL_ERROR_CODE code) { return code != ZEL_OK; }

TEST_F(FairProgress, ListingQueuedBehindALoopingPollerGoesNext) {
    Two t = Listed();
    OpenWithSlotCount(t.idA);
    CFilterWheel* wheelA = g_wheels[t.idA].load();
    ASSERT_NE(wheelA, nullptr);
    Bus().ClearWireLog();

    Pauses pauses;
    pauses.ParkAt("poller", 0);  // the alias query's command wait, a's lock held
    Looper loop;
    RoleTask poller("poller", [&] { loop.Run([&] { return Property(t.idA); }, Failed); });
    ASSERT_TRUE(WaitUntil([&] { return pauses.Parked(); }));

    std::atomic<int> count{-1};
    RoleTask listing("listing", [&] { count.store(ZELGetNum()); });
    ASSERT_TRUE(WaitUntil([&] { return wheelA->LockQueue() == 1; })) << "the listing never queued for a";
    pauses.Release();
    EXPECT_TRUE(WaitUntil([&] { return listing.Done(); })) << "the listing was starved by the poller";
    loop.stop.store(true);
    poller.Join();
    listing.Join();

    EXPECT_EQ(count.load(), 2);
    EXPECT_EQ(pauses.Of("listing"), Unsigneds{});
    // On a's wire: the parked alias query, then at once the listing's status
    // query, before anything more of the poller's.
    const auto commands = Commands(t.a.device);
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], kAliasQuery);
    EXPECT_EQ(commands[1], kStatusQuery);
    EXPECT_GE(loop.succeeded.load(), 1);
}

// ZELClose of a against a thread that loops one export on a: the close gets
// the slot as soon as the exchange in it ends, so the loop's next call already
// finds the wheel closed.
struct LoopCase {
    const char* name;
    std::function<ZEL_ERROR_CODE(int id)> call;
    int slot;
};

const LoopCase kLoops[] = {
    {"RawCommand",
     [](int id) {
         unsigned char query[] = {0x03, 0x7E, 0x5A, 0x02, 0x01};
         return ZELSendCMD(id, query, 5, false, nullptr);
     },
     SLOT_SEND_CMD},
    {"Calibrate", [](int id) { return ZELCalibrate(id); }, SLOT_CALIBRATE},
    {"FirmwareVersion",
     [](int id) {
         unsigned char major, minor, build;
         return ZELGetFirmwareVersion(id, &major, &minor, &build);
     },
     SLOT_GET_FIRMWARE},
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class CloseAgainstLoop : public FairProgress, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(CloseAgainstLoop, CloseGoesNextAndTheLoopFindsTheWheelClosed) {
    const LoopCase& c = GetParam();
    Two t = Listed();
    OpenWithSlotCount(t.idA);
    CallGuardBlock& guard = g_callGuards[t.idA];

    Pauses pauses;
    pauses.ParkAt("looper", 0);
    Looper loop;
    RoleTask looper("looper", [&] { loop.Run([&] { return c.call(t.idA); }, Failed); });
    ASSERT_TRUE(WaitUntil([&] { return pauses.Parked(); }));

    std::atomic<int> closed{-1};
    RoleTask closer("closer", [&] { closed.store(ZELClose(t.idA)); });
    ASSERT_TRUE(WaitUntil([&] { return guard.locks.Queued(c.slot) == 1; })) << "ZELClose never queued on the slot";
    pauses.Release();
    EXPECT_TRUE(WaitUntil([&] { return closer.Done(); })) << "ZELClose was starved by the loop";
    // The loop ends by itself at its first failed call; stopping it sooner
    // could end it before that call on a slow machine.
    EXPECT_TRUE(WaitUntil([&] { return looper.Done(); })) << "the loop never found the wheel closed";
    loop.stop.store(true);
    looper.Join();
    closer.Join();

    EXPECT_EQ(closed.load(), ZEL_OK);
    EXPECT_EQ(loop.succeeded.load(), 1);  // the parked call only
    EXPECT_EQ(loop.lastCode.load(), ZEL_ERR_NOT_OPEN);
    // Only 5 ms drain steps, while the loop's next call, queued behind the
    // close, leaves the slot; how many depends on that thread.
    for (unsigned ms : pauses.Of("closer")) EXPECT_EQ(ms, 5u);
}

INSTANTIATE_TEST_SUITE_P(FairProgress, CloseAgainstLoop, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

// ZELOpen of a against a loop of ZELGetProperty on a closed a, whose every call
// opens a for a moment: the open goes next and the loop then reads a's slot
// count on the wheel it opened.
TEST_F(FairProgress, OpenQueuedBehindShortOpensGoesNext) {
    Two t = Listed();
    CallGuardBlock& guard = g_callGuards[t.idA];

    Pauses pauses;
    pauses.ParkAt("poller", 0);  // the short open's handshake
    Looper loop;
    RoleTask poller("poller", [&] {
        loop.Run([&] { return Property(t.idA); }, [](ZEL_ERROR_CODE code) { return code == ZEL_OK; });
    });
    ASSERT_TRUE(WaitUntil([&] { return pauses.Parked(); }));

    std::atomic<int> opened{-1};
    RoleTask opener("opener", [&] { opened.store(ZELOpen(t.idA)); });
    ASSERT_TRUE(WaitUntil([&] { return guard.lifecycle.Queued() == 1; })) << "ZELOpen never queued";
    pauses.Release();
    EXPECT_TRUE(WaitUntil([&] { return opener.Done(); })) << "ZELOpen was starved by the short opens";
    EXPECT_TRUE(WaitUntil([&] { return poller.Done(); }));
    loop.stop.store(true);
    poller.Join();
    opener.Join();
    EXPECT_EQ(opened.load(), ZEL_OK);
    EXPECT_EQ(loop.lastCode.load(), ZEL_OK);
    EXPECT_EQ(pauses.Of("opener"), Unsigneds{200});
}

}  // namespace
}  // namespace test
}  // namespace zel
