// The few things the front ends take from the operating system, kept behind
// one interface with a POSIX and a Windows implementation: loading a library
// at run time, setting an environment variable the library reads, catching
// Ctrl-C, telling whether stdout is a terminal that can redraw a line in
// place, and the few file operations of the settings store (a lock, a flush to
// disk, an atomic replace).
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace zel::frontend {

// The program's arguments as UTF-8, argv[0] included. On Windows they are
// taken from the wide command line: the narrow argv holds them in the ANSI
// code page, where a name like "Hα" (H, Greek alpha) has already become "Ha".
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The file name of the shipped library or of the simulator build here
// ("libZEL_filter.so.1", "ZEL_filter_sim.dll", ...).
const char* LibraryFileName(bool simulated);
// The package that installs it, for the message when it cannot be loaded
// (empty where there is none: the Windows zips hold it beside the program).
const char* LibraryPackage(bool simulated);

// The folder of the running program, ending in a separator; "" if unknown.
std::string ProgramDir();

// Loads the library at `path` with its exports kept to itself; nullptr and
// the system's reason in *why when it cannot.
void* OpenLibrary(const std::string& path, std::string* why);
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);

// Sets an environment variable for this process, where both this program and
// the libraries it loads read it.
void SetEnvironment(const char* name, const char* value);
// An environment variable's value as UTF-8 ("" when unset). On Windows it is
// read in UTF-16: the C runtime's copy holds it in the ANSI code page.
std::string EnvironmentValue(const char* name);

// At the first Ctrl-C `onInterrupt` runs on a thread of its own (so it may
// take a lock and wake a wait); a second Ctrl-C ends the program the usual way.
void CatchInterrupt(void (*onInterrupt)());

// Whether stdout is a terminal that understands the carriage return and
// erase-line sequence a live progress line is redrawn with.
bool StdoutIsTerminal();

// The system's words for the last failed system call (errno; GetLastError on
// Windows).
std::string LastSystemError();

// The folder for per-user settings: $XDG_CONFIG_HOME (if absolute), else
// $HOME/.config; %APPDATA% on Windows. "" when none is set.
std::string UserConfigDir();

// open(2) for a private file (mode 0600 where modes exist), not inherited by
// child processes, in binary mode; -1 with errno set on failure. A symbolic
// link at path is refused (errno ELOOP) rather than followed, and a special
// file (a FIFO, a device) is refused (errno EINVAL) rather than waited on.
int OpenFile(const std::string& path, int flags);
// Creates a new private file "<prefix><six random characters>" that did not
// exist before (never through a symbolic link), open for writing; its name in
// *path. -1 with errno set on failure.
int CreateUniqueFile(const std::string& prefix, std::string* path);
// The size of an open file in bytes, -1 on failure.
long long FileSize(int fd);
// The names in a folder, without "." and "..".
std::vector<std::string> FolderEntries(const std::string& dir);
bool RemoveFile(const std::string& path);
// Flushes a folder's entries (a rename in it) to the disk; true where the
// system does that with the rename itself.
bool SyncFolder(const std::string& dir);
// mkdir for a private folder; -1 with errno set on failure.
int MakeFolder(const std::string& path);
// Waits for an exclusive lock on an open file, for at most timeoutMs and only
// while *cancel (if given) stays false; the lock ends with the file. Failed
// has errno set.
enum class LockResult { Locked, TimedOut, Cancelled, Failed };
LockResult LockExclusive(int fd, int timeoutMs, const std::atomic<bool>* cancel);
// "zelwheel (PID 4242)" for the program holding a lock on the file at path,
// where the system tells; "" where it does not.
std::string LockHolder(const std::string& path);
// Whether the file at path is marked read-only (no write permission for
// anyone; the read-only attribute on Windows).
bool FileIsReadOnly(const std::string& path);
// Flushes an open file's data to the disk.
bool SyncFile(int fd);
// Renames `from` over `to` in one step, replacing `to` if it exists. On
// Windows a program holding `to` for a moment (a scanner) is waited for; a
// lasting hold fails with errno EBUSY.
bool RenameOver(const std::string& from, const std::string& to);
int ProcessId();

}  // namespace zel::frontend
