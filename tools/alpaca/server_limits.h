// What one client can make zel-alpaca hold: every bound of the HTTP layer,
// in one place, so the documentation and the tests read the same numbers.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelalpaca::limits {

// Request line plus header fields, in bytes (through the blank line that
// ends them), and the number of fields. Trailer fields after a chunked body
// have the same bounds of their own.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxHeaderFields = 100;
// One header or trailer field, its name and value together.
constexpr std::size_t kMaxFieldBytes = 8 * 1024;
// A request body (form-encoded PUTs and setup POSTs are far smaller).
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// From the first byte of a request (or from accept, for a connection's first
// request) to its last header line; then the same again for its body.
constexpr std::chrono::seconds kHeadDeadline{10};
constexpr std::chrono::seconds kBodyDeadline{10};
// A keep-alive connection with no request under way is closed after this.
constexpr std::chrono::seconds kIdleKeepAlive{30};
// A reply the client does not read is given up after this; checked when the
// connection's timer next fires, so at the latest after the idle limit.
constexpr std::chrono::seconds kWriteDeadline{10};
// Open connections, in all and from one client address (an IPv6 client by
// its /64). When either is reached, a new connection takes the place of the
// keep-alive connection (of that address) that has waited longest for its
// next request; with none waiting, it is answered 503 and closed.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxConnectionsPerPeer = 64;
// Connections being answered 503 at once; past that a new one is closed unanswered.
constexpr std::size_t kMaxRefusals = 64;
// A connection closed after a refusal drains what its client still sends for
// this long, so the client reads the refusal and not a reset.
constexpr std::chrono::seconds kLingerDeadline{2};
// After accept fails (no descriptors left), the pause before the next accept.
constexpr std::chrono::milliseconds kAcceptRetry{200};
// A request that needs the wheels (the device list, a device member, a
// setup page) waits at most this long for them to be read: at start, and
// after a device change for a device number not yet (or no longer) present.
// Then it is answered with what is known.
constexpr std::chrono::seconds kWheelsReadWait{5};
// Threads that make the library calls requests need, beside the loop thread.
constexpr int kLibraryThreads = 2;

}  // namespace zelalpaca::limits
