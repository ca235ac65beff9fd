/*
 * Answers HTTP requests for filter wheels: Alpaca device and management calls, setup pages and,
 * where given, simulator controls. Handle puts each request into a shared Exchange, which passes
 * through the loop, the m_library threads or a shared position read until Send hands over the
 * reply. Requests that come before the wheels are read may wait in m_held, and resume when the
 * listing ends or their time runs out. m_held and m_reads have no lock and rely on being touched
 * from the loop alone; m_targets is used from library threads under its mutex.
 */
#include "alpaca_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "alias_rule.h"  // tools/common
#include "text_rules.h"  // tools/common
#include "server_limits.h"
#include "setup_page.h"

#ifndef ZEL_ALPACA_VERSION
// Used when the build defines no version. Clients see it in driverinfo, driverversion and the
// management description, and the setup index page gets it too.
#define ZEL_ALPACA_VERSION "0"
#endif

namespace zelalpaca {

namespace {

std::string NowIso8601() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The whole count since the epoch is reduced to the part below one second: 1700000000250 ms
    // leaves 250, printed as ".250".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    // The two platforms take the same arguments in opposite order. Both fill a caller's struct, so
    // library threads formatting a time at once do not share a buffer as they would with gmtime.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

// Empty parts are kept, so the callers can count on fixed indexes:
// "/api/v1/filterwheel/0/position" gives "", "api", "v1", "filterwheel", "0", "position", six
// parts with the number at index 4. A trailing slash adds a seventh, empty part, and the path then
// fails the callers' test for six.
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

std::string Lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 127 may be; hence the
    // cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Position reads of one wheel asked at once: one under way on the wheel's
// worker, and the next waiting there.
constexpr int kReadsInFlight = 2;

// A port: 1 to 5 digits, at most 65535.
bool AllDigits(const std::string& text) {
    // The order of the tests matters: stoul throws on text without digits and on overflow, so it
    // is reached only with 1 to 5 digits. "99999" gets that far and fails on the value.
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoul(text) <= 65535;
}

}  // namespace

// Tells whether a Host header names this server. An IPv4 address or a bracketed IPv6 address
// passes whatever its value; a name must be localhost or stand in names. The name is lowered here
// but the list is not, so its entries must already be lower case and without a final dot.
bool HostIsOurs(const std::string& host, const std::vector<std::string>& names) {
    if (host.empty()) return false;
    boost::system::error_code ec;
    if (host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        // What follows the bracket must be nothing or a colon and a port: "[::1]" and "[::1]:8080"
        // pass, "[::1]x" and "[::1]:" do not.
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !AllDigits(rest.substr(1)))) return false;
        net::ip::make_address_v6(host.substr(1, close - 1), ec);
        return !ec;
    }
    std::string name = host;
    // The first colon starts the port, so an IPv6 address without brackets is refused: "::1"
    // leaves ":1" as its port, which is not all digits. "localhost:" fails too, on the empty port.
    const size_t colon = name.find(':');
    if (colon != std::string::npos) {
        if (!AllDigits(name.substr(colon + 1))) return false;
        name.resize(colon);
    }
    name = Lower(name);
    // A final dot marks a fully qualified name and means the same host, so "LocalHost.:80" ends up
    // as "localhost". A host of just "." becomes empty and is refused.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    net::ip::make_address_v4(name, ec);
    if (!ec) return true;
    if (name == "localhost") return true;
    return std::find(names.begin(), names.end(), name) != names.end();
}

// One request and the reply being made for it.
struct AlpacaServer::Exchange {
    // Held by shared_ptr, since a request can outlive the call to Handle: it may be held, queued
    // for a library thread or waiting for a position read. Whoever has it last fills res and calls
    // Send.
    Request req;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    Response res;
    ReplyFn reply;

    void Text(http::status status, const std::string& message) { res = TextReply(req.version(), status, message); }
    void BadRequest(const std::string& message) { Text(http::status::bad_request, message); }
    void Html(http::status status, std::string page) {
        res = Response{status, req.version()};
        res.set(http::field::content_type, "text/html; charset=utf-8");
        // The pages carry their own style and script and load nothing else.
        res.set("Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:; "
                "connect-src 'self'; form-action 'self'; frame-ancestors 'none'");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = std::move(page);
    }
    void Send() {
        // The callback is moved out before it is called, so the exchange no longer holds it or
        // what it captured. Send is therefore for one call per exchange; res is moved away as
        // well.
        ReplyFn out = std::move(reply);
        out(std::move(res));
    }
};

// One device API call being answered.
struct AlpacaServer::Call {
    // Built on the stack in RunMember for the length of one member function. The references are
    // good only until that function returns, so a member must not keep the Call for later work.
    // RunMember fills it by position, so the order of the fields matters.
    AlpacaServer& server;
    Exchange& x;
    Wheel& wheel;
    const RequestValues& values;
    uint32_t clientTransaction;
    // For the members that read the position: the shared read's outcome.
    AscomError readError;
    // Stays -1 for members that do not share a position read; RunMember passes -1 for them.
    int readPosition = -1;

    // Failures have two forms. A device error goes through Done or Result and is an HTTP 200 reply
    // with ErrorNumber set; a malformed request goes through BadRequest and is a plain 400.
    void Ok(const Json& value) { server.Reply(x, clientTransaction, {}, &value); }
    void Done(const AscomError& error) { server.Reply(x, clientTransaction, error, nullptr); }
    template <typename T>
    void Result(const AscomError& error, const T& value) {
        // The value is dropped on an error, so a client does not get a Value that was never filled
        // in.
        if (!error.ok()) return Done(error);
        Ok(Json(value));
    }
    const SettingsStore& Store() const { return server.m_registry.store(); }
    AscomError Move(int position) { return server.Move(wheel, position); }
    // A required form field: false (and 400 set) when missing or empty.
    bool Require(const char* name, std::string* value) {
        const auto v = values.Get(name);
        if (!v || v->empty()) {
            x.BadRequest(std::string("missing parameter ") + name + " (names are case-sensitive in a PUT)");
            return false;
        }
        *value = *v;
        return true;
    }
};

AlpacaServer::AlpacaServer(net::io_context& loop, Registry& registry, ServerInfo info, SimControls sim)
    : m_loop(loop),
      m_registry(registry),
      m_info(std::move(info)),
      m_sim(std::move(sim)),
      m_library(static_cast<std::size_t>(limits::kLibraryThreads)),
      m_heldTimer(loop) {
    // Set before the service starts (main starts it after this).
    m_registry.service().SetAllReadHook([this] { net::post(m_loop, [this] { OnWheelsRead(); }); });
    boost::system::error_code ec;
    // If the host name cannot be found, self stays empty: no names are added for it, and a
    // location that was not configured stays empty.
    const std::string self = Lower(net::ip::host_name(ec));
    if (m_info.location.empty()) m_info.location = self;
    if (!self.empty()) {
        m_hostNames.push_back(self);
        // Without a dot, find gives npos and the whole name is kept. "pc1.lan" allows "pc1.lan",
        // "pc1" and "pc1.local"; plain "pc1" is listed twice, which does no harm to the search.
        const std::string shortName = self.substr(0, self.find('.'));
        m_hostNames.push_back(shortName);
        m_hostNames.push_back(shortName + ".local");  // as multicast DNS names it
    }
    for (const std::string& name : m_info.allowHosts) {
        // Brought to the same form HostIsOurs gives the header, lower case without a final dot, or
        // the exact comparison there would not match.
        std::string n = Lower(name);
        if (!n.empty() && n.back() == '.') n.pop_back();
        m_hostNames.push_back(n);
    }
}

AlpacaServer::~AlpacaServer() { Stop(); }

// Joining without stopping the pool first lets the queued work finish, so requests already handed
// over are still answered. The destructor relies on this: the queued tasks use this object and its
// members, which must outlast them.
void AlpacaServer::Stop() { m_library.join(); }

bool AlpacaServer::MustWait(const std::shared_ptr<Wheel>& wheel) const {
    // A wheel that is found and has a nonzero key is answered at once, even while others are still
    // being read. Null stands for "not found" as well as for a request about the whole list, and
    // both wait until the service has read all.
    return (!wheel || wheel->Key() == 0) && !m_registry.service().AllRead();
}

void AlpacaServer::Hold(std::function<void()> resume) {
    // Each entry gets the same waiting time, so the queue is in order of deadline and its front is
    // the next one due. The timer therefore needs arming just for the first entry; ReleaseHeld
    // arms it again for those behind.
    m_held.push_back({std::chrono::steady_clock::now() + limits::kWheelsReadWait, std::move(resume)});
    if (m_held.size() == 1) ArmHeld();
}

void AlpacaServer::ArmHeld() {
    // Setting a new expiry cancels a wait still pending, whose handler then runs with an error and
    // releases nothing.
    m_heldTimer.expires_at(m_held.front().until);
    m_heldTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) ReleaseHeld(false);
    });
}

void AlpacaServer::ReleaseHeld(bool all) {
    // The due requests are taken out before one is resumed, so the queue and the timer are settled
    // by the time the resumed code runs. With all set the deadlines are ignored and the queue is
    // emptied.
    std::vector<std::function<void()>> due;
    const auto now = std::chrono::steady_clock::now();
    while (!m_held.empty() && (all || m_held.front().until <= now)) {
        due.push_back(std::move(m_held.front().resume));
        m_held.pop_front();
    }
    if (m_held.empty()) {
        // cancel returns how many waits it cancelled. It is 0 when this call comes from the timer
        // itself, as that wait has already completed, and when no timer was armed.
        if (m_heldTimer.cancel() != 0) ReleaseReactorTimer(m_loop);
    } else if (!all)
        ArmHeld();
    for (auto& resume : due) resume();
}

void AlpacaServer::OnWheelsRead() {
    // Told from the service's threads; by now another listing may have
    // begun, whose end is told again.
    if (!m_registry.service().AllRead()) return;
    // Held requests go on before the wheelsRead callback is told.
    ReleaseHeld(true);
    if (m_info.wheelsRead) m_info.wheelsRead();
}

bool AlpacaServer::HostAllowed(const Request& req) const {
    return HostIsOurs(std::string(req[http::field::host]), m_hostNames);
}

bool AlpacaServer::OriginAllowed(const Request& req) {
    // Clients other than browsers send none; a page of this server sends its own.
    const auto origin = req.find(http::field::origin);
    return origin == req.end() || origin->value() == "http://" + std::string(req[http::field::host]);
}

// Writes the Alpaca envelope into x.res without sending it. The HTTP status is 200 for errors too,
// as the outcome is in ErrorNumber. Value is left out when the call failed or has nothing to
// return.
void AlpacaServer::Reply(Exchange& x, uint32_t clientTransaction, const AscomError& error, const Json* value) {
    Json body;
    if (value != nullptr && error.ok()) body["Value"] = *value;
    body["ClientTransactionID"] = clientTransaction;
    // The number is kept from the increment and not read back, because replies are made on the
    // loop and on library threads at once. After 4294967295 the counter wraps to 0, which the next
    // line skips.
    uint32_t serverTransaction = ++m_serverTransaction;
    if (serverTransaction == 0) serverTransaction = ++m_serverTransaction;  // 0 means "none" to a client
    body["ServerTransactionID"] = serverTransaction;
    body["ErrorNumber"] = error.number;
    body["ErrorMessage"] = error.message;
    x.res = Response{http::status::ok, x.req.version()};
    x.res.set(http::field::content_type, "application/json");
    // Names come from the settings file: text that is not UTF-8 is replaced,
    // never a reason to fail the reply.
    x.res.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void AlpacaServer::OnLibraryThread(std::shared_ptr<Exchange> x, std::function<void(Exchange&)> work) {
    // The work has to leave a reply in the exchange, since Send follows at once. The reply
    // callback is then called on a pool thread and not on the loop.
    net::post(m_library, [x = std::move(x), work = std::move(work)] {
        work(*x);
        x->Send();
    });
}

void AlpacaServer::Handle(Request&& request, const std::string&, ReplyFn reply) {
    auto x = std::make_shared<Exchange>();
    x->req = std::move(request);
    x->reply = std::move(reply);
    // The path and query are stored in the exchange, because handlers on other threads read them
    // after this call has returned.
    SplitTarget(std::string(x->req.target()), &x->path, &x->query);
    const std::string& path = x->path;
    const http::verb verb = x->req.method();
    // rfind with position 0 looks for the prefix at the start alone and does not search the rest
    // of the path.
    auto starts = [&path](const char* prefix) { return path.rfind(prefix, 0) == 0; };
    // The Host check, then (where asked) the Origin check: a refusal is
    // written as the reply and true returned.
    auto refused = [&](bool checkOrigin) {
        // The Host comes first because OriginAllowed trusts it as the name to compare with. After
        // a refusal the reply is complete, so the branches with an empty body below just fall
        // through to the Send at the end.
        if (!HostAllowed(x->req)) {
            x->Text(http::status::forbidden, "this server does not answer to the host name '" +
                                                 std::string(x->req[http::field::host]) +
                                                 "'; use its IP address, or start it with --allow-host NAME");
            return true;
        }
        if (checkOrigin && !OriginAllowed(x->req)) {
            x->Text(http::status::forbidden, "requests from another site's page are not answered");
            return true;
        }
        return false;
    };

    // Each branch either fills x->res and falls through to the final Send, or returns after
    // passing x to code that will send it. Doing both would reply twice, doing neither would leave
    // the client waiting.
    if (starts("/api/")) {
        if (verb != http::verb::get && verb != http::verb::put) {
            x->Text(http::status::method_not_allowed,
                    std::string(x->req.method_string()) + " is not used by the Alpaca API");
            x->res.set(http::field::allow, "GET, PUT");
        } else if (refused(true)) {
        } else {
            return HandleDevice(x, verb == http::verb::put);
        }
    } else if (starts("/management/")) {
        if (verb != http::verb::get) {
            x->Text(http::status::method_not_allowed, "the management API takes GET only");
            x->res.set(http::field::allow, "GET");
        } else if (refused(true)) {
        } else if (path == "/management/v1/configureddevices" && MustWait(nullptr)) {
            // A list made too early would lack wheels not read yet. If the wait runs out, the
            // client gets those known by then.
            return Hold([this, x] {
                HandleManagement(*x);
                x->Send();
            });
        } else {
            HandleManagement(*x);
        }
    } else if (path == "/" && verb == http::verb::get) {
        x->res = Response{http::status::found, x->req.version()};
        x->res.set(http::field::location, "/setup");
    } else if (path == "/setup" || starts("/setup/")) {
        if (verb != http::verb::get && verb != http::verb::post) {
            x->Text(http::status::method_not_allowed, "setup pages take GET and POST");
            x->res.set(http::field::allow, "GET, POST");
        } else if (refused(false)) {
        } else {
            // The index lists every wheel; a wheel's page needs that wheel.
            const std::vector<std::string> parts = SplitPath(path);
            // A wheel's page has the form /setup/{version}/filterwheel/{number}/setup. The number
            // is looked up here just to decide on waiting; HandleSetupPage looks it up again, as a
            // wheel may appear in the meantime.
            uint32_t number = 0;
            std::shared_ptr<Wheel> wheel;
            if (parts.size() == 6 && ParseUint32(parts[4], &number)) wheel = m_registry.Find(number);
            const bool post = verb == http::verb::post;
            // Captures x and copies of the choices, with no reference to this call's locals, since
            // a held page runs after Handle has returned. Both pages go to a library thread
            // because they read the settings file and may call the wheel.
            auto page = [this, x, post, index = path == "/setup"] {
                if (index) return OnLibraryThread(x, [this](Exchange& e) { HandleSetupIndex(e); });
                OnLibraryThread(x, [this, post](Exchange& e) { HandleSetupPage(e, post); });
            };
            if (MustWait(path == "/setup" ? nullptr : wheel)) return Hold(page);
            return page();
        }
    } else if (starts("/simulator/") && m_sim.unplug && verb == http::verb::put) {
        // unplug stands for the whole set of simulator controls: without it these paths end in the
        // 404 below. HandleSim calls the others without a test of their own, so they must be set
        // together.
        if (!refused(true)) return OnLibraryThread(x, [this](Exchange& e) { HandleSim(e); });
    } else {
        x->Text(http::status::not_found, "nothing here: " + path);
    }
    x->Send();
}

// A member of a filter wheel device, for one verb: what it answers and where
// it runs. Path elements are lower case and matched exactly.
struct AlpacaServer::Member {
    // On the loop when it only reads the server's own state, on a library
    // thread when it calls the library or waits, or as a position read shared
    // with the other requests for the same wheel.
    enum class Where { kLoop, kLibrary, kSharedRead };

    const char* name;
    http::verb verb;  // GET or PUT
    Where where;
    // A plain function pointer, so a table entry cannot capture anything; what it needs comes
    // through the Call.
    void (*run)(Call&);
};

namespace {

using Call = AlpacaServer::Call;
using Json = AlpacaServer::Json;
using Member = AlpacaServer::Member;
using Where = Member::Where;

void ReadConnecting(Call& c) {
    bool connecting = false;
    const AscomError e = c.wheel.Connecting(&connecting);
    c.Result(e, connecting);
}

void ReadDriverInfo(Call& c) {
    c.Ok(std::string("zel-alpaca: ASCOM Alpaca server for ZEL filter wheels, version ") + ZEL_ALPACA_VERSION);
}

void ReadDeviceState(Call& c) {
    // The position and its error were fetched before this ran. On an error the whole state is
    // refused, without a partial list.
    if (!c.readError.ok()) return c.Done(c.readError);
    Json state = Json::array();
    state.push_back({{"Name", "Position"}, {"Value", c.readPosition}});
    state.push_back({{"Name", "TimeStamp"}, {"Value", NowIso8601()}});
    c.Ok(state);
}

// Connected first: the saved names and offsets are per slot of the wheel.
void ReadSlotSettings(Call& c, bool names) {
    // The count itself is not used. The call is made for its error, which stops the member before
    // the settings are read.
    int slots = 0;
    AscomError e = c.wheel.Slots(&slots);
    std::vector<std::string> saved;
    std::vector<int> offsets;
    if (e.ok()) e = SlotSettings(c.wheel.View(), c.Store(), &saved, &offsets);
    if (!e.ok()) return c.Done(e);
    if (names) return c.Ok(saved);
    c.Ok(offsets);
}

void WriteConnected(Call& c) {
    std::string text;
    bool connected = false;
    if (!c.Require("Connected", &text)) return;
    // Text that is no boolean is a malformed request and gets a 400. A wheel that fails to connect
    // is reported by the next line as a device error.
    if (!ParseBool(text, &connected)) return c.x.BadRequest("Connected must be true or false, not '" + text + "'");
    c.Done(c.wheel.SetConnected(connected));
}

void WritePosition(Call& c) {
    std::string text;
    int position = 0;
    if (!c.Require("Position", &text)) return;
    if (!ParseInt32(text, &position)) return c.x.BadRequest("Position must be a whole number, not '" + text + "'");
    // Just the form of the number has been checked. Whether the wheel can go to that slot is left
    // to Move, whose error becomes the Alpaca error.
    c.Done(c.Move(position));
}

void RunAction(Call& c) {
    std::string action;
    if (!c.Require("Action", &action)) return;
    // Parameters must be present but may be empty, so Get is used and not Require, which refuses
    // an empty value.
    if (!c.values.Get("Parameters")) return c.x.BadRequest("missing parameter Parameters");
    c.Done({kNotImplemented, "action " + action + " is not implemented: this driver has no actions"});
}

void RunCommand(Call& c) {
    std::string command;
    if (!c.Require("Command", &command)) return;
    // Raw is parsed just to refuse a malformed request with a 400; its value is not used, as no
    // command is carried out. The three command members share this function.
    std::string raw;
    bool rawValue = false;
    if (!c.Require("Raw", &raw)) return;
    if (!ParseBool(raw, &rawValue)) return c.x.BadRequest("Raw must be true or false, not '" + raw + "'");
    c.Done({kNotImplemented, "commands are not implemented: the wheel takes no command strings"});
}

constexpr http::verb kGet = http::verb::get;
constexpr http::verb kPut = http::verb::put;

// connected and position stand here twice, once for each verb, with different places to run. A
// member that can block or reads the settings file must not be kLoop, or it would hold up the
// other requests on the loop.
const Member kMembers[] = {
    {"connected", kGet, Where::kLoop, [](Call& c) { c.Ok(c.wheel.Connected()); }},
    {"connecting", kGet, Where::kLoop, ReadConnecting},
    {"description", kGet, Where::kLoop, [](Call& c) { c.Ok(c.wheel.Description()); }},
    {"driverinfo", kGet, Where::kLoop, ReadDriverInfo},
    {"driverversion", kGet, Where::kLoop, [](Call& c) { c.Ok(ZEL_ALPACA_VERSION); }},
    {"interfaceversion", kGet, Where::kLoop, [](Call& c) { c.Ok(3); }},
    {"name", kGet, Where::kLoop, [](Call& c) { c.Ok(c.wheel.Name()); }},
    {"supportedactions", kGet, Where::kLoop, [](Call& c) { c.Ok(Json::array()); }},
    {"devicestate", kGet, Where::kSharedRead, ReadDeviceState},
    {"names", kGet, Where::kLibrary, [](Call& c) { ReadSlotSettings(c, true); }},
    {"focusoffsets", kGet, Where::kLibrary, [](Call& c) { ReadSlotSettings(c, false); }},
    {"position", kGet, Where::kSharedRead, [](Call& c) { c.Result(c.readError, c.readPosition); }},
    {"connected", kPut, Where::kLibrary, WriteConnected},
    {"connect", kPut, Where::kLibrary, [](Call& c) { c.Done(c.wheel.StartConnect()); }},
    {"disconnect", kPut, Where::kLibrary, [](Call& c) { c.Done(c.wheel.StartDisconnect()); }},
    {"position", kPut, Where::kLibrary, WritePosition},
    {"action", kPut, Where::kLoop, RunAction},
    {"commandblind", kPut, Where::kLoop, RunCommand},
    {"commandbool", kPut, Where::kLoop, RunCommand},
    {"commandstring", kPut, Where::kLoop, RunCommand},
};

// Matches verb and name together and gives null when no entry has both. The pointer is into a
// static table, so it stays valid.
const Member* FindMember(const std::string& name, http::verb verb) {
    for (const Member& member : kMembers)
        if (member.verb == verb && name == member.name) return &member;
    return nullptr;
}

// What a device path names: /api/v1/filterwheel/{device_number}/{member}.
struct DevicePath {
    // The number as the client wrote it, for error messages; number is the parsed form used for
    // the lookup.
    std::string numberText;
    uint32_t number = 0;
    std::string member;
};

// False, with the reason in *error, when the path names no device of ours.
bool ParseDevicePath(const std::string& path, DevicePath* device, std::string* error) {
    // The tests go from left to right, so the message names the first part that is wrong. The
    // first part must be empty because the path begins with a slash, and the count is tested
    // before the parts are indexed.
    const std::vector<std::string> parts = SplitPath(path);
    if (parts.size() != 6 || !parts[0].empty() || parts[1] != "api")
        *error = "not an Alpaca device path: /api/v1/filterwheel/{device_number}/{method}";
    else if (parts[2] != "v1")
        *error = "API version " + parts[2] + " is not served; this server serves v1";
    else if (parts[3] != "filterwheel")
        *error = "device type " + parts[3] + " is not served; this server serves filterwheel";
    else if (!ParseUint32(parts[4], &device->number))
        *error = "device number " + parts[4] + " is not a number";
    else {
        device->numberText = parts[4];
        device->member = parts[5];
        return true;
    }
    return false;
}

}  // namespace

// Finds the wheel and the member, then leaves the answer to RunMember; errors up to there are sent
// here as 400. mayWait is false when a held request resumes, so a request is held once at most.
void AlpacaServer::HandleDevice(const std::shared_ptr<Exchange>& x, bool put, bool mayWait) {
    DevicePath device;
    std::string error;
    if (!ParseDevicePath(x->path, &device, &error)) {
        x->BadRequest(error);
        return x->Send();
    }
    std::shared_ptr<Wheel> wheel = m_registry.Find(device.number);
    // The whole function runs again on resuming, so the wheel is looked up afresh and one found in
    // the meantime is used. After a wait that ran out, an unknown number gets the error below.
    if (mayWait && MustWait(wheel)) return Hold([this, x, put] { HandleDevice(x, put, false); });
    if (!wheel) {
        x->BadRequest("there is no filter wheel with device number " + device.numberText);
        return x->Send();
    }
    const Member* member = FindMember(device.member, put ? kPut : kGet);
    if (member == nullptr) {
        // Looks the name up under the other verb just for the message, to tell a wrong verb from
        // an unknown member.
        const bool otherVerb = FindMember(device.member, put ? kGet : kPut) != nullptr;
        x->BadRequest(otherVerb ? device.member + " does not take " + std::string(x->req.method_string())
                                : "filterwheel has no member " + device.member);
        return x->Send();
    }
    RunMember(x, wheel, *member);
}

void AlpacaServer::RunMember(const std::shared_ptr<Exchange>& x, const std::shared_ptr<Wheel>& wheel,
                             const Member& member) {
    void (*const run)(Call&) = member.run;
    const bool put = member.verb == kPut;
    // Copied to wherever the member runs. The shared pointers in it keep the request and the wheel
    // alive until the reply is sent, even if the registry drops the wheel.
    auto answer = [this, x, wheel, run, put](const AscomError& readError, int position) {
        // A PUT takes its parameters from the form body and a GET from the query; values in the
        // other place are not read. values is a local because the Call refers to it while run
        // works.
        const RequestValues values = put ? RequestValues::FromForm(x->req.body()) : RequestValues::FromQuery(x->query);
        Call call{*this, *x, *wheel, values, values.TransactionId("ClientTransactionID"), readError, position};
        run(call);
        x->Send();
    };
    switch (member.where) {
        case Where::kLoop:
            return answer({}, -1);
        case Where::kLibrary:
            net::post(m_library, [answer] { answer({}, -1); });
            return;
        case Where::kSharedRead:
            ReadPosition(wheel, std::move(answer));
            return;
    }
}

// Joins the callback to the next position read of this wheel. Say A, B and C come together: A
// schedules a read and all three share it. D, coming while it runs, starts a second; E, coming
// while both run, waits in next until one ends. A request does not join a read already begun, so
// its answer is never older than the request.
void AlpacaServer::ReadPosition(const std::shared_ptr<Wheel>& wheel, PositionDone done) {
    SharedRead& read = m_reads[wheel->number()];
    read.next.push_back(std::move(done));
    if (read.inFlight < kReadsInFlight) StartReadSoon(wheel);
}

void AlpacaServer::StartReadSoon(const std::shared_ptr<Wheel>& wheel) {
    SharedRead& read = m_reads[wheel->number()];
    // One scheduled start at a time is enough, since it takes all that has gathered in next.
    if (read.starting) return;
    read.starting = true;
    // Behind the requests the loop already has in hand: they join this read.
    net::post(m_loop, [this, wheel] {
        // Found without a test for the end: an entry is erased only when no start is scheduled, no
        // read is in flight and nothing waits, and starting was set until now.
        const auto it = m_reads.find(wheel->number());
        it->second.starting = false;
        if (!it->second.next.empty()) return StartRead(wheel);
        if (it->second.inFlight == 0) m_reads.erase(it);
    });
}

void AlpacaServer::StartRead(const std::shared_ptr<Wheel>& wheel) {
    SharedRead& read = m_reads[wheel->number()];
    // The callers keep this within kReadsInFlight: a start is scheduled just while fewer are in
    // flight, and starting prevents a second one from being scheduled beside it.
    ++read.inFlight;
    // Shared because the closures below are copied from one to the next; they then pass on a
    // pointer and not the list of callbacks.
    auto batch = std::make_shared<std::vector<PositionDone>>(std::move(read.next));
    // A vector that was moved from has no promised content, so it is emptied explicitly. read must
    // not be used after the call below: an answer that comes at once may erase its entry from
    // m_reads.
    read.next.clear();
    // Asked of the wheel's worker straight from the loop, and answered back
    // to the loop: one hand-off each way. An answer that comes at once (not
    // connected, moving, or read by a worker that ran as soon as it was
    // woken) comes on the loop and is used there.
    wheel->ReadPosition([this, wheel, batch](const AscomError& error, int position) {
        // dispatch runs the inner function at once when already on the loop and queues it there
        // otherwise, so m_reads is touched from the loop in both cases. error is copied, as the
        // reference may not last that long.
        net::dispatch(m_loop, [this, wheel, batch, error, position] {
            for (const PositionDone& done : *batch) done(error, position);
            // Looked up after the callbacks, since they send replies and may change m_reads. The
            // entry still exists because this read counts as in flight until the next line.
            const auto it = m_reads.find(wheel->number());
            --it->second.inFlight;
            // Requests that came while both reads were running are served here; without this they
            // would wait until another request happened to start a read. An entry with nothing
            // left to do is dropped.
            if (!it->second.next.empty()) return StartReadSoon(wheel);
            if (it->second.inFlight == 0 && !it->second.starting) m_reads.erase(it);
        });
    });
}

// Fills x.res and leaves the sending to Handle, which calls it directly or from a held request.
void AlpacaServer::HandleManagement(Exchange& x) {
    const RequestValues values = RequestValues::FromQuery(x.query);
    const uint32_t client = values.TransactionId("ClientTransactionID");
    if (x.path == "/management/apiversions") {
        const Json versions = Json::array({1});
        return Reply(x, client, {}, &versions);
    }
    if (x.path == "/management/v1/description") {
        const Json description = {{"ServerName", "zel-alpaca"},
                                  {"Manufacturer", "ZEL_filter"},
                                  {"ManufacturerVersion", ZEL_ALPACA_VERSION},
                                  {"Location", m_info.location}};
        return Reply(x, client, {}, &description);
    }
    if (x.path == "/management/v1/configureddevices") {
        Json devices = Json::array();
        for (const auto& wheel : m_registry.All()) {
            const WheelView v = wheel->View();
            // A wheel the registry knows but that is not present is left out here. The setup
            // index, in contrast, receives it too.
            if (!v.present) continue;
            devices.push_back({{"DeviceName", v.name},
                               {"DeviceType", "FilterWheel"},
                               {"DeviceNumber", v.number},
                               {"UniqueID", v.uniqueId}});
        }
        return Reply(x, client, {}, &devices);
    }
    x.BadRequest("unknown management path " + x.path);
}

void AlpacaServer::HandleSetupIndex(Exchange& x) {
    std::vector<WheelView> views;
    for (const auto& wheel : m_registry.All()) views.push_back(wheel->View());
    ServerPageInfo info{m_info.location, ZEL_ALPACA_VERSION, m_registry.store().path(), ""};
    // The explanation is asked for just when no wheel is present; wheels that are known but absent
    // do not count.
    const bool anyPresent = std::any_of(views.begin(), views.end(), [](const WheelView& v) { return v.present; });
    if (!anyPresent && m_info.explainNoWheel) info.noWheelHelp = m_info.explainNoWheel();
    x.Html(http::status::ok, SetupIndexHtml(views, info));
}

namespace {

// The line a wheel's page shows above its form, and the status the page
// comes with.
struct PageNote {
    std::string message;
    bool isError = false;
    http::status status = http::status::ok;
};

// A posted settings form: the names, offsets and move mode into the
// settings file, then the alias into the wheel.
PageNote SaveSetupForm(const RequestValues& form, Wheel& wheel, SettingsStore& store) {
    // A form that cannot be used gives 400, a settings file or alias that cannot be written gives
    // 500, and success gives 200 with "Saved.".
    PageNote note;
    SetupChange change;
    // One snapshot serves the whole save, so the serial, the slot count and the old alias belong
    // together even if the wheel changes meanwhile.
    const WheelView before = wheel.View();
    if (before.identity.serial.empty()) {
        note.message = "This wheel's firmware has no serial number, so its settings cannot be kept.";
    } else if (ParseSetupForm(form, before.identity.slots, &change, &note.message)) {
        std::string error;
        const bool saved = store.Update(
            before.identity.serial,
            [&](zel::frontend::WheelSettings& s) {
                // Changes the stored settings in place, so entries in extra other than the move
                // mode are kept. The move mode is also left alone when the form did not give it.
                s.filterNames = change.names;
                s.focusOffsets = change.offsets;
                if (change.moveModeGiven) s.extra[kMoveModeKey] = change.eitherWay ? "bidirectional" : "one_way";
            },
            &error);
        // The wheel is written to only when the alias differs from the one it has and the file was
        // saved. A failed save thus leaves the wheel untouched, but a failed alias does not undo
        // the saved names and offsets.
        const std::string oldAlias = zel::frontend::AliasFromName(before.identity.displayName);
        AscomError aliasResult;
        if (saved && change.aliasGiven && change.alias != oldAlias) aliasResult = wheel.SetAlias(change.alias);
        if (!saved) {
            note.message = "The settings were not saved: " + error;
            note.status = http::status::internal_server_error;
        } else if (!aliasResult.ok()) {
            note.message =
                "The names and offsets were saved, but the wheel did not take the alias: " + aliasResult.message;
            note.status = http::status::internal_server_error;
        } else {
            note.message = "Saved.";
        }
        note.isError = note.status != http::status::ok;
    }
    // Catches the refusals above that set a message and no status, such as a missing serial or a
    // form that did not parse. The text "Saved." is the mark of success here, so it must be
    // changed in both places or in neither.
    if (note.message != "Saved." && note.status == http::status::ok) {
        note.status = http::status::bad_request;
        note.isError = true;
    }
    return note;
}

// The names and offsets the page shows. What the file holds that is no valid
// setting reads as the default; the page says so, unless it has a note already.
void ReadPageSettings(const WheelView& view, const SettingsStore& store, std::vector<std::string>* names,
                      std::vector<int>* offsets, PageNote* note) {
    // A note from a form just handled has priority and is not replaced. A failed read comes next,
    // and the list of invalid values is shown just when the read succeeded.
    std::vector<std::string> problems;
    const AscomError read = SlotSettings(view, store, names, offsets, &problems);
    if (!read.ok() && note->message.empty()) {
        note->message = read.message;
        note->isError = true;
    }
    if (read.ok() && note->message.empty() && !problems.empty()) {
        note->message =
            "The settings file holds values that are not valid settings; they are shown as 0 and "
            "replaced when the wheel's settings are saved:";
        for (const std::string& problem : problems) note->message += " " + problem + ".";
        note->isError = true;
    }
}

}  // namespace

void AlpacaServer::HandleSetupPage(Exchange& x, bool post) {
    const std::vector<std::string> parts = SplitPath(x.path);
    uint32_t number = 0;
    std::shared_ptr<Wheel> wheel;
    // Handle has already matched the leading "setup", so the parts that follow are tested, except
    // the version at index 2.
    if (parts.size() == 6 && parts[3] == "filterwheel" && parts[5] == "setup" && ParseUint32(parts[4], &number))
        wheel = m_registry.Find(number);
    // The state is for GET alone. A POST to it, or a number without a wheel, leaves wheel null and
    // gets the 404 page.
    if (parts.size() == 6 && parts[3] == "filterwheel" && parts[5] == "state" && !post &&
        ParseUint32(parts[4], &number))
        if (const std::shared_ptr<Wheel> w = m_registry.Find(number)) return HandleWheelState(x, *w);
    if (!wheel) return x.Html(http::status::not_found, SetupErrorHtml("There is no setup page at " + x.path + "."));
    // Any web page the user visits could post a form here; only this
    // server's own pages may change settings.
    if (post && !OriginAllowed(x.req))
        return x.Html(http::status::forbidden,
                      SetupErrorHtml("Settings can be changed only from this server's own setup page."));
    PageNote note;
    const RequestValues form = RequestValues::FromForm(x.req.body());
    // A GET takes no action whatever it carries. In a POST, either field marks the control form,
    // and without them it is taken as the settings form.
    const auto move = post ? form.Get("move") : std::nullopt;
    const auto connect = post ? form.Get("connect") : std::nullopt;
    if (move || connect) {
        // The control form: a move, or the connection it needs first.
        int slot = 0;
        AscomError result;
        // connect has priority if both fields are sent; the move is then ignored and not carried
        // out after connecting.
        if (connect)
            result = wheel->SetConnected(true);
        else if (!ParseInt32(*move, &slot))
            result = {kInvalidValue, "the slot must be a whole number"};
        else
            result = Move(*wheel, slot);
        if (result.ok()) {
            note.message = connect ? "Connected." : "Moving to " + zel::frontend::FilterAtPosition(slot) + ".";
        } else {
            note.message = result.message;
            note.isError = true;
            note.status = http::status::bad_request;
        }
    } else if (post) {
        note = SaveSetupForm(form, *wheel, m_registry.store());
    }
    // Taken after the action, so the page shows the wheel as the move, connection or save left it.
    const WheelView view = wheel->View();
    std::vector<std::string> names;
    std::vector<int> offsets;
    ReadPageSettings(view, m_registry.store(), &names, &offsets, &note);
    const WheelControl control = Control(*wheel, view);
    x.Html(note.status, SetupWheelHtml(view, names, offsets, control, note.message, note.isError));
}

// Used by the Alpaca PUT of position and by the setup page, so both follow the saved move mode and
// record their target for Control.
AscomError AlpacaServer::Move(Wheel& wheel, int target) {
    const WheelView view = wheel.View();
    zel::frontend::WheelSettings settings;
    std::string error;
    // A wheel without serial, or an unreadable file: the default, one way.
    if (!view.identity.serial.empty()) m_registry.store().Get(view.identity.serial, &settings, &error);
    AscomError result = wheel.StartMove(target, MovesEitherWay(settings));
    // Recorded only for a move the wheel accepted; a refused one leaves the target of a move
    // already running. The lock is needed because several library threads may be here or in
    // Control at once.
    if (result.ok()) {
        std::lock_guard<std::mutex> lock(m_targetsMutex);
        m_targets[wheel.number()] = target;
    }
    return result;
}

WheelControl AlpacaServer::Control(Wheel& wheel, const WheelView& view) {
    // Fields that cannot be found out keep their defaults, and no error is reported. A failure to
    // read the file leaves eitherWay at its default too.
    WheelControl control;
    if (!view.identity.serial.empty()) {
        zel::frontend::WheelSettings settings;
        std::string error;
        if (m_registry.store().Get(view.identity.serial, &settings, &error))
            control.eitherWay = MovesEitherWay(settings);
    }
    // During a move the target is shown and the wheel is not asked for its position. A move that
    // was not started through this object may have no target here, which then stays unset.
    if (view.moving) {
        std::lock_guard<std::mutex> lock(m_targetsMutex);
        const auto target = m_targets.find(view.number);
        if (target != m_targets.end()) control.target = target->second;
    } else if (view.connected) {
        // The position counts only if the read succeeds and gives a slot of 0 or more.
        int slot = -1;
        // The error of a failed move is kept for the Alpaca client to read.
        if (wheel.Position(&slot, true).ok() && slot >= 0) control.position = slot;
    }
    return control;
}

// Gives the wheel's state as plain JSON, without the transaction numbers and error fields of the
// Alpaca envelope.
void AlpacaServer::HandleWheelState(Exchange& x, Wheel& wheel) {
    const WheelView view = wheel.View();
    const WheelControl control = Control(wheel, view);
    std::vector<std::string> names;
    std::vector<int> offsets;
    SlotSettings(view, m_registry.store(), &names, &offsets);  // unreadable: no name shown
    const WheelStateText text = StateText(view, control, names);
    const Json state = {{"connected", view.connected}, {"moving", view.moving}, {"position", control.position},
                        {"target", control.target},    {"line", text.line},     {"name", text.name}};
    x.res = Response{http::status::ok, x.req.version()};
    x.res.set(http::field::content_type, "application/json");
    // The state changes as the wheel moves, so a cached copy must not be used in place of a new
    // answer.
    x.res.set(http::field::cache_control, "no-store");
    x.res.body() = state.dump();
}

void AlpacaServer::HandleSim(Exchange& x) {
    // /simulator/v1/wheel/{k}/{unplug|plug|fault|offtarget}
    const std::vector<std::string> parts = SplitPath(x.path);
    uint32_t k = 0;
    // parts[1] is not tested, as Handle has matched it. The limit of 64 also keeps the cast to int
    // below within range.
    if (parts.size() != 6 || parts[2] != "v1" || parts[3] != "wheel" || !ParseUint32(parts[4], &k) || k > 64)
        return x.BadRequest("simulator path: /simulator/v1/wheel/{n}/{unplug|plug|fault|offtarget}");
    const RequestValues values = RequestValues::FromForm(x.req.body());
    // A whole number from low to high in the form field name.
    auto field = [&values](const char* name, int low, int high, int* out) {
        // A missing field, text that is no number and a number out of range all give false. out
        // may already be written by then, so callers must not use it after a false.
        const auto text = values.Get(name);
        return text && ParseInt32(*text, out) && *out >= low && *out <= high;
    };
    const int n = static_cast<int>(k);
    int amount = 0;
    bool ok = false;
    if (parts[5] == "unplug") {
        ok = m_sim.unplug(n);
        // The registry is told to look again so that the change shows up; this is skipped if the
        // simulator refused. A fault or an off-target move does not change which wheels are there
        // and needs no rescan.
        if (ok) m_registry.Rescan();
    } else if (parts[5] == "plug") {
        ok = m_sim.plug(n);
        if (ok) m_registry.Rescan();
    } else if (parts[5] == "fault") {
        if (!field("HwError", 1, 255, &amount)) return x.BadRequest("HwError must be 1 to 255");
        ok = m_sim.fault(n, amount);
    } else if (parts[5] == "offtarget") {
        if (!field("Moves", 1, 100, &amount)) return x.BadRequest("Moves must be 1 to 100");
        ok = m_sim.offTarget(n, amount);
    } else {
        return x.BadRequest("unknown simulator action " + parts[5]);
    }
    // A control that returned false ends here, whichever action it was, as a 400.
    if (!ok) return x.BadRequest("simulated wheel " + parts[4] + " cannot do that now");
    x.Text(http::status::ok, "ok");
    x.res.set(http::field::content_type, "text/plain");
}

}  // namespace zelalpaca
