#include "results.h"

namespace zelwheel {

namespace {
struct ResultRow {
    int code;
    const char* name;
    const char* sentence;
    ExitStatus exit;
};

const ResultRow kResults[] = {
    {ZEL_OK, "ZEL_OK", "The call succeeded.", EXIT_OK},
    {ZEL_ERR_BAD_INDEX, "ZEL_ERR_BAD_INDEX",
     "No wheel is at that place in the listing; the connected wheels changed meanwhile.", EXIT_NOT_FOUND},
    {ZEL_ERR_BAD_ID, "ZEL_ERR_BAD_ID", "No connected wheel has that ID; 'zelwheel list' shows the IDs.",
     EXIT_NOT_FOUND},
    {ZEL_ERR_BAD_VALUE, "ZEL_ERR_BAD_VALUE",
     "The position is outside the wheel's slots, or its slot count could not be read.", EXIT_USAGE},
    {ZEL_ERR_REMOVED, "ZEL_ERR_REMOVED",
     "The wheel is no longer connected, or its device cannot be opened (on Linux: check the "
     "access rights of its /dev/hidraw node, which the installed udev rule grants).",
     EXIT_REMOVED},
    {ZEL_ERR_MOVING, "ZEL_ERR_MOVING", "The wheel is busy; wait until it has settled and try again.",
     EXIT_BUSY},
    {ZEL_ERR_FAULT, "ZEL_ERR_FAULT",
     "The wheel reports a fault, or it kept stopping away from the requested slot.", EXIT_BUSY},
    {ZEL_ERR_GENERAL, "ZEL_ERR_GENERAL", "An exchange with the wheel failed.", EXIT_OTHER},
    {ZEL_ERR_UNSUPPORTED, "ZEL_ERR_UNSUPPORTED",
     "The wheel's firmware lacks the serial-number and alias commands (they came with 3.0.9).",
     EXIT_UNSUPPORTED},
    {ZEL_ERR_NOT_OPEN, "ZEL_ERR_NOT_OPEN", "The wheel is not open.", EXIT_OTHER},
};

const ResultRow* Find(int code) {
    for (const ResultRow& row : kResults)
        if (row.code == code) return &row;
    return nullptr;
}
}  // namespace

std::string ResultName(int code) {
    const ResultRow* row = Find(code);
    return row ? row->name : "result " + std::to_string(code);
}

const char* ResultSentence(int code) {
    const ResultRow* row = Find(code);
    return row ? row->sentence : "The library returned a result this tool does not know.";
}

ExitStatus ExitFor(int code) {
    const ResultRow* row = Find(code);
    return row ? row->exit : EXIT_OTHER;
}

const char* ExitKind(ExitStatus status) {
    switch (status) {
        case EXIT_OK:
            return "ok";
        case EXIT_USAGE:
            return "usage";
        case EXIT_NOT_FOUND:
            return "not_found";
        case EXIT_REMOVED:
            return "removed";
        case EXIT_BUSY:
            return "busy";
        case EXIT_TIMEOUT:
            return "timeout";
        case EXIT_OTHER:
            return "other";
        case EXIT_UNSUPPORTED:
            return "unsupported";
        case EXIT_INTERRUPTED:
            return "interrupted";
    }
    return "other";
}

}  // namespace zelwheel
