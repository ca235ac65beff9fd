#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <cstdlib>

#include "platform.h"

namespace zel::frontend {

namespace {
void (*g_onInterrupt)() = nullptr;

void OnSignal(int) {
    if (g_onInterrupt) g_onInterrupt();
}
}  // namespace

const char* LibraryFileName(bool simulated) {
    return simulated ? "libZEL_filter_sim.so.1" : "libZEL_filter.so.1";
}

std::string ProgramDir() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    const std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

void* OpenLibrary(const std::string& path, std::string* why) {
    // RTLD_LOCAL keeps its exports out of the global scope, where the other
    // build's identical names may already live.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* e = dlerror();
        *why = e ? e : "unknown error";
    }
    return library;
}

void* LibrarySymbol(void* library, const char* name) {
    return dlsym(library, name);
}

void CloseLibrary(void* library) {
    dlclose(library);
}

void SetEnvironment(const char* name, const char* value) {
    setenv(name, value, 1);
}

void CatchInterrupt(void (*onInterrupt)()) {
    g_onInterrupt = onInterrupt;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
    sigaction(SIGINT, &action, nullptr);
}

bool StdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

std::string LastSystemError() {
    return std::strerror(errno);
}

std::string UserConfigDir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config";
    return "";
}

int OpenFile(const std::string& path, int flags) {
    return open(path.c_str(), flags | O_CLOEXEC, 0600);
}

int MakeFolder(const std::string& path) {
    return mkdir(path.c_str(), 0700);
}

bool LockExclusive(int fd) {
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool SyncFile(int fd) {
    return fsync(fd) == 0;
}

bool RenameOver(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

int ProcessId() {
    return static_cast<int>(getpid());
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace zel::frontend
