#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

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
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n > 0 && text ? std::string(text, n) : "";
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return (out.empty() ? std::string("error") : out) + " (error " + std::to_string(code) + ")";
}
}  // namespace

const char* LibraryFileName(bool simulated) {
    return simulated ? "ZEL_filter_sim.dll" : "ZEL_filter.dll";
}

const char* LibraryPackage(bool) {
    return "";
}

std::string ProgramDir() {
    char exe[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    if (n == 0 || n >= sizeof exe) return "";
    const std::string path(exe, n);
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

void* OpenLibrary(const std::string& path, std::string* why) {
    // LoadLibrary wants backslashes in a path; a bare name is searched for
    // beside the program first.
    std::string native = path;
    for (char& c : native)
        if (c == '/') c = '\\';
    // No "cannot find" dialog box: the caller reports the failure itself.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library = LoadLibraryA(native.c_str());
    const DWORD error = GetLastError();
    SetErrorMode(previous);
    if (!library) *why = SystemMessage(error);
    return reinterpret_cast<void*>(library);
}

void* LibrarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

void SetEnvironment(const char* name, const char* value) {
    // The C runtime's copy (getenv, in this program and in the DLLs sharing
    // msvcrt) and the process's own block (GetEnvironmentVariable).
    _putenv_s(name, value);
    SetEnvironmentVariableA(name, value);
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

std::string LastSystemError() {
    return SystemMessage(GetLastError());
}

std::string UserConfigDir() {
    if (const char* appData = std::getenv("APPDATA"); appData && *appData) return appData;
    return "";
}

int OpenFile(const std::string& path, int flags) {
    // A symbolic link or junction is a reparse point: refused, not followed.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        errno = ELOOP;
        return -1;
    }
    return _open(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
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
        // _O_EXCL: an existing name, a link included, is never opened.
        const int fd = _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                             _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            *path = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

long long FileSize(int fd) {
    return _filelengthi64(fd);
}

std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

bool RemoveFile(const std::string& path) {
    return _unlink(path.c_str()) == 0;
}

bool SyncFolder(const std::string&) {
    // MoveFileEx with MOVEFILE_WRITE_THROUGH has flushed the rename.
    return true;
}

int MakeFolder(const std::string& path) {
    return _mkdir(path.c_str());
}

bool LockExclusive(int fd) {
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at{};
    if (file != INVALID_HANDLE_VALUE && LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at))
        return true;
    errno = EACCES;
    return false;
}

bool SyncFile(int fd) {
    return _commit(fd) == 0;
}

bool RenameOver(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    errno = EACCES;
    return false;
}

int ProcessId() {
    return _getpid();
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(bytes > 0 ? static_cast<size_t>(bytes) : 1, '\0');
        if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &arg[0], bytes, nullptr, nullptr);
        arg.resize(std::char_traits<char>::length(arg.c_str()));
        out.push_back(std::move(arg));
    }
    LocalFree(wide);
    return out;
}

}  // namespace zel::frontend
