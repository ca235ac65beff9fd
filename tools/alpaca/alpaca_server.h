// The HTTP side of zel-alpaca: the Alpaca device API for every wheel, the
// management API, the setup pages and, on the simulator build, the controls
// that plug simulated wheels in and out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "registry.h"

namespace zelalpaca {

struct ServerInfo {
    std::string location;
    bool verbose = false;
    // Why no wheel is usable, for the setup page when none is plugged in;
    // empty on the simulator build.
    std::function<std::string()> explainNoWheel;
};

// Plugs the simulated demo wheels in and out; empty on the shipped library.
struct SimControls {
    std::function<bool(int wheel)> unplug;
    std::function<bool(int wheel)> plug;
    std::function<bool(int wheel, int hwError)> fault;
    // The wheel's next moves stop one slot past their target.
    std::function<bool(int wheel, int moves)> offTarget;
};

class AlpacaServer {
public:
    AlpacaServer(Registry& registry, ServerInfo info, SimControls sim);

    // Binds to address:port (0: any free port); false with *error.
    bool Bind(const std::string& address, int port, std::string* error);
    int port() const { return m_port; }
    // Serves until Stop.
    void Serve();
    void Stop();
    bool Running() const { return m_http.is_running(); }

private:
    struct Call;
    using Json = nlohmann::ordered_json;

    void Routes();
    void HandleDevice(const httplib::Request& req, httplib::Response& res, bool put);
    void HandleManagement(const httplib::Request& req, httplib::Response& res);
    void HandleSetupIndex(const httplib::Request& req, httplib::Response& res);
    void HandleSetupPage(const httplib::Request& req, httplib::Response& res, bool post);
    void HandleSim(const httplib::Request& req, httplib::Response& res);

    void Reply(httplib::Response& res, uint32_t clientTransaction, const AscomError& error,
               const Json* value);
    static void BadRequest(httplib::Response& res, const std::string& message, int status = 400);

    Registry& m_registry;
    ServerInfo m_info;
    SimControls m_sim;
    httplib::Server m_http;
    int m_port = 0;
    std::atomic<uint32_t> m_serverTransaction{0};
};

}  // namespace zelalpaca
