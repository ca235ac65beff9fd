// Built with a 64-bit time_t on every target (see CMakeLists.txt): the clock
// is put past the end of a 32-bit one.
#include "tests/vm/guest_clock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zel_vm {

static_assert(sizeof(time_t) == 8, "guest_clock.cpp needs a 64-bit time_t");

bool SetWallClock(const std::string& seconds, std::string* error) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(seconds.c_str(), &end, 10);
    if (seconds.empty() || *end != '\0' || errno != 0 || value < 0) {
        *error = "not a number of seconds: '" + seconds + "'";
        return false;
    }
    timespec t{};
    t.tv_sec = static_cast<time_t>(value);
    if (clock_settime(CLOCK_REALTIME, &t) != 0) {
        *error = std::string("clock_settime: ") + std::strerror(errno);
        return false;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < t.tv_sec) {
        *error = "the clock did not take the new time";
        return false;
    }
    return true;
}

}  // namespace zel_vm
