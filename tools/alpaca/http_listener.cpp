#include "http_listener.h"

#include <cstdio>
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

#include "server_limits.h"

namespace zelalpaca {

namespace beast = boost::beast;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Bytes asked of the socket while a keep-alive connection waits for its next request.
constexpr std::size_t kIdleReadBytes = 4096;

bool IsHundredContinue(const Request& req) {
    const auto expect = req[http::field::expect];
    return beast::iequals(expect, "100-continue");
}

}  // namespace

Response TextReply(unsigned version, http::status status, const std::string& text) {
    Response res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = text + "\n";
    return res;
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
        *error = "--bind takes a numeric IPv4 or IPv6 address, or :: for every interface of both, not '" + text +
                 "'";
        return false;
    }
    out->bothFamilies = false;
    return true;
}

struct HttpListener::Shared {
    Handler handler;
    bool verbose = false;
    bool closed = false;
    // Both counted on the loop thread only.
    std::size_t connections = 0;
    std::size_t refusals = 0;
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
    Session(tcp::socket socket, std::shared_ptr<HttpListener::Shared> shared, std::string peer)
        : m_stream(std::move(socket)), m_timer(m_stream.get_executor()),
          m_buffer(limits::kMaxHeadBytes + limits::kMaxBodyBytes), m_shared(std::move(shared)),
          m_peer(std::move(peer)) {
        ++m_shared->connections;
    }
    ~Session() { --m_shared->connections; }

    void Start() {
        // A new connection gets the head deadline at once: a client that
        // connects and sends nothing costs at most that long.
        ExpiresAfter(limits::kHeadDeadline);
        ReadHead();
    }

private:
    using Clock = net::steady_timer::clock_type;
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
            self->Arm(self->m_deadline == Clock::time_point::max() ? now + limits::kIdleKeepAlive
                                                                   : self->m_deadline);
        });
    }

    void ReadHead() {
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(limits::kMaxHeadBytes));
        m_parser->body_limit(limits::kMaxBodyBytes);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](error_code ec, std::size_t) { self->OnHead(ec); });
    }

    void OnHead(error_code ec) {
        if (ec == http::error::header_limit) return Refuse(http::status::request_header_fields_too_large,
                                                           "the request line and header fields are too large");
        if (ec == http::error::body_limit)
            return Refuse(http::status::payload_too_large, "the request body is too large");
        if (ec) return ReadFailed(ec);
        const Request& req = m_parser->get();
        if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > limits::kMaxHeaderFields)
            return Refuse(http::status::request_header_fields_too_large, "the request has too many header fields");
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
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             if (ec == http::error::body_limit)
                                 return self->Refuse(http::status::payload_too_large, "the request body is too large");
                             if (ec) return self->ReadFailed(ec);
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
        m_stream.async_read_some(m_buffer.prepare(kIdleReadBytes),
                                 [self = shared_from_this()](error_code ec, std::size_t n) {
                                     if (ec) return self->Close();
                                     self->m_buffer.commit(n);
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
        error_code ignored;
        m_stream.shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.close(ignored);
        // The timer's wait holds the session: let it go now.
        m_armedAt = {};
        m_timer.cancel();
    }

    tcp::socket m_stream;
    net::steady_timer m_timer;
    Clock::time_point m_deadline;
    Clock::time_point m_armedAt;
    bool m_armed = false;
    bool m_closed = false;
    bool m_idleArmed = false;
    std::thread::id m_loopThread;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::shared_ptr<Response> m_response;
    std::shared_ptr<HttpListener::Shared> m_shared;
    const std::string m_peer;
    std::string m_logLine;
    bool m_keepAlive = false;
    unsigned m_version = 11;
};

// A connection past the limit: told 503 and closed, waiting a little for the
// client to finish sending so that it reads the reply instead of a reset.
class Refusal : public std::enable_shared_from_this<Refusal> {
public:
    Refusal(tcp::socket socket, std::shared_ptr<HttpListener::Shared> shared)
        : m_stream(std::move(socket)), m_shared(std::move(shared)),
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
    char m_sink[1024];
};

void Accept(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<HttpListener::Shared> shared) {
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
        if (shared->connections >= limits::kMaxConnections) {
            if (shared->refusals < limits::kMaxRefusals)
                std::make_shared<Refusal>(std::move(socket), shared)->Start();
        } else {
            const auto remote = socket.remote_endpoint(ignored);
            std::make_shared<Session>(std::move(socket), shared, remote.address().to_string())->Start();
        }
        Accept(acceptor, shared);
    });
}

}  // namespace

HttpListener::HttpListener(net::io_context& loop, Handler handler, bool verbose)
    : m_loop(loop), m_shared(std::make_shared<Shared>()) {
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
