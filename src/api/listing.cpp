// The two enumeration exports: ZELGetNum lists the wheels present, closes
// open wheels whose device has gone (the open-wheel table's sweep) and binds
// the wheels found to IDs (the registry's tables); ZELGetID reads the binding.
// This unit sits above both tables, which know nothing of each other's
// callers.
#include <memory>
#include <mutex>
#include <new>

#include "ZEL_filter.h"
#include "api/registry.h"
#include "api/wheel_table.h"
#include "wheel/filter_wheel.h"

using namespace zel;

extern "C" ZEL_API int ZEL_CALL ZELGetNum(void) {
    return Shielded(0, [&] {
        // Nothing but another listing waits for this lock: the sweep below
        // takes each wheel's own locks in turn, one wheel at a time.
        std::lock_guard<FifoMutex> listing(ListingLock());
        {
            std::lock_guard<std::mutex> lock(TableLock());
            g_deviceCount = 0;
        }
        g_hidGuid = hid::HidGetHidGuid();

        std::unique_ptr<hid::CHidEnumerator> enumerator(new (std::nothrow) hid::CHidEnumerator(g_hidGuid));
        // Where the platform can, the listing keeps to the wheels' IDs, so
        // that other HID devices cost it next to nothing.
        if (enumerator) {
            int idCount = 0;
            const hid::HidIds* ids = CFilterWheel::WheelIds(&idCount);
            enumerator->ListOnlyIds(ids, idCount);
        }
        // Without a listing nothing is known about the devices: an open wheel is
        // not closed and no ID is freed on that account.
        const int n = enumerator ? enumerator->CountInterfaces() : -1;
        if (n < 0) return 0;
        for (int i = 0; i < n; ++i) {
            // Where the listing knows the IDs, nothing is opened: a wheel is
            // listed when opening it would succeed as far as access goes. A
            // wheel another program owns is still listed: it is present.
            uint16_t vendorId = 0, productId = 0;
            const char* listedPath = enumerator->ListedPath(i);
            bool wheel;
            const char* path;
            if (listedPath && enumerator->ListedIds(i, &vendorId, &productId)) {
                wheel = CFilterWheel::IsWheelIds(vendorId, productId) && enumerator->ListedOpenable(i);
                path = listedPath;
            } else {
                if (!enumerator->OpenInterface(i)) continue;
                wheel = CFilterWheel::IsWheelInterface(enumerator->Handle());
                path = enumerator->DevicePath();
            }
            // Wheels beyond the table's size are passed over and not counted.
            if (wheel && g_deviceCount < MAX_WHEELS) {
                std::lock_guard<std::mutex> lock(TableLock());
                CopyPath(g_devicePaths[g_deviceCount], path);
                ++g_deviceCount;
            }
            enumerator->CloseInterface();
        }
        enumerator.reset();

        SweepOpenWheels();
        ReconcileIds(IsWheelOpen);
        return g_deviceCount;
    });
}

extern "C" ZEL_API ZEL_ERROR_CODE ZEL_CALL ZELGetID(int index, int* ID) {
    return Shielded(ZEL_ERR_GENERAL, [&] {
        std::lock_guard<std::mutex> lock(TableLock());
        if (index < 0 || index >= g_deviceCount) return ZEL_ERR_BAD_INDEX;
        if (!ID) return ZEL_ERR_GENERAL;
        const int k = LookupId(index);
        *ID = k;
        return k == -1 ? ZEL_ERR_BAD_INDEX : ZEL_OK;
    });
}
