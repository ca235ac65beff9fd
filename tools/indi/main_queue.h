// Work handed to the INDI event loop from other threads. Only the event
// loop's thread may talk to the clients, so the wheels' threads hand it what
// is to be published through this queue; a pipe watched by the event loop
// wakes it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace zelindi {

class MainQueue {
public:
    // Created on the event loop's thread (at the driver's start).
    static MainQueue& instance();
    // From any thread: fn runs on the event loop's thread, in order of posting.
    void post(std::function<void()> fn);

private:
    MainQueue();
    static void onReadable(int fd, void* self);
    void drain();

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool woken_ = false;  // a wake-up byte is in the pipe and not yet read
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace zelindi
