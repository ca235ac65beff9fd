// Alpaca discovery: answers a datagram starting with "alpacadiscovery1" on the
// discovery port with {"AlpacaPort": <HTTP port>}, sent back to its sender
// alone. It runs on the server's loop, on the address families the HTTP side
// listens on, so an advertised port always answers. The sockets share the
// port with other Alpaca servers on the host. On Linux the answer leaves by
// the interface the question came in on, from that interface's address, and
// only to an asker this host has a route to there; a server on one address
// answers on that address's interface alone.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zelalpaca {

namespace net = boost::asio;

class Discovery {
public:
    explicit Discovery(net::io_context& loop) : m_loop(loop) {}
    ~Discovery() { Stop(); }

    // Listens on port (0: any free port). everywhere: the wildcard of each
    // family asked for (IPv4 broadcasts; the IPv6 group ff12::a1:9aca);
    // otherwise questions to the one address (and broadcasts and the group on
    // its interface).
    bool Start(bool everywhere, const net::ip::address& address, bool ipv4, bool ipv6, int port, int httpPort,
               std::string* error);
    void Stop();
    // The port actually listened on.
    int port() const { return m_port; }

private:
    struct Socket;
    // groupInterface: the one interface that joins the IPv6 group (0: all).
    bool Open(const net::ip::udp::endpoint& at, bool joinGroup, unsigned groupInterface, std::string* error);
    void Receive(const std::shared_ptr<Socket>& socket);
#ifndef _WIN32
    void Answer(const std::shared_ptr<Socket>& socket, const sockaddr_storage& asker, socklen_t length,
                unsigned arrival);
#endif

    net::io_context& m_loop;
    std::vector<std::shared_ptr<Socket>> m_sockets;
    std::string m_answer;
    // Listening on one address: answers only on its interface, from it.
    net::ip::address m_only;
    bool m_onlySet = false;
    int m_port = 0;
};

}  // namespace zelalpaca
