// The wheel service every server front end runs on: it finds the wheels,
// reads who each one is, and owns every library call made on them.
//
// - The wheels are listed once at start and then only when the system says
//   that HID devices came or went (or, on the simulator build, when a wheel
//   is plugged in or out through PlugSimulated / UnplugSimulated). A listing
//   opens nothing; each new wheel's identity is read on that wheel's own
//   worker, all wheels in parallel.
// - A wheel is known by a key that stays the same for its serial number for
//   the life of the service, across unplugging and plugging in. A wheel
//   without a serial number cannot be recognised: it gets a new key at each
//   arrival, and its key is forgotten when it leaves.
// - Each present wheel has a worker thread that holds what was asked last
//   (connected or not, the target slot, the move mode, an alias), each with a
//   generation number, and moves the wheel toward it one step at a time. A
//   request only changes the goal, so racing requests end in the state of
//   the last one. Every request is answered by a piece of news that carries
//   the generation it answers.
// - At rest (no move under way, nothing asked) no library call is made at
//   all; a wheel is polled only while it moves.
//
// News goes to the sink on the service's threads, never with a lock of the
// service held: a sink may call back into the service. The news of one wheel
// comes in order, from one thread at a time; news of different wheels may
// come at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wheel_facts.h"
#include "zel_api.h"

namespace zel::frontend {

class HotplugMonitor;
class ServiceWorker;

struct WheelNews {
    enum Kind {
        Arrived,        // facts: a wheel was found and read
        Unreadable,     // rc, text, facts.id: listed but cannot be opened; tried again at the next change
        InUse,          // rc, text, facts.id, holder: listed, but another program holds it; read once it lets go
        Left,           // the wheel has gone; its key stays only when it has a serial number
        Connected,      // gen, facts, position (0-based, -1 while it still moves), rc of that read, directionRc
        ConnectFailed,  // gen, rc, text; holder when another program holds the wheel
        Disconnected,   // gen
        Settled,        // gen (0: a move from before the connection), position, truth
        MoveFailed,     // gen, rc, slot asked for
        Fault,          // gen, hwError, position (or -1), slot asked for (-1 none)
        TimedOut,       // gen, slot asked for
        DirectionDone,  // gen, rc
        AliasDone,      // gen, rc, text: the display name after the write
        Position,       // gen, rc, position (-1 while it moves), hwError: the answer to ReadPosition
        Debug,          // text, only while the wheel's debug output is on
    };
    Kind kind = Debug;
    uint64_t wheel = 0;  // the wheel's key
    uint64_t gen = 0;
    int rc = 0;
    int directionRc = 0;
    int position = -1;
    int slot = -1;
    int hwError = 0;
    int truth = -1;  // simulator: the model's own 0-based position; -1 unknown
    std::string text;
    WheelFacts facts;
    // InUse, and a ConnectFailed or AliasDone refused because another program
    // holds the wheel (its node is still there): "in use by kstars (PID 4242)".
    std::string holder;
};

// What the service asks about a wheel whose open was refused, and how it
// hears that the program holding it let go. The library answers a refused
// open as it answers an unplugged wheel; the node tells them apart.
class WheelHolders {
public:
    struct Holder {
        bool known = false;    // the wheel's node is known
        bool present = false;  // ... and is still there
        bool held = false;     // another program holds it
        int pid = -1;
        std::string program;
    };
    virtual ~WheelHolders() = default;
    // After each listing, on the service's thread: the wheel IDs in listing order.
    virtual void Listed(const std::vector<int>& ids) = 0;
    virtual Holder Check(int id) = 0;
    // From Watch(id) to Forget(id), released(id) is called after each close
    // of the wheel's node by a program that had it open for writing (the
    // holder's close, or another program's refused open), and when the node goes.
    virtual void Watch(int id) = 0;
    virtual void Forget(int id) = 0;
    // Threads of its own.
    virtual int Threads() const { return 0; }

    std::function<void(int id)> released;  // set by the service before its first Watch
};

// The system's holders: on Linux the wheel's hidraw node, its flock in
// /proc/locks and inotify on the node. Null, with *error, where there is no
// such news.
std::unique_ptr<WheelHolders> WatchSystemHolders(std::string* error);

using NewsSink = std::function<void(const WheelNews&)>;

class WheelService {
public:
    // How long a wheel may stay busy on one move before the service gives up
    // on it: the library gives up on a wheel that keeps missing its target,
    // but not on one that stays busy.
    static int MoveBudgetMs(int slots) { return 30000 + 5000 * slots; }
    static constexpr int kDefaultPollMs = 100;

    WheelService(const ZelApi& api, NewsSink sink);
    // Stop().
    ~WheelService();
    WheelService(const WheelService&) = delete;
    WheelService& operator=(const WheelService&) = delete;

    const ZelApi& api() const { return api_; }

    // Lists the wheels once and from then on at every change. On the
    // shipped library the system's device news is watched; when there is
    // none, *warning says so (then only Rescan lists again).
    void Start(std::string* warning = nullptr);
    // Closes every connected wheel and ends every thread of the service.
    // No news comes after it returns.
    void Stop();
    // Lists the wheels again soon, as after a device change.
    void Rescan();
    // Set before Start: called on the service's thread after every listing
    // with the wheel IDs in listing order (a front end that maps the
    // system's device nodes to wheels, or says why there is none, uses it).
    void SetListingHook(std::function<void(const std::vector<int>& ids)> hook) { listingHook_ = std::move(hook); }
    // Set before Start: who holds a wheel whose open is refused (tests; the
    // shipped library gets the system's own at Start).
    void SetHolders(std::unique_ptr<WheelHolders> holders);

    // Simulator build: plugs a wheel in / takes it out, and lists again.
    // The handle, or -1.
    int PlugSimulated(const ZELSIM_WHEEL& model);
    bool UnplugSimulated(int handle);

    // Requests; each returns its generation, or 0 for a key of no present
    // wheel. Slots are 0-based.
    uint64_t SetConnected(uint64_t wheel, bool connected);
    uint64_t MoveTo(uint64_t wheel, int slot);
    uint64_t SetDirection(uint64_t wheel, bool bidirectional);
    uint64_t SetAlias(uint64_t wheel, const std::string& alias);
    // One status read now, for a client that asks where the wheel is (the
    // service itself reads a wheel only while it moves).
    uint64_t ReadPosition(uint64_t wheel);
    void SetPollMs(uint64_t wheel, int ms);
    void SetDebug(uint64_t wheel, bool on);
    // Runs job on the wheel's worker, between its steps (work such as a
    // settings file that should not hold up the caller). False: no such wheel.
    bool Post(uint64_t wheel, std::function<void()> job);

    // Waits until the listing asked for last has been made and every wheel
    // it found has been read (its Arrived or Unreadable told). False when
    // that took longer than limit.
    bool WaitUntilRead(std::chrono::milliseconds limit);
    // The same without waiting: whether that is so now (false before Start).
    bool AllRead() const;
    // Set before Start: called on the service's thread each time that
    // becomes so, after the news of the listing and its reads, with no lock
    // of the service held. A front end that holds requests until the wheels
    // are known lets them go here.
    void SetAllReadHook(std::function<void()> hook) { readHook_ = std::move(hook); }

    // Present wheels, and all threads the service runs now (for tests).
    std::vector<uint64_t> Present() const;
    int ThreadCount() const;

private:
    struct Entry {
        std::string serial;
        std::shared_ptr<ServiceWorker> worker;  // null while the wheel is away
    };

    void HubRun();
    std::set<int> ListIds() const;
    std::vector<int> ListInOrder() const;
    void List();
    // Drops the workers of wheels the listing no longer has, or that could
    // not be reached or read, with a Left for each of their wheels (mutex_ held).
    void DropGoneLocked(const std::set<int>& ids, std::vector<WheelNews>* news,
                        std::vector<std::shared_ptr<ServiceWorker>>* leaving);
    // Starts the worker that reads a newly listed wheel; false once stopping.
    bool StartWorker(int id);
    void OnProbed(const std::shared_ptr<ServiceWorker>& worker, WheelNews news);
    void OnUnreachable(int id);
    void OnReleased(int id);
    std::shared_ptr<ServiceWorker> WorkerOf(uint64_t wheel) const;
    void Emit(const WheelNews& news);
    void Retire(std::shared_ptr<ServiceWorker> worker);
    bool ReadLocked() const { return !listNow_ && !listing_ && probing_ == 0; }

    const ZelApi api_;
    const NewsSink sink_;
    std::function<void(const std::vector<int>&)> listingHook_;
    std::function<void()> readHook_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    bool stopping_ = false;
    bool listNow_ = false;
    bool listing_ = false;
    int probing_ = 0;  // workers whose wheel is still being read
    std::condition_variable read_;
    std::map<int, std::shared_ptr<ServiceWorker>> byId_;  // present wheels, probed or not
    std::set<int> unreachable_;                           // IDs whose worker found the wheel gone
    std::set<int> unreadable_;                            // IDs whose wheel could not be read
    std::map<uint64_t, Entry> entries_;
    std::map<int, int> simHandles_;  // wheel ID -> handle on the simulated bus
    uint64_t nextKey_ = 1;
    std::atomic<uint64_t> generations_{0};                 // shared by every worker: a generation never repeats
    std::deque<std::function<void()>> jobs_;               // run on the hub thread
    std::vector<std::shared_ptr<ServiceWorker>> retired_;  // joined by the hub thread

    std::unique_ptr<HotplugMonitor> hotplug_;
    std::unique_ptr<WheelHolders> holders_;
    std::thread hub_;
};

}  // namespace zel::frontend
