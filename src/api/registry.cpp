#include "api/registry.h"

#include <atomic>
#include <cstring>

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
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) h = (h ^ *p) * 16777619u;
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

bool IsAssignedId(int ID) { return ID >= 0 && ID < MAX_WHEELS && g_idAssigned[ID].load(); }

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

void ReconcileIds(bool (*isOpen)(int ID)) {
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
        if (!inUse[s] && !isOpen(s)) {
            g_idPaths[s][0] = 0;
            g_idHash[s] = 0;
            g_idAssigned[s].store(false);
        }
}

}  // namespace zel
