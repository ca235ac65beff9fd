// One filter wheel as an Alpaca device. Every library call that waits on the
// wheel (open, close, move, alias) runs on the wheel's own worker thread, so a
// request never waits for a move, and a request to one wheel never waits for
// another wheel. Reads that do not wait (the status poll) run on the request's
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "zel_api.h"  // tools/common

namespace zelalpaca {

using zel::frontend::ZelApi;

// ASCOM error numbers used by this server.
constexpr int kNotImplemented = 0x400;
constexpr int kInvalidValue = 0x401;
constexpr int kNotConnected = 0x407;
constexpr int kInvalidOperation = 0x40B;
// A library result code c other than ZEL_OK is reported as kLibraryBase + c.
constexpr int kLibraryBase = 0x500;
// The settings file cannot be read or written.
constexpr int kSettingsError = 0x510;

struct AscomError {
    int number = 0;
    std::string message;
    bool ok() const { return number == 0; }
};

// What the wheel told us when it was plugged in.
struct WheelIdentity {
    std::string serial;       // 16 hex digits; empty when the firmware has none
    std::string displayName;  // "ZEL" or "ZEL(alias)"
    std::string firmware;     // "3.1.0"
    int slots = 0;
};

// A snapshot for the setup page and the device list.
struct WheelView {
    uint32_t number = 0;
    std::string uniqueId;
    std::string name;
    WheelIdentity identity;
    bool present = false;
    bool connected = false;
    bool connecting = false;
    bool moving = false;
};

class Wheel {
public:
    Wheel(const ZelApi& api, uint32_t number, std::string uniqueId, const WheelIdentity& identity, int wheelId);
    ~Wheel();
    Wheel(const Wheel&) = delete;
    Wheel& operator=(const Wheel&) = delete;

    uint32_t number() const { return m_number; }
    const std::string& uniqueId() const { return m_uniqueId; }
    WheelView View() const;
    std::string Name() const;
    std::string Description() const;
    int WheelId() const;

    // The wheel came back under a new library ID (same serial), or left.
    void Attach(const WheelIdentity& identity, int wheelId);
    void Detach();

    bool Connected() const;
    // Connected=true / false: returns when done.
    AscomError SetConnected(bool connected);
    // Connect / Disconnect: return at once; Connecting() is true until done.
    AscomError StartConnect();
    AscomError StartDisconnect();
    // Connecting state; a failed asynchronous connect is reported here once.
    AscomError Connecting(bool* connecting);

    // Slot count, or kNotConnected.
    AscomError Slots(int* slots) const;
    // -1 while moving; a failed move is reported here once (kept for the
    // next reader when keepError is set).
    AscomError Position(int* position, bool keepError = false);
    // Starts a move and returns at once; eitherWay lets the wheel turn the
    // shorter way instead of always the same way.
    AscomError StartMove(int target, bool eitherWay = false);
    // Stores a new alias in the wheel (opening it briefly when not connected)
    // and reads the display name back. Waits until done.
    AscomError SetAlias(const std::string& alias);

    // Whether a move is in progress.
    bool Moving() const;
    // Called after each listing of the wheels: the listing reads every open
    // wheel's status too, and clears a fault it finds, so a fault it saw is
    // kept here for the next position read or move to report.
    void AfterListing();

    void Shutdown();

private:
    void Post(std::function<void()> job);
    void Run();
    // superseded: a disconnect or unplug came meanwhile; the wheel is left closed.
    AscomError DoConnect(bool* superseded);
    void DoDisconnect();
    void DoMove(int target, bool eitherWay, uint64_t generation);
    AscomError FromLibrary(int code, int wheelId) const;
    // A call on the wheel failed in a way that means it is gone.
    bool Lost(int code) const;
    void MarkLost();
    AscomError NotConnectedError() const;

    const ZelApi& m_api;
    const uint32_t m_number;
    const std::string m_uniqueId;

    mutable std::mutex m_mutex;  // guards everything below; never held across a library call
    WheelIdentity m_identity;
    int m_wheelId = -1;  // the library's ID; -1 while unplugged
    bool m_connected = false;
    bool m_connecting = false;
    bool m_moving = false;
    bool m_abortMove = false;
    uint64_t m_generation = 0;  // bumped at every plug, so a stale job knows it is stale
    AscomError m_moveError;
    AscomError m_listingFault;  // a fault only the listing saw
    AscomError m_connectError;

    std::mutex m_jobsMutex;
    std::condition_variable m_jobsCv;
    std::deque<std::function<void()>> m_jobs;
    bool m_stop = false;
    std::thread m_worker;
};

}  // namespace zelalpaca
