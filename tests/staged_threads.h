// Threads for tests that stage a scene across several callers: waits with a
// deadline, and a calling thread that is joined with one. A missed deadline
// ends the process, since a stuck thread cannot be joined.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

namespace zel {
namespace test {

// Longest any staged step, or the join of a calling thread, may take. Far
// above what any step needs even under a sanitizer on two loaded cores: a
// safety net, every wait ends at its sign; reaching it means a hang.
constexpr std::chrono::seconds kStageDeadline{60};

[[noreturn]] inline void Hang(const char* what) {
    std::fprintf(stderr, "gave up waiting: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = kStageDeadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A knob for a long soak from the environment (a whole number above 0), or
// the short default: ZEL_STRESS_THREADS, ZEL_STRESS_SECONDS.
inline int Knob(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (*end == 0 && value > 0 && value < 100000) ? static_cast<int>(value) : fallback;
}

// A thread that is joined with a deadline.
class Task {
public:
    explicit Task(std::function<void()> body)
        : m_thread([this, body = std::move(body)] {
              body();
              m_done.store(true);
          }) {}
    ~Task() { Join(); }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    bool Done() const { return m_done.load(); }
    void Join() {
        if (!m_thread.joinable()) return;
        if (!WaitUntil([this] { return Done(); })) Hang("a calling thread did not return");
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};  // declared before the thread that sets it
    std::thread m_thread;
};

}  // namespace test
}  // namespace zel
