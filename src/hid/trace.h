// The HID trace: with ZEL_TRACE set, every report written to and read from a
// device, and every pause, is logged as one line of text.
//
//   ZEL_TRACE unset, empty or "0"  nothing is logged
//   ZEL_TRACE=1                    lines go to stderr
//   ZEL_TRACE=<path>               lines are appended to that file
//
// Line format, fields separated by one space:
//   <time> <thread> <device> <event> [<detail>...]
//   time    monotonic clock in seconds with microseconds ("8421.003117"),
//           taken when the transfer or pause starts
//   thread  "t1", "t2", ... in the order the threads first appear in the trace
//   device  the label its backend gave the device when it was opened
//           ("/dev/hidraw3"); for a pause, the device the thread last
//           exchanged a report with; "-" when there is none
//   event   write | read | write-failed | read-failed | pause
//   detail  write, read, write-failed: the report's bytes as two lower-case
//           hex digits each, report ID first, the full report length;
//           write-failed and read-failed first give "error=<system error>";
//           pause: "<milliseconds>ms"
//
// Every Hid* transfer and sleep of hid.h passes through here on its way to
// the linked backend, so every backend is traced the same way. When the
// trace is off the only cost is one load of a flag per call.
#pragma once

namespace zel {
namespace hid {
namespace trace {

// Applies a value as ZEL_TRACE would (nullptr: unset) and replaces any trace
// set up before, closing its file. The environment is read once, at the
// first traced call, unless this came first.
void Configure(const char* value);

}  // namespace trace
}  // namespace hid
}  // namespace zel
