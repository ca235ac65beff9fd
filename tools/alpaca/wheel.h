// One filter wheel as an Alpaca device, on the wheel service: every library
// call runs on the wheel's worker in the service, so a request never waits
// for a move, and a request to one wheel never waits for another wheel. What
// the service tells is kept here, so that most members answer from it; a
// position read while the wheel is idle asks the wheel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wheel_service.h"  // tools/common
#include "zel_api.h"        // tools/common

namespace zelalpaca {

using zel::frontend::WheelFacts;
using zel::frontend::WheelNews;
using zel::frontend::WheelService;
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
// Another program holds the wheel (its name in the message); it stays listed.
constexpr int kInUse = 0x511;

struct AscomError {
    int number = 0;
    std::string message;
    bool ok() const { return number == 0; }
};

// A snapshot for the setup page and the device list.
struct WheelView {
    uint32_t number = 0;
    std::string uniqueId;
    std::string name;
    WheelFacts identity;  // as read when plugged in; the name and slot count as the wheel told them last
    bool present = false;
    bool connected = false;
    bool connecting = false;
    bool moving = false;
};

class Wheel {
public:
    Wheel(WheelService& service, uint32_t number, std::string uniqueId, const WheelFacts& identity, uint64_t key);
    Wheel(const Wheel&) = delete;
    Wheel& operator=(const Wheel&) = delete;

    uint32_t number() const { return m_number; }
    const std::string& uniqueId() const { return m_uniqueId; }
    WheelView View() const;
    std::string Name() const;
    std::string Description() const;
    // The service's key of the wheel while it is plugged in, else 0.
    uint64_t Key() const;

    // The wheel came back (same serial), or left.
    void Attach(const WheelFacts& identity, uint64_t key);
    void Detach();
    // What the service tells about this wheel.
    void OnNews(const WheelNews& news);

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
    // Position without waiting, for the loop: done is called once with the
    // answer, at once when this side knows it (not connected, moving, a
    // failed move, or the worker already read the wheel for it while it was
    // asked), else on the service's thread when the wheel's status read
    // comes in (or the wheel leaves).
    using PositionDone = std::function<void(const AscomError& error, int position)>;
    void ReadPosition(PositionDone done);
    // Starts a move and returns at once; eitherWay lets the wheel turn the
    // shorter way instead of always the same way.
    AscomError StartMove(int target, bool eitherWay = false);
    // Stores a new alias in the wheel (opening it briefly when not connected)
    // and reads the display name back. Waits until done.
    AscomError SetAlias(const std::string& alias);

    // Whether a move is in progress.
    bool Moving() const;

private:
    struct ReadAnswers {
        std::vector<PositionDone> ready;
        AscomError error;
        int position = -1;
    };
    // Takes in the news under m_mutex; the ReadPosition callers it answers
    // go to *answers.
    void Apply(const WheelNews& news, ReadAnswers* answers);
    // Waits (m_mutex held through lock) until the answer to gen has come.
    bool WaitFor(std::unique_lock<std::mutex>& lock, const uint64_t& answered, uint64_t gen);
    // Asks the service for a status read and waits for it.
    WheelNews Read(std::unique_lock<std::mutex>& lock);
    AscomError FromLibrary(int code, int hwError) const;
    // What a status read's answer means to a client (m_mutex held).
    AscomError ReadResult(const WheelNews& read, int* position) const;
    AscomError NotConnectedError() const;
    void StartConnection(bool connected);

    WheelService& m_service;
    const uint32_t m_number;
    const std::string m_uniqueId;

    // Guards everything below. Held while the service is asked (which takes
    // the answer to that request's generation in order); the service tells
    // its news with no lock of its own held.
    mutable std::mutex m_mutex;
    std::condition_variable m_answered;
    WheelFacts m_identity;
    uint64_t m_key = 0;      // 0 while unplugged
    uint64_t m_plugged = 0;  // counts arrivals and departures
    bool m_connected = false;
    bool m_connecting = false;
    bool m_moving = false;
    int m_position = -1;  // the last position read or settled
    uint64_t m_connectGen = 0, m_connectDone = 0;
    uint64_t m_moveGen = 0;
    uint64_t m_aliasGen = 0, m_aliasDone = 0;
    uint64_t m_readDone = 0;
    WheelNews m_read;  // the last answer to a status read
    // ReadPosition callers, each with the generation of the read it waits for.
    std::vector<std::pair<uint64_t, PositionDone>> m_readWaiters;
    AscomError m_aliasError;
    AscomError m_moveError;
    AscomError m_connectError;
};

}  // namespace zelalpaca
