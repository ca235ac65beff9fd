#include "stdin_guard.h"

#include <expat.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace zelindi {

namespace {

// The stream has no root element: the parser is given one of its own first,
// so that each top-level element is one message.
constexpr char kRoot[] = "<indi>";
constexpr size_t kRootLen = sizeof kRoot - 1;

}  // namespace

// Finds the end of a dropped message's element without building anything:
// a count of open elements and where in the markup the bytes are, so any
// depth and size costs nothing. Tags, end tags, empty-element tags, quoted
// attribute values, comments, CDATA sections, processing instructions and
// declarations are told apart; nothing inside a dropped message is ever
// taken as a message of its own.
class ElementSkipper {
public:
    void Begin(int open) {
        open_ = open;
        mode_ = kText;
        // With none open, the next tag is the dropped element's own.
        active_ = true;
    }
    bool active() const { return active_; }

    // Bytes of data used up to the end of the element (all of them while
    // it goes on).
    size_t Feed(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (Step(data[i])) {
                active_ = false;
                return i + 1;
            }
        }
        return size;
    }

private:
    enum Mode { kText, kLt, kStartTag, kEndTag, kQuote, kBang, kComment, kCdata, kPi, kDecl };

    // True when c ends the element.
    bool Step(char c) {
        switch (mode_) {
            case kText:
                if (c == '<') mode_ = kLt;
                return false;
            case kLt:
                mode_ = c == '/' ? kEndTag : c == '?' ? kPi : c == '!' ? kBang : kStartTag;
                bang_.clear();
                last_ = c;
                return false;
            case kStartTag:
                if (c == '"' || c == '\'') {
                    quote_ = c;
                    mode_ = kQuote;
                } else if (c == '>') {
                    mode_ = kText;
                    if (last_ != '/') ++open_;
                    return open_ <= 0;
                }
                last_ = c;
                return false;
            case kQuote:
                if (c == quote_) {
                    mode_ = kStartTag;
                    last_ = c;
                }
                return false;
            case kEndTag:
                if (c == '>') {
                    mode_ = kText;
                    return --open_ <= 0;
                }
                return false;
            case kBang:
                bang_ += c;
                if (bang_ == "--") {
                    mode_ = kComment;
                    bang_.clear();
                } else if (bang_ == "[CDATA[") {
                    mode_ = kCdata;
                    bang_.clear();
                } else if (std::string("--").compare(0, bang_.size(), bang_) != 0 &&
                           std::string("[CDATA[").compare(0, bang_.size(), bang_) != 0) {
                    mode_ = c == '>' ? kText : kDecl;
                }
                return false;
            case kComment:
            case kCdata:
            case kPi: {
                // The last two bytes before '>' end it: "--", "]]" or "?".
                const bool ends =
                    c == '>' && (mode_ == kPi ? last_ == '?' : bang_ == (mode_ == kComment ? "--" : "]]"));
                bang_ = bang_.size() == 2 ? bang_.substr(1) + c : bang_ + c;
                last_ = c;
                if (ends) mode_ = kText;
                return false;
            }
            case kDecl:
                if (c == '>') mode_ = kText;
                return false;
        }
        return false;
    }

    int open_ = 0;
    Mode mode_ = kText;
    bool active_ = false;
    char quote_ = '"';
    char last_ = 0;
    std::string bang_;
};

struct MessageGuard::State {
    std::function<void(const std::string&)> pass;
    std::function<void(const std::string&)> drop;
    XML_Parser parser = nullptr;
    // Bytes given to the parser since the root, from offset base on.
    std::string held;
    long long base = 0;
    int depth = -1;        // below the root; -1 before the root
    long long start = -1;  // offset of the message under way
    std::string problem;   // why the message under way is dropped, when it is
    bool fatal = false;    // the parser was stopped: start afresh past the fault

    static void OnStart(void* self, const XML_Char* name, const XML_Char** attributes) {
        static_cast<State*>(self)->Start(name, attributes);
    }
    static void OnEnd(void* self, const XML_Char*) { static_cast<State*>(self)->End(); }
    static void OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<State*>(self)->Stop("a document type declaration");
    }

    void Stop(const std::string& why) {
        if (problem.empty()) problem = why;
        fatal = true;
        XML_StopParser(parser, XML_FALSE);
    }

    void Start(const XML_Char* name, const XML_Char** attributes) {
        if (depth < 0) {  // the parser's own root
            depth = 0;
            return;
        }
        if (depth == 0) {
            start = XML_GetCurrentByteIndex(parser);
            problem.clear();
        }
        ++depth;
        if (std::strlen(name) > kMaxNameBytes && problem.empty())
            problem = "an element name of " + std::to_string(std::strlen(name)) + " bytes";
        for (int i = 0; attributes[i] != nullptr && problem.empty(); i += 2) {
            if (std::strlen(attributes[i]) > kMaxNameBytes)
                problem = "an attribute name of " + std::to_string(std::strlen(attributes[i])) + " bytes";
            else if (std::strlen(attributes[i + 1]) > kMaxValueBytes)
                problem = "an attribute value of " + std::to_string(std::strlen(attributes[i + 1])) + " bytes";
        }
        lastEventEnd = XML_GetCurrentByteIndex(parser) + XML_GetCurrentByteCount(parser);
        if (depth > kMaxDepth) {
            // The rest of the message is skipped whole, from past this tag
            // on; an empty element's tag closes itself.
            const bool empty = lastEventEnd - 2 >= base && held[static_cast<size_t>(lastEventEnd - 2 - base)] == '/';
            SkipFrom(lastEventEnd, empty ? depth - 1 : depth);
            Stop("elements nested deeper than " + std::to_string(kMaxDepth));
        }
    }

    // The message under way is dropped whole: from offset at on, the bytes
    // up to the end of its element are skipped, with open elements still
    // open there.
    void SkipFrom(long long at, int open) {
        skipAt = at;
        skip.Begin(open);
    }

    void End() {
        lastEventEnd = XML_GetCurrentByteIndex(parser) + XML_GetCurrentByteCount(parser);
        if (--depth > 0) return;
        if (depth < 0) {
            // An end tag with nothing open closed the parser's root.
            resumeAt = XML_GetCurrentByteIndex(parser) + XML_GetCurrentByteCount(parser);
            Stop("an end tag with no element open");
            return;
        }
        const long long end = XML_GetCurrentByteIndex(parser) + XML_GetCurrentByteCount(parser);
        if (problem.empty() && end - start > static_cast<long long>(kMaxMessageBytes))
            problem = "a message over " + std::to_string(kMaxMessageBytes) + " bytes";
        if (problem.empty() && start >= base)
            pass(held.substr(static_cast<size_t>(start - base), static_cast<size_t>(end - start)));
        else if (!problem.empty())
            drop(problem);
        problem.clear();
        start = -1;
        lastEnd = end;
    }

    void Reset() {
        if (parser != nullptr) XML_ParserFree(parser);
        // Read as Latin-1, in which every byte is a character: clients such as
        // KStars send Latin-1 text, which the driver takes (and stores as
        // UTF-8), so only the structure is checked here, never the encoding.
        parser = XML_ParserCreate("ISO-8859-1");
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &State::OnStart, &State::OnEnd);
        XML_SetStartDoctypeDeclHandler(parser, &State::OnDoctype);
        // A message is handled as soon as its last byte is in, not when more
        // input follows: a client waits for the answer before it sends more.
        XML_SetReparseDeferralEnabled(parser, XML_FALSE);
        depth = -1;
        start = -1;
        problem.clear();
        fatal = false;
        resumeAt = -1;
        skipAt = -1;
        held.clear();
        XML_Parse(parser, kRoot, static_cast<int>(kRootLen), XML_FALSE);
        base = lastEnd = lastEventEnd = static_cast<long long>(kRootLen);
    }

    // Gives the parser bytes. After a fault, *replay holds the bytes to
    // give a fresh parser, from one past where the fault's message began.
    bool Parse(const char* data, size_t size, std::string* replay) {
        held.append(data, size);
        const XML_Status status = XML_Parse(parser, data, static_cast<int>(size), XML_FALSE);
        long long at = -1;
        if (status == XML_STATUS_OK && !fatal) {
            // Kept: the message under way, or what follows the last one (a
            // tag not yet complete).
            const long long keep = start >= 0 ? start : lastEnd;
            if (keep > base) {
                held.erase(0, static_cast<size_t>(keep - base));
                base = keep;
            }
            if (held.size() <= kMaxMessageBytes) return true;
            drop("a message over " + std::to_string(kMaxMessageBytes) + " bytes");
            SkipFrom(lastEventEnd, depth > 0 ? depth : 0);
            at = skipAt - 1;
        } else if (skipAt >= 0) {
            drop(problem);
            at = skipAt - 1;
        } else {
            if (!fatal) problem = std::string("malformed XML (") + XML_ErrorString(XML_GetErrorCode(parser)) + ")";
            drop(problem);
            // Resumed one byte into the message at fault, or where the fault
            // is when it lies between messages (past it, when nothing was
            // taken at all).
            at = resumeAt >= 0 ? resumeAt - 1 : start >= 0 ? start : XML_GetCurrentByteIndex(parser) - 1;
            if (at < base) at = base;
        }
        const size_t from = static_cast<size_t>(at + 1 - base);
        *replay = from < held.size() ? held.substr(from) : std::string();
        Reset();
        return false;
    }

    long long lastEnd = 0;       // offset just past the last complete message
    long long resumeAt = -1;     // where a handler that stopped the parser wants it resumed
    long long lastEventEnd = 0;  // offset just past the last tag the parser reported
    long long skipAt = -1;       // where the skipping of a dropped message starts
    ElementSkipper skip;
};

MessageGuard::MessageGuard(std::function<void(const std::string&)> pass, std::function<void(const std::string&)> drop)
    : state_(std::make_unique<State>()) {
    state_->pass = std::move(pass);
    state_->drop = std::move(drop);
    state_->Reset();
}

MessageGuard::~MessageGuard() {
    if (state_->parser != nullptr) XML_ParserFree(state_->parser);
}

size_t MessageGuard::Held() const { return state_->held.size(); }

void MessageGuard::Feed(const char* data, size_t size) {
    std::string replay;
    bool resync = false;
    while (size > 0) {
        // A dropped message is skipped to its end; what follows is read
        // afresh.
        if (state_->skip.active()) {
            const size_t used = state_->skip.Feed(data, size);
            data += used;
            size -= used;
            if (state_->skip.active()) return;
            resync = false;
            continue;
        }
        // After a fault the next message begins at the next '<'.
        if (resync) {
            const void* lt = std::memchr(data, '<', size);
            if (lt == nullptr) return;
            const size_t skip = static_cast<size_t>(static_cast<const char*>(lt) - data);
            data += skip;
            size -= skip;
            resync = false;
        }
        std::string next;
        if (state_->Parse(data, size, &next)) return;
        replay.swap(next);
        data = replay.data();
        size = replay.size();
        resync = true;
    }
}

namespace {

bool IsGetProperties(const std::string& message) { return message.compare(0, 14, "<getProperties") == 0; }

}  // namespace

void OutQueue::Add(const std::string& message) {
    if (IsGetProperties(message)) {
        for (auto it = messages_.rbegin(); it != messages_.rend() && IsGetProperties(*it); ++it)
            if (*it == message) return;
    }
    if (IsGetProperties(message)) ++requests_;
    messages_.push_back(message);
    bytes_ += message.size() + 1;
}

std::string OutQueue::Take() {
    std::string out;
    out.reserve(bytes_);
    for (const std::string& m : messages_) out += m + "\n";
    messages_.clear();
    bytes_ = 0;
    requests_ = 0;
    return out;
}

void StartStdinGuard() {
    // The input as indiserver gave it, kept on a descriptor of the guard's own.
    const int input = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int fds[2];
    if (input < 0 || pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "indi_zel_wheel: no guard on the input: %s\n", std::strerror(errno));
        if (input >= 0) close(input);
        return;
    }
    // libindi reads descriptor 0: from now on the pipe.
    dup2(fds[0], 0);
    close(fds[0]);
    // One page: the pipe is writable only once libindi has read it all.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    const int out = fds[1];
    std::thread([input, out] {
        unsigned long dropped = 0;
        auto writeAll = [out](const std::string& message) {
            const char* p = message.data();
            size_t left = message.size();
            while (left > 0) {
                const ssize_t n = write(out, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                p += n;
                left -= static_cast<size_t>(n);
            }
        };
        // Messages wait in the queue while libindi has not read what it was
        // given: the pipe holds one page, so it is writable only when empty.
        // Past a bound the queue stops reading the server until it is taken.
        constexpr size_t kQueueBound = 1 << 20;
        OutQueue queue;
        MessageGuard guard([&](const std::string& message) { queue.Add(message); },
                           [&](const std::string& why) {
                               // Said for the first few and then for every thousandth, so that a
                               // client that sends nothing else cannot fill the server's log.
                               ++dropped;
                               if (dropped <= 10 || dropped % 1000 == 0)
                                   std::fprintf(stderr,
                                                "indi_zel_wheel: dropped a message from the server: %s (%lu so far)\n",
                                                why.c_str(), dropped);
                           });
        char buf[16384];
        using Clock = std::chrono::steady_clock;
        Clock::time_point requestSince;  // when the first request of the queue came
        for (bool open = true; open || !queue.empty();) {
            const bool reading = open && queue.bytes() < kQueueBound;
            int waitMs = -1;
            if (queue.hasRequest() && open) {
                const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - requestSince);
                waitMs = held.count() >= kRequestWindowMs ? 0 : static_cast<int>(kRequestWindowMs - held.count());
            }
            const bool due = !queue.empty() && waitMs <= 0;
            pollfd fds[2] = {{input, POLLIN, 0}, {out, POLLOUT, 0}};
            const nfds_t count = (reading ? 1 : 0) + (due ? 1 : 0);
            const int n = poll(reading ? fds : fds + 1, count, due ? -1 : waitMs);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (due && fds[1].revents != 0) writeAll(queue.Take());
            if (!reading || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = read(input, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                open = false;
                if (!queue.empty()) writeAll(queue.Take());
                continue;
            }
            const bool hadRequest = queue.hasRequest();
            guard.Feed(buf, static_cast<size_t>(got));
            // Feed fills the queue: a request may have come with these bytes.
            // cppcheck-suppress incorrectLogicOperator
            if (!hadRequest && queue.hasRequest()) requestSince = Clock::now();
        }
        // End of input: libindi sees it too, and ends the driver.
        close(out);
        close(input);
    }).detach();  // reads for the life of the process
}

}  // namespace zelindi
