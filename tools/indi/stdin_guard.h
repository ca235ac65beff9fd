// A guard between the driver's standard input (indiserver, and through it
// every client) and libindi's own reader. The driver reads its input itself,
// on a thread of its own, checks each message with expat and passes on only
// messages that are well-formed XML within these bounds; a bad message is
// logged and dropped, and the driver stays up. libindi then reads a pipe
// that carries sound messages only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelindi {

// The bounds of one message.
constexpr size_t kMaxNameBytes = 64;     // element and attribute names
constexpr size_t kMaxValueBytes = 4096;  // one attribute's value
constexpr int kMaxDepth = 8;             // elements inside one another, the message's own included
constexpr size_t kMaxMessageBytes = 256 * 1024;

// Splits a byte stream of top-level XML elements into messages and checks
// each one. Feed it bytes as they come; sound messages go to pass, the
// reason for each dropped one to drop.
class MessageGuard {
public:
    MessageGuard(std::function<void(const std::string&)> pass, std::function<void(const std::string&)> drop);
    ~MessageGuard();
    MessageGuard(const MessageGuard&) = delete;
    MessageGuard& operator=(const MessageGuard&) = delete;

    void Feed(const char* data, size_t size);
    // Bytes held for a message not yet complete.
    size_t Held() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The messages that wait for libindi to read what it was given before. A
// getProperties request is left out when an identical one waits among the
// requests at the end of the queue: its answer (which the server gives every
// client that asked) is the same and no older, so a client that floods the
// driver with requests cannot queue work ahead of a move, nor fill the
// server's queues to its clients with answers. Every other message, and the
// order of all, is kept. A request waits kRequestWindowMs before it goes, so
// that repeats coming one by one are taken together.
class OutQueue {
public:
    void Add(const std::string& message);
    // Everything waiting, a line each, in order; the queue is then empty.
    std::string Take();
    bool empty() const { return messages_.empty(); }
    // Whether a getProperties request waits.
    bool hasRequest() const { return requests_ > 0; }
    size_t bytes() const { return bytes_; }

private:
    std::vector<std::string> messages_;
    size_t bytes_ = 0;
    size_t requests_ = 0;
};

constexpr int kRequestWindowMs = 50;

// Puts the guard in front of libindi: standard input becomes a pipe fed by
// the guard's thread. Runs before libindi's main, at the driver's load.
void StartStdinGuard();

}  // namespace zelindi
