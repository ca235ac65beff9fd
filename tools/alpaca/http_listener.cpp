#include "http_listener.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "request_values.h"
#include "server_limits.h"

namespace zelalpaca {

namespace beast = boost::beast;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Bytes asked of the socket while a keep-alive connection waits for its next request.
constexpr std::size_t kIdleReadBytes = 4096;
// A connection's buffer: a whole head (or trailer) and one read more. A body
// is taken out of it as it is read, so it needs no room of its own.
constexpr std::size_t kBufferBytes = limits::kMaxHeadBytes + kIdleReadBytes;

bool IsHundredContinue(const Request& req) {
    const auto expect = req[http::field::expect];
    return beast::iequals(expect, "100-continue");
}

// A Host field's port, if it has one: 1 to 5 digits, at most 65535.
bool PortOk(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// Whether a Host value is well formed: a name or IPv4 address, or an IPv6
// address in brackets, each with an optional port. Whether the name is one
// this server answers to is the handler's question.
bool HostWellFormed(std::string_view host) {
    if (host.empty()) return false;
    std::string_view rest;
    if (host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        rest = host.substr(close + 1);
    } else {
        const size_t colon = host.find(':');
        if (colon == 0) return false;
        if (colon != std::string_view::npos) rest = host.substr(colon);
    }
    return rest.empty() || (rest.front() == ':' && PortOk(rest.substr(1)));
}

// What is wrong with a request head that parsed, or nullptr; *status is the
// reply for it. from: the first field to look at (trailer fields come after
// the header's).
const char* FieldsFault(const Request& req, std::size_t from, http::status* status) {
    std::size_t count = 0;
    for (auto it = req.begin(); it != req.end(); ++it, ++count) {
        if (count < from) continue;
        if (it->name_string().size() + it->value().size() > limits::kMaxFieldBytes) {
            *status = http::status::request_header_fields_too_large;
            return "a header field is too large";
        }
    }
    if (count - from > limits::kMaxHeaderFields) {
        *status = http::status::request_header_fields_too_large;
        return from == 0 ? "the request has too many header fields" : "the request has too many trailer fields";
    }
    return nullptr;
}

const char* HeadFault(const Request& req, std::size_t headBytes, http::status* status) {
    *status = http::status::request_header_fields_too_large;
    if (headBytes > limits::kMaxHeadBytes) return "the request line and header fields are too large";
    if (const char* fault = FieldsFault(req, 0, status)) return fault;
    *status = http::status::bad_request;
    // A coding other than chunked cannot be read, so the body's end would
    // be unknown: what follows must not be taken for the next request.
    for (auto it = req.find(http::field::transfer_encoding);
         it != req.end() && it->name() == http::field::transfer_encoding; ++it)
        if (!beast::iequals(it->value(), "chunked")) return "the only transfer coding taken is chunked";
    if (!IsUtf8(std::string(req.target()))) return "the request target is not UTF-8";
    const auto hosts = req.count(http::field::host);
    if (hosts > 1) return "the request has more than one Host field";
    if (hosts == 0 && req.version() >= 11) return "an HTTP/1.1 request needs a Host field";
    if (hosts == 1 && !HostWellFormed(req[http::field::host])) return "the Host field is malformed";
    return nullptr;
}

}  // namespace

Response TextReply(unsigned version, http::status status, const std::string& text) {
    Response res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = text + "\n";
    return res;
}

void ReleaseReactorTimer(net::io_context& loop) {
    // Only a timer that becomes the earliest one reprograms the kernel timer;
    // with nothing pending this one does, and then it goes.
    net::steady_timer distant(loop, std::chrono::hours(24 * 365));
    distant.async_wait([](error_code) {});
}

bool ParseListenAddress(const std::string& text, ListenAddress* out, std::string* error) {
    if (text.empty() || text == "::" || text == "[::]") {
        out->bothFamilies = true;
        return true;
    }
    std::string bare = text;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    error_code ec;
    out->address = net::ip::make_address(bare, ec);
    if (ec) {
        *error = "--bind takes a numeric IPv4 or IPv6 address, or :: for every interface of both, not '" + text + "'";
        return false;
    }
    out->bothFamilies = false;
    return true;
}

namespace {
class Session;

// The key a client's connections are counted under: its IPv4 address, or
// the /64 of its IPv6 address (one host may hold a whole /64).
std::string PeerKey(const net::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return net::ip::address_v6(bytes).to_string() + "/64";
}
}  // namespace

struct HttpListener::Shared {
    net::io_context* loop = nullptr;
    Handler handler;
    bool verbose = false;
    bool closed = false;
    // All on the loop thread only.
    std::size_t connections = 0;
    std::size_t refusals = 0;
    std::set<Session*> sessions;
    std::map<std::string, std::size_t> perPeer;
    // Closes the connection (of peer, when given) that has waited longest
    // for its next request; false when none waits.
    bool EvictIdle(const std::string* peer);
};

namespace {

// One connection: reads a request, hands it over, writes its reply, and only
// then reads the next, so pipelined requests are answered in order.
//
// Deadlines: every phase (head, body, write, idle) sets one, and a single
// timer enforces it. The timer is moved nearer only when a phase may really
// wait: a request head that did not come whole, a body, a refusal's drain. A
// head that came whole, and a reply (sent at once unless the client stops
// reading), only record their deadline, which the timer checks when it fires
// anyway: a reply the client does not read is given up within the idle
// limit. So a request costs no timer call, and an idle keep-alive connection
// one wakeup, when it is closed.
class Session : public std::enable_shared_from_this<Session> {
public:
    using Clock = net::steady_timer::clock_type;
    Session(tcp::socket socket, std::shared_ptr<HttpListener::Shared> shared, std::string peer, std::string key)
        : m_stream(std::move(socket)),
          m_timer(m_stream.get_executor()),
          m_buffer(kBufferBytes),
          m_shared(std::move(shared)),
          m_peer(std::move(peer)),
          m_key(std::move(key)) {
        ++m_shared->connections;
        ++m_shared->perPeer[m_key];
        m_shared->sessions.insert(this);
    }
    ~Session() { Leave(); }

    void Start() {
        // A new connection gets the head deadline at once: a client that
        // connects and sends nothing costs at most that long.
        ExpiresAfter(limits::kHeadDeadline);
        AwaitRequest();
    }

    // Waiting for the first byte of a request, since when.
    bool idle() const { return m_idle && !m_closed; }
    Clock::time_point idleSince() const { return m_idleSince; }
    const std::string& key() const { return m_key; }
    // Makes room for a new connection.
    void Evict() { Close(); }

private:
    // No longer counted: closed, or gone.
    void Leave() {
        if (m_left) return;
        m_left = true;
        --m_shared->connections;
        const auto peer = m_shared->perPeer.find(m_key);
        if (--peer->second == 0) m_shared->perPeer.erase(peer);
        m_shared->sessions.erase(this);
    }

    // tighten: move the timer nearer if the deadline is before it.
    void ExpiresAfter(Clock::duration limit, bool tighten = true) {
        const auto now = Clock::now();
        m_deadline = now + limit;
        if (!m_armed || (tighten && m_deadline < m_armedAt) || m_armedAt > now + limits::kIdleKeepAlive)
            Arm(m_deadline);
    }

    // Whether the buffer holds a whole request head.
    bool HeadComplete() const {
        const std::string_view data(static_cast<const char*>(m_buffer.data().data()), m_buffer.size());
        return data.find("\r\n\r\n") != std::string_view::npos;
    }

    void Arm(Clock::time_point at) {
        m_armed = true;
        m_armedAt = at;
        m_timer.expires_at(at);
        m_timer.async_wait([self = shared_from_this(), at](error_code ec) {
            if (ec || self->m_armedAt != at) return;  // moved or cancelled
            self->m_armed = false;
            if (self->m_closed) return;
            const auto now = Clock::now();
            if (now >= self->m_deadline) {
                // Ends the read or write under way; its handler closes.
                error_code ignored;
                self->m_stream.cancel(ignored);
                self->m_stream.close(ignored);
                return;
            }
            // A handler still working (no deadline) is looked at again after
            // the idle limit, in case its reply then stalls.
            self->Arm(self->m_deadline == Clock::time_point::max() ? now + limits::kIdleKeepAlive : self->m_deadline);
        });
    }

    void ReadHead() {
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(limits::kMaxHeadBytes));
        m_parser->body_limit(limits::kMaxBodyBytes);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](error_code ec, std::size_t n) { self->OnHead(ec, n); });
    }

    void OnHead(error_code ec, std::size_t headBytes) {
        if (ec == http::error::header_limit)
            return Refuse(http::status::request_header_fields_too_large,
                          "the request line and header fields are too large");
        if (ec == http::error::body_limit)
            return Refuse(http::status::payload_too_large, "the request body is too large");
        if (ec) return ReadFailed(ec);
        const Request& req = m_parser->get();
        http::status status;
        if (const char* fault = HeadFault(req, headBytes, &status)) return Refuse(status, fault);
        m_headerFields = static_cast<std::size_t>(std::distance(req.begin(), req.end()));
        if (m_parser->is_done()) return Dispatch();
        ExpiresAfter(limits::kBodyDeadline);
        if (IsHundredContinue(req)) {
            auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
            http::async_write(m_stream, *proceed, [self = shared_from_this(), proceed](error_code e, std::size_t) {
                if (e) return self->Close();
                self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec == http::error::body_limit)
                return self->Refuse(http::status::payload_too_large, "the request body is too large");
            // Trailer fields are held whole, like a head: a
            // trailer past the buffer is refused, not dropped.
            if (ec == http::error::buffer_overflow)
                return self->Refuse(http::status::request_header_fields_too_large, "the trailer fields are too large");
            if (ec) return self->ReadFailed(ec);
            http::status status;
            if (const char* fault = FieldsFault(self->m_parser->get(), self->m_headerFields, &status))
                return self->Refuse(status, fault);
            self->Dispatch();
        });
    }

    void ReadFailed(error_code ec) {
        // A client that goes quiet, hangs up or stops mid-request gets no
        // reply; one that sends something other than HTTP is told so.
        const bool parseError = ec.category() == http::make_error_code(http::error::bad_method).category();
        if (!parseError || ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == http::error::buffer_overflow)
            return Close();
        Refuse(http::status::bad_request, "malformed HTTP request: " + ec.message());
    }

    void Refuse(http::status status, const std::string& why) {
        m_keepAlive = false;
        Write(TextReply(11, status, why));
    }

    void Dispatch() {
        // The handler may wait for a wheel: that time is not the client's.
        m_deadline = Clock::time_point::max();
        Request req = m_parser->release();
        m_parser.reset();
        m_keepAlive = req.keep_alive();
        m_version = req.version();
        m_loopThread = std::this_thread::get_id();
        if (m_shared->verbose) m_logLine = std::string(req.method_string()) + " " + std::string(req.target());
        // The session's last reference must go on the loop: moved out here,
        // so the library thread that replies drops none.
        ReplyFn reply = [self = shared_from_this()](Response res) mutable {
            auto session = std::move(self);
            auto executor = session->m_stream.get_executor();
            // Answered on the loop itself: written at once, not queued again.
            if (std::this_thread::get_id() == session->m_loopThread) return session->Write(std::move(res));
            net::post(executor, [session = std::move(session), res = std::move(res)]() mutable {
                session->Write(std::move(res));
            });
        };
        m_shared->handler(std::move(req), m_peer, std::move(reply));
    }

    void Write(Response res) {
        res.version(m_version);
        res.keep_alive(m_keepAlive);  // also marks an HTTP/1.0 reply keep-alive when asked
        res.prepare_payload();
        if (m_shared->verbose)
            std::fprintf(stderr, "zel-alpaca: %s %s -> %u\n", m_peer.c_str(),
                         m_logLine.empty() ? "(unread request)" : m_logLine.c_str(), res.result_int());
        m_logLine.clear();
        m_response = std::make_shared<Response>(std::move(res));
        ExpiresAfter(limits::kWriteDeadline, false);
        http::async_write(m_stream, *m_response, [self = shared_from_this()](error_code ec, std::size_t) {
            const bool again = !ec && !self->m_response->need_eof();
            self->m_response.reset();
            if (ec) return self->Close();
            if (!again) return self->Linger();
            self->Next();
        });
    }

    void Next() {
        if (m_buffer.size() > 0) {
            // The next request is already here (pipelined): its head deadline runs now.
            ExpiresAfter(limits::kHeadDeadline, !HeadComplete());
            return ReadHead();
        }
        ExpiresAfter(limits::kIdleKeepAlive);
        if (!m_idleArmed) {
            // The timer still stands at the first request's head deadline:
            // moved once to the idle limit, so an idle connection wakes the
            // server only to be closed.
            m_idleArmed = true;
            Arm(m_deadline);
        }
        AwaitRequest();
    }

    // Waits for the first bytes of a request; until then the connection
    // may be evicted to make room.
    void AwaitRequest() {
        m_idle = true;
        m_idleSince = Clock::now();
        m_stream.async_read_some(m_buffer.prepare(kIdleReadBytes),
                                 [self = shared_from_this()](error_code ec, std::size_t n) {
                                     self->m_idle = false;
                                     if (ec) return self->Close();
                                     self->m_buffer.commit(n);
                                     // A connection's first head is due from accept.
                                     if (self->m_idleArmed)
                                         self->ExpiresAfter(limits::kHeadDeadline, !self->HeadComplete());
                                     self->ReadHead();
                                 });
    }

    // After a last reply, reads and drops what the client still sends for a
    // moment, so that it reads the reply rather than a reset.
    void Linger() {
        error_code ignored;
        m_stream.shutdown(tcp::socket::shutdown_send, ignored);
        m_buffer.clear();
        ExpiresAfter(limits::kLingerDeadline);
        Drain();
    }

    void Drain() {
        m_stream.async_read_some(m_buffer.prepare(kIdleReadBytes),
                                 [self = shared_from_this()](error_code ec, std::size_t) {
                                     if (ec) return self->Close();
                                     self->Drain();
                                 });
    }

    void Close() {
        if (m_closed) return;
        m_closed = true;
        Leave();
        error_code ignored;
        m_stream.shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.close(ignored);
        // The timer's wait holds the session: let it go now.
        m_armedAt = {};
        m_timer.cancel();
        // The last connection gone: its deadline is to wake no one.
        if (m_shared->connections == 0) ReleaseReactorTimer(*m_shared->loop);
    }

    tcp::socket m_stream;
    net::steady_timer m_timer;
    Clock::time_point m_deadline;
    Clock::time_point m_armedAt;
    bool m_armed = false;
    bool m_closed = false;
    bool m_left = false;
    bool m_idle = false;
    Clock::time_point m_idleSince;
    bool m_idleArmed = false;
    std::thread::id m_loopThread;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::shared_ptr<Response> m_response;
    std::shared_ptr<HttpListener::Shared> m_shared;
    const std::string m_peer;
    const std::string m_key;  // PeerKey of the client
    std::string m_logLine;
    bool m_keepAlive = false;
    unsigned m_version = 11;
    std::size_t m_headerFields = 0;  // of the request being read, before its trailer
};

// A connection past the limit: told 503 and closed, waiting a little for the
// client to finish sending so that it reads the reply instead of a reset.
class Refusal : public std::enable_shared_from_this<Refusal> {
public:
    Refusal(tcp::socket socket, std::shared_ptr<HttpListener::Shared> shared)
        : m_stream(std::move(socket)),
          m_shared(std::move(shared)),
          m_reply(TextReply(11, http::status::service_unavailable, "too many connections; try again later")) {
        ++m_shared->refusals;
        m_reply.keep_alive(false);
        m_reply.set(http::field::retry_after, "1");
        m_reply.prepare_payload();
    }
    ~Refusal() { --m_shared->refusals; }

    void Start() {
        m_stream.expires_after(limits::kLingerDeadline);
        http::async_write(m_stream, m_reply, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return;
            error_code ignored;
            self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->Drain();
        });
    }

private:
    void Drain() {
        m_stream.async_read_some(net::buffer(m_sink), [self = shared_from_this()](error_code ec, std::size_t) {
            if (!ec) self->Drain();
        });
    }

    beast::tcp_stream m_stream;
    std::shared_ptr<HttpListener::Shared> m_shared;
    Response m_reply;
    char m_sink[1024] = {};  // what the client still sends, read and dropped
};

}  // namespace

bool HttpListener::Shared::EvictIdle(const std::string* peer) {
    Session* oldest = nullptr;
    for (Session* s : sessions)
        if (s->idle() && (peer == nullptr || s->key() == *peer) &&
            (oldest == nullptr || s->idleSince() < oldest->idleSince()))
            oldest = s;
    if (oldest == nullptr) return false;
    oldest->Evict();
    return true;
}

namespace {

void Accept(const std::shared_ptr<tcp::acceptor>& acceptor, const std::shared_ptr<HttpListener::Shared>& shared) {
    acceptor->async_accept([acceptor, shared](error_code ec, tcp::socket socket) {
        if (shared->closed || !acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors or memory for a moment: pause, do not spin.
            auto pause = std::make_shared<net::steady_timer>(acceptor->get_executor(), limits::kAcceptRetry);
            pause->async_wait([acceptor, shared, pause](error_code) { Accept(acceptor, shared); });
            return;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto remote = socket.remote_endpoint(ignored);
        std::string key = PeerKey(remote.address());
        const auto peer = shared->perPeer.find(key);
        // An idle keep-alive connection makes room; one of the same client
        // when that client has its share.
        const bool peerRoom =
            peer == shared->perPeer.end() || peer->second < limits::kMaxConnectionsPerPeer || shared->EvictIdle(&key);
        const bool room = peerRoom && (shared->connections < limits::kMaxConnections || shared->EvictIdle(nullptr));
        if (!room) {
            if (shared->refusals < limits::kMaxRefusals) std::make_shared<Refusal>(std::move(socket), shared)->Start();
        } else {
            std::make_shared<Session>(std::move(socket), shared, remote.address().to_string(), std::move(key))->Start();
        }
        Accept(acceptor, shared);
    });
}

}  // namespace

HttpListener::HttpListener(net::io_context& loop, Handler handler, bool verbose)
    : m_loop(loop), m_shared(std::make_shared<Shared>()) {
    m_shared->loop = &loop;
    m_shared->handler = std::move(handler);
    m_shared->verbose = verbose;
}

HttpListener::~HttpListener() { Close(); }

bool HttpListener::Open(const tcp::endpoint& at, std::string* error) {
    auto acceptor = std::make_shared<tcp::acceptor>(m_loop);
    error_code ec;
    acceptor->open(at.protocol(), ec);
    if (!ec) {
#ifdef _WIN32
        // Windows lets a later socket with SO_REUSEADDR take over a bound
        // port unless the first one claims it exclusively.
        acceptor->set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
        // A restart may bind while the last run's connections linger in
        // TIME_WAIT; this never lets two listeners share the port.
        acceptor->set_option(net::socket_base::reuse_address(true), ec);
#endif
    }
    if (!ec && at.address().is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        if (ec == net::error::address_in_use)
            *error = "port " + std::to_string(at.port()) + " is in use";
        else
            *error = "cannot listen on " + at.address().to_string() + " port " + std::to_string(at.port()) + ": " +
                     ec.message();
        m_lastError = ec;
        return false;
    }
    m_port = acceptor->local_endpoint(ec).port();
    (at.address().is_v6() ? m_ipv6 : m_ipv4) = true;
    m_acceptors.push_back(std::move(acceptor));
    return true;
}

bool HttpListener::Listen(const ListenAddress& where, int port, std::string* error) {
    const auto wanted = static_cast<unsigned short>(port);
    if (!where.bothFamilies) return Open(tcp::endpoint(where.address, wanted), error);
    // A free port must be free on both families: a few tries.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!Open(tcp::endpoint(net::ip::address_v4::any(), wanted), error)) return false;
        const auto chosen = static_cast<unsigned short>(m_port);
        if (Open(tcp::endpoint(net::ip::address_v6::any(), chosen), error)) return true;
        if (m_lastError != net::error::address_in_use) {
            // A host without IPv6 serves IPv4 alone.
            error->clear();
            return true;
        }
        if (wanted != 0) return false;
        Close();
        m_shared->closed = false;
        m_ipv4 = false;
    }
    return false;
}

void HttpListener::Start() {
    for (const auto& acceptor : m_acceptors) Accept(acceptor, m_shared);
}

void HttpListener::Close() {
    m_shared->closed = true;
    error_code ignored;
    for (const auto& acceptor : m_acceptors) acceptor->close(ignored);
    m_acceptors.clear();
}

}  // namespace zelalpaca
