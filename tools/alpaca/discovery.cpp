#include "discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace zelalpaca {

namespace {

const char kQuestion[] = "alpacadiscovery1";
constexpr size_t kQuestionSize = sizeof kQuestion - 1;
const char kIpv6Group[] = "ff12::a1:9aca";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

int OpenSocket(int family, std::string* error) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = Errno("cannot open the discovery socket");
        return -1;
    }
    // Other Alpaca servers on this host listen on the same port.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    return fd;
}

int BoundPort(int fd) {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

}  // namespace

Discovery::~Discovery() { Stop(); }

bool Discovery::Start(const std::string& address, int port, int httpPort, std::string* error) {
    m_httpPort = httpPort;
    const bool everywhere = address.empty() || address == "0.0.0.0" || address == "::";
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = !everywhere && inet_pton(AF_INET, address.c_str(), &v4) == 1;
    const bool isV6 = !everywhere && !isV4 && inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    if (!everywhere && !isV4 && !isV6) {
        *error = "discovery needs a numeric address to listen on, not " + address;
        return false;
    }
    if (everywhere || isV4) {
        const int fd = OpenSocket(AF_INET, error);
        if (fd < 0) return false;
        m_sockets.push_back(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr = everywhere ? in_addr{htonl(INADDR_ANY)} : v4;
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            *error = Errno("cannot listen for discovery on UDP port " + std::to_string(port));
            Stop();
            return false;
        }
        port = BoundPort(fd);
    }
    if (everywhere || isV6) {
        std::string v6error;
        const int fd = OpenSocket(AF_INET6, &v6error);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        sa.sin6_addr = everywhere ? in6addr_any : v6;
        // A host without IPv6 still answers over IPv4.
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            m_sockets.push_back(fd);
            if (everywhere) {
                ipv6_mreq group{};
                inet_pton(AF_INET6, kIpv6Group, &group.ipv6mr_multiaddr);
                // Every interface that has IPv6 joins the group.
                if (struct if_nameindex* list = if_nameindex()) {
                    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
                        group.ipv6mr_interface = i->if_index;
                        setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group);
                    }
                    if_freenameindex(list);
                }
            }
            port = BoundPort(fd);
        } else if (fd >= 0) {
            close(fd);
            if (isV6) {
                *error = Errno("cannot listen for discovery on UDP port " + std::to_string(port));
                Stop();
                return false;
            }
        }
    }
    m_port = port;
    if (pipe2(m_wake, O_CLOEXEC) != 0) {
        *error = Errno("cannot start discovery");
        Stop();
        return false;
    }
    m_thread = std::thread([this] { Loop(); });
    return true;
}

void Discovery::Stop() {
    if (m_thread.joinable()) {
        const char stop = 1;
        (void)!write(m_wake[1], &stop, 1);
        m_thread.join();
    }
    for (int fd : m_sockets) close(fd);
    m_sockets.clear();
    for (int& fd : m_wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void Discovery::Loop() {
    const std::string answer = nlohmann::json{{"AlpacaPort", m_httpPort}}.dump();
    std::vector<pollfd> fds;
    fds.push_back({m_wake[0], POLLIN, 0});
    for (int fd : m_sockets) fds.push_back({fd, POLLIN, 0});
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            char packet[1500];
            sockaddr_storage from{};
            socklen_t fromSize = sizeof from;
            const ssize_t n = recvfrom(fds[i].fd, packet, sizeof packet, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (n < static_cast<ssize_t>(kQuestionSize) || std::memcmp(packet, kQuestion, kQuestionSize) != 0)
                continue;  // anything else gets no answer
            sendto(fds[i].fd, answer.data(), answer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                   fromSize);
        }
    }
}

}  // namespace zelalpaca
