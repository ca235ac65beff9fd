// The request side of zel-alpaca: the Alpaca device API for every wheel, the
// management API, the setup pages and, on the simulator build, the controls
// that plug simulated wheels in and out. Requests arrive on the loop thread
// (http_listener.h); members that call the library run on a few library
// threads, so a slow wheel never holds up the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    struct Exchange;

private:
    struct Call;
    using PositionDone = std::function<void(const AscomError& error, int position)>;
    struct SharedRead {
        bool inFlight = false;
        std::vector<PositionDone> next;  // waiting for the read after the one in flight
    };

    void HandleDevice(std::shared_ptr<Exchange> x, bool put);
    void HandleManagement(Exchange& x);
    void HandleSetupIndex(Exchange& x);
    void HandleSetupPage(Exchange& x, bool post);
    void HandleSim(Exchange& x);
    // Runs work on a library thread, then sends the exchange's reply.
    void OnLibraryThread(std::shared_ptr<Exchange> x, std::function<void(Exchange&)> work);
    // Concurrent position reads of one wheel share one library call: a read
    // serves every request that came before it started (loop thread only).
    void ReadPosition(const std::shared_ptr<Wheel>& wheel, PositionDone done);
    void StartRead(const std::shared_ptr<Wheel>& wheel);
    bool HostAllowed(const Request& req) const;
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
    std::mutex m_targetsMutex;
    std::map<uint32_t, int> m_targets;  // the last move asked for, by device number
    std::atomic<uint32_t> m_serverTransaction{0};
};

}  // namespace zelalpaca
