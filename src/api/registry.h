// The registry of wheels found by the last enumeration and their stable IDs.
#pragma once

#include <mutex>

#include "hid/hid.h"
#include "wheel/protocol.h"

namespace zel {

extern int g_deviceCount;
extern char g_devicePaths[MAX_WHEELS][PATH_LEN];
extern char g_idPaths[MAX_WHEELS][PATH_LEN];
extern hid::HidGuid g_hidGuid;

// Orders ZELGetNum, ZELOpen, ZELClose and the unguarded steps of
// ZELGetProperty against each other. Never taken while a guard slot or a
// controller lock is held.
std::mutex& RegistryLock();

// Held for every write of the tables above and for reads by callers that do
// not hold RegistryLock (ZELGetID), so that nobody reads a path half-written.
// Held only for memory work, never across device I/O or another lock.
std::mutex& TableLock();

// Runs body and turns any exception into onError: nothing may reach the host
// as an exception (the only candidates are lock failures reported by the
// system).
template <typename R, typename Body>
R Shielded(R onError, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return onError;
    }
}

// True when ID lies in 0..127 and its slot holds a path. Takes no lock.
bool IsAssignedId(int ID);

// Copies a zero-terminated path into a table entry, zero-filling the rest; the
// entry always ends terminated.
void CopyPath(char (&entry)[PATH_LEN], const char* path);

// The ID whose slot holds g_devicePaths[index], or -1. Caller holds TableLock
// or RegistryLock.
int LookupId(int index);

// Binds the paths just found to IDs. Caller holds RegistryLock.
void ReconcileIds();

}  // namespace zel
