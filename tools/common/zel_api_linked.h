// The table over the library a front end links against.
#pragma once

#include "zel_api.h"

namespace zel::frontend {

// Fills the table with the addresses of the functions the program is linked against, so nothing is
// loaded and nothing can fail at run time. The simulator's controls keep their null defaults, so a
// caller must test such a pointer before using it.
inline ZelApi LinkedApi() {
    ZelApi api;
    api.GetNum = ZELGetNum;
    api.GetID = ZELGetID;
    api.GetProperty = ZELGetProperty;
    api.Open = ZELOpen;
    api.Close = ZELClose;
    api.GetPosition = ZELGetPosition;
    api.SetPosition = ZELSetPosition;
    api.SetDirection = ZELSetDirection;
    api.GetDirection = ZELGetDirection;
    api.GetProductIDs = ZELGetProductIDs;
    api.Calibrate = ZELCalibrate;
    api.GetHWErrorCode = ZELGetHWErrorCode;
    api.GetSDKVersion = ZELGetSDKVersion;
    api.GetFirmwareVersion = ZELGetFirmwareVersion;
    api.GetSerialNumber = ZELGetSerialNumber;
    api.SetID = ZELSetID;
    api.SendCMD = ZELSendCMD;
    api.SetRepeatTime = ZELSetRepeatTime;
    api.SetClearErr = ZELSetClearErr;
    return api;
}

}  // namespace zel::frontend
