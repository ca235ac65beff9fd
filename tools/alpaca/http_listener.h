// The HTTP/1.1 layer of zel-alpaca on Boost.Beast: listening sockets, and one
// small session per connection on the loop thread, with the bounds of
// server_limits.h. A request is handed to the handler whole; its reply may
// come later and from any thread. Replies go out in the order the requests
// came, also when a client pipelines them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zelalpaca {

namespace net = boost::asio;
namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Sends a request's reply; may be called from any thread, once.
using ReplyFn = std::function<void(Response)>;
// Called on the loop thread for each request, in order.
using Handler = std::function<void(Request&& request, const std::string& peer, ReplyFn reply)>;

// A plain-text reply for a refusal; the text repeats parts of the request, so
// it is marked never to be read as a page.
Response TextReply(unsigned version, http::status status, const std::string& text);

// Asio's reactor keeps its kernel timer at the earliest deadline it was
// given, also after that timer is cancelled, and so wakes the loop once for
// nothing. Called on the loop after a cancel: a timer far ahead, set and
// dropped, moves the kernel timer to the next pending deadline, or to the
// reactor's own guard (5 minutes) when none is pending.
void ReleaseReactorTimer(net::io_context& loop);

// Which addresses to listen on: one IPv4 or IPv6 address, or both families'
// wildcards.
struct ListenAddress {
    bool bothFamilies = false;
    net::ip::address address;
};
// "::" (or empty): both families; otherwise a numeric IPv4 or IPv6 address.
bool ParseListenAddress(const std::string& text, ListenAddress* out, std::string* error);

class HttpListener {
public:
    HttpListener(net::io_context& loop, Handler handler, bool verbose);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Listens on port (0: a free one, the same on both families). A port
    // another program holds is refused with *error "port P is in use".
    bool Listen(const ListenAddress& where, int port, std::string* error);
    int port() const { return m_port; }
    // The families actually listened on (a host without IPv6 listens on IPv4 only).
    bool ipv4() const { return m_ipv4; }
    bool ipv6() const { return m_ipv6; }
    // Starts accepting; every session runs on the loop.
    void Start();
    // Stops accepting; open sessions end when the loop stops.
    void Close();
    struct Shared;

private:
    bool Open(const net::ip::tcp::endpoint& at, std::string* error);

    net::io_context& m_loop;
    boost::system::error_code m_lastError;
    std::shared_ptr<Shared> m_shared;
    std::vector<std::shared_ptr<net::ip::tcp::acceptor>> m_acceptors;
    int m_port = 0;
    bool m_ipv4 = false;
    bool m_ipv6 = false;
};

}  // namespace zelalpaca
