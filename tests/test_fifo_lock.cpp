// The FIFO locks behind the guard slots, the lifecycle lock and the wheel's
// exchange lock: handed over in arrival order, straight to the next waiter, so
// a thread that releases and asks again at once never overtakes a waiter; and
// the locks of one set stay independent of each other.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "staged_threads.h"
#include "wheel/fifo_mutex.h"

namespace zel {
namespace test {
namespace {

// One lock of each kind behind one face.
struct Lock {
    std::function<void()> lock, unlock;
    std::function<bool()> tryLock;
    std::function<int()> queued;
};

struct Kind {
    const char* name;
    std::function<std::shared_ptr<void>(Lock*)> make;
    bool recursive;
};

const Kind kKinds[] = {
    {"LockSetSlot",
     [](Lock* l) {
         auto set = std::make_shared<FifoLockSet<4>>();
         constexpr int i = 2;
         *l = {[set] { set->lock(i); }, [set] { set->unlock(i); }, [set] { return set->try_lock(i); },
               [set] { return set->Queued(i); }};
         return set;
     },
     false},
    {"Mutex",
     [](Lock* l) {
         auto m = std::make_shared<FifoMutex>();
         *l = {[m] { m->lock(); }, [m] { m->unlock(); }, [m] { return m->try_lock(); }, [m] { return m->Queued(); }};
         return m;
     },
     false},
    {"RecursiveMutex",
     [](Lock* l) {
         auto m = std::make_shared<FifoRecursiveMutex>();
         *l = {[m] { m->lock(); }, [m] { m->unlock(); }, [m] { return m->try_lock(); }, [m] { return m->Queued(); }};
         return m;
     },
     true},
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class FifoLock : public ::testing::TestWithParam<Kind> {};

// Waiters get the lock in the order they asked for it, and the holder that
// lets it go cannot take it back while one waits.
TEST_P(FifoLock, HandsOverInArrivalOrderWithoutBarging) {
    Lock l;
    const auto keep = GetParam().make(&l);
    constexpr int kWaiters = 6;

    l.lock();
    if (GetParam().recursive) l.lock();  // taken twice, so it needs two releases
    std::mutex orderMutex;
    std::vector<int> order;
    std::atomic<bool> go{false};  // the first waiter keeps the lock until then
    std::vector<std::unique_ptr<Task>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::make_unique<Task>([&, i] {
            l.lock();
            {
                std::lock_guard<std::mutex> guard(orderMutex);
                order.push_back(i);
            }
            if (!WaitUntil([&] { return go.load(); })) Hang("never let go");
            l.unlock();
        }));
        ASSERT_TRUE(WaitUntil([&] { return l.queued() == i + 1; })) << "waiter " << i << " never queued";
    }
    if (GetParam().recursive) {
        l.unlock();  // still held once
        EXPECT_EQ(l.queued(), kWaiters);
        EXPECT_TRUE(l.tryLock());  // the holder may take it again
        l.unlock();
    }
    l.unlock();
    // Handed to waiter 0 at once: never free in between, so the thread that
    // let it go cannot take it back.
    EXPECT_FALSE(l.tryLock());
    EXPECT_EQ(l.queued(), kWaiters - 1);
    go.store(true);
    waiters.clear();  // joins each

    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(l.queued(), 0);
    EXPECT_TRUE(l.tryLock());
    l.unlock();
}

INSTANTIATE_TEST_SUITE_P(FifoLock, FifoLock, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// A release goes to the first waiter on that lock only: waiters on another
// lock of the same set stay queued, and the lock is never free in between.
TEST(FifoLockSet, ReleaseGoesToThatLocksFirstWaiterOnly) {
    FifoLockSet<3> set;
    set.lock(0);
    set.lock(1);
    std::atomic<int> gotZero{0}, gotOne{0};
    std::atomic<bool> go{false};
    Task onZero([&] {
        set.lock(0);
        gotZero.store(1);
        if (!WaitUntil([&] { return go.load(); })) Hang("never let go");
        set.unlock(0);
    });
    std::vector<std::unique_ptr<Task>> onOne;
    for (int i = 0; i < 3; ++i) {
        onOne.push_back(std::make_unique<Task>([&] {
            set.lock(1);
            gotOne.fetch_add(1);
            set.unlock(1);
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return set.Queued(0) == 1 && set.Queued(1) == 3; }));
    EXPECT_TRUE(set.try_lock(2));  // a free lock of the set is not held up
    set.unlock(2);

    set.unlock(0);
    EXPECT_FALSE(set.try_lock(0)) << "the lock was free between holder and waiter";
    EXPECT_TRUE(WaitUntil([&] { return gotZero.load() == 1; }));
    go.store(true);
    onZero.Join();
    EXPECT_EQ(set.Queued(1), 3);
    EXPECT_EQ(gotOne.load(), 0);

    set.unlock(1);
    onOne.clear();
    EXPECT_EQ(gotOne.load(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(set.try_lock(i)) << i;
        set.unlock(i);
    }
}

}  // namespace
}  // namespace test
}  // namespace zel
