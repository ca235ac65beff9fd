#include "zel_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

namespace zelwheel {

ZelApi ShippedApi() {
    ZelApi api{};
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

namespace {
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* slot, std::string* error) {
    void* symbol = dlsym(library, name);
    if (!symbol) {
        *error = std::string("the simulator library lacks ") + name;
        return false;
    }
    *slot = reinterpret_cast<Fn>(symbol);
    return true;
}
}  // namespace

namespace {
// Where the simulator library may be, best first: beside the tool as built or
// as installed, then wherever the run path and the system look. The run path
// alone is not enough: a dlopen wrapped by a sanitizer runtime does not see it.
std::vector<std::string> SimulatorCandidates() {
    const char kName[] = "libZEL_filter_sim.so.1";
    std::vector<std::string> out;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/') + 1);
        out.push_back(dir + ZELWHEEL_SIM_DIR_BUILT + "/" + kName);
        out.push_back(dir + ZELWHEEL_SIM_DIR_INSTALLED + "/" + kName);
    }
    out.push_back(kName);
    return out;
}
}  // namespace

bool LoadSimulatorApi(ZelApi* api, std::string* error) {
    // RTLD_LOCAL keeps its exports out of the global scope, where the shipped
    // library's identical names already live.
    void* library = nullptr;
    std::string why;
    for (const std::string& path : SimulatorCandidates()) {
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library) break;
        if (const char* e = dlerror()) why = e;
    }
    if (!library) {
        *error = "cannot load the simulator library: " + why;
        return false;
    }
    ZelApi a{};
    // Three exports keep C++ linkage and are found under their decorated names.
    const bool ok =
        Resolve(library, "ZELGetNum", &a.GetNum, error) && Resolve(library, "ZELGetID", &a.GetID, error) &&
        Resolve(library, "ZELGetProperty", &a.GetProperty, error) &&
        Resolve(library, "ZELOpen", &a.Open, error) && Resolve(library, "ZELClose", &a.Close, error) &&
        Resolve(library, "ZELGetPosition", &a.GetPosition, error) &&
        Resolve(library, "ZELSetPosition", &a.SetPosition, error) &&
        Resolve(library, "ZELSetDirection", &a.SetDirection, error) &&
        Resolve(library, "ZELGetDirection", &a.GetDirection, error) &&
        Resolve(library, "ZELGetProductIDs", &a.GetProductIDs, error) &&
        Resolve(library, "ZELCalibrate", &a.Calibrate, error) &&
        Resolve(library, "ZELGetHWErrorCode", &a.GetHWErrorCode, error) &&
        Resolve(library, "ZELGetSDKVersion", &a.GetSDKVersion, error) &&
        Resolve(library, "ZELGetFirmwareVersion", &a.GetFirmwareVersion, error) &&
        Resolve(library, "ZELGetSerialNumber", &a.GetSerialNumber, error) &&
        Resolve(library, "ZELSetID", &a.SetID, error) &&
        Resolve(library, "_Z10ZELSendCMDiPhibS_", &a.SendCMD, error) &&
        Resolve(library, "_Z16ZELSetRepeatTimeii", &a.SetRepeatTime, error) &&
        Resolve(library, "_Z14ZELSetClearErrib", &a.SetClearErr, error) &&
        Resolve(library, "ZELSimDefaultWheel", &a.SimDefaultWheel, error) &&
        Resolve(library, "ZELSimAddWheel", &a.SimAddWheel, error) &&
        Resolve(library, "ZELSimRemoveWheel", &a.SimRemoveWheel, error) &&
        Resolve(library, "ZELSimInjectFault", &a.SimInjectFault, error) &&
        Resolve(library, "ZELSimStopOffTarget", &a.SimStopOffTarget, error) &&
        Resolve(library, "ZELSimPosition", &a.SimPosition, error);
    if (!ok) {
        dlclose(library);
        return false;
    }
    // The library stays loaded for the life of the process.
    *api = a;
    return true;
}

}  // namespace zelwheel
