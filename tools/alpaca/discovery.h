// Alpaca discovery: answers a datagram starting with "alpacadiscovery1" on the
// discovery port with {"AlpacaPort": <HTTP port>}, sent back to its sender
// alone. The socket shares the port with other Alpaca servers on the host.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace zelalpaca {

class Discovery {
public:
    ~Discovery();

    // Listens on port (0: any free port) at address: "0.0.0.0" or "::" or
    // empty for every interface (IPv4 broadcasts, and the IPv6 group
    // ff12::a1:9aca), or one IPv4/IPv6 address only.
    bool Start(const std::string& address, int port, int httpPort, std::string* error);
    void Stop();
    // The port actually listened on.
    int port() const { return m_port; }

private:
    void Loop();

    std::vector<int> m_sockets;
    int m_wake[2] = {-1, -1};
    int m_httpPort = 0;
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace zelalpaca
