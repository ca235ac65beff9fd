#include "alpaca_server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include "alias_rule.h"  // tools/common
#include "setup_page.h"

#ifndef ZEL_ALPACA_VERSION
#define ZEL_ALPACA_VERSION "0"
#endif

namespace zelalpaca {

namespace {

// The largest request body taken; anything larger is refused before parsing.
constexpr size_t kMaxBody = 64 * 1024;
// Each keep-alive connection holds a thread while it is open (up to 5 s
// idle), so there are enough for several programs polling at once beside a
// browser or two on the setup pages.
constexpr size_t kThreads = 64;

std::string NowIso8601() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

std::vector<std::pair<std::string, std::string>> QueryPairs(const httplib::Request& req) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& p : req.params) pairs.emplace_back(p.first, p.second);
    return pairs;
}

std::string HostName() {
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace

// One device API call being answered.
struct AlpacaServer::Call {
    AlpacaServer& server;
    Wheel& wheel;
    const RequestValues& values;
    httplib::Response& res;
    uint32_t clientTransaction;

    void Ok(const Json& value) { server.Reply(res, clientTransaction, {}, &value); }
    void Done(const AscomError& error) { server.Reply(res, clientTransaction, error, nullptr); }
    template <typename T>
    void Result(const AscomError& error, const T& value) {
        if (!error.ok()) return Done(error);
        Ok(Json(value));
    }
    // A required form field: false (and 400 sent) when missing or empty.
    bool Require(const char* name, std::string* value) {
        const auto v = values.Get(name);
        if (!v || v->empty()) {
            BadRequest(res, std::string("missing parameter ") + name + " (names are case-sensitive in a PUT)");
            return false;
        }
        *value = *v;
        return true;
    }
};

AlpacaServer::AlpacaServer(Registry& registry, ServerInfo info, SimControls sim)
    : m_registry(registry), m_info(std::move(info)), m_sim(std::move(sim)) {
    if (m_info.location.empty()) m_info.location = HostName();
    m_http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // Larger bodies are cut off by the server with 413; up to that size the
    // handlers refuse anything past kMaxBody with 400.
    m_http.set_payload_max_length(4 * kMaxBody);
    m_http.set_keep_alive_max_count(1000);
    // Headers and body go out in separate writes: without this a keep-alive
    // client waits for its delayed ACK (some 40 ms) on every reply.
    m_http.set_tcp_nodelay(true);
    if (m_info.verbose)
        m_http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "zel-alpaca: %s %s %s -> %d\n", req.remote_addr.c_str(), req.method.c_str(),
                         req.target.c_str(), res.status);
        });
    m_http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error", "text/plain");
    });
    Routes();
}

bool AlpacaServer::Bind(const std::string& address, int port, std::string* error) {
    if (port == 0) {
        m_port = m_http.bind_to_any_port(address.c_str());
    } else {
        m_port = m_http.bind_to_port(address.c_str(), port) ? port : -1;
    }
    if (m_port <= 0) {
        *error = "cannot listen on " + address + " port " + std::to_string(port);
        return false;
    }
    return true;
}

void AlpacaServer::Serve() { m_http.listen_after_bind(); }

void AlpacaServer::Stop() { m_http.stop(); }

void AlpacaServer::BadRequest(httplib::Response& res, const std::string& message, int status) {
    res.status = status;
    // The message repeats parts of the request: never to be read as a page.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(message + "\n", "text/plain; charset=utf-8");
}

void AlpacaServer::Reply(httplib::Response& res, uint32_t clientTransaction, const AscomError& error,
                         const Json* value) {
    Json body;
    if (value != nullptr && error.ok()) body["Value"] = *value;
    body["ClientTransactionID"] = clientTransaction;
    uint32_t serverTransaction = ++m_serverTransaction;
    if (serverTransaction == 0) serverTransaction = ++m_serverTransaction;  // 0 means "none" to a client
    body["ServerTransactionID"] = serverTransaction;
    body["ErrorNumber"] = error.number;
    body["ErrorMessage"] = error.message;
    res.status = 200;
    // Names come from the settings file: text that is not UTF-8 is replaced,
    // never a reason to fail the reply.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void AlpacaServer::Routes() {
    m_http.Get(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        HandleDevice(req, res, false);
    });
    m_http.Put(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        HandleDevice(req, res, true);
    });
    auto notAllowed = [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Allow", "GET, PUT");
        BadRequest(res, req.method + " is not used by the Alpaca API", 405);
    };
    m_http.Post(R"(/api/.*)", notAllowed);
    m_http.Delete(R"(/api/.*)", notAllowed);
    m_http.Patch(R"(/api/.*)", notAllowed);

    m_http.Get(R"(/management/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        HandleManagement(req, res);
    });
    m_http.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/setup"); });
    m_http.Get("/setup", [this](const httplib::Request& req, httplib::Response& res) { HandleSetupIndex(req, res); });
    m_http.Get(R"(/setup/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        HandleSetupPage(req, res, false);
    });
    m_http.Post(R"(/setup/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        HandleSetupPage(req, res, true);
    });
    if (m_sim.unplug)
        m_http.Put(R"(/simulator/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            HandleSim(req, res);
        });
}

void AlpacaServer::HandleDevice(const httplib::Request& req, httplib::Response& res, bool put) {
    // Path elements are lower case and matched exactly.
    const std::vector<std::string> parts = SplitPath(req.path);
    if (parts.size() != 6 || !parts[0].empty() || parts[1] != "api")
        return BadRequest(res, "not an Alpaca device path: /api/v1/filterwheel/{device_number}/{method}");
    if (parts[2] != "v1") return BadRequest(res, "API version " + parts[2] + " is not served; this server serves v1");
    if (parts[3] != "filterwheel")
        return BadRequest(res, "device type " + parts[3] + " is not served; this server serves filterwheel");
    uint32_t number = 0;
    if (!ParseUint32(parts[4], &number)) return BadRequest(res, "device number " + parts[4] + " is not a number");
    const std::shared_ptr<Wheel> wheel = m_registry.Find(number);
    if (!wheel) return BadRequest(res, "there is no filter wheel with device number " + parts[4]);
    if (put && req.body.size() > kMaxBody) return BadRequest(res, "request body too large");

    const RequestValues values = put ? RequestValues::FromForm(req.body) : RequestValues::FromQuery(QueryPairs(req));
    Call call{*this, *wheel, values, res, values.TransactionId("ClientTransactionID")};

    struct Member {
        bool put;
        void (*run)(Call&);
    };
    // Connected first: the saved names and offsets are per slot of the wheel.
    static void (*const slotSettings)(Call&, bool) = [](Call& c, bool names) {
        int slots = 0;
        AscomError e = c.wheel.Slots(&slots);
        std::vector<std::string> saved;
        std::vector<int> offsets;
        if (e.ok()) e = SlotSettings(c.wheel.View(), c.server.m_registry.store(), &saved, &offsets);
        if (!e.ok()) return c.Done(e);
        if (names) return c.Ok(saved);
        c.Ok(offsets);
    };
    static void (*const notImplementedCommand)(Call&) = [](Call& c) {
        std::string command;
        if (!c.Require("Command", &command)) return;
        std::string raw;
        bool rawValue = false;
        if (!c.Require("Raw", &raw)) return;
        if (!ParseBool(raw, &rawValue)) return BadRequest(c.res, "Raw must be true or false, not '" + raw + "'");
        c.Done({kNotImplemented, "commands are not implemented: the wheel takes no command strings"});
    };
    static const std::map<std::string, Member> members = {
        {"connected", {false, [](Call& c) { c.Ok(c.wheel.Connected()); }}},
        {"connecting", {false, [](Call& c) {
             bool connecting = false;
             const AscomError e = c.wheel.Connecting(&connecting);
             c.Result(e, connecting);
         }}},
        {"description", {false, [](Call& c) { c.Ok(c.wheel.Description()); }}},
        {"driverinfo", {false, [](Call& c) {
             c.Ok(std::string("zel-alpaca: ASCOM Alpaca server for ZEL filter wheels, version ") +
                  ZEL_ALPACA_VERSION);
         }}},
        {"driverversion", {false, [](Call& c) { c.Ok(ZEL_ALPACA_VERSION); }}},
        {"interfaceversion", {false, [](Call& c) { c.Ok(3); }}},
        {"name", {false, [](Call& c) { c.Ok(c.wheel.Name()); }}},
        {"supportedactions", {false, [](Call& c) { c.Ok(Json::array()); }}},
        {"devicestate", {false, [](Call& c) {
             int position = -1;
             const AscomError e = c.wheel.Position(&position);
             if (!e.ok()) return c.Done(e);
             Json state = Json::array();
             state.push_back({{"Name", "Position"}, {"Value", position}});
             state.push_back({{"Name", "TimeStamp"}, {"Value", NowIso8601()}});
             c.Ok(state);
         }}},
        {"names", {false, [](Call& c) { slotSettings(c, true); }}},
        {"focusoffsets", {false, [](Call& c) { slotSettings(c, false); }}},
        {"position", {false, [](Call& c) {
             int position = -1;
             const AscomError e = c.wheel.Position(&position);
             c.Result(e, position);
         }}},
        {"connected:put", {true, [](Call& c) {
             std::string text;
             bool connected = false;
             if (!c.Require("Connected", &text)) return;
             if (!ParseBool(text, &connected))
                 return BadRequest(c.res, "Connected must be true or false, not '" + text + "'");
             c.Done(c.wheel.SetConnected(connected));
         }}},
        {"connect:put", {true, [](Call& c) { c.Done(c.wheel.StartConnect()); }}},
        {"disconnect:put", {true, [](Call& c) { c.Done(c.wheel.StartDisconnect()); }}},
        {"position:put", {true, [](Call& c) {
             std::string text;
             int position = 0;
             if (!c.Require("Position", &text)) return;
             if (!ParseInt32(text, &position))
                 return BadRequest(c.res, "Position must be a whole number, not '" + text + "'");
             c.Done(c.wheel.StartMove(position));
         }}},
        {"action:put", {true, [](Call& c) {
             std::string action;
             if (!c.Require("Action", &action)) return;
             if (!c.values.Get("Parameters")) return BadRequest(c.res, "missing parameter Parameters");
             c.Done({kNotImplemented, "action " + action + " is not implemented: this driver has no actions"});
         }}},
        {"commandblind:put", {true, [](Call& c) { notImplementedCommand(c); }}},
        {"commandbool:put", {true, [](Call& c) { notImplementedCommand(c); }}},
        {"commandstring:put", {true, [](Call& c) { notImplementedCommand(c); }}},
    };
    auto member = members.find(put ? parts[5] + ":put" : parts[5]);
    if (member == members.end()) {
        const bool otherVerb = members.count(put ? parts[5] : parts[5] + ":put") != 0;
        return BadRequest(res, otherVerb ? parts[5] + " does not take " + req.method
                                         : "filterwheel has no member " + parts[5]);
    }
    member->second.run(call);
}

void AlpacaServer::HandleManagement(const httplib::Request& req, httplib::Response& res) {
    const RequestValues values = RequestValues::FromQuery(QueryPairs(req));
    const uint32_t client = values.TransactionId("ClientTransactionID");
    if (req.path == "/management/apiversions") {
        const Json versions = Json::array({1});
        return Reply(res, client, {}, &versions);
    }
    if (req.path == "/management/v1/description") {
        const Json description = {{"ServerName", "zel-alpaca"},
                                  {"Manufacturer", "ZEL_filter"},
                                  {"ManufacturerVersion", ZEL_ALPACA_VERSION},
                                  {"Location", m_info.location}};
        return Reply(res, client, {}, &description);
    }
    if (req.path == "/management/v1/configureddevices") {
        Json devices = Json::array();
        for (const auto& wheel : m_registry.All()) {
            const WheelView v = wheel->View();
            if (!v.present) continue;
            devices.push_back({{"DeviceName", v.name},
                               {"DeviceType", "FilterWheel"},
                               {"DeviceNumber", v.number},
                               {"UniqueID", v.uniqueId}});
        }
        return Reply(res, client, {}, &devices);
    }
    BadRequest(res, "unknown management path " + req.path);
}

void AlpacaServer::HandleSetupIndex(const httplib::Request&, httplib::Response& res) {
    std::vector<WheelView> views;
    for (const auto& wheel : m_registry.All()) views.push_back(wheel->View());
    ServerPageInfo info{m_info.location, ZEL_ALPACA_VERSION, m_registry.store().path(), ""};
    const bool anyPresent = std::any_of(views.begin(), views.end(), [](const WheelView& v) { return v.present; });
    if (!anyPresent && m_info.explainNoWheel) info.noWheelHelp = m_info.explainNoWheel();
    res.set_content(SetupIndexHtml(views, info), "text/html; charset=utf-8");
}

void AlpacaServer::HandleSetupPage(const httplib::Request& req, httplib::Response& res, bool post) {
    const std::vector<std::string> parts = SplitPath(req.path);
    uint32_t number = 0;
    std::shared_ptr<Wheel> wheel;
    if (parts.size() == 6 && parts[3] == "filterwheel" && parts[5] == "setup" && ParseUint32(parts[4], &number))
        wheel = m_registry.Find(number);
    if (!wheel) {
        res.status = 403;
        res.set_content(SetupErrorHtml("There is no setup page at " + req.path + "."), "text/html; charset=utf-8");
        return;
    }
    // Any web page the user visits could post a form here; only this
    // server's own pages may change settings.
    if (post && req.has_header("Origin") &&
        req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
        res.status = 403;
        res.set_content(SetupErrorHtml("Settings can be changed only from this server's own setup page."),
                        "text/html; charset=utf-8");
        return;
    }
    std::string message;
    bool isError = false;
    res.status = 200;
    if (post) {
        SetupChange change;
        const WheelView before = wheel->View();
        if (req.body.size() > kMaxBody) {
            message = "The form is too large.";
        } else if (before.identity.serial.empty()) {
            message = "This wheel's firmware has no serial number, so its settings cannot be kept.";
        } else if (ParseSetupForm(RequestValues::FromForm(req.body), before.identity.slots, &change, &message)) {
            std::string error;
            const bool saved = m_registry.store().Update(
                before.identity.serial,
                [&](zel::frontend::WheelSettings& s) {
                    s.filterNames = change.names;
                    s.focusOffsets = change.offsets;
                },
                &error);
            const std::string oldAlias = zel::frontend::AliasFromName(before.identity.displayName);
            AscomError aliasResult;
            if (saved && change.aliasGiven && change.alias != oldAlias) aliasResult = wheel->SetAlias(change.alias);
            if (!saved) {
                message = "The settings were not saved: " + error;
                res.status = 500;
            } else if (!aliasResult.ok()) {
                message = "The names and offsets were saved, but the wheel did not take the alias: " +
                          aliasResult.message;
                res.status = 500;
            } else {
                message = "Saved.";
            }
            isError = res.status != 200;
        }
        if (message != "Saved." && res.status == 200) {
            res.status = 400;
            isError = true;
        }
    }
    const WheelView view = wheel->View();
    std::vector<std::string> names;
    std::vector<int> offsets;
    const AscomError read = SlotSettings(view, m_registry.store(), &names, &offsets);
    if (!read.ok() && message.empty()) {
        message = read.message;
        isError = true;
    }
    std::string position = !view.present ? "unplugged" : !view.connected ? "not connected" : "moving";
    int slot = -1;
    if (view.connected && !view.moving && wheel->Position(&slot, true).ok() && slot >= 0)
        position = std::to_string(slot);
    res.set_content(SetupWheelHtml(view, names, offsets, position, message, isError), "text/html; charset=utf-8");
}

void AlpacaServer::HandleSim(const httplib::Request& req, httplib::Response& res) {
    // /simulator/v1/wheel/{k}/{unplug|plug|fault|offtarget}
    const std::vector<std::string> parts = SplitPath(req.path);
    uint32_t k = 0;
    if (parts.size() != 6 || parts[2] != "v1" || parts[3] != "wheel" || !ParseUint32(parts[4], &k) || k > 64)
        return BadRequest(res, "simulator path: /simulator/v1/wheel/{n}/{unplug|plug|fault|offtarget}");
    const RequestValues values = RequestValues::FromForm(req.body);
    // A whole number from low to high in the form field name.
    auto field = [&values](const char* name, int low, int high, int* out) {
        const auto text = values.Get(name);
        return text && ParseInt32(*text, out) && *out >= low && *out <= high;
    };
    const int n = static_cast<int>(k);
    int amount = 0;
    bool ok = false;
    if (parts[5] == "unplug") {
        ok = m_sim.unplug(n);
        if (ok) m_registry.Rescan();
    } else if (parts[5] == "plug") {
        ok = m_sim.plug(n);
        if (ok) m_registry.Rescan();
    } else if (parts[5] == "fault") {
        if (!field("HwError", 1, 255, &amount)) return BadRequest(res, "HwError must be 1 to 255");
        ok = m_sim.fault(n, amount);
    } else if (parts[5] == "offtarget") {
        if (!field("Moves", 1, 100, &amount)) return BadRequest(res, "Moves must be 1 to 100");
        ok = m_sim.offTarget(n, amount);
    } else {
        return BadRequest(res, "unknown simulator action " + parts[5]);
    }
    if (!ok) return BadRequest(res, "simulated wheel " + parts[4] + " cannot do that now");
    res.set_content("ok\n", "text/plain");
}

}  // namespace zelalpaca
