#include "discovery.h"

#include <cstring>

#ifndef _WIN32
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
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

bool IsQuestion(const char* data, std::size_t n) {
    return n >= kQuestionSize && std::memcmp(data, kQuestion, kQuestionSize) == 0;
}

#ifndef _WIN32
// The index of the interface that carries address, or 0.
unsigned InterfaceOf(const net::ip::address& address) {
    unsigned index = 0;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    for (struct ifaddrs* i = list; i != nullptr && index == 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        bool same = false;
        if (i->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            const auto& a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
            same = std::memcmp(&a, address.to_v4().to_bytes().data(), 4) == 0;
        } else if (i->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            const auto& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
            same = std::memcmp(&a, address.to_v6().to_bytes().data(), 16) == 0;
        }
        if (same) index = if_nametoindex(i->ifa_name);
    }
    freeifaddrs(list);
    return index;
}

net::ip::address AddressOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        net::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
        return net::ip::address_v4(b);
    }
    if (a.ss_family == AF_INET6) {
        net::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
        return net::ip::address_v6(b);
    }
    return {};
}

// The address this host sends from to reach the asker, as its routes say;
// unspecified when it has no route there.
net::ip::address RouteSource(const sockaddr_storage& asker, socklen_t length) {
    net::ip::address source;
    const int fd = ::socket(asker.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return source;
    sockaddr_storage mine{};
    socklen_t mineLength = sizeof mine;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&asker), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) == 0)
        source = AddressOf(mine);
    ::close(fd);
    return source;
}

// The one control message of a datagram to send: m's control buffer must hold it.
template <class Info>
void PutControl(msghdr* m, int level, int type, const Info& info) {
    cmsghdr* c = CMSG_FIRSTHDR(m);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    m->msg_controllen = CMSG_SPACE(sizeof info);
}
#endif

}  // namespace

struct Discovery::Socket {
    explicit Socket(net::io_context& loop) : socket(loop) {}
    udp::socket socket;
    udp::endpoint from;
    std::array<char, 1500> packet{};
};

bool Discovery::Open(const udp::endpoint& at, bool joinGroup, unsigned groupInterface, std::string* error) {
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
#ifndef _WIN32
        // Each question comes with the interface it arrived on: the answer
        // leaves by that interface, from its address.
        if (!ec && at.address().is_v4())
            s->socket.set_option(net::detail::socket_option::boolean<IPPROTO_IP, IP_PKTINFO>(true), ec);
        if (!ec && at.address().is_v6())
            s->socket.set_option(net::detail::socket_option::boolean<IPPROTO_IPV6, IPV6_RECVPKTINFO>(true), ec);
#endif
    }
    if (!ec) s->socket.bind(at, ec);
    if (ec) {
        *error = "cannot listen for discovery on UDP port " + std::to_string(at.port()) + ": " + ec.message();
        return false;
    }
    if (joinGroup) {
        const auto group = net::ip::make_address_v6(kIpv6Group);
#ifndef _WIN32
        if (groupInterface != 0) {
            s->socket.set_option(net::ip::multicast::join_group(group, groupInterface), ec);
        } else if (struct if_nameindex* list = if_nameindex()) {
            // Every interface that has IPv6 joins the group.
            for (struct if_nameindex* i = list; i->if_index != 0; ++i)
                s->socket.set_option(net::ip::multicast::join_group(group, i->if_index), ec);
            if_freenameindex(list);
        }
#else
        (void)groupInterface;
        s->socket.set_option(net::ip::multicast::join_group(group), ec);
#endif
    }
    m_port = s->socket.local_endpoint(ec).port();
    m_sockets.push_back(s);
    Receive(s);
    return true;
}

bool Discovery::Start(bool everywhere, const net::ip::address& address, bool ipv4, bool ipv6, int port, int httpPort,
                      std::string* error) {
    m_answer = nlohmann::json{{"AlpacaPort", httpPort}}.dump();
    m_port = port;
    const auto at = static_cast<unsigned short>(port);
    if (!everywhere) {
#ifndef _WIN32
        // A socket bound to one address hears no broadcast: listen on the
        // family's wildcard and answer only what arrives on that address's
        // interface, from that address.
        m_only = address;
        m_onlySet = true;
        if (address.is_v4()) return Open(udp::endpoint(net::ip::address_v4::any(), at), false, 0, error);
        const unsigned index = InterfaceOf(address);
        return Open(udp::endpoint(net::ip::address_v6::any(), at), index != 0, index, error);
#else
        return Open(udp::endpoint(address, at), false, 0, error);
#endif
    }
    if (ipv4 && !Open(udp::endpoint(net::ip::address_v4::any(), at), false, 0, error)) return false;
    if (ipv6 && !Open(udp::endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(m_port)), true, 0, error)) {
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

#ifndef _WIN32
void Discovery::Receive(const std::shared_ptr<Socket>& s) {
    s->socket.async_wait(udp::socket::wait_read, [this, s](error_code ec) {
        if (ec == net::error::operation_aborted || !s->socket.is_open()) return;
        // Everything queued is read; anything but a question gets no answer.
        for (;;) {
            sockaddr_storage asker{};
            iovec data{s->packet.data(), s->packet.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr m{};
            m.msg_name = &asker;
            m.msg_namelen = sizeof asker;
            m.msg_iov = &data;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(s->socket.native_handle(), &m, MSG_DONTWAIT);
            if (n < 0) break;
            if (!IsQuestion(s->packet.data(), static_cast<std::size_t>(n))) continue;
            unsigned arrival = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    arrival = static_cast<unsigned>(reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex);
                if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO)
                    arrival = reinterpret_cast<const in6_pktinfo*>(CMSG_DATA(c))->ipi6_ifindex;
            }
            Answer(s, asker, m.msg_namelen, arrival);
        }
        Receive(s);
    });
}

// The asker is answered only where it can use the answer: by the interface
// the question came in on, from an address of that interface it has a
// route to. A question heard on another interface (or from an asker this
// host cannot reach) gets nothing.
void Discovery::Answer(const std::shared_ptr<Socket>& s, const sockaddr_storage& asker, socklen_t length,
                       unsigned arrival) {
    if (arrival == 0) return;
    net::ip::address from = RouteSource(asker, length);
    if (from.is_unspecified()) return;
    // A program on this host asks by loopback whatever address it sends to.
    const bool local = from == AddressOf(asker);
    if (!local && InterfaceOf(from) != arrival) return;
    if (m_onlySet) {
        if (!local && InterfaceOf(m_only) != arrival) return;
        from = m_only;
    }
    iovec data{const_cast<char*>(m_answer.data()), m_answer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_storage*>(&asker);
    m.msg_namelen = length;
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (from.is_v4()) {
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(arrival);
        const auto bytes = from.to_v4().to_bytes();
        std::memcpy(&info.ipi_spec_dst, bytes.data(), 4);
        PutControl(&m, IPPROTO_IP, IP_PKTINFO, info);
    } else {
        in6_pktinfo info{};
        info.ipi6_ifindex = arrival;
        const auto bytes = from.to_v6().to_bytes();
        std::memcpy(&info.ipi6_addr, bytes.data(), 16);
        PutControl(&m, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
    // One small datagram: sent at once, or dropped if the socket is full, as
    // the asker retries.
    (void)::sendmsg(s->socket.native_handle(), &m, MSG_DONTWAIT);
}
#else
void Discovery::Receive(const std::shared_ptr<Socket>& s) {
    s->socket.async_receive_from(net::buffer(s->packet), s->from, [this, s](error_code ec, std::size_t n) {
        if (ec == net::error::operation_aborted || !s->socket.is_open()) return;
        if (!ec && IsQuestion(s->packet.data(), n)) {
            // One small datagram: sent at once, or dropped if the socket is
            // full, as the asker retries.
            error_code ignored;
            s->socket.non_blocking(true, ignored);
            s->socket.send_to(net::buffer(m_answer), s->from, 0, ignored);
        }
        Receive(s);  // anything else gets no answer
    });
}
#endif

}  // namespace zelalpaca
