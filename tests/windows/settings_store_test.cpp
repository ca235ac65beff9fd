// The settings store on a Windows user's own machine: user folders outside
// ASCII, other programs that have the file open, a lock that never comes,
// paths past 260 characters and a file marked read-only. Every path is
// checked through the wide calls, the only ones that see it as it is.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "settings_store.h"

namespace zf = zel::frontend;

namespace {

std::wstring Wide(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

std::wstring Long(const std::string& path) { return L"\\\\?\\" + Wide(path); }

bool Exists(const std::string& path) { return GetFileAttributesW(Long(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// A fresh folder under the system's temporary folder, removed at the end.
class WindowsSettings : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        std::wstring name = std::wstring(temp) + L"zel-settings-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(name.c_str(), nullptr));
        const int n = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
        dir_.assign(static_cast<size_t>(n - 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, &dir_[0], n, nullptr, nullptr);
    }
    void TearDown() override {
        std::wstring from = Long(dir_);
        from.push_back(L'\0');  // a list of one
        SHFILEOPSTRUCTW op{};
        op.wFunc = FO_DELETE;
        op.pFrom = from.c_str();
        op.fFlags = FOF_NO_UI;
        SHFileOperationW(&op);
    }

    static bool Save(const std::string& path, const std::string& name, std::string* error, int waitMs = 10000) {
        zf::SettingsStore store(path, waitMs);
        return store.Update(
            "00112233AABBCCDD", [&](zf::WheelSettings& s) { s.filterNames = {name}; }, error);
    }
    static std::string Saved(const std::string& path) {
        zf::WheelSettings s;
        std::string error;
        if (!zf::SettingsStore(path).Get("00112233AABBCCDD", &s, &error)) return "error: " + error;
        return zf::FilterName(s, 0);
    }

    std::string dir_;
};

// The file lands in the user's own folder, whatever the user's name, and
// nowhere else: the ANSI calls put "Łukasz" under "Lukasz" and could not
// reach "日本" at all.
TEST_F(WindowsSettings, UserFoldersOutsideAscii) {
    struct Case {
        const char* language;
        const char* user;
        const char* lookalike;  // the folder the ANSI calls would have used
    };
    const Case cases[] = {
        {"Polish", "Łukasz", "Lukasz"},   {"Czech", "Jiří Dvořák", "Jiri Dvorak"}, {"Chinese", "张伟", "??"},
        {"Japanese", "山田太郎", "????"}, {"mixed", "Łukasz日本", "Lukasz??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const std::string appData = dir_ + "\\users\\" + c.user + "\\AppData\\Roaming";
        zf::SetEnvironment("APPDATA", appData.c_str());
        zf::SetEnvironment("ZEL_FILTER_CONFIG", "");
        const std::string path = zf::DefaultSettingsPath();
        EXPECT_EQ(path, appData + "/zel_filter/wheels.json");
        std::string error;
        ASSERT_TRUE(Save(path, "Hα", &error)) << error;
        EXPECT_TRUE(Exists(appData + "\\zel_filter\\wheels.json"));
        EXPECT_FALSE(Exists(dir_ + "\\users\\" + c.lookalike));
        EXPECT_EQ(Saved(path), "Hα");
        // A path given outright (zel-alpaca --config, ZEL_FILTER_CONFIG).
        const std::string given = dir_ + "\\config " + c.user + "\\wheels.json";
        zf::SetEnvironment("ZEL_FILTER_CONFIG", given.c_str());
        EXPECT_EQ(zf::DefaultSettingsPath(), given);
        ASSERT_TRUE(Save(given, "OIII", &error)) << error;
        EXPECT_TRUE(Exists(given));
        EXPECT_EQ(Saved(given), "OIII");
    }
    zf::SetEnvironment("ZEL_FILTER_CONFIG", "");
}

// Other programs that have the file open: the store's own readers share
// deleting and never stop a save; an editor or scanner that holds it without
// is waited for a moment; one that keeps holding it ends in a clear error,
// and the file is as it was.
TEST_F(WindowsSettings, SavesBesideOtherProgramsThatHaveTheFileOpen) {
    const std::string path = dir_ + "\\wheels.json";
    std::string error;
    ASSERT_TRUE(Save(path, "L", &error)) << error;

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            std::map<std::string, zf::WheelSettings> all;
            std::string readError;
            if (zf::SettingsStore(path).GetAll(&all, &readError)) ++reads;
        }
    });
    for (int i = 0; i < 12; ++i) {
        const std::string name = "Filter" + std::string(1, static_cast<char>('A' + i));
        EXPECT_TRUE(Save(path, name, &error)) << "save " << i << ": " << error;
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);

    struct Hold {
        const char* who;
        DWORD share;
        int holdMs;
        bool saves;
    };
    const Hold holds[] = {
        {"a scanner that shares reading and writing, for a moment", FILE_SHARE_READ | FILE_SHARE_WRITE, 300, true},
        {"an editor that shares only reading, for a moment", FILE_SHARE_READ, 300, true},
        {"a program that shares nothing and keeps the file", 0, 6000, false},
    };
    for (const Hold& h : holds) {
        SCOPED_TRACE(h.who);
        const std::string before = Saved(path);
        HANDLE held = CreateFileW(Long(path).c_str(), GENERIC_READ, h.share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(h.holdMs));
            CloseHandle(held);
        });
        const bool saved = Save(path, "New", &error);
        release.join();
        EXPECT_EQ(saved, h.saves) << error;
        if (h.saves) {
            EXPECT_EQ(Saved(path), "New");
            ASSERT_TRUE(Save(path, before, &error)) << error;
        } else {
            EXPECT_NE(error.find("another program keeps it open"), std::string::npos) << error;
            EXPECT_EQ(Saved(path), before);
        }
    }
}

// The settings lock held by another program that never lets go: the change
// fails within its bound with a clear reason and changes nothing; it goes
// through once the lock is free.
TEST_F(WindowsSettings, HeldLockEndsInAClearError) {
    const std::string path = dir_ + "\\wheels.json";
    std::string error;
    ASSERT_TRUE(Save(path, "L", &error)) << error;
    HANDLE lock = CreateFileW(Long(path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    OVERLAPPED at{};
    ASSERT_TRUE(LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at));
    EXPECT_FALSE(Save(path, "R", &error, 500));
    EXPECT_NE(error.find("is being changed by another program"), std::string::npos) << error;
    EXPECT_NE(error.find("for over 0.5 s; nothing was changed"), std::string::npos) << error;
    EXPECT_EQ(Saved(path), "L");
    CloseHandle(lock);
    EXPECT_TRUE(Save(path, "R", &error, 500)) << error;
    EXPECT_EQ(Saved(path), "R");
}

// Past the classic 260 characters the folders are made and the file saved
// and read like any other.
TEST_F(WindowsSettings, PathsPastTheClassicLimit) {
    for (size_t length : {250u, 300u, 600u}) {
        SCOPED_TRACE(length);
        std::string path = dir_ + "\\" + std::to_string(length);
        while (path.size() + 40 < length) path += "\\a folder with a long name";
        path += "\\zel_filter\\wheels.json";
        ASSERT_GE(path.size(), length - 40);
        std::string error;
        ASSERT_TRUE(Save(path, "SII", &error)) << error;
        EXPECT_TRUE(Exists(path));
        EXPECT_EQ(Saved(path), "SII");
    }
}

// A file its owner made read-only stays so: the change is refused with the
// reason and the file and its attribute are as they were.
TEST_F(WindowsSettings, ReadOnlyFileIsKeptAsItIs) {
    const std::string path = dir_ + "\\wheels.json";
    std::string error;
    ASSERT_TRUE(Save(path, "L", &error)) << error;
    ASSERT_TRUE(SetFileAttributesW(Long(path).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(Save(path, "R", &error));
    EXPECT_NE(error.find("is read-only, so it is kept as it is"), std::string::npos) << error;
    EXPECT_EQ(Saved(path), "L");
    EXPECT_NE(GetFileAttributesW(Long(path).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    SetFileAttributesW(Long(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A file nested far deeper than any settings file, which overflowed the 1 MiB
// stack of a Windows program at 20,000 levels: reported as no valid settings
// file, whether read or changed, and left as it is.
TEST_F(WindowsSettings, DeeplyNestedFileIsReportedNotACrash) {
    for (int depth : {17, 20000, 150000}) {
        SCOPED_TRACE(depth);
        const std::string path = dir_ + "\\nested" + std::to_string(depth) + ".json";
        const std::string text = "{\"junk\":" + std::string(static_cast<size_t>(depth), '[') +
                                 std::string(static_cast<size_t>(depth), ']') + "}";
        HANDLE f = CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        CloseHandle(f);
        EXPECT_NE(Saved(path).find("is not a valid settings file"), std::string::npos) << Saved(path);
        std::string error;
        EXPECT_FALSE(Save(path, "L", &error));
        EXPECT_NE(error.find("fix or remove it"), std::string::npos) << error;
        EXPECT_EQ(GetFileAttributesW(Long(path).c_str()) != INVALID_FILE_ATTRIBUTES, true);
    }
}

}  // namespace
