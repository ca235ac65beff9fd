#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include "diagnosis.h"
#include "platform.h"

namespace zel::frontend {

namespace {
void (*g_onInterrupt)() = nullptr;
// The handler only writes a byte here (all it may do); a thread of its own
// reads it and runs the callback, which may then wake waits as on Windows.
int g_interruptPipe[2] = {-1, -1};

void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (write(g_interruptPipe[1], &byte, 1) < 0) {
        // Nothing to be done inside a signal handler; the pipe cannot be full
        // with one byte per interrupt and SA_RESETHAND.
    }
    errno = saved;
}

void RunInterrupts() {
    char byte = 0;
    for (;;) {
        const ssize_t n = read(g_interruptPipe[0], &byte, 1);
        if (n == 1) {
            if (g_onInterrupt) g_onInterrupt();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}
}  // namespace

const char* LibraryFileName(bool simulated) { return simulated ? "libZEL_filter_sim.so.1" : "libZEL_filter.so.1"; }

const char* LibraryPackage(bool simulated) { return simulated ? "libzel-filter-sim1" : "libzel-filter1"; }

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

void* LibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

void SetEnvironment(const char* name, const char* value) { setenv(name, value, 1); }

void CatchInterrupt(void (*onInterrupt)()) {
    g_onInterrupt = onInterrupt;
    if (g_interruptPipe[0] < 0) {
        if (pipe2(g_interruptPipe, O_CLOEXEC) != 0) return;  // Ctrl-C then ends the program the usual way
        // Blocked in read at rest: it wakes only for a Ctrl-C.
        std::thread(RunInterrupts).detach();
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
    sigaction(SIGINT, &action, nullptr);
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::string LastSystemError() { return std::strerror(errno); }

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string UserConfigDir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config";
    return "";
}

int OpenFile(const std::string& path, int flags) {
    // O_NONBLOCK: a FIFO planted under the name would block the open.
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    const int fileFlags = fcntl(fd, F_GETFL);
    if (fileFlags >= 0) fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    return fd;
}

int CreateUniqueFile(const std::string& prefix, std::string* path) {
    // mkstemp opens with O_CREAT | O_EXCL: a name that exists, a symbolic
    // link included, is never opened; it tries another name instead.
    std::string name = prefix + "XXXXXX";
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) return -1;
    *path = name;
    return fd;
}

long long FileSize(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool SyncFolder(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

int MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0700); }

LockResult LockExclusive(int fd, int timeoutMs, const std::atomic<bool>* cancel) {
    // flock has no timed wait: a refused try is tried again after a pause
    // that grows to 100 ms, which costs nothing while no other program
    // holds the lock.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    long pauseMs = 5;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::Locked;
        if (errno != EWOULDBLOCK && errno != EINTR) return LockResult::Failed;
        if (cancel && cancel->load()) return LockResult::Cancelled;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (elapsedMs >= timeoutMs) return LockResult::TimedOut;
        const timespec pause{0, pauseMs * 1000000L};
        nanosleep(&pause, nullptr);
        pauseMs = pauseMs < 100 ? pauseMs * 2 : 100;
    }
}

std::string LockHolder(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    std::ifstream locks("/proc/locks");
    const std::string text((std::istreambuf_iterator<char>(locks)), std::istreambuf_iterator<char>());
    const int pid = FlockHolder(text, major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino));
    if (pid <= 0) return "";
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return (name.empty() ? std::string("a program") : name) + " (PID " + std::to_string(pid) + ")";
}

bool FileIsReadOnly(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

bool SyncFile(int fd) { return fsync(fd) == 0; }

bool RenameOver(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

int ProcessId() { return static_cast<int>(getpid()); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace zel::frontend
