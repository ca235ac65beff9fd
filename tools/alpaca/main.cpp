// zel-alpaca: every connected ZEL filter wheel as an ASCOM Alpaca device.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#ifdef _WIN32
#include <windows.h>

#include "service_windows.h"
#endif

#include "alpaca_server.h"
#include "discovery.h"
#include "http_listener.h"
#include "registry.h"
#include "diagnosis.h"  // tools/common
#include "platform.h"   // tools/common
#include "request_values.h"
#include "server_limits.h"
#include "sim_wheels.h"      // tools/common
#include "zel_api_linked.h"  // tools/common

using namespace zelalpaca;

namespace {

struct Options {
    int port = 11111;
    std::string bind = "::";
    std::vector<std::string> allowHosts;
    int simulate = -1;  // -1: the shipped library
    bool discovery = true;
    int discoveryPort = 32227;
    std::string config;
    std::string location;
    int rescanMs = 2000;
    bool verbose = false;
    zel::frontend::SimulationOptions sim;  // --simulate-script, --simulate-speed
};

const char kUsage[] =
    "usage: zel-alpaca [--port N] [--bind ADDR] [--allow-host NAME] [--simulate N]\n"
    "                  [--no-discovery] [--discovery-port N] [--config FILE]\n"
    "                  [--location TEXT] [--rescan-ms N] [--verbose]\n"
    "Serves every connected ZEL filter wheel as an ASCOM Alpaca filter wheel.\n"
    "  --port N            HTTP port (default 11111; 0 picks a free one)\n"
    "  --bind ADDR         address to listen on: an IPv4 or IPv6 address, or ::\n"
    "                      for every interface of both families (the default);\n"
    "                      127.0.0.1 or ::1 keeps the server to this machine\n"
    "  --allow-host NAME   a host name clients may use to reach the server,\n"
    "                      besides IP addresses, localhost and this machine's\n"
    "                      names (may be repeated)\n"
    "  --simulate N        serve N simulated wheels instead of real ones\n"
    "  --simulate-script FILE  stage the faults of a fault script on them\n"
    "  --simulate-speed P  their waits and travel take P% of the time (0 to 10000)\n"
    "  --no-discovery      do not answer Alpaca discovery\n"
    "  --discovery-port N  UDP discovery port (default 32227; 0 picks a free one)\n"
#ifdef _WIN32
    "  --config FILE       settings file (default %APPDATA%\\zel_filter\\wheels.json)\n"
#else
    "  --config FILE       settings file (default ~/.config/zel_filter/wheels.json)\n"
#endif
    "  --location TEXT     location shown to clients (default: the host name)\n"
    "  --rescan-ms N       accepted and ignored: wheels are listed when devices change\n"
    "  --verbose           log one line per request\n";

bool Number(const char* text, int low, int high, int* out) {
    int n = 0;
    if (!ParseInt32(text, &n) || n < low || n > high) return false;
    *out = n;
    return true;
}

// `args` as UTF-8, paths included: the settings store takes UTF-8 paths on
// every system.
bool Parse(const std::vector<std::string>& args, Options* o, std::string* error) {
    const int argc = static_cast<int>(args.size());
    for (int i = 1; i < argc; ++i) {
        const std::string a = args[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                *error = a + " needs a value";
                return false;
            }
            *out = args[++i].c_str();
            return true;
        };
        const char* v = nullptr;
        if (a == "--no-discovery") {
            o->discovery = false;
        } else if (a == "--verbose") {
            o->verbose = true;
        } else if (a == "--port" || a == "--discovery-port" || a == "--simulate" || a == "--rescan-ms") {
            if (!value(&v)) return false;
            int* target = a == "--port"             ? &o->port
                          : a == "--discovery-port" ? &o->discoveryPort
                          : a == "--simulate"       ? &o->simulate
                                                    : &o->rescanMs;
            const int low = a == "--rescan-ms" ? 100 : 0;
            const int high = a == "--simulate" ? 16 : a == "--rescan-ms" ? 600000 : 65535;
            if (!Number(v, low, high, target)) {
                *error = a + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) + ", not '" +
                         v + "'";
                return false;
            }
        } else if (a == "--allow-host") {
            if (!value(&v)) return false;
            o->allowHosts.push_back(v);
        } else if (a == "--bind" || a == "--location") {
            if (!value(&v)) return false;
            (a == "--bind" ? o->bind : o->location) = v;
        } else if (a == "--config") {
            if (!value(&v)) return false;
            o->config = v;
        } else if (a == "--simulate-script" || a == "--simulate-speed") {
            if (!value(&v)) return false;
            if (a == "--simulate-script") {
                o->sim.scriptPath = v;
            } else if (!zel::frontend::ParseSimulationSpeed(v, &o->sim.speedPercent)) {
                *error = a + " takes a percentage from 0 to 10000, not '" + v + "'";
                return false;
            }
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    if (o->simulate < 0 && (!o->sim.scriptPath.empty() || o->sim.speedPercent >= 0)) {
        *error = "--simulate-script and --simulate-speed need --simulate";
        return false;
    }
    return true;
}

// The simulated demo wheels, which the simulator controls plug in and out.
class SimRack {
public:
    explicit SimRack(const ZelApi& api) : m_api(api) {}

    bool Plug(int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n < 0 || n >= static_cast<int>(m_handles.size()) + 1 ||
            (n < static_cast<int>(m_handles.size()) && m_handles[n] >= 0))
            return false;
        const ZELSIM_WHEEL wheel = zel::frontend::DemoWheel(m_api, n);
        const int handle = m_api.SimAddWheel(&wheel);
        if (handle < 0) return false;
        if (n == static_cast<int>(m_handles.size()))
            m_handles.push_back(handle);
        else
            m_handles[n] = handle;
        return true;
    }
    bool Unplug(int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n < 0 || n >= static_cast<int>(m_handles.size()) || m_handles[n] < 0) return false;
        m_api.SimRemoveWheel(m_handles[n]);
        m_handles[n] = -1;
        return true;
    }
    bool Fault(int n, int hwError) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n < 0 || n >= static_cast<int>(m_handles.size()) || m_handles[n] < 0) return false;
        return m_api.SimInjectFault(m_handles[n], static_cast<unsigned char>(hwError)) == 0;
    }
    bool OffTarget(int n, int moves) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n < 0 || n >= static_cast<int>(m_handles.size()) || m_handles[n] < 0) return false;
        return m_api.SimStopOffTarget(m_handles[n], moves) == 0;
    }

private:
    const ZelApi& m_api;
    std::mutex m_mutex;
    std::vector<int> m_handles;  // by demo wheel number; -1 while unplugged
};

// What the log says about the wheels: the start line once the wheels found
// at start are read (or once the wait for them runs out), then one line per
// wheel that arrives or leaves. Runs on the loop.
class WheelLog {
public:
    WheelLog(Registry& registry, std::function<std::string()> explainNoWheel, std::string startLine)
        : m_registry(registry), m_explain(std::move(explainNoWheel)), m_startLine(std::move(startLine)) {}

    void Update() {
        std::map<uint32_t, std::string> now;
        for (const auto& wheel : m_registry.All())
            if (wheel->Key() != 0) now[wheel->number()] = wheel->Name() + " (" + wheel->Description() + ")";
        if (!m_started) {
            m_started = true;
            std::printf("zel-alpaca: %zu filter wheel(s) on %s\n", now.size(), m_startLine.c_str());
            if (now.empty() && m_explain) {
                const std::string why = m_explain();
                if (!why.empty()) std::fprintf(stderr, "zel-alpaca: no filter wheel found yet.\n%s\n", why.c_str());
            }
        }
        for (const auto& [number, text] : m_shown)
            if (now.count(number) == 0 || now[number] != text)
                std::printf("zel-alpaca: filter wheel %u left: %s\n", static_cast<unsigned>(number), text.c_str());
        for (const auto& [number, text] : now) {
            const auto was = m_shown.find(number);
            if (was == m_shown.end() || was->second != text)
                std::printf("zel-alpaca: filter wheel %u arrived: %s\n", static_cast<unsigned>(number), text.c_str());
        }
        m_shown = std::move(now);
        std::fflush(stdout);
    }
    bool started() const { return m_started; }

private:
    Registry& m_registry;
    std::function<std::string()> m_explain;
    const std::string m_startLine;
    bool m_started = false;
    std::map<uint32_t, std::string> m_shown;  // present wheels as last logged
};

#ifdef _WIN32
// Closing the console window ends the process once its console control
// handler returns, so the handler, on a thread of the system's, asks the loop
// to stop and waits (within the few seconds Windows allows) until the wheels
// are closed. Ctrl-C and Ctrl-Break arrive as signals, as on Linux.
std::mutex g_consoleMutex;
std::function<void()> g_stopFromConsole;  // empty once the loop has ended
HANDLE g_stopped = nullptr;

BOOL WINAPI OnConsoleClose(DWORD event) {
    if (event != CTRL_CLOSE_EVENT) return FALSE;
    {
        std::lock_guard<std::mutex> lock(g_consoleMutex);
        if (g_stopFromConsole) g_stopFromConsole();
    }
    WaitForSingleObject(g_stopped, 4000);
    return TRUE;
}
#endif

bool AskedForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

int Fail(const std::string& error) {
    std::fprintf(stderr, "zel-alpaca: %s\n", error.c_str());
    return 1;
}

// The shipped library, or the simulator build for --simulate.
bool LoadWheelApi(const Options& options, ZelApi* api, std::string* error) {
    if (options.simulate < 0) {
        *api = zel::frontend::LinkedApi();
        return true;
    }
    return zel::frontend::LoadZelApi(true, api, error);
}

// Plugs in the simulated wheels asked for, stages their faults, and hands the
// rack to the simulator controls.
bool StartSimulation(const ZelApi& api, const Options& options, SimRack& rack, SimControls* sim, std::string* error) {
    if (!zel::frontend::ApplySimulationSpeed(api, options.sim, error)) return false;
    for (int i = 0; i < options.simulate; ++i) rack.Plug(i);
    if (!zel::frontend::ApplySimulationScript(api, options.sim, error)) return false;
    sim->unplug = [&rack](int n) { return rack.Unplug(n); };
    sim->plug = [&rack](int n) { return rack.Plug(n); };
    sim->fault = [&rack](int n, int hw) { return rack.Fault(n, hw); };
    sim->offTarget = [&rack](int n, int moves) { return rack.OffTarget(n, moves); };
    return true;
}

// --config, or the user's own settings file; empty when the environment names none.
std::string SettingsPath(const Options& options, std::string* error) {
    std::string path = options.config.empty() ? zel::frontend::DefaultSettingsPath() : options.config;
#ifdef _WIN32
    if (path.empty()) *error = "no settings file: set APPDATA or pass --config FILE";
#else
    if (path.empty()) *error = "no settings file: set HOME or pass --config FILE";
#endif
    return path;
}

// Where the server listens and what it answers, for the log's start line.
std::string StartLine(const ListenAddress& where, const Options& options, const HttpListener& http,
                      const Discovery& discovery) {
    std::string host;
    if (where.bothFamilies)
        host = "[::]";
    else
        host = where.address.is_v6() ? "[" + where.address.to_string() + "]" : where.address.to_string();
    std::string line = "http://" + host + ":" + std::to_string(http.port()) + "/ (setup: /setup)";
    if (where.bothFamilies) line += std::string(", ") + (http.ipv6() ? "IPv4 and IPv6" : "IPv4 only (no IPv6 here)");
    if (options.discovery) line += ", discovery on UDP port " + std::to_string(discovery.port());
    return line;
}

// Runs the loop until SIGINT or SIGTERM (on Windows also Ctrl-Break or closing
// the console) stops it.
void RunUntilStopped(net::io_context& loop, net::signal_set& stopSignals, HttpListener& http, Discovery& discovery) {
    auto stop = [&loop, &http, &discovery] {
        // A settings change waiting for another program's lock gives up now.
        SettingsStore::StopWaiting();
        http.Close();
        discovery.Stop();
        loop.stop();
    };
#ifdef _WIN32
    stopSignals.add(SIGBREAK);
    g_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_consoleMutex);
        g_stopFromConsole = [&loop, stop] { net::post(loop, stop); };
    }
    SetConsoleCtrlHandler(OnConsoleClose, TRUE);
#endif
    stopSignals.async_wait([stop](const boost::system::error_code&, int) { stop(); });
    http.Start();

#ifdef _WIN32
    WindowsServing();  // listening: the service manager may call it running
#endif

    loop.run();
}

// Serves the wheels until stopped; the exit status.
int Serve(const ZelApi& api, const Options& options, const ListenAddress& where, const std::string& settingsPath,
          const SimControls& sim) {
    std::string error;
    // One thread runs every socket, timer and signal of the server.
    net::io_context loop(1);
    SettingsStore store(settingsPath);
    Registry registry(api, store, options.rescanMs);
    ServerInfo info{options.location, nullptr, options.allowHosts, nullptr};
    if (!api.simulated)
        info.explainNoWheel = [] { return zel::frontend::ExplainNoWheel(zel::frontend::ListHidNodes()); };
    std::unique_ptr<WheelLog> wheelLog;
    // Wheels slower to read than a request may wait: the start line comes
    // with those read by then.
    net::steady_timer startWait(loop);
    info.wheelsRead = [&wheelLog, &startWait, &loop] {
        if (!wheelLog) return;
        wheelLog->Update();
        if (startWait.cancel() != 0) ReleaseReactorTimer(loop);
    };
    AlpacaServer server(loop, registry, info, sim);
    HttpListener http(
        loop,
        [&server](Request&& request, const std::string& peer, ReplyFn reply) {
            server.Handle(std::move(request), peer, std::move(reply));
        },
        options.verbose);
    if (!http.Listen(where, options.port, &error)) return Fail(error);
    Discovery discovery(loop);
    if (options.discovery && !discovery.Start(where.bothFamilies, where.address, http.ipv4(), http.ipv6(),
                                              options.discoveryPort, http.port(), &error))
        return Fail(error);
    wheelLog = std::make_unique<WheelLog>(registry, info.explainNoWheel, StartLine(where, options, http, discovery));
    registry.Start();
    startWait.expires_after(limits::kWheelsReadWait);
    startWait.async_wait([&wheelLog](const boost::system::error_code& ec) {
        if (!ec && !wheelLog->started()) wheelLog->Update();
    });

    net::signal_set stopSignals(loop, SIGINT, SIGTERM);
    RunUntilStopped(loop, stopSignals, http, discovery);
    startWait.cancel();
    server.Stop();    // lets library calls under way finish
    registry.Stop();  // closes every connected wheel
    std::printf("zel-alpaca: stopped\n");
    std::fflush(stdout);
#ifdef _WIN32
    {
        std::lock_guard<std::mutex> lock(g_consoleMutex);
        g_stopFromConsole = nullptr;
    }
    SetEvent(g_stopped);
#endif
    return 0;
}

// The server from its command line; the exit status.
int Run(int argc, char** argv) {
    if (AskedForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Options options;
    std::string error;
    ListenAddress where;
    const std::vector<std::string> args = zel::frontend::CommandLineArguments(argc, argv);
#ifdef _WIN32
    TakeWindowsLaunch(args);  // the installed service's host does not come back
#endif
    if (!Parse(args, &options, &error) || !ParseListenAddress(options.bind, &where, &error)) {
        std::fprintf(stderr, "zel-alpaca: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif

    ZelApi api;
    if (!LoadWheelApi(options, &api, &error)) return Fail(error);
    SimRack rack(api);
    SimControls sim;
    if (api.simulated && !StartSimulation(api, options, rack, &sim, &error)) return Fail(error);
    const std::string settingsPath = SettingsPath(options, &error);
    if (settingsPath.empty()) return Fail(error);
    return Serve(api, options, where, settingsPath, sim);
}

}  // namespace

int main(int argc, char** argv) {
    // What the server cannot go on from (memory, or a socket, timer or signal
    // the system refuses it) ends it with the reason, not with an abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zel-alpaca: %s\n", e.what());
        return 1;
    }
}
