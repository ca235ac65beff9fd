/*
 * Opens one of two builds of the wheel library at run time and fills a table of function pointers
 * from it, so callers reach the wheel through that table. Loading is all or nothing: the caller's
 * table is written only after every required symbol has been found, and otherwise an error text is
 * left instead. Result codes from those calls are turned into short English phrases by a separate
 * lookup that needs no library loaded.
 */
#include "zel_library.h"

#include <dlfcn.h>

#include <cstdlib>

namespace zelindi {

namespace {

// The cast takes its type from the slot, so nothing checks that the symbol really has that
// signature: the name and the table field must be paired correctly by the caller.
template <typename Fn>
bool Resolve(void* handle, const char* name, Fn* slot, std::string* error) {
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        *error = std::string("the library lacks ") + name;
        return false;
    }
    *slot = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

bool LoadZelLibrary(bool simulated, ZelLibrary* library, std::string* error) {
    // A variable that is set but empty counts as unset. A bare file name is looked up along the
    // dynamic linker's search path, while one containing a slash is taken as a path.
    const char* chosen = std::getenv(simulated ? "ZEL_FILTER_SIM_LIBRARY" : "ZEL_FILTER_LIBRARY");
    const std::string file = (chosen && *chosen) ? chosen
                             : simulated         ? "libZEL_filter_sim.so.1"
                                                 : "libZEL_filter.so.1";
    // RTLD_LOCAL: both builds export the same names, and each table must see
    // only its own.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears its message when read and may return null, so it is called once and its
        // result kept.
        const char* why = dlerror();
        *error = "cannot load " + file + ": " + (why ? why : "unknown reason");
        return false;
    }
    ZelLibrary l;
    // The chain stops at the first missing symbol, so error names that one, as in "the library
    // lacks ZELSetID".
    bool ok = Resolve(handle, "ZELGetNum", &l.GetNum, error) &&
              Resolve(handle, "ZELGetID", &l.GetID, error) &&
              Resolve(handle, "ZELGetProperty", &l.GetProperty, error) &&
              Resolve(handle, "ZELOpen", &l.Open, error) &&
              Resolve(handle, "ZELClose", &l.Close, error) &&
              Resolve(handle, "ZELGetPosition", &l.GetPosition, error) &&
              Resolve(handle, "ZELSetPosition", &l.SetPosition, error) &&
              Resolve(handle, "ZELSetDirection", &l.SetDirection, error) &&
              Resolve(handle, "ZELGetHWErrorCode", &l.GetHWErrorCode, error) &&
              Resolve(handle, "ZELGetSDKVersion", &l.GetSDKVersion, error) &&
              Resolve(handle, "ZELGetFirmwareVersion", &l.GetFirmwareVersion, error) &&
              Resolve(handle, "ZELGetSerialNumber", &l.GetSerialNumber, error) &&
              Resolve(handle, "ZELSetID", &l.SetID, error);
    // Only the simulator build must export these; otherwise the pointers stay null, so check
    // simulated before calling them.
    if (ok && simulated) {
        ok = Resolve(handle, "ZELSimDefaultWheel", &l.SimDefaultWheel, error) &&
             Resolve(handle, "ZELSimAddWheel", &l.SimAddWheel, error) &&
             Resolve(handle, "ZELSimRemoveWheel", &l.SimRemoveWheel, error) &&
             Resolve(handle, "ZELSimInjectFault", &l.SimInjectFault, error) &&
             Resolve(handle, "ZELSimStopOffTarget", &l.SimStopOffTarget, error) &&
             Resolve(handle, "ZELSimPosition", &l.SimPosition, error);
    }
    if (!ok) {
        *error = file + ": " + *error;
        // Nothing outside has seen the pointers in l yet, so unloading leaves none dangling. On
        // success the handle is deliberately left open, since the table points into the library.
        dlclose(handle);
        return false;
    }
    l.simulated = simulated;
    l.path = file;
    *library = l;
    return true;
}

// Returns string literals, which the caller must not free; a code not listed still gets a text,
// never null.
const char* ResultText(int code) {
    switch (code) {
        case ZEL_OK: return "done";
        case ZEL_ERR_BAD_INDEX: return "no wheel at that index";
        case ZEL_ERR_BAD_ID: return "the wheel is no longer known";
        case ZEL_ERR_BAD_VALUE: return "slot out of range";
        case ZEL_ERR_REMOVED: return "the wheel is no longer connected";
        case ZEL_ERR_MOVING: return "the wheel is busy";
        case ZEL_ERR_FAULT: return "the wheel reports a fault";
        case ZEL_ERR_GENERAL: return "the transfer with the wheel failed";
        case ZEL_ERR_UNSUPPORTED: return "the wheel's firmware lacks this command";
        case ZEL_ERR_NOT_OPEN: return "the wheel is not open";
        default: return "unknown result";
    }
}

}  // namespace zelindi
