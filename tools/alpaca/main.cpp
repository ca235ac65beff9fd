// zel-alpaca: every connected ZEL filter wheel as an ASCOM Alpaca device.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alpaca_server.h"
#include "discovery.h"
#include "registry.h"
#include "diagnosis.h"       // tools/common
#include "request_values.h"
#include "sim_wheels.h"      // tools/common
#include "zel_api_linked.h"  // tools/common

using namespace zelalpaca;

namespace {

struct Options {
    int port = 11111;
    std::string bind = "0.0.0.0";
    int simulate = -1;  // -1: the shipped library
    bool discovery = true;
    int discoveryPort = 32227;
    std::string config;
    std::string location;
    int rescanMs = 2000;
    bool verbose = false;
};

const char kUsage[] =
    "usage: zel-alpaca [--port N] [--bind ADDR] [--simulate N] [--no-discovery]\n"
    "                  [--discovery-port N] [--config FILE] [--location TEXT]\n"
    "                  [--rescan-ms N] [--verbose]\n"
    "Serves every connected ZEL filter wheel as an ASCOM Alpaca filter wheel.\n"
    "  --port N            HTTP port (default 11111; 0 picks a free one)\n"
    "  --bind ADDR         address to listen on (default 0.0.0.0: every interface;\n"
    "                      127.0.0.1 keeps the server to this machine)\n"
    "  --simulate N        serve N simulated wheels instead of real ones\n"
    "  --no-discovery      do not answer Alpaca discovery\n"
    "  --discovery-port N  UDP discovery port (default 32227; 0 picks a free one)\n"
    "  --config FILE       settings file (default ~/.config/zel_filter/wheels.json)\n"
    "  --location TEXT     location shown to clients (default: the host name)\n"
    "  --rescan-ms N       accepted and ignored: wheels are listed when devices change\n"
    "  --verbose           log one line per request\n";

bool Number(const char* text, int low, int high, int* out) {
    int n = 0;
    if (!ParseInt32(text, &n) || n < low || n > high) return false;
    *out = n;
    return true;
}

bool Parse(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                *error = a + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--no-discovery") {
            o->discovery = false;
        } else if (a == "--verbose") {
            o->verbose = true;
        } else if (a == "--port" || a == "--discovery-port" || a == "--simulate" || a == "--rescan-ms") {
            if (!value(&v)) return false;
            int* target = a == "--port" ? &o->port : a == "--discovery-port" ? &o->discoveryPort
                                                   : a == "--simulate"       ? &o->simulate
                                                                             : &o->rescanMs;
            const int low = a == "--rescan-ms" ? 100 : 0;
            const int high = a == "--simulate" ? 16 : a == "--rescan-ms" ? 600000 : 65535;
            if (!Number(v, low, high, target)) {
                *error = a + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not '" + v + "'";
                return false;
            }
        } else if (a == "--bind" || a == "--config" || a == "--location") {
            if (!value(&v)) return false;
            (a == "--bind" ? o->bind : a == "--config" ? o->config : o->location) = v;
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

// The simulated demo wheels, which the simulator controls plug in and out.
class SimRack {
public:
    explicit SimRack(const ZelApi& api) : m_api(api) {}

    bool Plug(int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n < 0 || n >= static_cast<int>(m_handles.size()) + 1 || (n < static_cast<int>(m_handles.size()) && m_handles[n] >= 0))
            return false;
        const ZELSIM_WHEEL wheel = zel::frontend::DemoWheel(m_api, n);
        const int handle = m_api.SimAddWheel(&wheel);
        if (handle < 0) return false;
        if (n == static_cast<int>(m_handles.size())) m_handles.push_back(handle);
        else m_handles[n] = handle;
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

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    if (!Parse(argc, argv, &options, &error)) {
        std::fprintf(stderr, "zel-alpaca: %s\n%s", error.c_str(), kUsage);
        return 2;
    }

    // SIGINT and SIGTERM are taken by one thread that stops the server; every
    // other thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    ZelApi api;
    if (options.simulate >= 0) {
        if (!zel::frontend::LoadZelApi(true, &api, &error)) {
            std::fprintf(stderr, "zel-alpaca: %s\n", error.c_str());
            return 1;
        }
    } else {
        api = zel::frontend::LinkedApi();
    }
    SimRack rack(api);
    SimControls sim;
    if (api.simulated) {
        for (int i = 0; i < options.simulate; ++i) rack.Plug(i);
        sim.unplug = [&rack](int n) { return rack.Unplug(n); };
        sim.plug = [&rack](int n) { return rack.Plug(n); };
        sim.fault = [&rack](int n, int hw) { return rack.Fault(n, hw); };
        sim.offTarget = [&rack](int n, int moves) { return rack.OffTarget(n, moves); };
    }

    const std::string settingsPath = options.config.empty() ? zel::frontend::DefaultSettingsPath() : options.config;
    if (settingsPath.empty()) {
        std::fprintf(stderr, "zel-alpaca: no settings file: set HOME or pass --config FILE\n");
        return 1;
    }
    SettingsStore store(settingsPath);
    Registry registry(api, store, options.rescanMs);
    ServerInfo info{options.location, options.verbose, nullptr};
    if (!api.simulated) info.explainNoWheel = [] { return zel::frontend::ExplainNoWheel(zel::frontend::ListHidNodes()); };
    AlpacaServer server(registry, info, sim);
    if (!server.Bind(options.bind, options.port, &error)) {
        std::fprintf(stderr, "zel-alpaca: %s\n", error.c_str());
        return 1;
    }
    Discovery discovery;
    if (options.discovery && !discovery.Start(options.bind, options.discoveryPort, server.port(), &error)) {
        std::fprintf(stderr, "zel-alpaca: %s\n", error.c_str());
        return 1;
    }
    registry.Start();
    if (!api.simulated && registry.All().empty()) {
        const std::string why = info.explainNoWheel();
        if (!why.empty()) std::fprintf(stderr, "zel-alpaca: no filter wheel found yet.\n%s\n", why.c_str());
    }

    std::atomic<bool> served{false};
    std::thread stopper([&server, &served, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        // A stop asked before the listener runs would be lost: wait for it.
        while (!served && !server.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.Stop();
    });
    const std::string host = options.bind.find(':') == std::string::npos ? options.bind : "[" + options.bind + "]";
    std::printf("zel-alpaca: %zu filter wheel(s) on http://%s:%d/ (setup: /setup)", registry.All().size(),
                host.c_str(), server.port());
    if (options.discovery) std::printf(", discovery on UDP port %d", discovery.port());
    std::printf("\n");
    std::fflush(stdout);

    server.Serve();
    served = true;
    // Stopped by a signal, or the listener failed: wake the signal thread in
    // either case so it can be joined.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    discovery.Stop();
    registry.Stop();  // closes every connected wheel
    std::printf("zel-alpaca: stopped\n");
    return 0;
}
