// The wheel service on the simulator build: arrivals read in parallel and
// keyed by serial, racing requests ending in the state of the last one, no
// library call at rest (the HID trace stays still), and replugs that keep
// threads and wheels flat. The simulator runs on the real clock here, so
// every wait is bounded.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_wheels.h"
#include "wheel_service.h"
#include "zel_api.h"

namespace zf = zel::frontend;
using News = zf::WheelNews;

namespace {

// The library reads ZEL_TRACE at its first traced call: set before any test.
std::string TracePath() {
    static const std::string path = [] {
        char dir[] = "/tmp/zel_service_trace_XXXXXX";
        const char* made = mkdtemp(dir);
        return std::string(made != nullptr ? made : "/tmp") + "/trace.log";
    }();
    return path;
}
struct TraceAtLoad {
    TraceAtLoad() { setenv("ZEL_TRACE", TracePath().c_str(), 1); }
    ~TraceAtLoad() {
        unlink(TracePath().c_str());
        rmdir(TracePath().substr(0, TracePath().rfind('/')).c_str());
    }
} g_traceAtLoad;

long TraceSize() {
    struct stat st {};
    return stat(TracePath().c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

int ProcessThreads() {
    // A sanitizer's runtime starts a thread of its own with the process's
    // first thread: one thread started and ended first keeps it out of the
    // difference a test looks at.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Threads of the process that are not ours: none, or under an emulator a
// few of its own, which come and go.
int ForeignThreadSlack() { return std::getenv("ZEL_TEST_EMULATED") != nullptr ? 3 : 0; }

// A safety net: every wait ends at its news; sanitizers on two loaded cores are slow.
constexpr auto kWait = std::chrono::seconds(60);

// Until the trace has grown past SINCE: the worker has begun the exchanges of
// what it was just asked (a move under way), however slowly it got there.
bool TrafficSince(long since) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (TraceSize() <= since) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(zf::LoadZelApi(true, &api_, &error)) << error;
        service_ = std::make_unique<zf::WheelService>(api_, [this](const News& n) {
            std::lock_guard<std::mutex> lock(mutex_);
            news_.push_back(n);
            cv_.notify_all();
        });
    }
    void TearDown() override {
        if (service_) service_->Stop();
        for (int h : handles_) api_.SimRemoveWheel(h);
        api_.GetNum();
    }

    int Plug(int demo) {
        const int h = service_->PlugSimulated(zf::DemoWheel(api_, demo));
        handles_.push_back(h);
        return h;
    }
    void Unplug(int handle) {
        service_->UnplugSimulated(handle);
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
    }

    // Waits for news that matches, and returns it (kind Debug with wheel 0: none came).
    News WaitFor(const std::function<bool(const News&)>& match, std::chrono::milliseconds limit = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        News found;
        found.wheel = 0;
        cv_.wait_for(lock, limit, [&] {
            for (size_t i = seen_; i < news_.size(); ++i)
                if (match(news_[i])) {
                    found = news_[i];
                    seen_ = i + 1;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<News> Arrivals(size_t count) {
        std::vector<News> out;
        while (out.size() < count) {
            const News n = WaitFor([](const News& x) { return x.kind == News::Arrived; });
            if (n.kind != News::Arrived) break;
            out.push_back(n);
        }
        return out;
    }
    std::vector<News> Since(size_t from) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<News>(news_.begin() + static_cast<long>(from), news_.end());
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return news_.size();
    }
    News Connect(uint64_t key) {
        const uint64_t gen = service_->SetConnected(key, true);
        return WaitFor([&](const News& n) {
            return n.wheel == key && n.gen == gen && (n.kind == News::Connected || n.kind == News::ConnectFailed);
        });
    }
    News Settle(uint64_t key, uint64_t gen) {
        return WaitFor([&](const News& n) {
            return n.wheel == key && n.gen == gen &&
                   (n.kind == News::Settled || n.kind == News::MoveFailed || n.kind == News::Fault ||
                    n.kind == News::TimedOut);
        });
    }

    zf::ZelApi api_;
    std::unique_ptr<zf::WheelService> service_;
    std::vector<int> handles_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<News> news_;
    size_t seen_ = 0;
};

TEST_F(ServiceTest, WheelsPluggedBeforeStartArriveReadAndKeyedBySerial) {
    Plug(0);
    Plug(1);
    Plug(2);  // older firmware: no serial number
    service_->Start();
    std::vector<News> in = Arrivals(3);
    ASSERT_EQ(in.size(), 3u);
    std::sort(in.begin(), in.end(), [](const News& a, const News& b) { return a.facts.slots < b.facts.slots; });
    EXPECT_EQ(in[0].facts.slots, 5);
    EXPECT_EQ(in[0].facts.displayName, "ZEL(NB)");
    EXPECT_EQ(in[1].facts.slots, 7);
    EXPECT_EQ(in[1].facts.displayName, "ZEL(LRGB)");
    EXPECT_EQ(in[2].facts.slots, 8);
    EXPECT_EQ(in[0].facts.serial.size(), 16u);
    EXPECT_NE(in[0].facts.serial, in[1].facts.serial);
    EXPECT_EQ(in[2].facts.serial, "");
    EXPECT_EQ(in[2].facts.firmware, "3.0.8");
    for (const News& n : in) EXPECT_GE(n.facts.simHandle, 0);
    EXPECT_EQ(service_->Present().size(), 3u);
}

// A front end holds requests until the wheels are known: the hook comes only
// once the news of every wheel the listing found has been told.
TEST_F(ServiceTest, AllReadIsToldAfterTheNewsOfEveryWheelOfTheListing) {
    struct Told {
        size_t arrived;
        size_t left;
        bool allRead;
    };
    std::vector<Told> told;
    std::mutex toldMutex;
    std::condition_variable toldCv;
    service_->SetAllReadHook([&] {
        Told t{0, 0, service_->AllRead()};
        for (const News& n : Since(0)) {
            t.arrived += n.kind == News::Arrived;
            t.left += n.kind == News::Left;
        }
        std::lock_guard<std::mutex> lock(toldMutex);
        told.push_back(t);
        toldCv.notify_all();
    });
    auto waitTold = [&](size_t count) {
        std::unique_lock<std::mutex> lock(toldMutex);
        toldCv.wait_for(lock, kWait, [&] { return told.size() >= count; });
        return told.size() >= count ? told[count - 1] : Told{99, 99, false};
    };
    EXPECT_FALSE(service_->AllRead()) << "not before Start";
    Plug(0);
    const int second = Plug(1);
    Plug(2);
    service_->Start();
    const Told start = waitTold(1);
    EXPECT_EQ(start.arrived, 3u);
    EXPECT_TRUE(start.allRead);
    Unplug(second);
    const Told gone = waitTold(2);
    EXPECT_EQ(gone.left, 1u);
    EXPECT_EQ(gone.arrived, 3u);
    Plug(1);
    const Told back = waitTold(3);
    EXPECT_EQ(back.arrived, 4u);
    EXPECT_TRUE(back.allRead);
}

TEST_F(ServiceTest, RacingConnectionRequestsEndInTheStateOfTheLastOne) {
    Plug(0);
    service_->Start();
    const uint64_t key = Arrivals(1).at(0).wheel;
    struct Case {
        const char* name;
        std::vector<bool> toggles;
    };
    const Case cases[] = {
        {"connect, disconnect, connect", {true, false, true}},
        {"four toggles ending disconnected", {true, false, true, false}},
        {"five toggles ending connected", {true, false, true, false, true}},
        {"connect twice", {true, true}},
        {"disconnect while disconnected, then connect", {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t last = 0;
        for (bool on : c.toggles) last = service_->SetConnected(key, on);
        const bool wanted = c.toggles.back();
        const News answer = WaitFor([&](const News& n) { return n.wheel == key && n.gen == last; });
        ASSERT_EQ(answer.kind, wanted ? News::Connected : News::Disconnected);
        if (wanted) {
            // Connected means usable: a move goes out and settles.
            const int target = answer.position == 3 ? 2 : 3;
            const News settled = Settle(key, service_->MoveTo(key, target));
            ASSERT_EQ(settled.kind, News::Settled);
            EXPECT_EQ(settled.position, target);
            EXPECT_EQ(settled.truth, target);
        } else {
            EXPECT_EQ(service_->MoveTo(key, 1) != 0, true);
            const News refused = WaitFor([&](const News& n) { return n.wheel == key && n.kind == News::MoveFailed; });
            EXPECT_EQ(refused.rc, ZEL_ERR_NOT_OPEN);
        }
        const uint64_t off = service_->SetConnected(key, false);
        ASSERT_EQ(WaitFor([&](const News& n) { return n.wheel == key && n.gen == off; }).kind, News::Disconnected);
    }
}

TEST_F(ServiceTest, NewTargetWhileMovingEndsAtTheLastTarget) {
    Plug(0);
    service_->Start();
    const uint64_t key = Arrivals(1).at(0).wheel;
    ASSERT_EQ(Connect(key).kind, News::Connected);
    const size_t from = Count();
    const long before = TraceSize();
    const uint64_t first = service_->MoveTo(key, 5);
    ASSERT_TRUE(TrafficSince(before));
    const uint64_t second = service_->MoveTo(key, 2);
    const News settled = Settle(key, second);
    ASSERT_EQ(settled.kind, News::Settled);
    EXPECT_EQ(settled.position, 2);
    EXPECT_EQ(settled.truth, 2);
    // The first target is not reported settled: it was replaced.
    for (const News& n : Since(from)) EXPECT_FALSE(n.kind == News::Settled && n.gen == first);
}

TEST_F(ServiceTest, AtRestNoReportReachesTheWheels) {
    Plug(0);
    Plug(1);
    service_->Start();
    std::vector<News> in = Arrivals(2);
    ASSERT_EQ(in.size(), 2u);
    for (const News& n : in) ASSERT_EQ(Connect(n.wheel).kind, News::Connected);
    const long beforeMove = TraceSize();
    ASSERT_EQ(Settle(in[0].wheel, service_->MoveTo(in[0].wheel, 3)).kind, News::Settled);
    const long afterMove = TraceSize();
    EXPECT_GT(afterMove, beforeMove) << "a move is traced";
    // Two connected wheels at rest, a polling period many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(TraceSize(), afterMove) << "reports were exchanged at rest";
}

TEST_F(ServiceTest, FaultDuringMoveIsToldWithItsCode) {
    const int handle = Plug(0);
    service_->Start();
    const uint64_t key = Arrivals(1).at(0).wheel;
    ASSERT_EQ(Connect(key).kind, News::Connected);
    const long before = TraceSize();
    const uint64_t gen = service_->MoveTo(key, 6);
    ASSERT_TRUE(TrafficSince(before));
    ASSERT_EQ(api_.SimInjectFault(handle, 0x2A), 0);
    const News fault = Settle(key, gen);
    ASSERT_EQ(fault.kind, News::Fault);
    EXPECT_EQ(fault.hwError, 0x2A);
    EXPECT_EQ(fault.slot, 6);
    // The wheel takes the next move once the fault is cleared.
    const News settled = Settle(key, service_->MoveTo(key, 1));
    EXPECT_EQ(settled.kind, News::Settled);
}

TEST_F(ServiceTest, UnplugWhileMovingLeavesAndReplugKeepsTheKey) {
    const int handle = Plug(0);
    service_->Start();
    const News arrived = Arrivals(1).at(0);
    ASSERT_EQ(Connect(arrived.wheel).kind, News::Connected);
    const long before = TraceSize();
    service_->MoveTo(arrived.wheel, 6);
    ASSERT_TRUE(TrafficSince(before));
    Unplug(handle);
    const News left = WaitFor([&](const News& n) { return n.kind == News::Left; });
    EXPECT_EQ(left.wheel, arrived.wheel);
    EXPECT_TRUE(service_->Present().empty());
    EXPECT_EQ(service_->SetConnected(arrived.wheel, true), 0u) << "requests for a wheel away are refused";
    Plug(0);  // the same serial number
    const News back = Arrivals(1).at(0);
    EXPECT_EQ(back.wheel, arrived.wheel);
    EXPECT_EQ(Connect(back.wheel).kind, News::Connected);
}

TEST_F(ServiceTest, ReplugsKeepThreadsAndWheelsFlat) {
    // 100 replugs: ten rounds of ten wheels, half without a serial number.
    service_->Start();
    int fewest = 0, most = 0;
    std::vector<uint64_t> keys;
    for (int round = 0; round < 10; ++round) {
        std::vector<int> plugged;
        for (int i = 0; i < 10; ++i) {
            ZELSIM_WHEEL model = zf::DemoWheel(api_, i % 2 == 0 ? 0 : 2);
            model.serial[10] = static_cast<unsigned char>(i);  // five serials of their own
            plugged.push_back(service_->PlugSimulated(model));
        }
        std::vector<News> in = Arrivals(10);
        ASSERT_EQ(in.size(), 10u) << "round " << round;
        for (const News& n : in)
            if (n.facts.serial.empty()) keys.push_back(n.wheel);
        for (int h : plugged) service_->UnplugSimulated(h);
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(WaitFor([](const News& n) { return n.kind == News::Left; }).kind, News::Left);
        ASSERT_TRUE(service_->Present().empty());
        // Workers of wheels that left are joined before their Left is told:
        // the service is back to its own thread, and the process's count stays
        // within one of where it was (a thread of the runtime's own may come
        // and go, and an emulator's few; ten workers left behind per round
        // would not).
        ASSERT_EQ(service_->ThreadCount(), 1) << "round " << round;
        const int now = ProcessThreads();
        if (round == 0) fewest = most = now;
        fewest = std::min(fewest, now);
        most = std::max(most, now);
        ASSERT_LE(most - fewest, 1 + ForeignThreadSlack()) << "round " << round;
    }
    // A wheel without a serial number cannot be known again: a new key each
    // time, and the old ones forgotten (a request for one is refused).
    ASSERT_EQ(keys.size(), 50u);
    EXPECT_NE(keys.front(), keys.back());
    EXPECT_EQ(service_->SetConnected(keys.front(), true), 0u);
    EXPECT_EQ(service_->ThreadCount(), 1);
}

TEST_F(ServiceTest, StopDuringMoveClosesAndEndsEveryThread) {
    Plug(0);
    Plug(1);
    const int before = ProcessThreads();
    service_->Start();
    std::vector<News> in = Arrivals(2);
    ASSERT_EQ(in.size(), 2u);
    for (const News& n : in) ASSERT_EQ(Connect(n.wheel).kind, News::Connected);
    const long traced = TraceSize();
    service_->MoveTo(in[0].wheel, 6);
    service_->MoveTo(in[1].wheel, 4);
    ASSERT_TRUE(TrafficSince(traced));
    service_->Stop();
    // Every worker joined: no more threads than before the start (a thread
    // of the runtime's own may have ended meanwhile; an emulator's may also
    // have started).
    EXPECT_EQ(service_->ThreadCount(), 0);
    EXPECT_LE(ProcessThreads(), before + ForeignThreadSlack());
    const size_t after = Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Count(), after) << "no news after Stop";
}

// Another program that holds wheels, as the service sees one: the library
// refuses an open of a wheel it holds (ZEL_ERR_REMOVED, as for an unplugged
// wheel), the wheel's node is still there with the holder's name on it, and
// the holder's close comes as the system's news of a close of the node.
namespace other {
std::mutex mutex;
std::set<int> held;     // wheel IDs it holds
std::set<int> watched;  // wheel IDs the service watches for a close
std::set<int> gone;     // wheel IDs whose node has gone (refused as unplugged)
int racing = -1;        // the next open of this ID meets another server's identity read, which ends at once
int opens = 0;          // opens the service tried
ZEL_ERROR_CODE (*libraryOpen)(int) = nullptr;
zf::WheelHolders* holders = nullptr;

ZEL_ERROR_CODE Open(int id) {
    bool race = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++opens;
        if (held.count(id) != 0 || gone.count(id) != 0) return ZEL_ERR_REMOVED;
        race = racing == id;
        if (race) racing = -1;
    }
    if (!race) return libraryOpen(id);
    // Refused while the other read had the wheel; its close comes before the
    // refused side looks for a holder, and finds none.
    bool watching = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        watching = watched.count(id) != 0;
    }
    if (watching) holders->released(id);
    return ZEL_ERR_REMOVED;
}

class Holders : public zf::WheelHolders {
public:
    void Listed(const std::vector<int>&) override {}
    Holder Check(int id) override {
        std::lock_guard<std::mutex> lock(mutex);
        Holder h;
        h.known = true;
        h.present = gone.count(id) == 0;
        h.held = h.present && held.count(id) != 0;
        if (h.held) {
            h.pid = 4242;
            h.program = "kstars";
        }
        return h;
    }
    void Watch(int id) override {
        std::lock_guard<std::mutex> lock(mutex);
        watched.insert(id);
    }
    void Forget(int id) override {
        std::lock_guard<std::mutex> lock(mutex);
        watched.erase(id);
    }
};

// A close of the node: the holder's own (free true), or another program's
// refused open, after which the wheel is still held.
void Close(int id, bool free) {
    bool watching = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (free) held.erase(id);
        watching = watched.count(id) != 0;
    }
    if (watching) holders->released(id);
}
int Opens() {
    std::lock_guard<std::mutex> lock(mutex);
    return opens;
}
void Hold(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    held.insert(id);
}
}  // namespace other

class HeldTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        other::held.clear();
        other::watched.clear();
        other::gone.clear();
        other::racing = -1;
        other::opens = 0;
        other::libraryOpen = api_.Open;
        zf::ZelApi api = api_;
        api.Open = other::Open;
        service_ = std::make_unique<zf::WheelService>(api, [this](const News& n) {
            std::lock_guard<std::mutex> lock(mutex_);
            news_.push_back(n);
            cv_.notify_all();
        });
        auto holders = std::make_unique<other::Holders>();
        other::holders = holders.get();
        service_->SetHolders(std::move(holders));
    }
};

TEST_F(HeldTest, WheelHeldAtArrivalIsToldInUseAndReadTheMomentItIsFreed) {
    ASSERT_EQ(api_.GetNum(), 0) << "the one wheel gets ID 0";
    Plug(0);
    other::Hold(0);
    service_->Start();
    const News inUse = WaitFor([](const News& n) { return n.kind == News::InUse; });
    ASSERT_EQ(inUse.kind, News::InUse);
    EXPECT_EQ(inUse.facts.id, 0);
    EXPECT_EQ(inUse.holder, "in use by kstars (PID 4242)");
    // Told counts as read: a front end waiting for the first listing goes on.
    EXPECT_TRUE(service_->WaitUntilRead(kWait));
    // Closes that leave it held (other programs' refused opens) are looked
    // at only: no open, no second news, so two waiting servers never wake
    // each other in turn.
    const int opens = other::Opens();
    const size_t told = Count();
    for (int i = 0; i < 5; ++i) other::Close(0, false);
    const long trace = TraceSize();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(other::Opens(), opens);
    EXPECT_EQ(Count(), told);
    EXPECT_EQ(TraceSize(), trace) << "reports were exchanged while the wheel is another program's";
    EXPECT_TRUE(service_->Present().empty());
    // The holder's close: read at once, one open.
    other::Close(0, true);
    const News arrived = WaitFor([](const News& n) { return n.kind == News::Arrived; });
    ASSERT_EQ(arrived.kind, News::Arrived);
    EXPECT_EQ(arrived.facts.slots, 7);
    EXPECT_EQ(arrived.facts.serial.size(), 16u);
    EXPECT_EQ(other::Opens(), opens + 1);
    EXPECT_EQ(service_->Present().size(), 1u);
    for (const News& n : Since(0)) EXPECT_NE(n.kind, News::Unreadable);
}

TEST_F(HeldTest, CollidingIdentityReadRetriesOnTheCloseAndArrives) {
    ASSERT_EQ(api_.GetNum(), 0) << "the one wheel gets ID 0";
    other::racing = 0;
    Plug(0);
    service_->Start();
    const News arrived = WaitFor([](const News& n) { return n.kind == News::Arrived; });
    ASSERT_EQ(arrived.kind, News::Arrived);
    EXPECT_EQ(other::Opens(), 2);
    for (const News& n : Since(0)) {
        EXPECT_NE(n.kind, News::Unreadable);
        EXPECT_NE(n.kind, News::InUse) << "nobody held it when it was looked at";
    }
}

TEST_F(HeldTest, ConnectOrAliasWhileHeldFailsNamingTheHolderAndTheWheelStays) {
    ASSERT_EQ(api_.GetNum(), 0) << "the one wheel gets ID 0";
    Plug(0);
    service_->Start();
    const uint64_t key = Arrivals(1).at(0).wheel;
    other::Hold(0);
    const News refused = Connect(key);
    ASSERT_EQ(refused.kind, News::ConnectFailed);
    EXPECT_EQ(refused.rc, ZEL_ERR_REMOVED);
    EXPECT_EQ(refused.holder, "in use by kstars (PID 4242)");
    EXPECT_EQ(refused.text, "Cannot open the wheel: it is in use by kstars (PID 4242)");
    const uint64_t aliasGen = service_->SetAlias(key, "LRGB");
    const News alias = WaitFor([&](const News& n) { return n.wheel == key && n.gen == aliasGen; });
    ASSERT_EQ(alias.kind, News::AliasDone);
    EXPECT_EQ(alias.rc, ZEL_ERR_REMOVED);
    EXPECT_EQ(alias.holder, "in use by kstars (PID 4242)");
    // Still listed, under its key, with no news of leaving.
    EXPECT_TRUE(service_->WaitUntilRead(kWait));
    EXPECT_EQ(service_->Present(), std::vector<uint64_t>{key});
    for (const News& n : Since(0)) EXPECT_NE(n.kind, News::Left);
    other::Close(0, true);
    EXPECT_EQ(Connect(key).kind, News::Connected);
}

TEST_F(HeldTest, RefusedOpenOfAWheelWhoseNodeWentIsAnUnplug) {
    ASSERT_EQ(api_.GetNum(), 0) << "the one wheel gets ID 0";
    Plug(0);
    service_->Start();
    const uint64_t key = Arrivals(1).at(0).wheel;
    {
        std::lock_guard<std::mutex> lock(other::mutex);
        other::gone.insert(0);
    }
    const News refused = Connect(key);
    ASSERT_EQ(refused.kind, News::ConnectFailed);
    EXPECT_EQ(refused.holder, "");
    EXPECT_EQ(WaitFor([&](const News& n) { return n.kind == News::Left; }).wheel, key);
}

}  // namespace
