// The wheel library as one table of function pointers, resolved at run time
// from either the shipped library or the simulator build, so that the driver
// can change between them without being linked to either.
#pragma once

#include <string>

#include "ZEL_filter.h"
#include "ZEL_filter_sim.h"

namespace zelindi {

struct ZelLibrary {
    int (*GetNum)(void) = nullptr;
    ZEL_ERROR_CODE (*GetID)(int index, int* ID) = nullptr;
    ZEL_ERROR_CODE (*GetProperty)(int ID, ZEL_INFO* info) = nullptr;
    ZEL_ERROR_CODE (*Open)(int ID) = nullptr;
    ZEL_ERROR_CODE (*Close)(int ID) = nullptr;
    ZEL_ERROR_CODE (*GetPosition)(int ID, int* position) = nullptr;
    ZEL_ERROR_CODE (*SetPosition)(int ID, int position) = nullptr;
    ZEL_ERROR_CODE (*SetDirection)(int ID, bool bidirectional) = nullptr;
    ZEL_ERROR_CODE (*GetHWErrorCode)(int ID, int* errorCode) = nullptr;
    const char* (*GetSDKVersion)(void) = nullptr;
    ZEL_ERROR_CODE (*GetFirmwareVersion)(int ID, unsigned char* major, unsigned char* minor,
                                         unsigned char* build) = nullptr;
    ZEL_ERROR_CODE (*GetSerialNumber)(int ID, ZEL_SERIAL* serial) = nullptr;
    ZEL_ERROR_CODE (*SetID)(int ID, ZEL_ALIAS alias) = nullptr;

    // Controls of the simulated bus; null on the shipped library.
    void (*SimDefaultWheel)(ZELSIM_WHEEL* wheel) = nullptr;
    int (*SimAddWheel)(const ZELSIM_WHEEL* wheel) = nullptr;
    int (*SimRemoveWheel)(int handle) = nullptr;
    int (*SimInjectFault)(int handle, unsigned char hwError) = nullptr;
    int (*SimStopOffTarget)(int handle, int moves) = nullptr;
    int (*SimPosition)(int handle) = nullptr;

    bool simulated = false;
    std::string path;  // what was loaded, for the wheel's information panel
};

// Loads the shipped library (simulated false) or the simulator build
// (simulated true). The file comes from ZEL_FILTER_LIBRARY or
// ZEL_FILTER_SIM_LIBRARY when set, otherwise from the driver's run path.
// A library once loaded stays loaded for the life of the process.
bool LoadZelLibrary(bool simulated, ZelLibrary* library, std::string* error);

// A short English text for a result code, for the messages shown to clients.
const char* ResultText(int code);

}  // namespace zelindi
