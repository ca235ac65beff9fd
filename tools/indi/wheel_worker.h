// One thread per wheel: every library call that may wait on the wheel (the
// open, moves with their command pauses, identity reads, alias writes, the
// position polls) runs here, so that the INDI event loop never waits and one
// wheel never waits for another. The event loop hands requests in through
// the methods below, which only queue; what the wheel answers comes back as
// WheelEvents, posted to the event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "settings_store.h"  // tools/common
#include "zel_api.h"         // tools/common

namespace zelindi {

using zel::frontend::WheelSettings;
using zel::frontend::ZelApi;

// What identifies a wheel, read once when it is found.
struct WheelFacts {
    int id = -1;
    std::string displayName;  // "ZEL" or "ZEL(alias)"
    int slots = 0;
    std::string firmware;  // "3.1.0"
    std::string serial;    // 16 hex digits; empty when the firmware keeps none
    // The wheel's saved settings (by serial), and where settings of an earlier
    // version of the driver were taken from, when that happened now.
    WheelSettings settings;
    std::string importedFrom;
    std::string settingsError;
};

struct WheelEvent {
    enum Kind {
        Probed,       // facts; rc != OK: the wheel could not be read
        Opened,       // facts, position (0-based, -1 while moving), rc (of the position read)
        OpenFailed,   // rc, text
        Settled,      // slot (1-based), gen, truth (simulator: true slot, 1-based; 0 unknown)
        Position,     // slot: the wheel stands elsewhere than last said, while idle
        MoveFailed,   // rc, slot asked for, gen
        Fault,        // hwError, position (0-based or -1), slot asked for, gen
        TimedOut,     // slot asked for, gen
        Gone,         // the wheel has left (unplugged)
        AliasDone,    // rc, text = display name after the write
        DirectionDone,  // rc
        SettingsSaved,  // rc 0 ok, else text = error
        Debug,        // text
    };
    Kind kind = Debug;
    int rc = 0;
    int slot = 0;
    int position = -1;
    int hwError = 0;
    int truth = 0;
    int directionRc = 0;  // Opened: the result of applying the move mode
    uint64_t gen = 0;
    std::string text;
    WheelFacts facts;
};

class WheelWorker {
public:
    using Sink = std::function<void(WheelEvent)>;

    // sink is called on the worker's thread; it must hand the event on to
    // the event loop. simHandle: the wheel's handle on the simulated bus, or -1.
    WheelWorker(const ZelApi& api, int wheelId, int simHandle, std::string settingsPath, Sink sink);
    // Closes the wheel if it is open and waits for the thread.
    ~WheelWorker();
    WheelWorker(const WheelWorker&) = delete;
    WheelWorker& operator=(const WheelWorker&) = delete;

    int wheelId() const { return id_; }
    int simHandle() const { return simHandle_; }

    // Opens the wheel, reads who it is and its saved settings, closes it.
    // With nothing saved for its serial, settings an earlier version of the
    // driver kept under the wheel's old device name are taken over once.
    void probe();
    void open(bool bidirectional);
    void close();
    // The slot (1-based) the wheel is to go to. A new slot while moving
    // replaces the old one: it is issued as soon as the wheel takes a move.
    void moveTo(int slot, uint64_t gen);
    void setDirection(bool bidirectional);
    void setAlias(const std::string& alias);
    void saveSettings(const std::string& serial, std::function<void(WheelSettings&)> change);
    void setPollMs(int ms);
    void setDebug(bool on);
    // Stop at the next chance; join() (or the destructor) then waits until
    // the wheel is closed and the thread has ended.
    void stop();
    void join();

private:
    void run();
    // One poll, and the newer slot issued when the wheel takes it; true when
    // the next step should follow at once.
    bool step();
    void doProbe();
    void doOpen(bool bidirectional);
    void doClose();
    void emit(WheelEvent event);
    void debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int call(const char* what, int rc);
    void gone(bool closeWheel);
    void fault(int position, int target, uint64_t gen);
    bool readSettings(WheelFacts* facts);

    const ZelApi api_;
    const int id_;
    const int simHandle_;
    const std::string settingsPath_;
    const Sink sink_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    int wanted_ = 0;  // slot asked for, 1-based; 0 none
    uint64_t wantedGen_ = 0;
    int pollMs_ = 250;
    bool debug_ = false;

    // Only the worker's thread touches these.
    bool open_ = false;
    bool gone_ = false;
    bool moving_ = false;
    int issued_ = 0;      // slot of the move the library took last, 1-based
    int lastSlot_ = 0;    // the slot last read, 1-based
    int waitingFor_ = 0;  // a newer slot told to wait for the wheel
    uint64_t settledGen_ = 0;  // the request the last Settled answered
    int burst_ = 0;       // steps run back to back, without a poll period between
    int slotCount_ = 0;
    bool bidirectional_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point started_;

    std::mutex joinMutex_;
    std::thread thread_;
};

}  // namespace zelindi
