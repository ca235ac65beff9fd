// Locks that are handed over in the order their callers asked for them.
//
// A plain mutex lets a thread that releases and asks again at once win over a
// thread that has waited all along, so a caller in a loop can keep another out
// for good. These take a ticket on arrival and serve tickets in turn: a waiter
// waits at most for those that arrived before it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zel {

// N independent ticket locks that share one mutex and one condition variable,
// for a block of locks that are seldom contended all at once.
template <int N>
class FifoLockSet {
public:
    void lock(int i) {
        std::unique_lock<std::mutex> guard(m_mutex);
        const uint32_t ticket = m_next[i]++;
        if (ticket == m_serving[i]) return;
        ++m_waiters;
        m_turn.wait(guard, [&] { return m_serving[i] == ticket; });
        --m_waiters;
    }

    bool try_lock(int i) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_next[i] != m_serving[i]) return false;
        ++m_next[i];
        return true;
    }

    void unlock(int i) {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_serving[i];
        if (m_waiters > 0) m_turn.notify_all();
    }

    // Callers that asked for lock i and do not hold it yet (for tests and
    // diagnostics: the answer may be stale at once).
    int Queued(int i) {
        std::lock_guard<std::mutex> guard(m_mutex);
        const uint32_t asked = m_next[i] - m_serving[i];
        return asked > 0 ? static_cast<int>(asked - 1) : 0;
    }

    // Holds lock i for a scope.
    class Hold {
    public:
        Hold(FifoLockSet& set, int i) : m_set(set), m_i(i) { m_set.lock(m_i); }
        ~Hold() { m_set.unlock(m_i); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        FifoLockSet& m_set;
        int m_i;
    };

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    // Tickets wrap around harmlessly: only equality is ever asked.
    uint32_t m_next[N] = {};
    uint32_t m_serving[N] = {};
    int m_waiters = 0;
};

// One ticket lock (BasicLockable, so std::lock_guard takes it).
class FifoMutex {
public:
    void lock() { m_lock.lock(0); }
    bool try_lock() { return m_lock.try_lock(0); }
    void unlock() { m_lock.unlock(0); }
    int Queued() { return m_lock.Queued(0); }

private:
    FifoLockSet<1> m_lock;
};

// A ticket lock that the thread holding it may take again.
class FifoRecursiveMutex {
public:
    void lock() {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(m_mutex);
        if (m_depth > 0 && m_owner == me) {
            ++m_depth;
            return;
        }
        const uint32_t ticket = m_next++;
        if (ticket != m_serving) {
            ++m_waiters;
            m_turn.wait(guard, [&] { return m_serving == ticket; });
            --m_waiters;
        }
        m_owner = me;
        m_depth = 1;
    }

    bool try_lock() {
        const std::thread::id me = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_depth > 0 && m_owner == me) {
            ++m_depth;
            return true;
        }
        if (m_next != m_serving) return false;
        ++m_next;
        m_owner = me;
        m_depth = 1;
        return true;
    }

    void unlock() {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (--m_depth > 0) return;
        m_owner = std::thread::id();
        ++m_serving;
        if (m_waiters > 0) m_turn.notify_all();
    }

    // Threads waiting for their turn (for tests and diagnostics).
    int Queued() {
        std::lock_guard<std::mutex> guard(m_mutex);
        const uint32_t asked = m_next - m_serving;
        return asked > 0 ? static_cast<int>(asked - 1) : 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::thread::id m_owner;
    int m_depth = 0;
    uint32_t m_next = 0;
    uint32_t m_serving = 0;
    int m_waiters = 0;
};

}  // namespace zel
