// The library's functions as one table of pointers, so that a front end runs
// the same code on the shipped library and on the simulator build. The table
// is filled from the library the front end links against (LinkedApi), or
// from either library loaded at run time (LoadZelApi).
#pragma once

#include <string>
#include <vector>

#include "ZEL_filter.h"
#include "ZEL_filter_sim.h"

namespace zel::frontend {

struct ZelApi {
    int (*GetNum)(void) = nullptr;
    ZEL_ERROR_CODE (*GetID)(int index, int* ID) = nullptr;
    ZEL_ERROR_CODE (*GetProperty)(int ID, ZEL_INFO* info) = nullptr;
    ZEL_ERROR_CODE (*Open)(int ID) = nullptr;
    ZEL_ERROR_CODE (*Close)(int ID) = nullptr;
    ZEL_ERROR_CODE (*GetPosition)(int ID, int* position) = nullptr;
    ZEL_ERROR_CODE (*SetPosition)(int ID, int position) = nullptr;
    ZEL_ERROR_CODE (*SetDirection)(int ID, bool bidirectional) = nullptr;
    ZEL_ERROR_CODE (*GetDirection)(int ID, bool* bidirectional) = nullptr;
    int (*GetProductIDs)(int* productIDs) = nullptr;
    ZEL_ERROR_CODE (*Calibrate)(int ID) = nullptr;
    ZEL_ERROR_CODE (*GetHWErrorCode)(int ID, int* errorCode) = nullptr;
    const char* (*GetSDKVersion)(void) = nullptr;
    // Laid out by hand: clang-format takes the result type for a macro call
    // when it wraps these, and flips between two layouts.
    // clang-format off
    ZEL_ERROR_CODE (*GetFirmwareVersion)(int ID, unsigned char* major, unsigned char* minor,
                                         unsigned char* build) = nullptr;
    ZEL_ERROR_CODE (*GetSerialNumber)(int ID, ZEL_SERIAL* serial) = nullptr;
    ZEL_ERROR_CODE (*SetID)(int ID, ZEL_ALIAS alias) = nullptr;
    ZEL_ERROR_CODE (*SendCMD)(int ID, unsigned char* command, int length, bool readReply,
                              unsigned char* reply) = nullptr;
    // clang-format on
    ZEL_ERROR_CODE (*SetRepeatTime)(int ID, int repeatLimit) = nullptr;
    ZEL_ERROR_CODE (*SetClearErr)(int ID, bool autoClear) = nullptr;

    // The simulator's controls; null on the shipped library.
    void (*SimDefaultWheel)(ZELSIM_WHEEL* wheel) = nullptr;
    int (*SimRigWheel)(int number, ZELSIM_WHEEL* wheel) = nullptr;
    int (*SimAddWheel)(const ZELSIM_WHEEL* wheel) = nullptr;
    int (*SimRemoveWheel)(int handle) = nullptr;
    int (*SimInjectFault)(int handle, unsigned char hwError) = nullptr;
    int (*SimStopOffTarget)(int handle, int moves) = nullptr;
    int (*SimPosition)(int handle) = nullptr;
    int (*SimStage)(int handle, int afterStatusReads, int fault, int value, int count) = nullptr;
    int (*SimAddOtherDevice)(unsigned short vendorId, unsigned short productId) = nullptr;
    int (*SimSetWaitScale)(int percent) = nullptr;
    int (*SimRunScript)(const char* text, char* message, int size) = nullptr;
    int (*SimLoadScript)(const char* path, char* message, int size) = nullptr;
    int (*SimAddRecordedWheel)(const char* path) = nullptr;
    int (*SimReplayDivergence)(int handle, char* message, int size) = nullptr;

    bool simulated = false;
    std::string path;  // the file loaded; empty for the linked library
};

// Loads libZEL_filter.so.1 (simulated false) or libZEL_filter_sim.so.1
// (simulated true) and resolves every function. The file is
// $ZEL_FILTER_LIBRARY or $ZEL_FILTER_SIM_LIBRARY when set; otherwise the
// first of LibraryCandidates that loads. A library once loaded stays loaded
// for the life of the process. Both builds export the same names, so each is
// loaded privately and a table sees only its own library.
bool LoadZelApi(bool simulated, ZelApi* api, std::string* error);

// Where a front end looks for a library, best first: the installed library
// folder beside the program's bin/, the build tree, then the system's search.
std::vector<std::string> LibraryCandidates(bool simulated);

// Whether a result code says the wheel cannot be reached under its ID any
// more (unplugged, or its ID gone). A refused open says so too: whether the
// wheel's node is still there tells the two apart (WheelHolders).
bool MeansGone(int code);

// A short text for a result code, e.g. "the wheel is busy".
const char* ResultText(int code);
// "ZEL_ERR_FAULT", or "result 42" for a value outside the ten codes.
std::string ResultName(int code);
// One plain sentence for the code, with what to do about it where there is
// something to do.
const char* ResultSentence(int code);

// The library's version text as people write versions: "1, 7" -> "1.7" (the
// numbers joined by dots). A text without numbers comes back unchanged.
std::string SdkVersionText(const char* raw);

// The wheel's serial as every front end shows it: 16 upper-case hex digits.
std::string SerialText(const ZEL_SERIAL& serial);

}  // namespace zel::frontend
