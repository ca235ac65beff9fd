// How a command's outcome reaches the user: text on the terminal, or one JSON
// object per line; failures with the library's result name and sentence.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "command_line.h"
#include "json.h"
#include "results.h"

namespace zelwheel {

// Set by Ctrl-C (on the interrupt's own thread); waits end early when it is set.
extern std::atomic<bool> g_interrupted;
// Sets g_interrupted and wakes every WaitUntil (runs on the interrupt's thread).
void Interrupt();
// Waits until `done()` or Ctrl-C; `done` is read under the lock that
// WakeWaits takes, so a wake between the test and the wait is not lost.
void WaitUntil(const std::function<bool()>& done);
// Wakes every WaitUntil to look at its condition again.
void WakeWaits();

struct Failure {
    ExitStatus status = EXIT_OTHER;
    std::string message;                // what failed, in the tool's words
    int code = -1;                      // the library's result, or -1 when the tool itself found the failure
    const char* kind = nullptr;         // the JSON kind when not the exit status's own ("off_target")
    std::string inUse = std::string();  // "in use by kstars (PID 4242)": the wheel is another program's
};

// A failed library call: the exit status follows from its result.
Failure LibraryFailure(const std::string& what, int code);

// Prints a successful command's JSON object ({"ok":true,"command":...,fields}).
void PrintJson(const Invocation& inv, const json::Object& fields);
// Prints a failure (stderr in text mode, stdout as JSON with --json) and
// returns its exit status. The JSON object carries "id" when the command
// names a wheel, and the extra fields given.
int PrintFailure(const Invocation& inv, const Failure& failure, const json::Object* extra = nullptr);

// A bad command line: one JSON object on stdout with --json anywhere on it,
// else a line on stderr. Returns EXIT_USAGE.
int PrintUsageError(const CommandLine& line, const std::string& message);

// Whether everything printed reached stdout; if not, says so on stderr.
bool StdoutWritten();

// Whether stdout is a terminal.
bool StdoutIsTerminal();

// The line shown while waiting for a wheel: on a terminal a spinner, the
// label and the elapsed time, redrawn in place; otherwise the label once.
class Progress {
public:
    Progress(const Invocation& inv, std::string label);
    ~Progress();
    void Tick(double elapsedS);
    void Clear();  // removes the live line before the final one is printed

private:
    std::string m_label;
    bool m_live;
    bool m_drawn = false;
    unsigned m_frame = 0;
};

// Sleeps up to ms milliseconds, less when Ctrl-C arrives.
void SleepMs(unsigned ms);

}  // namespace zelwheel
