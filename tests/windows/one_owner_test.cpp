// A second process's ZELOpen of a wheel another process has open fails with
// ZEL_ERR_REMOVED, while its listing still lists the wheel; once the owner
// closes, it opens. The library is the core over the real Windows backend,
// built with the USB IDs of wine's own virtual HID device (845e:0001), which
// so stands in for a wheel: it lists and opens (its handshake fails, as a
// device that is no wheel answers nothing, which does not fail the open).
//
// Run without arguments. The second process is this program again, started
// with --second INDEX; its exit code is 100 * (wheels it lists) + the code of
// its ZELOpen on enumeration index INDEX.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZEL_filter.h"
#include "api/registry.h"

namespace {

int Second(int index) {
    const int listed = ZELGetNum();
    int id = -1;
    if (ZELGetID(index, &id) != ZEL_OK) return 100 * listed + 99;
    const ZEL_ERROR_CODE rc = ZELOpen(id);
    if (rc == ZEL_OK) ZELClose(id);
    return 100 * listed + static_cast<int>(rc);
}

DWORD RunSecond(int index) {
    char self[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return 1;
    std::string command = std::string("\"") + self + "\" --second " + std::to_string(index);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 2;
    DWORD code = 3;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

int g_failed = 0;

void Check(bool ok, const char* what, long got, long want) {
    std::printf("%s %s: %ld (want %ld)\n", ok ? "PASS" : "FAIL", what, got, want);
    if (!ok) ++g_failed;
}

// The name of the device's owner mark, as the backend derives it.
std::string OwnerMarkName(const char* path) {
    unsigned long long hash = 1469598103934665603ull;
    for (const char* p = path; *p != '\0'; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char hex[17];
    for (int k = 15; k >= 0; --k, hash >>= 4) hex[k] = "0123456789abcdef"[hash & 0xF];
    hex[16] = '\0';
    return std::string("Global\\ZEL_filter.wheel.") + hex;
}

// A squatter: another program that made an object under the wheel's owner
// mark before any owner did.
HANDLE Squat(const std::string& name, int kind) {
    if (kind == 0) return CreateMutexA(nullptr, FALSE, name.c_str());
    if (kind == 1) return CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    // A mutex whose empty access list lets nobody open it.
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    ACL acl;
    InitializeAcl(&acl, sizeof acl, ACL_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    return CreateMutexA(&sa, FALSE, name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--second") == 0) return Second(std::atoi(argv[2]));

    const int listed = ZELGetNum();
    int id = -1;
    if (listed < 1 || ZELGetID(0, &id) != ZEL_OK) {
        std::printf("FAIL no stand-in wheel listed (%d): wine's virtual HID devices are missing\n", listed);
        return 1;
    }
    const ZEL_ERROR_CODE opened = ZELOpen(id);
    Check(opened == ZEL_OK, "this process opens the stand-in wheel", opened, ZEL_OK);
    const long want = 100L * listed;
    const long whileOwned = static_cast<long>(RunSecond(0));
    Check(whileOwned == want + ZEL_ERR_REMOVED,
          "a second process lists it and its ZELOpen gives ZEL_ERR_REMOVED (100 * listed + code)", whileOwned,
          want + ZEL_ERR_REMOVED);
    int position = 0;
    const ZEL_ERROR_CODE still = ZELGetPosition(id, &position);
    // The stand-in answers no query, so the read itself fails, but not for
    // want of an open wheel.
    std::printf("%s the owner's wheel is still open here: a position read gives %d, not ZEL_ERR_NOT_OPEN\n",
                still != ZEL_ERR_NOT_OPEN ? "PASS" : "FAIL", still);
    if (still == ZEL_ERR_NOT_OPEN) ++g_failed;
    Check(ZELClose(id) == ZEL_OK, "the owner closes it", 0, 0);
    const long afterClose = static_cast<long>(RunSecond(0));
    Check(afterClose == want + ZEL_OK, "then the second process opens it", afterClose, want);

    // Whatever holds the owner mark's name, the wheel is taken as in use:
    // no open succeeds beside it, and the wheel opens once it is gone.
    const char* const kSquatters[] = {"a mutex of that name", "an event of that name",
                                      "a mutex of that name nobody may open"};
    const std::string mark = OwnerMarkName(zel::g_idPaths[id]);
    for (int kind = 0; kind < 3; ++kind) {
        HANDLE squatter = Squat(mark, kind);
        if (squatter == nullptr) {
            std::printf("FAIL cannot make %s (error %lu)\n", kSquatters[kind], GetLastError());
            ++g_failed;
            continue;
        }
        const ZEL_ERROR_CODE beside = ZELOpen(id);
        const std::string what = std::string("with ") + kSquatters[kind] + ", ZELOpen gives ZEL_ERR_REMOVED";
        Check(beside == ZEL_ERR_REMOVED, what.c_str(), beside, ZEL_ERR_REMOVED);
        if (beside == ZEL_OK) ZELClose(id);
        CloseHandle(squatter);
        const ZEL_ERROR_CODE after = ZELOpen(id);
        Check(after == ZEL_OK, "once it is gone the wheel opens", after, ZEL_OK);
        if (after == ZEL_OK) ZELClose(id);
    }
    return g_failed == 0 ? 0 : 1;
}
