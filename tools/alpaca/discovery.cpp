#include "discovery.h"

#include <cstring>

#ifndef _WIN32
#include <net/if.h>
#include <sys/socket.h>
#endif

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <nlohmann/json.hpp>

namespace zelalpaca {

using udp = net::ip::udp;
using boost::system::error_code;

namespace {

const char kQuestion[] = "alpacadiscovery1";
constexpr std::size_t kQuestionSize = sizeof kQuestion - 1;
const char kIpv6Group[] = "ff12::a1:9aca";

}  // namespace

struct Discovery::Socket {
    explicit Socket(net::io_context& loop) : socket(loop) {}
    udp::socket socket;
    udp::endpoint from;
    std::array<char, 1500> packet{};
};

bool Discovery::Open(const udp::endpoint& at, bool joinGroup, std::string* error) {
    auto s = std::make_shared<Socket>(m_loop);
    error_code ec;
    s->socket.open(at.protocol(), ec);
    if (!ec) {
        // Other Alpaca servers on this host listen on the same port, and each
        // must see the broadcasts: the port is shared the way they share it.
        s->socket.set_option(net::socket_base::reuse_address(true), ec);
#ifdef SO_REUSEPORT
        s->socket.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
#endif
        ec.clear();
        if (at.address().is_v6()) s->socket.set_option(net::ip::v6_only(true), ec);
    }
    if (!ec) s->socket.bind(at, ec);
    if (ec) {
        *error = "cannot listen for discovery on UDP port " + std::to_string(at.port()) + ": " + ec.message();
        return false;
    }
    if (joinGroup) {
        const auto group = net::ip::make_address_v6(kIpv6Group);
#ifndef _WIN32
        // Every interface that has IPv6 joins the group.
        if (struct if_nameindex* list = if_nameindex()) {
            for (struct if_nameindex* i = list; i->if_index != 0; ++i)
                s->socket.set_option(net::ip::multicast::join_group(group, i->if_index), ec);
            if_freenameindex(list);
        }
#else
        s->socket.set_option(net::ip::multicast::join_group(group), ec);
#endif
    }
    m_port = s->socket.local_endpoint(ec).port();
    m_sockets.push_back(s);
    Receive(s);
    return true;
}

bool Discovery::Start(bool everywhere, const net::ip::address& address, bool ipv4, bool ipv6, int port,
                      int httpPort, std::string* error) {
    m_answer = nlohmann::json{{"AlpacaPort", httpPort}}.dump();
    m_port = port;
    if (!everywhere) return Open(udp::endpoint(address, static_cast<unsigned short>(port)), false, error);
    if (ipv4 && !Open(udp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port)), false, error))
        return false;
    if (ipv6 && !Open(udp::endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(m_port)), true, error)) {
        Stop();
        return false;
    }
    return true;
}

void Discovery::Stop() {
    error_code ignored;
    for (const auto& s : m_sockets) s->socket.close(ignored);
    m_sockets.clear();
}

void Discovery::Receive(const std::shared_ptr<Socket>& s) {
    s->socket.async_receive_from(net::buffer(s->packet), s->from, [this, s](error_code ec, std::size_t n) {
        if (ec == net::error::operation_aborted || !s->socket.is_open()) return;
        if (!ec && n >= kQuestionSize && std::memcmp(s->packet.data(), kQuestion, kQuestionSize) == 0) {
            // One small datagram: sent at once, or dropped if the socket is
            // full, as the asker retries.
            error_code ignored;
            s->socket.non_blocking(true, ignored);
            s->socket.send_to(net::buffer(m_answer), s->from, 0, ignored);
        }
        Receive(s);  // anything else gets no answer
    });
}

}  // namespace zelalpaca
