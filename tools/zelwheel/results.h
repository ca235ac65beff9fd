// What each library result means to a person, and the tool's exit status for
// each class of failure.
#pragma once

#include <string>

#include "ZEL_filter.h"
#include "zel_api.h"  // tools/common

namespace zelwheel {

// Exit statuses; --help lists them.
enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_USAGE = 2,        // bad command line, or a value outside what the wheel takes
    EXIT_NOT_FOUND = 3,    // no wheel with that ID
    EXIT_REMOVED = 4,      // the wheel is gone, or could not be opened
    EXIT_BUSY = 5,         // the wheel is busy or reports a fault
    EXIT_TIMEOUT = 6,      // the wheel did not settle in time
    EXIT_OTHER = 7,        // anything else
    EXIT_UNSUPPORTED = 8,  // the firmware lacks the command
    EXIT_INTERRUPTED = 130,
};

using zel::frontend::ResultName;
using zel::frontend::ResultSentence;

// The exit status for a failed call that returned code.
ExitStatus ExitFor(int code);
// A short word for an exit status, used in JSON ("busy", "timeout", ...).
const char* ExitKind(ExitStatus status);

}  // namespace zelwheel
