// zel-alpaca as the installed Windows service, or started at a user's logon.
//
// A process the service manager starts has no standard streams, and the C
// library binds stdout and stderr once, at its start: so the process the
// manager starts (`--service`) is a small host that runs the server as a
// child process, with the registry's options on its command line and its
// output on a pipe, and writes that output to a log file with a time on each
// line, kept to about a megabyte (one older file beside it). A stop or
// shutdown from the manager sets an event the server waits on, which raises
// SIGTERM there: the same clean stop as Ctrl-C. At logon (`--logon`) the
// same host runs without the service manager.
#include "service_windows.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <windows.h>
#include <shlobj.h>

namespace zelalpaca {
namespace {

const wchar_t kServiceName[] = L"zel-alpaca";
const wchar_t kOptionsKey[] = L"Software\\ZEL_filter\\zel-alpaca";
// The service's settings and log; at logon, the user's own settings folder
// (zelwheel's) holds them.
const wchar_t kServiceFolder[] = L"ZEL_filter";
const wchar_t kUserFolder[] = L"zel_filter";
// At logon: the host's stop event and the mutex it holds while it runs, one
// of each per user session.
const wchar_t kLogonStop[] = L"Local\\ZEL_filter.zel-alpaca.stop";
const wchar_t kLogonRunning[] = L"Local\\ZEL_filter.zel-alpaca.running";
// How the host hands the server its stop and ready events: "<stop> <ready>".
const wchar_t kLaunchVariable[] = L"ZEL_ALPACA_LAUNCH";
constexpr long long kLogLimit = 1 << 20;
constexpr DWORD kStopWaitMs = 30000;

std::string Narrow(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &out[0], bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes) - 1);
    return out;
}

std::string LastError() {
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = text ? Narrow(text) : std::string();
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out + " (" + std::to_string(code) + ")";
}

// A string value of the options key; empty when it is not there.
std::wstring ReadOption(HKEY key, const wchar_t* name) {
    DWORD type = 0, bytes = 0;
    if (!key || RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || bytes > 64 * 1024)
        return L"";
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value[0]), &bytes) != ERROR_SUCCESS)
        return L"";
    value.resize(wcslen(value.c_str()));
    return value;
}

std::wstring KnownFolder(int csidl) {
    wchar_t path[MAX_PATH];
    if (SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return L"";
    return path;
}

// One argument for a command line, quoted the way CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// ---- the log file --------------------------------------------------------

std::mutex g_logMutex;
HANDLE g_log = INVALID_HANDLE_VALUE;
std::wstring g_logPath;

HANDLE OpenLog() {
    return CreateFileW(g_logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void WriteLine(const std::string& line) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    const std::string text = stamp + line + "\r\n";
    std::lock_guard<std::mutex> lock(g_logMutex);
    LARGE_INTEGER size{};
    if (g_log != INVALID_HANDLE_VALUE && GetFileSizeEx(g_log, &size) &&
        size.QuadPart + static_cast<long long>(text.size()) > kLogLimit) {
        CloseHandle(g_log);
        MoveFileExW(g_logPath.c_str(), (g_logPath + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
        g_log = OpenLog();
    }
    DWORD written = 0;
    if (g_log != INVALID_HANDLE_VALUE)
        WriteFile(g_log, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The server's output, line by line, until its end of the pipe closes.
DWORD WINAPI LogPump(void* reader) {
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(static_cast<HANDLE>(reader), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        pending.append(buffer, got);
        size_t start = 0, end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            size_t stop = end;
            if (stop > start && pending[stop - 1] == '\r') --stop;
            WriteLine(pending.substr(start, stop - start));
            start = end + 1;
        }
        pending.erase(0, start);
        // A line longer than the buffer a few times over is cut, not held.
        if (pending.size() > 4 * sizeof buffer) {
            WriteLine(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) WriteLine(pending);
    return 0;
}

// ---- the service manager (in the host) -----------------------------------

SERVICE_STATUS_HANDLE g_status = nullptr;
SERVICE_STATUS g_state{};
std::mutex g_statusMutex;
HANDLE g_connected = nullptr;  // set once ServiceMain runs (or the dispatcher failed)
HANDLE g_ended = nullptr;      // set once SERVICE_STOPPED is reported
HANDLE g_stop = nullptr;       // the server's stop event
DWORD g_dispatchError = 0;

void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD serviceCode = 0) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    if (!g_status) return;
    g_state.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_state.dwCurrentState = state;
    g_state.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_state.dwWin32ExitCode = exitCode;
    g_state.dwServiceSpecificExitCode = serviceCode;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    g_state.dwWaitHint = pending ? kStopWaitMs : 0;
    g_state.dwCheckPoint = pending ? g_state.dwCheckPoint + 1 : 0;
    SetServiceStatus(g_status, &g_state);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            Report(SERVICE_STOP_PENDING);
            SetEvent(g_stop);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        g_status = RegisterServiceCtrlHandlerExW(kServiceName, OnControl, nullptr);
    }
    if (g_status)
        Report(SERVICE_START_PENDING);
    else
        g_dispatchError = GetLastError();
    SetEvent(g_connected);
    if (g_status) WaitForSingleObject(g_ended, INFINITE);
}

// The manager waits on this thread's StartServiceCtrlDispatcher for the
// service's life; the host's own work goes on in main's thread.
DWORD WINAPI Dispatch(void*) {
    wchar_t name[sizeof kServiceName / sizeof(wchar_t)];
    wcscpy(name, kServiceName);
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        g_dispatchError = GetLastError();
        SetEvent(g_connected);
    }
    return 0;
}

[[noreturn]] void EndHost(bool service, DWORD status) {
    if (service) {
        Report(SERVICE_STOPPED, status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, status);
        SetEvent(g_ended);
    }
    ExitProcess(status);
}

[[noreturn]] void Fail(bool service, const std::string& why) {
    if (g_log != INVALID_HANDLE_VALUE)
        WriteLine("zel-alpaca: " + why);
    else
        std::fprintf(stderr, "zel-alpaca: %s\n", why.c_str());
    EndHost(service, 1);
}

HANDLE Inheritable(HANDLE h) {
    if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
}

// The stop event the server waits on and, for the service, the thread the
// service manager talks to; the ready event the server sets once it listens.
HANDLE StartHostEvents(bool service) {
    if (!service) {
        FreeConsole();  // started at logon with a console window it does not need
        // One server per session; its stop event has a name, so that
        // --stop-logon (the uninstaller) can stop it.
        CreateMutexW(nullptr, TRUE, kLogonRunning);
        if (GetLastError() == ERROR_ALREADY_EXISTS) ExitProcess(0);
        g_stop = Inheritable(CreateEventW(nullptr, TRUE, FALSE, kLogonStop));
    } else {
        g_stop = Inheritable(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    HANDLE ready = Inheritable(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (service) {
        g_connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!g_connected || !g_ended || !CreateThread(nullptr, 0, Dispatch, nullptr, 0, nullptr))
            Fail(false, "cannot start the service thread: " + LastError());
        WaitForSingleObject(g_connected, INFINITE);
        if (!g_status) {
            SetLastError(g_dispatchError);
            std::fprintf(stderr,
                         "zel-alpaca: --service is for the service manager (%s); from a console, start "
                         "zel-alpaca without it\n",
                         LastError().c_str());
            ExitProcess(2);
        }
    }
    return ready;
}

// Opens the log file; the folder that holds it.
std::wstring OpenHostLog(bool service) {
    const std::wstring data = KnownFolder(service ? CSIDL_COMMON_APPDATA : CSIDL_APPDATA);
    if (data.empty()) Fail(service, "no folder for the log file");
    const std::wstring folder = data + L"\\" + (service ? kServiceFolder : kUserFolder);
    CreateDirectoryW(folder.c_str(), nullptr);
    g_logPath = folder + L"\\zel-alpaca.log";
    g_log = OpenLog();
    if (g_log == INVALID_HANDLE_VALUE)
        Fail(service, "cannot open the log file " + Narrow(g_logPath) + ": " + LastError());
    return folder;
}

// The server's options: "Port", "Bind", "Config" and "Arguments" (more
// options, as on a command line) of the options key, each left at its default
// when empty. The service keeps its settings beside its log, in folder.
std::wstring ServerOptions(bool service, const std::wstring& folder) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(service ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kOptionsKey, 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        key = nullptr;
    const std::wstring port = ReadOption(key, L"Port"), bind = ReadOption(key, L"Bind");
    std::wstring config = ReadOption(key, L"Config");
    const std::wstring more = ReadOption(key, L"Arguments");
    if (key) RegCloseKey(key);
    if (config.empty() && service) config = folder + L"\\wheels.json";
    std::wstring options;
    if (!port.empty()) options += L" --port " + Quote(port);
    if (!bind.empty()) options += L" --bind " + Quote(bind);
    if (!config.empty()) options += L" --config " + Quote(config);
    if (!more.empty()) options += L" " + more;
    return options;
}

// Starts the server as a child with its output on a pipe, and the thread
// that writes that output to the log (*pump).
PROCESS_INFORMATION StartServer(bool service, const std::wstring& options, HANDLE ready, HANDLE* pump) {
    wchar_t exe[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) Fail(service, "cannot find the program's own file: " + LastError());
    std::wstring commandLine = Quote(exe) + options;

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inherit, 0)) Fail(service, "cannot make the log pipe: " + LastError());
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    const std::wstring events = std::to_wstring(reinterpret_cast<uintptr_t>(g_stop)) + L" " +
                                std::to_wstring(reinterpret_cast<uintptr_t>(ready));
    SetEnvironmentVariableW(kLaunchVariable, events.c_str());
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = nothing;
    start.hStdOutput = writer;
    start.hStdError = writer;
    PROCESS_INFORMATION child{};
    WriteLine(std::string("zel-alpaca: started ") + (service ? "by the service manager" : "at logon") +
              ", options:" + Narrow(options));
    if (!CreateProcessW(exe, &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &start,
                        &child))
        Fail(service, "cannot start the server: " + LastError());
    CloseHandle(writer);
    CloseHandle(child.hThread);
    *pump = CreateThread(nullptr, 0, LogPump, reader, 0, nullptr);
    return child;
}

[[noreturn]] void RunHost(bool service) {
    HANDLE ready = StartHostEvents(service);
    const std::wstring folder = OpenHostLog(service);
    HANDLE pump = nullptr;
    const PROCESS_INFORMATION child = StartServer(service, ServerOptions(service, folder), ready, &pump);

    // Running once the server listens; a stop asked for before then reaches
    // it as soon as it does.
    HANDLE startWait[] = {child.hProcess, ready};
    if (WaitForMultipleObjects(2, startWait, FALSE, INFINITE) == WAIT_OBJECT_0 + 1 && service) Report(SERVICE_RUNNING);
    HANDLE runWait[] = {child.hProcess, g_stop};
    if (WaitForMultipleObjects(2, runWait, FALSE, INFINITE) == WAIT_OBJECT_0 + 1 &&
        WaitForSingleObject(child.hProcess, kStopWaitMs) == WAIT_TIMEOUT) {
        WriteLine("zel-alpaca: the server did not stop within 30 s; ended");
        TerminateProcess(child.hProcess, 1);
        WaitForSingleObject(child.hProcess, INFINITE);
    }
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    if (pump) WaitForSingleObject(pump, 5000);
    if (WaitForSingleObject(g_stop, 0) != WAIT_OBJECT_0 || status != 0)
        WriteLine("zel-alpaca: the server ended with status " + std::to_string(status));
    EndHost(service, status);
}

// Stops the service and waits until its process has ended: the installer
// removes the files only then (the service manager's own stop returns as
// soon as the stop is asked for).
[[noreturn]] void StopServiceAndWait() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
    if (!service) {
        std::fprintf(stderr, "zel-alpaca: cannot reach the service: %s\n", LastError().c_str());
        ExitProcess(1);
    }
    SERVICE_STATUS_PROCESS state{};
    DWORD bytes = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&state), sizeof state, &bytes) ||
        state.dwCurrentState == SERVICE_STOPPED)
        ExitProcess(0);
    HANDLE process = state.dwProcessId ? OpenProcess(SYNCHRONIZE, FALSE, state.dwProcessId) : nullptr;
    SERVICE_STATUS ignored;
    ControlService(service, SERVICE_CONTROL_STOP, &ignored);
    // The host waits for the server as long, then ends it.
    if (process) WaitForSingleObject(process, kStopWaitMs + 10000);
    ExitProcess(0);
}

// Stops the server started at this session's logon, if it runs, and waits
// until its host has ended.
[[noreturn]] void StopLogonAndWait() {
    HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, kLogonStop);
    HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, kLogonRunning);
    if (stop) SetEvent(stop);
    // The host holds the mutex until it ends (then it is abandoned to us).
    if (running) WaitForSingleObject(running, kStopWaitMs + 10000);
    ExitProcess(0);
}

// ---- in the server started by the host ------------------------------------

std::mutex g_serverMutex;
HANDLE g_ready = nullptr;
bool g_serving = false;
bool g_stopAsked = false;

DWORD WINAPI AwaitStop(void* stop) {
    WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE);
    std::lock_guard<std::mutex> lock(g_serverMutex);
    g_stopAsked = true;
    if (g_serving) std::raise(SIGTERM);
    return 0;
}

}  // namespace

void TakeWindowsLaunch(const std::vector<std::string>& args) {
    if (args.size() == 2 && (args[1] == "--service" || args[1] == "--logon")) RunHost(args[1] == "--service");
    if (args.size() == 2 && args[1] == "--stop-service") StopServiceAndWait();
    if (args.size() == 2 && args[1] == "--stop-logon") StopLogonAndWait();
    wchar_t events[64];
    const DWORD n = GetEnvironmentVariableW(kLaunchVariable, events, 64);
    if (n == 0 || n >= 64) return;
    SetEnvironmentVariableW(kLaunchVariable, nullptr);
    unsigned long long stop = 0, ready = 0;
    if (swscanf(events, L"%llu %llu", &stop, &ready) != 2) return;
    g_ready = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(ready));
    SetHandleInformation(g_ready, HANDLE_FLAG_INHERIT, 0);
    HANDLE stopEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(stop));
    SetHandleInformation(stopEvent, HANDLE_FLAG_INHERIT, 0);
    CreateThread(nullptr, 0, AwaitStop, stopEvent, 0, nullptr);
}

void WindowsServing() {
    std::lock_guard<std::mutex> lock(g_serverMutex);
    g_serving = true;
    if (g_ready) SetEvent(g_ready);
    if (g_stopAsked) std::raise(SIGTERM);
}

}  // namespace zelalpaca
