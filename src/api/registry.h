// The registry: the wheels found by the last enumeration, by enumeration
// index (g_deviceCount, g_devicePaths), and their stable IDs, by wheel ID
// (g_idPaths). The listing (listing.cpp) writes them; the open-wheel table
// reads them; nothing here knows of either.
#pragma once

#include <mutex>

#include "hid/hid.h"
#include "wheel/fifo_mutex.h"
#include "wheel/protocol.h"

namespace zel {

extern int g_deviceCount;
extern char g_devicePaths[MAX_WHEELS][PATH_LEN];
extern char g_idPaths[MAX_WHEELS][PATH_LEN];
extern hid::HidGuid g_hidGuid;

// One listing at a time, in arrival order: only ZELGetNum takes it, so the
// listing in progress is the only writer of g_deviceCount and g_devicePaths.
// Taken before any lock of a wheel ID.
FifoMutex& ListingLock();

// Held for every write of the tables above and for every read by a thread
// that is not the listing in progress (ZELGetID, ZELOpen reading a path), so
// that nobody reads a path half-written. Held only for memory work, never
// across device I/O, a pause or the taking of another lock.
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
// or ListingLock.
int LookupId(int index);

// Copies the path bound to ID into path; false when the slot is empty.
bool CopyIdPath(int ID, char (&path)[PATH_LEN]);

// Binds the paths just found to IDs. An ID whose wheel isOpen keeps its path
// even when its device was not found: an open wheel always has an ID. Caller
// holds ListingLock.
void ReconcileIds(bool (*isOpen)(int ID));

}  // namespace zel
