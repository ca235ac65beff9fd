// A thread that waits in poll on one descriptor and calls ready() whenever it
// can be read (Linux). It costs nothing while nothing comes; it stops, and its
// thread has ended, when the object is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zel::frontend {

class FdWatch {
public:
    // Null, with *error, when the stop descriptor cannot be made.
    static std::unique_ptr<FdWatch> Start(int fd, std::function<void()> ready, std::string* error);
    ~FdWatch();
    FdWatch(const FdWatch&) = delete;
    FdWatch& operator=(const FdWatch&) = delete;

private:
    FdWatch(int fd, int stopFd, std::function<void()> ready);
    void Run();

    const int fd_;
    const int stopFd_;
    const std::function<void()> ready_;
    std::thread thread_;
};

}  // namespace zel::frontend
