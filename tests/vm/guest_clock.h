// Setting the guest's wall clock, for runs that put it past January 2038.
#pragma once

#include <string>

namespace zel_vm {

// Sets CLOCK_REALTIME to `seconds` (decimal, since 1970) and reads it back.
// False with the reason when it cannot be done. Needs root, as in the guest.
bool SetWallClock(const std::string& seconds, std::string* error);

}  // namespace zel_vm
