// The request side of zel-alpaca: the Alpaca device API for every wheel, the
// management API, the setup pages and, on the simulator build, the controls
// that plug simulated wheels in and out. Requests arrive on the loop thread
// (http_listener.h); members that call the library run on a few library
// threads, so a slow wheel never holds up the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "http_listener.h"
#include "registry.h"
#include "request_values.h"
#include "setup_page.h"

namespace zelalpaca {

struct ServerInfo {
    std::string location;
    // Why no wheel is usable, for the setup page when none is plugged in;
    // empty on the simulator build.
    std::function<std::string()> explainNoWheel;
    // Host names a request may name besides IP literals, localhost and this
    // machine's own names (--allow-host).
    std::vector<std::string> allowHosts;
    // Called on the loop each time the wheels listed last have all been read
    // (and after kWheelsReadWait at start if they are slower): the log's
    // start line and arrivals.
    std::function<void()> wheelsRead;
};

// Plugs the simulated demo wheels in and out; empty on the shipped library.
struct SimControls {
    std::function<bool(int wheel)> unplug;
    std::function<bool(int wheel)> plug;
    std::function<bool(int wheel, int hwError)> fault;
    // The wheel's next moves stop one slot past their target.
    std::function<bool(int wheel, int moves)> offTarget;
};

// Whether a Host header names this server in a way no other site can: an IP
// literal (with or without a port), localhost, or one of names (lower case).
bool HostIsOurs(const std::string& host, const std::vector<std::string>& names);

class AlpacaServer {
public:
    AlpacaServer(net::io_context& loop, Registry& registry, ServerInfo info, SimControls sim);
    ~AlpacaServer();
    AlpacaServer(const AlpacaServer&) = delete;
    AlpacaServer& operator=(const AlpacaServer&) = delete;

    // The HttpListener's handler; on the loop thread.
    void Handle(Request&& request, const std::string& peer, ReplyFn reply);
    // Waits for library calls under way; no request is taken after.
    void Stop();

    using Json = nlohmann::ordered_json;
    // A request and its reply; a device member's call; a device member, as
    // the table of members in the .cpp file holds them.
    struct Exchange;
    struct Call;
    struct Member;

private:
    using PositionDone = std::function<void(const AscomError& error, int position)>;
    struct SharedRead {
        int inFlight = 0;                // reads asked of the wheel and not yet answered
        bool starting = false;           // a read is to be asked once the loop has taken in what came
        std::vector<PositionDone> next;  // waiting for the next read to be asked
    };

    // mayWait: a request for a device number not yet known waits for the
    // wheels to be read first.
    void HandleDevice(const std::shared_ptr<Exchange>& x, bool put, bool mayWait = true);
    // Answers a device member where the member runs.
    void RunMember(const std::shared_ptr<Exchange>& x, const std::shared_ptr<Wheel>& wheel, const Member& member);
    void HandleManagement(Exchange& x);
    void HandleSetupIndex(Exchange& x);
    void HandleSetupPage(Exchange& x, bool post);
    void HandleSim(Exchange& x);
    // Runs work on a library thread, then sends the exchange's reply.
    void OnLibraryThread(std::shared_ptr<Exchange> x, std::function<void(Exchange&)> work);
    // Concurrent position reads of one wheel share one library call: a read
    // serves the requests that came before it was asked, never one that came
    // later (loop thread only). A read is asked once the loop has taken in
    // the requests that came with the first, so that clients polling together
    // share it; and while one read is under way the next may already be
    // asked, so that under load the wheel's worker goes from one read to the
    // next without sleeping and the loop never idles waiting for it.
    void ReadPosition(const std::shared_ptr<Wheel>& wheel, PositionDone done);
    void StartRead(const std::shared_ptr<Wheel>& wheel);
    void StartReadSoon(const std::shared_ptr<Wheel>& wheel);
    bool HostAllowed(const Request& req) const;
    // No Origin, or this server's own (the name the request was sent to).
    static bool OriginAllowed(const Request& req);
    // Whether a request for this wheel (null: no such device number) is to
    // wait: the wheels are being read and this one is not present.
    bool MustWait(const std::shared_ptr<Wheel>& wheel) const;
    // Holds a request on the loop until the wheels are read or its wait
    // runs out, then runs resume (loop thread only).
    void Hold(std::function<void()> resume);
    void ReleaseHeld(bool all);
    void ArmHeld();
    void OnWheelsRead();
    // A move with the wheel's saved move mode; remembers the target for the
    // drawing on the wheel's page. On a library thread.
    AscomError Move(Wheel& wheel, int target);
    WheelControl Control(Wheel& wheel, const WheelView& view);
    void HandleWheelState(Exchange& x, Wheel& wheel);

    void Reply(Exchange& x, uint32_t clientTransaction, const AscomError& error, const Json* value);

    net::io_context& m_loop;
    Registry& m_registry;
    ServerInfo m_info;
    SimControls m_sim;
    std::vector<std::string> m_hostNames;
    net::thread_pool m_library;
    std::map<uint32_t, SharedRead> m_reads;
    struct Held {
        std::chrono::steady_clock::time_point until;
        std::function<void()> resume;
    };
    std::deque<Held> m_held;  // in the order they came, so by deadline too
    net::steady_timer m_heldTimer;
    std::mutex m_targetsMutex;
    std::map<uint32_t, int> m_targets;  // the last move asked for, by device number
    std::atomic<uint32_t> m_serverTransaction{0};
};

}  // namespace zelalpaca
