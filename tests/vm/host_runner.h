// Runs the kernel scenario once per wheel host, each in a process of its own
// (the library's tables start afresh in each), passes their output through
// and prints the figures of all hosts side by side.
#pragma once

namespace zel {
namespace vmtest {

// SELF is the scenario program's argv[0]; the hosts come from $ZEL_VM_HOSTS
// (default "uhid usb usb-out"). 0 when every run passed.
int RunEveryHost(const char* self);

}  // namespace vmtest
}  // namespace zel
