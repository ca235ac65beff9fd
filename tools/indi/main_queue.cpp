/*
 * Each post queues a function under the mutex and writes a byte to the pipe unless one is pending;
 * the event loop then calls onReadable, and drain runs the queued work.
 */
#include "main_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <indidevapi.h>

namespace zelindi {

MainQueue& MainQueue::instance() {
    // Never destroyed: wheel threads may post until the process ends.
    static MainQueue* queue = new MainQueue();
    return *queue;
}

MainQueue::MainQueue() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("indi_zel_wheel: pipe");
        std::abort();
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    IEAddCallback(readFd_, &MainQueue::onReadable, this);
}

void MainQueue::post(std::function<void()> fn) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
        wake = !woken_;
        woken_ = true;
    }
    if (wake) {
        const char byte = 1;
        // The pipe holds at most the one byte this flag lets through.
        while (write(writeFd_, &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

void MainQueue::onReadable(int, void* self) { static_cast<MainQueue*>(self)->drain(); }

void MainQueue::drain() {
    char bytes[64];
    // Emptied before woken_ is cleared: in the other order a new post's byte could be swallowed
    // here, leaving the flag set and the loop asleep.
    while (read(readFd_, bytes, sizeof bytes) > 0) {
    }
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work.swap(queue_);
        woken_ = false;
    }
    // Run without the lock, so that fn may itself post.
    for (auto& fn : work) fn();
}

}  // namespace zelindi
