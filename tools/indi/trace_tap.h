// The library's HID trace, read by the driver itself, so that a device with
// DEBUG on shows every report its wheel is sent and answers, with its time.
// The library writes the trace when ZEL_TRACE names a file; the driver hands
// it the write end of a pipe and reads the other end on a thread of its own.
#pragma once

#include <functional>
#include <string>

namespace zelindi {

// One line of the trace: "<time> <thread> <device> <event> [<detail>...]".
struct TraceLine {
    std::string time;    // monotonic seconds, "8421.003117"
    std::string thread;  // "t3"
    std::string device;  // the node the line is about: "/dev/hidraw3", "sim:wheel:2", "-"
    std::string event;   // write, read, write-failed, read-failed, pause
    std::string detail;  // the report's bytes in hex, or "200ms"
};
bool ParseTraceLine(const std::string& text, TraceLine* out);

// Must run before the library is loaded. Unless ZEL_TRACE is set already,
// points it at a pipe and starts the thread that reads it: sink gets every
// line, on that thread. False when the trace is the user's own, turned off
// with ZEL_TRACE=0, or no pipe can be had, with *note saying so.
bool StartTraceTap(std::function<void(const std::string&)> sink, std::string* note);

}  // namespace zelindi
