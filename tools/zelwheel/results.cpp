/*
 * Translates in two steps: ExitFor turns a library result into an exit status, and ExitKind turns
 * that status into the word shown in JSON. Several results share a status, so the result cannot be
 * recovered from it.
 */
#include "results.h"

namespace zelwheel {

ExitStatus ExitFor(int code) {
    switch (code) {
        case ZEL_OK:
            return EXIT_OK;
        case ZEL_ERR_BAD_INDEX:
        case ZEL_ERR_BAD_ID:
            return EXIT_NOT_FOUND;
        case ZEL_ERR_BAD_VALUE:
            return EXIT_USAGE;
        case ZEL_ERR_REMOVED:
            return EXIT_REMOVED;
        case ZEL_ERR_MOVING:
        case ZEL_ERR_FAULT:
            return EXIT_BUSY;
        case ZEL_ERR_UNSUPPORTED:
            return EXIT_UNSUPPORTED;
        // A result without a case of its own still counts as a failure, never as EXIT_OK.
        default:
            return EXIT_OTHER;
    }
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
