/*
 * Runs one thread that polls the caller's descriptor beside an eventfd, which the destructor
 * writes to end the wait. The object closes only the eventfd; fd stays the caller's.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fd_watch.h"

namespace zel::frontend {

std::unique_ptr<FdWatch> FdWatch::Start(int fd, std::function<void()> ready, std::string* error) {
    const int stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<FdWatch>(new FdWatch(fd, stopFd, std::move(ready)));
}

FdWatch::FdWatch(int fd, int stopFd, std::function<void()> ready) : fd_(fd), stopFd_(stopFd), ready_(std::move(ready)) {
    // Started in the body, once the members Run reads are set.
    thread_ = std::thread([this] { Run(); });
}

FdWatch::~FdWatch() {
    const uint64_t one = 1;
    while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Waits for a running ready() too, so ready() must not destroy this object.
    thread_.join();
    close(stopFd_);
}

void FdWatch::Run() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        // poll returns at once while input is left, so ready() has to drain the descriptor or the
        // loop spins.
        if (fds[0].revents != 0) ready_();
    }
}

}  // namespace zel::frontend
