#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "platform.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace zel::frontend {

namespace {
void (*g_onInterrupt)() = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // Handled once; the next Ctrl-C goes to the default handler, which ends
    // the process.
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    if (g_onInterrupt) g_onInterrupt();
    return TRUE;
}

std::string SystemMessage(DWORD code) {
    char* text = nullptr;
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n > 0 && text ? std::string(text, n) : "";
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return (out.empty() ? std::string("error") : out) + " (error " + std::to_string(code) + ")";
}

// Paths and arguments are UTF-8 inside the front ends and UTF-16 at every
// system call: the ANSI calls would turn "Łukasz" into "Lukasz", another
// folder, and "日本" into "??", no folder at all.
std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

std::string Utf8(const wchar_t* text, size_t length) {
    if (length == 0) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
    return out;
}

std::string Utf8(const std::wstring& text) { return Utf8(text.data(), text.size()); }

// The path as the wide calls take it. One longer than the classic limit of
// 260 characters (248 for a folder) is made absolute and given the "\\?\"
// prefix, under which the system takes up to 32,767.
std::wstring NativePath(const std::string& path) {
    std::wstring wide = Wide(path);
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    if (wide.size() < 240 || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return wide;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
    if (written == 0 || written >= n) return wide;
    full.resize(written);
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
    return L"\\\\?\\" + full;
}

int ErrnoFor(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EBUSY;
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
            return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EACCES;
    }
}

// Virus scanners, indexers and backup programs open a file for a moment just
// after it was written; a call refused because of them is tried again for up
// to this long before the refusal is reported.
constexpr DWORD kSharedRetryMs = 3000;

bool TransientSharing(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// Runs `attempt` until it succeeds, fails for a lasting reason, or the time
// for a passing holder is up; the last error stays in GetLastError.
template <typename Attempt>
bool RetryWhileShared(Attempt attempt, bool retryAccessDenied) {
    const ULONGLONG start = GetTickCount64();
    DWORD pause = 10;
    for (;;) {
        if (attempt()) return true;
        const DWORD code = GetLastError();
        const bool transient = TransientSharing(code) && (retryAccessDenied || code != ERROR_ACCESS_DENIED);
        if (!transient || GetTickCount64() - start >= kSharedRetryMs) {
            SetLastError(code);
            return false;
        }
        Sleep(pause);
        pause = pause < 160 ? pause * 2 : 160;
    }
}
}  // namespace

const char* LibraryFileName(bool simulated) { return simulated ? "ZEL_filter_sim.dll" : "ZEL_filter.dll"; }

const char* LibraryPackage(bool) { return ""; }

std::string ProgramDir() {
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &exe[0], static_cast<DWORD>(exe.size()));
        if (n == 0) return "";
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        if (exe.size() >= 32768) return "";
        exe.resize(exe.size() * 2);
    }
    const std::string path = Utf8(exe);
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

void* OpenLibrary(const std::string& path, std::string* why) {
    // LoadLibrary wants backslashes in a path; a bare name is searched for
    // beside the program first.
    const std::wstring native = NativePath(path);
    // No "cannot find" dialog box: the caller reports the failure itself.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library = LoadLibraryW(native.c_str());
    const DWORD error = GetLastError();
    SetErrorMode(previous);
    if (!library) *why = SystemMessage(error);
    return reinterpret_cast<void*>(library);
}

void* LibrarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

void SetEnvironment(const char* name, const char* value) {
    // The C runtime's copy (getenv, in this program and in the DLLs sharing
    // msvcrt) and the process's own block (GetEnvironmentVariable).
    const std::wstring wideName = Wide(name);
    const std::wstring wideValue = Wide(value);
    _wputenv_s(wideName.c_str(), wideValue.c_str());
    SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str());
}

std::string EnvironmentValue(const char* name) {
    // The process's own block, in UTF-16: the C runtime's narrow copy holds
    // the value in the ANSI code page.
    const std::wstring wideName = Wide(name);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (n == 0) return "";
    std::wstring value(n, L'\0');
    const DWORD written = GetEnvironmentVariableW(wideName.c_str(), &value[0], n);
    if (written == 0 || written >= n) return "";
    value.resize(written);
    return Utf8(value);
}

void CatchInterrupt(void (*onInterrupt)()) {
    g_onInterrupt = onInterrupt;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StdoutIsTerminal() {
    // A console, not a file, pipe or the NUL device (all of which _isatty
    // may call a terminal), that takes the erase-line sequence.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::string LastSystemError() { return SystemMessage(GetLastError()); }

std::string UserConfigDir() { return EnvironmentValue("APPDATA"); }

namespace {
// A C runtime descriptor for a file opened with CreateFileW. Every open here
// shares reading, writing and deleting, so that one program reading the file
// never stops another from replacing it.
int OpenNative(const std::string& path, int flags, DWORD disposition) {
    const std::wstring native = NativePath(path);
    const DWORD access = (flags & (_O_WRONLY | _O_RDWR)) == 0 ? GENERIC_READ
                         : (flags & _O_WRONLY) != 0           ? GENERIC_WRITE
                                                              : GENERIC_READ | GENERIC_WRITE;
    HANDLE file = INVALID_HANDLE_VALUE;
    // A symbolic link or junction is a reparse point: opened as itself, then
    // refused, never followed.
    const bool opened = RetryWhileShared(
        [&] {
            file = CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            return file != INVALID_HANDLE_VALUE;
        },
        false);
    if (!opened) {
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesW(native.c_str());
        // A folder under the name is no settings file either.
        errno = code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                    ? EINVAL
                    : ErrnoFor(code);
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(file) != FILE_TYPE_DISK) {
        const bool link = known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        CloseHandle(file);
        errno = link ? ELOOP : EINVAL;
        return -1;
    }
    const int fd =
        _open_osfhandle(reinterpret_cast<intptr_t>(file), (flags & (_O_WRONLY | _O_RDWR)) == 0 ? _O_RDONLY : 0);
    if (fd < 0) {
        CloseHandle(file);
        errno = EMFILE;
    }
    return fd;
}
}  // namespace

int OpenFile(const std::string& path, int flags) {
    return OpenNative(path, flags, (flags & _O_CREAT) != 0 ? OPEN_ALWAYS : OPEN_EXISTING);
}

int CreateUniqueFile(const std::string& prefix, std::string* path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string name = prefix;
        unsigned value = (static_cast<unsigned>(GetTickCount()) * 2654435761u) ^
                         (static_cast<unsigned>(_getpid()) * 40503u) ^ (static_cast<unsigned>(attempt) * 97u);
        for (int i = 0; i < 6; ++i) {
            name += kChars[value % 36];
            value = value / 36 + static_cast<unsigned>(rand());
        }
        // CREATE_NEW: an existing name, a link included, is never opened.
        const int fd = OpenNative(name, _O_WRONLY, CREATE_NEW);
        if (fd >= 0) {
            *path = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

long long FileSize(int fd) { return _filelengthi64(fd); }

std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(NativePath(dir + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = Utf8(found.cFileName, wcslen(found.cFileName));
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

bool RemoveFile(const std::string& path) {
    const std::wstring native = NativePath(path);
    return RetryWhileShared([&] { return DeleteFileW(native.c_str()) != 0; }, false);
}

bool SyncFolder(const std::string&) {
    // Windows has no flush of a folder's entries; the file's data was flushed
    // before it took the old file's place.
    return true;
}

int MakeFolder(const std::string& path) {
    if (CreateDirectoryW(NativePath(path).c_str(), nullptr)) return 0;
    errno = ErrnoFor(GetLastError());
    return -1;
}

LockResult LockExclusive(int fd, int timeoutMs, const std::atomic<bool>* cancel) {
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return LockResult::Failed;
    }
    const ULONGLONG start = GetTickCount64();
    DWORD pause = 5;
    for (;;) {
        OVERLAPPED at{};
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at))
            return LockResult::Locked;
        const DWORD code = GetLastError();
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
            errno = ErrnoFor(code);
            return LockResult::Failed;
        }
        if (cancel && cancel->load()) return LockResult::Cancelled;
        if (GetTickCount64() - start >= static_cast<ULONGLONG>(timeoutMs)) return LockResult::TimedOut;
        Sleep(pause);
        pause = pause < 100 ? pause * 2 : 100;
    }
}

std::string LockHolder(const std::string&) {
    // Windows does not say which process holds a byte-range lock.
    return "";
}

bool FileIsReadOnly(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(NativePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool SyncFile(int fd) { return _commit(fd) == 0; }

bool RenameOver(const std::string& from, const std::string& to) {
    const std::wstring source = NativePath(from);
    const std::wstring target = NativePath(to);
    // ReplaceFile takes the place of a file that readers have open (sharing
    // deleting, as every open here does), where a plain rename over it is
    // refused; it keeps the old file's attributes too. A holder that does not
    // share deleting (an editor, a scanner) is waited for a moment.
    const bool replaced = RetryWhileShared(
        [&] {
            if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES)
                return MoveFileExW(source.c_str(), target.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
            if (ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                             nullptr))
                return true;
            // Nothing was moved: the same as a refusal by a holder.
            const DWORD code = GetLastError();
            if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT || code == ERROR_UNABLE_TO_REMOVE_REPLACED)
                SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        },
        true);
    if (replaced) return true;
    const DWORD code = GetLastError();
    errno = TransientSharing(code) ? EBUSY : ErrnoFor(code);
    return false;
}

int ProcessId() { return _getpid(); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(Utf8(wide[i], wcslen(wide[i])));
    }
    LocalFree(wide);
    return out;
}

}  // namespace zel::frontend
