#include "api/registry.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "ZEL_filter.h"
#include "api/wheel_table.h"
#include "wheel/filter_wheel.h"

namespace zel {

int g_deviceCount = 0;
char g_devicePaths[MAX_WHEELS][PATH_LEN];
char g_idPaths[MAX_WHEELS][PATH_LEN];
hid::HidGuid g_hidGuid;

namespace {
// Mirrors "slot k holds a path", so that validating an ID on every call needs
// no lock shared by all wheels. Written together with the slot, under TableLock.
std::atomic<bool> g_idAssigned[MAX_WHEELS];

// A hash of each ID slot's path (0 for an empty one), compared before the
// bytes, so that binding a listing to IDs costs little per wheel.
uint32_t g_idHash[MAX_WHEELS];

uint32_t PathHash(const char* path) {
    uint32_t h = 0;  // FNV-1a from 0, so that the empty path hashes to 0
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p)
        h = (h ^ *p) * 16777619u;
    return h;
}
}  // namespace

FifoMutex& ListingLock() {
    static FifoMutex lock;
    return lock;
}

std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
}

bool IsAssignedId(int ID) {
    return ID >= 0 && ID < MAX_WHEELS && g_idAssigned[ID].load();
}

void CopyPath(char (&entry)[PATH_LEN], const char* path) {
    const size_t n = strnlen(path, PATH_LEN - 1);
    std::memcpy(entry, path, n);
    std::memset(entry + n, 0, PATH_LEN - n);
}

int LookupId(int index) {
    const uint32_t h = PathHash(g_devicePaths[index]);
    for (int k = 0; k < MAX_WHEELS; ++k)
        if (g_idHash[k] == h && std::strcmp(g_idPaths[k], g_devicePaths[index]) == 0) return k;
    return -1;
}

bool CopyIdPath(int ID, char (&path)[PATH_LEN]) {
    std::lock_guard<std::mutex> lock(TableLock());
    if (g_idPaths[ID][0] == 0) return false;
    CopyPath(path, g_idPaths[ID]);
    return true;
}

void ReconcileIds() {
    std::lock_guard<std::mutex> lock(TableLock());
    bool inUse[MAX_WHEELS] = {};
    for (int i = 0; i < g_deviceCount; ++i) {
        const int k = LookupId(i);
        if (k != -1) {
            inUse[k] = true;
            continue;
        }
        // A newcomer takes the lowest empty slot. Slots of wheels that left are
        // emptied only after every wheel was considered, so no newcomer takes,
        // in the same call, the ID of a wheel that just left.
        for (int s = 0; s < MAX_WHEELS; ++s) {
            if (g_idPaths[s][0] == 0) {
                CopyPath(g_idPaths[s], g_devicePaths[i]);
                g_idHash[s] = PathHash(g_idPaths[s]);
                g_idAssigned[s].store(true);
                inUse[s] = true;
                break;
            }
        }
    }
    // A wheel opened since the sweep passed its ID keeps the ID: an open wheel
    // always has one. The next listing closes it if its device has gone.
    for (int s = 0; s < MAX_WHEELS; ++s)
        if (!inUse[s] && !g_wheels[s].load()) {
            g_idPaths[s][0] = 0;
            g_idHash[s] = 0;
            g_idAssigned[s].store(false);
        }
}

}  // namespace zel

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
        ReconcileIds();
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
