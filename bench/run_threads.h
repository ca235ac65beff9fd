// Starts k threads together and times them to the last one's end; shared by
// the scaling benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zel {
namespace bench {

// Runs fn(t) `calls` times on each of k threads started together and returns
// the seconds from the common start to the last thread's end. Calls for which
// fn returns false are added to *failures.
template <typename Fn>
double RunThreads(int k, int calls, Fn fn, std::atomic<int>* failures) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < k; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            int bad = 0;
            for (int i = 0; i < calls; ++i) bad += fn(t) ? 0 : 1;
            if (bad) failures->fetch_add(bad);
        });
    }
    while (ready.load() < k) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true);
    for (auto& th : threads) th.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
}  // namespace zel
