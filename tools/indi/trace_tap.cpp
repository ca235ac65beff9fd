/*
 * Sets up a pipe through which the library's HID trace comes back into this process, and splits
 * single trace lines into fields. StartTraceTap puts the pipe's name into ZEL_TRACE and leaves a
 * detached thread that cuts the bytes into lines and calls sink there, so sink must cope with
 * running beside the other threads. Parsing is left to whoever receives the lines.
 */
#include "trace_tap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zelindi {

// Fills the fields as it goes, so after false *out may hold a mix of old and new ones.
bool ParseTraceLine(const std::string& text, TraceLine* out) {
    std::string* fields[] = {&out->time, &out->thread, &out->device, &out->event};
    size_t at = 0;
    for (std::string* field : fields) {
        const size_t end = text.find(' ', at);
        if (end == at) return false;
        *field = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos) {
            if (field != fields[3]) return false;
            out->detail.clear();
            return true;
        }
        at = end + 1;
    }
    out->detail = text.substr(at);
    return !out->event.empty();
}

bool StartTraceTap(std::function<void(const std::string&)> sink, std::string* note) {
    const char* own = std::getenv("ZEL_TRACE");
    // Tested before the next condition, which "0" would meet too. An empty ZEL_TRACE counts as not
    // set.
    if (own != nullptr && std::strcmp(own, "0") == 0) {
        *note = "ZEL_TRACE=0: no HID trace, and none in the devices' debug output.";
        return false;
    }
    if (own != nullptr && *own != '\0') {
        *note = std::string("ZEL_TRACE is set (") + own +
                "): the HID trace goes there, and the devices' debug output does not show it.";
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *note = std::string("no HID trace for the debug output: ") + std::strerror(errno);
        return false;
    }
    // The library opens the pipe afresh by this name; the driver's own write
    // end stays open, so the reader never sees the pipe end.
    const std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
    setenv("ZEL_TRACE", path.c_str(), 1);
    std::thread([fd = fds[0], sink = std::move(sink)] {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            // A read may end in the middle of a line; the rest waits in pending. "a\nb" passes on
            // "a" and keeps "b" until its line break comes.
            pending.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                sink(pending.substr(start, nl - start));
            pending.erase(0, start);
        }
    }).detach();  // reads for the life of the process
    return true;
}

}  // namespace zelindi
