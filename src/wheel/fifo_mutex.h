// Locks that are handed over in the order their callers asked for them.
//
// A plain mutex lets a thread that releases and asks again at once win over a
// thread that has waited all along, so a caller in a loop can keep another out
// for good. These queue their waiters on arrival and hand the lock straight to
// the first in the queue: a waiter waits at most for those that arrived before
// it, and a release wakes that one waiter only. Waking every waiter to let each
// see whose turn it is would cost a context switch per waiter and per release.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zel {

namespace fifo_detail {

// One waiting thread, on its own stack while it waits; its own condition
// variable, so that a hand-over wakes it and nobody else.
struct Waiter {
    std::condition_variable turn;
    Waiter* next = nullptr;
    bool granted = false;
};

// The state of one lock; every member is used under the owner's mutex.
class Queue {
public:
    // Returns with the lock held; `guard` holds the owner's mutex throughout,
    // except while the caller sleeps.
    void Acquire(std::unique_lock<std::mutex>& guard) {
        if (!m_held) {
            m_held = true;
            return;
        }
        Waiter me;
        if (m_tail)
            m_tail->next = &me;
        else
            m_head = &me;
        // The waiter is unlinked by the hand-over that grants it, before it returns.
        // cppcheck-suppress danglingLifetime
        m_tail = &me;
        ++m_queued;
        while (!me.granted) me.turn.wait(guard);
    }

    bool TryAcquire() {
        if (m_held) return false;
        m_held = true;
        return true;
    }

    // Hands the lock to the first waiter, or frees it when none waits. The
    // notification is given with the mutex held: the waiter cannot see its
    // grant, return and end its condition variable's life before it.
    void Release() {
        Waiter* next = m_head;
        if (!next) {
            m_held = false;
            return;
        }
        m_head = next->next;
        if (!m_head) m_tail = nullptr;
        --m_queued;
        next->granted = true;  // the lock stays held: it is the waiter's now
        next->turn.notify_one();
    }

    int Queued() const { return m_queued; }

private:
    Waiter* m_head = nullptr;
    Waiter* m_tail = nullptr;
    int m_queued = 0;
    bool m_held = false;
};

}  // namespace fifo_detail

// N independent FIFO locks that share one mutex, for a block of locks that are
// seldom contended all at once.
template <int N>
class FifoLockSet {
public:
    void lock(int i) {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_locks[i].Acquire(guard);
    }

    bool try_lock(int i) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_locks[i].TryAcquire();
    }

    void unlock(int i) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_locks[i].Release();
    }

    // Callers that asked for lock i and do not hold it yet (for tests and
    // diagnostics: the answer may be stale at once).
    int Queued(int i) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_locks[i].Queued();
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
    fifo_detail::Queue m_locks[N];
};

// One FIFO lock (BasicLockable, so std::lock_guard takes it).
class FifoMutex {
public:
    void lock() { m_lock.lock(0); }
    bool try_lock() { return m_lock.try_lock(0); }
    void unlock() { m_lock.unlock(0); }
    int Queued() { return m_lock.Queued(0); }

private:
    FifoLockSet<1> m_lock;
};

// A FIFO lock that the thread holding it may take again.
class FifoRecursiveMutex {
public:
    void lock() {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(m_mutex);
        if (m_depth > 0 && m_owner == me) {
            ++m_depth;
            return;
        }
        m_queue.Acquire(guard);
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
        if (!m_queue.TryAcquire()) return false;
        m_owner = me;
        m_depth = 1;
        return true;
    }

    void unlock() {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (--m_depth > 0) return;
        m_owner = std::thread::id();
        m_queue.Release();
    }

    // Threads waiting for their turn (for tests and diagnostics).
    int Queued() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_queue.Queued();
    }

private:
    std::mutex m_mutex;
    std::thread::id m_owner;
    int m_depth = 0;
    fifo_detail::Queue m_queue;
};

}  // namespace zel
