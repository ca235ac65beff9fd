// The library's functions as one table of pointers, filled either from the
// shipped library this tool links against or from the simulator build loaded
// at run time, so every command runs on both through the same code.
#pragma once

#include <string>

#include "ZEL_filter.h"
#include "ZEL_filter_sim.h"

namespace zelwheel {

struct ZelApi {
    int (*GetNum)(void);
    ZEL_ERROR_CODE (*GetID)(int index, int* ID);
    ZEL_ERROR_CODE (*GetProperty)(int ID, ZEL_INFO* info);
    ZEL_ERROR_CODE (*Open)(int ID);
    ZEL_ERROR_CODE (*Close)(int ID);
    ZEL_ERROR_CODE (*GetPosition)(int ID, int* position);
    ZEL_ERROR_CODE (*SetPosition)(int ID, int position);
    ZEL_ERROR_CODE (*SetDirection)(int ID, bool bidirectional);
    ZEL_ERROR_CODE (*GetDirection)(int ID, bool* bidirectional);
    int (*GetProductIDs)(int* productIDs);
    ZEL_ERROR_CODE (*Calibrate)(int ID);
    ZEL_ERROR_CODE (*GetHWErrorCode)(int ID, int* errorCode);
    const char* (*GetSDKVersion)(void);
    ZEL_ERROR_CODE (*GetFirmwareVersion)
    (int ID, unsigned char* major, unsigned char* minor, unsigned char* build);
    ZEL_ERROR_CODE (*GetSerialNumber)(int ID, ZEL_SERIAL* serial);
    ZEL_ERROR_CODE (*SetID)(int ID, ZEL_ALIAS alias);
    ZEL_ERROR_CODE (*SendCMD)
    (int ID, unsigned char* command, int length, bool readReply, unsigned char* reply);
    ZEL_ERROR_CODE (*SetRepeatTime)(int ID, int repeatLimit);
    ZEL_ERROR_CODE (*SetClearErr)(int ID, bool autoClear);

    // The simulator's controls; null on the shipped library.
    void (*SimDefaultWheel)(ZELSIM_WHEEL* wheel);
    int (*SimAddWheel)(const ZELSIM_WHEEL* wheel);
    int (*SimRemoveWheel)(int handle);
    int (*SimInjectFault)(int handle, unsigned char hwError);
    int (*SimStopOffTarget)(int handle, int moves);
    int (*SimPosition)(int handle);
};

// The shipped library, libZEL_filter.so.
ZelApi ShippedApi();

// Loads libZEL_filter_sim.so.1 (found through the tool's run path: the build
// tree, or ../lib next to the installed tool) and resolves every function.
bool LoadSimulatorApi(ZelApi* api, std::string* error);

}  // namespace zelwheel
