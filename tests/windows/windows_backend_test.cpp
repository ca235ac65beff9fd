// The Windows HID backend on the system's real HID interfaces (under wine: its
// virtual devices, none of them a wheel).
//
// Run with --expect-interfaces to require at least one listed interface, so a
// listing that silently finds nothing fails.

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>
#include <string>
#include <thread>

#include "hid/hid.h"

namespace zel {
namespace hid {
namespace {

bool g_expectInterfaces = false;

TEST(WindowsBackend, HidClassGuid) {
    // {4D1E55B2-F16F-11CF-88CB-001111000030}, the HID device interface class.
    const HidGuid guid = HidGetHidGuid();
    EXPECT_EQ(guid.data1, 0x4D1E55B2u);
    EXPECT_EQ(guid.data2, 0xF16F);
    EXPECT_EQ(guid.data3, 0x11CF);
    const uint8_t tail[8] = {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30};
    EXPECT_EQ(std::memcmp(guid.data4, tail, sizeof tail), 0);
}

// Every listed interface opens, has a distinct path that fits, and answers the
// attribute and capability reads; closing leaves nothing held.
TEST(WindowsBackend, ListsOpensAndClosesEveryInterface) {
    CHidEnumerator enumerator(HidGetHidGuid());
    EXPECT_EQ(enumerator.Handle(), nullptr);
    EXPECT_STREQ(enumerator.DevicePath(), "");

    const int count = enumerator.CountInterfaces();
    ASSERT_GE(count, 0);
    ASSERT_LE(count, 255);
    if (g_expectInterfaces) {
        ASSERT_GT(count, 0) << "no HID interface listed";
    }
    std::printf("listed %d HID interface(s)\n", count);

    std::set<std::string> paths;
    std::vector<std::string> byIndex;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(enumerator.OpenInterface(i)) << "interface " << i;
        HidHandle handle = enumerator.Handle();
        ASSERT_NE(handle, nullptr);
        const std::string path = enumerator.DevicePath();
        EXPECT_FALSE(path.empty());
        EXPECT_LT(path.size(), kMaxPathLen);
        EXPECT_TRUE(paths.insert(path).second) << "duplicate path " << path;
        byIndex.push_back(path);

        EXPECT_STREQ(enumerator.ListedPath(i), path.c_str());
        uint16_t vid = 0, pid = 0;
        EXPECT_TRUE(HidGetAttributes(handle, &vid, &pid)) << path;
        // The reports are the owner's: its handle reads the report lengths.
        ASSERT_TRUE(enumerator.ClaimInterface(i)) << path;
        handle = enumerator.Handle();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(enumerator.DevicePath(), path);
        HidPreparsed* preparsed = nullptr;
        ASSERT_TRUE(HidGetPreparsedData(handle, &preparsed)) << path;
        HidCaps caps{};
        EXPECT_TRUE(HidGetCaps(preparsed, &caps)) << path;
        HidFreePreparsedData(preparsed);
        std::printf("  %04x:%04x in %u out %u %s\n", vid, pid, caps.InputReportByteLength, caps.OutputReportByteLength,
                    path.c_str());

        enumerator.CloseInterface();
        EXPECT_EQ(enumerator.Handle(), nullptr);
        EXPECT_STREQ(enumerator.DevicePath(), "");
        // A handle kept past the close is refused, not used.
        EXPECT_FALSE(HidGetAttributes(handle, &vid, &pid));
        const uint8_t report[2] = {0, 0};
        EXPECT_FALSE(HidSetOutputReport(handle, report, sizeof report));
        EXPECT_EQ(HidLastError(), static_cast<unsigned long>(ERROR_INVALID_HANDLE));
    }
    enumerator.CloseInterface();  // nothing held: does nothing

    // Opening a second interface closes the first; indices outside the
    // listing are refused.
    if (count >= 2) {
        ASSERT_TRUE(enumerator.OpenInterface(0));
        HidHandle first = enumerator.Handle();
        EXPECT_EQ(enumerator.DevicePath(), byIndex[0]);
        ASSERT_TRUE(enumerator.OpenInterface(1));
        EXPECT_EQ(enumerator.Handle(), first);  // the one slot, now the second device
        EXPECT_EQ(enumerator.DevicePath(), byIndex[1]);
    }
    EXPECT_FALSE(enumerator.OpenInterface(count));
    EXPECT_EQ(enumerator.Handle(), nullptr);
    EXPECT_FALSE(enumerator.OpenInterface(-1));

    // A fresh enumerator lists the same interfaces.
    CHidEnumerator again(HidGetHidGuid());
    EXPECT_EQ(again.CountInterfaces(), count);
}

TEST(WindowsBackend, OpenBeforeAnyListingFails) {
    CHidEnumerator enumerator(HidGetHidGuid());
    EXPECT_FALSE(enumerator.OpenInterface(0));
    EXPECT_EQ(enumerator.Handle(), nullptr);
}

// The error of a failed transfer is the one captured at the failing call, per
// thread, and later system calls do not change it.
TEST(WindowsBackend, TransferErrorIsCapturedPerThread) {
    const uint8_t report[4] = {3, 0x7E, 0x5A, 0};
    EXPECT_FALSE(HidSetOutputReport(nullptr, report, sizeof report));
    EXPECT_EQ(HidLastError(), static_cast<unsigned long>(ERROR_INVALID_HANDLE));
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(HidLastError(), static_cast<unsigned long>(ERROR_INVALID_HANDLE));

    unsigned long other = 99;
    std::thread([&other] { other = HidLastError(); }).join();
    EXPECT_EQ(other, 0u);

    // On a real device: a read shorter than the device's input report is
    // refused by the system, and that refusal is what HidLastError reports.
    CHidEnumerator enumerator(HidGetHidGuid());
    const int count = enumerator.CountInterfaces();
    int exercised = 0;
    for (int i = 0; i < count; ++i) {
        if (!enumerator.ClaimInterface(i)) continue;
        HidPreparsed* preparsed = nullptr;
        HidCaps caps{};
        if (!HidGetPreparsedData(enumerator.Handle(), &preparsed)) continue;
        const bool haveCaps = HidGetCaps(preparsed, &caps);
        HidFreePreparsedData(preparsed);
        if (!haveCaps || caps.InputReportByteLength < 2) continue;

        uint8_t buffer[2] = {0, 0};
        SetLastError(0);
        ASSERT_FALSE(HidGetInputReport(enumerator.Handle(), buffer, 1)) << enumerator.DevicePath();
        const DWORD system = GetLastError();
        EXPECT_NE(system, 0u);
        EXPECT_EQ(HidLastError(), static_cast<unsigned long>(system));
        EXPECT_FALSE(HidErrorIsDisconnected(HidLastError()));
        SetLastError(0);
        EXPECT_EQ(HidLastError(), static_cast<unsigned long>(system));
        ++exercised;
    }
    if (g_expectInterfaces) {
        EXPECT_GT(exercised, 0) << "no interface with an input report to read";
    }
}

// Another run of this program, told which interface to claim; its exit code
// says what it got (ClaimChild below).
DWORD RunClaimChild(int index) {
    char self[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return 100;
    std::string command = std::string("\"") + self + "\" --claim " + std::to_string(index);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 101;
    DWORD code = 102;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// A second process cannot claim an interface this one has claimed, and gets
// ERROR_SHARING_VIOLATION; it still opens the listing's attribute handle
// beside the owner. Once the owner closes, it claims it.
TEST(WindowsBackend, OneOwnerAcrossProcesses) {
    CHidEnumerator enumerator(HidGetHidGuid());
    const int count = enumerator.CountInterfaces();
    int owned = -1;
    for (int i = 0; i < count && owned < 0; ++i)
        if (enumerator.ClaimInterface(i)) owned = i;
    if (owned < 0) {
        EXPECT_FALSE(g_expectInterfaces) << "no interface could be claimed";
        return;
    }
    std::printf("owning %s\n", enumerator.DevicePath());
    EXPECT_EQ(RunClaimChild(owned), 0u) << "while owned: 0 = refused with a sharing violation, listing open works";
    enumerator.CloseInterface();
    EXPECT_EQ(RunClaimChild(owned), 10u) << "once closed: 10 = claimed";
}

TEST(WindowsBackend, OnlyDeviceNotConnectedMeansDisconnected) {
    EXPECT_TRUE(HidErrorIsDisconnected(1167));
    EXPECT_FALSE(HidErrorIsDisconnected(0));
    EXPECT_FALSE(HidErrorIsDisconnected(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(HidErrorIsDisconnected(ERROR_GEN_FAILURE));
    EXPECT_FALSE(HidErrorIsDisconnected(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsBackend, SleepWaitsAtLeastRoughlyTheTime) {
    const ULONGLONG start = GetTickCount64();
    HidSleepMs(100);
    // The tick counter steps in about 16 ms.
    EXPECT_GE(GetTickCount64() - start, 80u);
}

}  // namespace
}  // namespace hid
}  // namespace zel

// The second process of OneOwnerAcrossProcesses: 0 when its claim of
// interface index is refused with ERROR_SHARING_VIOLATION and the attribute
// handle opens and reads; 10 when the claim succeeds; other codes for other
// outcomes (printed).
int ClaimChild(int index) {
    using namespace zel::hid;
    CHidEnumerator enumerator(HidGetHidGuid());
    if (enumerator.CountInterfaces() <= index) return 1;
    SetLastError(0);
    if (enumerator.ClaimInterface(index)) return 10;
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION) {
        std::printf("claim refused with error %lu\n", static_cast<unsigned long>(error));
        return 2;
    }
    uint16_t vid = 0, pid = 0;
    if (!enumerator.OpenInterface(index) || !HidGetAttributes(enumerator.Handle(), &vid, &pid)) return 3;
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--claim") == 0) return ClaimChild(std::atoi(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--expect-interfaces") == 0) zel::hid::g_expectInterfaces = true;
    }
    return RUN_ALL_TESTS();
}
