/*
 * Loads the wheel library at run time, fills a ZelApi with its functions, and turns the library's
 * results and raw values into text. LoadZelApi tries the candidate paths in order, resolves the
 * functions it needs from the first library that opens, and hands over the table only when it is
 * complete. The text functions need no loaded library: they work from a constant table or from
 * their argument alone.
 */
#include "zel_api.h"

#include <cstdlib>

#include "platform.h"

namespace zel::frontend {

namespace {

// On failure *slot keeps its value and *error names the missing function; the caller puts the
// library's path in front.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* slot, std::string* error) {
    void* symbol = LibrarySymbol(library, name);
    if (!symbol) {
        *error = std::string("it lacks ") + name;
        return false;
    }
    *slot = reinterpret_cast<Fn>(symbol);
    return true;
}

// The chain stops at the first missing name, so *error tells of that one. *a may be partly filled
// by then, which is why LoadZelApi passes a local table.
bool ResolveAll(void* library, bool simulated, ZelApi* a, std::string* error) {
    // Three exports keep C++ linkage and are found under their decorated names.
    bool ok = Resolve(library, "ZELGetNum", &a->GetNum, error) && Resolve(library, "ZELGetID", &a->GetID, error) &&
              Resolve(library, "ZELGetProperty", &a->GetProperty, error) &&
              Resolve(library, "ZELOpen", &a->Open, error) && Resolve(library, "ZELClose", &a->Close, error) &&
              Resolve(library, "ZELGetPosition", &a->GetPosition, error) &&
              Resolve(library, "ZELSetPosition", &a->SetPosition, error) &&
              Resolve(library, "ZELSetDirection", &a->SetDirection, error) &&
              Resolve(library, "ZELGetDirection", &a->GetDirection, error) &&
              Resolve(library, "ZELGetProductIDs", &a->GetProductIDs, error) &&
              Resolve(library, "ZELCalibrate", &a->Calibrate, error) &&
              Resolve(library, "ZELGetHWErrorCode", &a->GetHWErrorCode, error) &&
              Resolve(library, "ZELGetSDKVersion", &a->GetSDKVersion, error) &&
              Resolve(library, "ZELGetFirmwareVersion", &a->GetFirmwareVersion, error) &&
              Resolve(library, "ZELGetSerialNumber", &a->GetSerialNumber, error) &&
              Resolve(library, "ZELSetID", &a->SetID, error) &&
              Resolve(library, "_Z10ZELSendCMDiPhibS_", &a->SendCMD, error) &&
              Resolve(library, "_Z16ZELSetRepeatTimeii", &a->SetRepeatTime, error) &&
              Resolve(library, "_Z14ZELSetClearErrib", &a->SetClearErr, error);
    // Asked for on the simulator alone, so a library without these functions still loads when
    // simulated is false.
    if (ok && simulated)
        ok = Resolve(library, "ZELSimDefaultWheel", &a->SimDefaultWheel, error) &&
             Resolve(library, "ZELSimRigWheel", &a->SimRigWheel, error) &&
             Resolve(library, "ZELSimAddWheel", &a->SimAddWheel, error) &&
             Resolve(library, "ZELSimRemoveWheel", &a->SimRemoveWheel, error) &&
             Resolve(library, "ZELSimInjectFault", &a->SimInjectFault, error) &&
             Resolve(library, "ZELSimStopOffTarget", &a->SimStopOffTarget, error) &&
             Resolve(library, "ZELSimPosition", &a->SimPosition, error) &&
             Resolve(library, "ZELSimStage", &a->SimStage, error) &&
             Resolve(library, "ZELSimAddOtherDevice", &a->SimAddOtherDevice, error) &&
             Resolve(library, "ZELSimSetWaitScale", &a->SimSetWaitScale, error) &&
             Resolve(library, "ZELSimRunScript", &a->SimRunScript, error) &&
             Resolve(library, "ZELSimLoadScript", &a->SimLoadScript, error) &&
             Resolve(library, "ZELSimAddRecordedWheel", &a->SimAddRecordedWheel, error) &&
             Resolve(library, "ZELSimReplayDivergence", &a->SimReplayDivergence, error);
    return ok;
}

}  // namespace

// The order of the list is the order of the attempts.
std::vector<std::string> LibraryCandidates(bool simulated) {
    const std::string name = LibraryFileName(simulated);
    std::vector<std::string> out;
    // Explicit folders first: the run path alone is not enough, since a dlopen
    // wrapped by a sanitizer runtime does not see the program's run path.
    const std::string dir = ProgramDir();
    // The folder constant is joined to dir with nothing between, so it has to bring its own
    // leading separator.
    if (!dir.empty()) out.push_back(dir + ZEL_FRONTEND_INSTALLED_LIBDIR + "/" + name);
#ifdef ZEL_FRONTEND_BUILD_SIM_DIR
    out.push_back(std::string(simulated ? ZEL_FRONTEND_BUILD_SIM_DIR : ZEL_FRONTEND_BUILD_LIB_DIR) + "/" + name);
#endif
    // A bare name comes last and leaves the search to the system's loader.
    out.push_back(name);
    return out;
}

bool LoadZelApi(bool simulated, ZelApi* api, std::string* error) {
    // A path set here replaces the whole candidate list: if it fails, nothing else is tried. A
    // variable that is set but empty counts as unset.
    const char* chosen = std::getenv(simulated ? "ZEL_FILTER_SIM_LIBRARY" : "ZEL_FILTER_LIBRARY");
    std::vector<std::string> candidates;
    if (chosen && *chosen)
        candidates.push_back(chosen);
    else
        candidates = LibraryCandidates(simulated);
    void* library = nullptr;
    std::string loaded;
    std::string why;
    // Only a failure to open moves on to the next candidate. A library that opens but lacks a
    // function ends the load with an error.
    for (const std::string& path : candidates) {
        library = OpenLibrary(path, &why);
        if (library) {
            loaded = path;
            break;
        }
    }
    if (!library) {
        *error = std::string("cannot load ") + (chosen && *chosen ? chosen : LibraryFileName(simulated)) + ": " + why;
        if (!(chosen && *chosen) && *LibraryPackage(simulated))
            *error += std::string(" (it comes with the package ") + LibraryPackage(simulated) + ")";
        return false;
    }
    // Filled locally and copied out at the end, so *api is unchanged when the load fails.
    ZelApi a;
    if (!ResolveAll(library, simulated, &a, error)) {
        *error = "cannot use " + loaded + ": " + *error;
        // Nothing keeps pointers into the library at this point, as the partly filled table is
        // discarded.
        CloseLibrary(library);
        return false;
    }
    // The handle is not stored and the library stays open, since the function pointers in the
    // table are valid only while it is loaded.
    a.simulated = simulated;
    a.path = loaded;
    *api = a;
    return true;
}

namespace {
// The strings are literals, so pointers taken from a row stay valid for the whole run and callers
// need not copy them.
struct ResultRow {
    int code;
    const char* name;
    const char* text;
    const char* sentence;
};

// A code missing here still gets an answer from the functions below, but a generic one, so a new
// result code needs a row.
const ResultRow kResults[] = {
    {ZEL_OK, "ZEL_OK", "done", "The call succeeded."},
    {ZEL_ERR_BAD_INDEX, "ZEL_ERR_BAD_INDEX", "no wheel at that index",
     "No wheel is at that place in the listing; the connected wheels changed meanwhile."},
    {ZEL_ERR_BAD_ID, "ZEL_ERR_BAD_ID", "the wheel is no longer known",
     "No connected wheel has that ID; 'zelwheel list' shows the IDs."},
    {ZEL_ERR_BAD_VALUE, "ZEL_ERR_BAD_VALUE", "slot out of range",
     "The position is outside the wheel's slots, or its slot count could not be read."},
    {ZEL_ERR_REMOVED, "ZEL_ERR_REMOVED", "the wheel is no longer connected",
     "The wheel is no longer connected, or its device cannot be opened (on Linux: check the "
     "access rights of its /dev/hidraw node, which the installed udev rule grants; 'zelwheel doctor' tells)."},
    {ZEL_ERR_MOVING, "ZEL_ERR_MOVING", "the wheel is busy",
     "The wheel is busy; wait until it has settled and try again."},
    {ZEL_ERR_FAULT, "ZEL_ERR_FAULT", "the wheel reports a fault",
     "The wheel reports a fault, or it kept stopping away from the requested slot."},
    {ZEL_ERR_GENERAL, "ZEL_ERR_GENERAL", "the transfer with the wheel failed", "An exchange with the wheel failed."},
    {ZEL_ERR_UNSUPPORTED, "ZEL_ERR_UNSUPPORTED", "the wheel's firmware lacks this command",
     "The wheel's firmware lacks the serial-number and alias commands (they came with 3.0.9)."},
    {ZEL_ERR_NOT_OPEN, "ZEL_ERR_NOT_OPEN", "the wheel is not open", "The wheel is not open."},
};

// Null for a code without a row; each caller supplies its own fallback.
const ResultRow* Find(int code) {
    for (const ResultRow& row : kResults)
        if (row.code == code) return &row;
    return nullptr;
}
}  // namespace

// ZEL_ERR_REMOVED also comes back when the device exists but cannot be opened, so true does not
// prove that the wheel was unplugged.
bool MeansGone(int code) { return code == ZEL_ERR_REMOVED || code == ZEL_ERR_BAD_ID || code == ZEL_ERR_NOT_OPEN; }

const char* ResultText(int code) {
    const ResultRow* row = Find(code);
    return row ? row->text : "unknown result";
}

// Keeps the number of an unknown code: 42 without a row gives "result 42".
std::string ResultName(int code) {
    const ResultRow* row = Find(code);
    return row ? row->name : "result " + std::to_string(code);
}

const char* ResultSentence(int code) {
    const ResultRow* row = Find(code);
    return row ? row->sentence : "The library returned a result this tool does not know.";
}

// Joins the runs of digits with dots and drops everything else: "V1, 9, 2" becomes "1.9.2". The
// runs stay text, so leading zeros survive. Null gives an empty string.
std::string SdkVersionText(const char* raw) {
    if (!raw) return "";
    std::string out, number;
    for (const char* p = raw;; ++p) {
        if (*p >= '0' && *p <= '9') {
            number += *p;
            continue;
        }
        // The terminating zero passes through here too, before the break, so a number at the very
        // end is not lost. Neighbouring separators add nothing, because number is empty at the
        // second one.
        if (!number.empty()) out += (out.empty() ? "" : ".") + number;
        number.clear();
        if (!*p) break;
    }
    // Text without a digit is returned unchanged rather than as nothing.
    return out.empty() ? raw : out;
}

// Two digits for each byte, high half first, so the length is fixed: 0x0A gives "0A". WheelService
// compares serial numbers as strings, so a change of case or padding alters what it matches.
std::string SerialText(const ZEL_SERIAL& serial) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char byte : serial.Data) {
        // The byte is unsigned, so the shift gives 0 to 15 and stays inside digits; a negative
        // char would index before it.
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

}  // namespace zel::frontend
