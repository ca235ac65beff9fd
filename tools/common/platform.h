// The few things the front ends take from the operating system, kept behind
// one interface with a POSIX and a Windows implementation: loading a library
// at run time, setting an environment variable the library reads, catching
// Ctrl-C, and telling whether stdout is a terminal that can redraw a line in
// place.
#pragma once

#include <string>

namespace zel::frontend {

// The file name of the shipped library or of the simulator build here
// ("libZEL_filter.so.1", "ZEL_filter_sim.dll", ...).
const char* LibraryFileName(bool simulated);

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

// At the first Ctrl-C `onInterrupt` runs (in a signal handler, or on a thread
// of its own on Windows: it may only set a flag); a second one ends the
// program the usual way.
void CatchInterrupt(void (*onInterrupt)());

// Whether stdout is a terminal that understands the carriage return and
// erase-line sequence a live progress line is redrawn with.
bool StdoutIsTerminal();

}  // namespace zel::frontend
