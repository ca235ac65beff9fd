// One present wheel's worker thread in the wheel service: a small state
// machine that moves the wheel toward what was asked last. Only this thread
// calls the library on its wheel ID.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "wheel_service.h"

namespace zel::frontend {

class ServiceWorker {
public:
    using Clock = std::chrono::steady_clock;
    struct Hooks {
        std::function<void(WheelNews)> emit;      // news, tagged with the wheel's key
        std::function<void(WheelNews)> probed;    // the identity read (Arrived or Unreadable)
        std::function<void(int id)> unreachable;  // a call found the wheel gone
        WheelHolders* holders = nullptr;          // who holds a wheel whose open is refused; may be null
    };

    // generations: the service's counter, so that a wheel that comes back
    // under a new worker never answers with a generation seen before.
    ServiceWorker(const ZelApi& api, int id, int simHandle, std::atomic<uint64_t>* generations, Hooks hooks);
    ~ServiceWorker();
    ServiceWorker(const ServiceWorker&) = delete;
    ServiceWorker& operator=(const ServiceWorker&) = delete;

    int id() const { return id_; }
    void SetKey(uint64_t key);

    uint64_t SetConnected(bool connected);
    uint64_t MoveTo(int slot);
    uint64_t SetDirection(bool bidirectional);
    uint64_t SetAlias(const std::string& alias);
    uint64_t ReadPosition();
    void SetPollMs(int ms);
    void SetDebug(bool on);
    void Post(std::function<void()> job);
    // The wheel has left the listing: no further call on its ID, which may
    // soon name another wheel.
    void Unlist();
    // A program that had the wheel's node open closed it: a wheel in use is
    // tried again.
    void Released();
    // Closes the wheel if open and ends the thread; then waits for it.
    void Stop();

private:
    // The goal, written by requests; read by the thread under mutex_.
    struct Goal {
        bool connected = false;
        uint64_t connectedGen = 0;
        int slot = -1;
        uint64_t slotGen = 0;
        bool bidirectional = false;
        uint64_t directionGen = 0;
        std::string alias;
        uint64_t aliasGen = 0;
        uint64_t readGen = 0;
    };

    // Changes the goal under mutex_ with a new generation, wakes the thread
    // and returns the generation.
    template <typename Change>
    uint64_t Ask(Change change);
    void Run();
    void Probe();
    // Who the open wheel is: name and slot count from info (its
    // GetProperty), firmware and serial read now.
    void ReadFacts(const ZEL_INFO& info, WheelFacts* facts);
    // One step toward goal; false when there was nothing to do.
    bool Step(const Goal& goal);
    void Open(const Goal& goal);
    void Close(uint64_t gen, uint64_t slotGen);
    void Alias(const Goal& goal);
    void Issue(const Goal& goal);
    void Read(uint64_t gen);
    void Poll(const Goal& goal);
    // Polls a move from now on, first after firstPoll, until it settles or
    // its budget is spent; gen and slot: the request it answers (0 and -1
    // for a move from before, or one the library took up again).
    void Track(uint64_t gen, int slot, Clock::time_point now, Clock::duration firstPoll);
    void Fault(int position, int slot, uint64_t gen);
    // A call found the wheel gone: no further call, and the service lists again.
    void MarkUnreachable();
    void Emit(WheelNews news);
    void Debug(const std::string& text);
    int Call(const char* what, int rc);
    // After an open refused with rc: whether the wheel is still there (then
    // another program holds it, named in *holder), not unplugged.
    bool HeldElsewhere(int rc, std::string* holder);
    uint64_t releases() const;
    int pollMs() const;

    const ZelApi api_;
    const int id_;
    const int simHandle_;
    const Hooks hooks_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Goal goal_;
    std::atomic<uint64_t>* const generations_;
    uint64_t nextGen_ = 0;  // the last generation handed out here
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    bool unlisted_ = false;  // set by the service: the ID left the listing (it may soon name another wheel)
    bool debug_ = false;
    int pollMs_ = WheelService::kDefaultPollMs;
    uint64_t key_ = 0;
    uint64_t releases_ = 0;  // closes of the node seen by the holders' watch

    // The thread's own view of the wheel.
    bool open_ = false;
    bool unreachable_ = false;  // no further call on the ID: a call found the wheel gone, or it was unlisted
    bool bidirectional_ = false;
    int slots_ = 0;
    int position_ = -1;        // the last settled position, 0-based
    WheelNews connectedNews_;  // what the last connection told
    uint64_t connectedDone_ = 0;
    uint64_t directionDone_ = 0;
    uint64_t aliasDone_ = 0;
    uint64_t readDone_ = 0;
    uint64_t slotDone_ = 0;   // the last slot request answered (or dropped)
    bool moving_ = false;     // polled until it settles
    uint64_t movingGen_ = 0;  // the request the move under way answers; 0 a move from before
    int movingSlot_ = -1;
    uint64_t waitingGen_ = 0;  // a request the wheel refused while busy, told once
    Clock::time_point nextPoll_;
    Clock::time_point deadline_;
    Clock::time_point started_;

    std::thread thread_;
};

}  // namespace zel::frontend
