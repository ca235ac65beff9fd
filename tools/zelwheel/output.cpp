/*
 * Carries results and failures to stdout and stderr, and holds the waits that Ctrl-C must be able
 * to end. LibraryFailure picks the exit status for a library result; PrintFailure prints a failure
 * and hands its status back for the command to return. Both kinds of wait watch g_interrupted:
 * WaitUntil is woken through one shared mutex and condition, while SleepMs polls the flag. JSON
 * lines are flushed as they are printed, so a reader on a pipe gets each at once.
 */
#include "output.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform.h"  // tools/common

namespace zelwheel {

std::atomic<bool> g_interrupted{false};

namespace {
// Never destroyed: the interrupt's thread may wake the waits while the
// program exits.
struct Waits {
    std::mutex mutex;
    std::condition_variable wake;
};
Waits& TheWaits() {
    static Waits* waits = new Waits();
    return *waits;
}
}  // namespace

void Interrupt() {
    // The flag is set before the wake: a waiter woken first could find it still false and go back
    // to sleep.
    g_interrupted = true;
    WakeWaits();
}

void WakeWaits() {
    Waits& w = TheWaits();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.wake.notify_all();
}

// done runs with the mutex held, so it must not call WakeWaits, which would lock the same mutex
// again. The return does not tell what ended the wait; callers test g_interrupted for that.
void WaitUntil(const std::function<bool()>& done) {
    Waits& w = TheWaits();
    std::unique_lock<std::mutex> lock(w.mutex);
    w.wake.wait(lock, [&] { return g_interrupted || done(); });
}

Failure LibraryFailure(const std::string& what, int code) { return Failure{ExitFor(code), what, code}; }

void PrintJson(const Invocation& inv, const json::Object& fields) {
    json::Object out;
    out.Add("ok", json::Bool(true)).Add("command", json::Str(inv.command));
    // Append assigns by key, so a field called ok or command would replace the value set above.
    out.Append(fields);
    std::printf("%s\n", out.Text().c_str());
    std::fflush(stdout);
}

int PrintFailure(const Invocation& inv, const Failure& failure, const json::Object* extra) {
    if (inv.json) {
        json::Object error;
        error.Add("kind", json::Str(failure.kind ? failure.kind : ExitKind(failure.status)))
            .Add("exit", json::Num(failure.status))
            .Add("message", json::Str(failure.message));
        if (failure.code >= 0) {
            error.Add("code", json::Num(failure.code))
                .Add("name", json::Str(ResultName(failure.code)))
                .Add("meaning", json::Str(ResultSentence(failure.code)));
        }
        json::Object out;
        out.Add("ok", json::Bool(false)).Add("command", json::Str(inv.command));
        if (inv.hasId) out.Add("id", json::Num(inv.id));
        out.Add("error", error);
        if (extra) out.Append(*extra);
        std::printf("%s\n", out.Text().c_str());
        std::fflush(stdout);
    } else {
        // Keeps the order on a shared terminal: text already printed appears before the error.
        std::fflush(stdout);
        std::fprintf(stderr, "zelwheel %s: %s\n", inv.command.c_str(), failure.message.c_str());
        if (failure.code >= 0)
            std::fprintf(stderr, "  %s: %s\n", ResultName(failure.code).c_str(), ResultSentence(failure.code));
    }
    return failure.status;
}

int PrintUsageError(const CommandLine& line, const std::string& message) {
    if (!line.json) {
        std::fprintf(stderr, "zelwheel: %s\n", message.c_str());
        return EXIT_USAGE;
    }
    Invocation inv;
    inv.json = true;
    inv.command = line.errorCommand;
    inv.hasId = line.errorHasId;
    inv.id = line.errorId;
    if (inv.command.empty()) {
        // Nothing was named yet: the command is null.
        json::Object out;
        out.Add("ok", json::Bool(false))
            .Add("command", json::Null())
            .Add("error", json::Object()
                              .Add("kind", json::Str(ExitKind(EXIT_USAGE)))
                              .Add("exit", json::Num(EXIT_USAGE))
                              .Add("message", json::Str(message)));
        std::printf("%s\n", out.Text().c_str());
        std::fflush(stdout);
        return EXIT_USAGE;
    }
    return PrintFailure(inv, Failure{EXIT_USAGE, message, -1});
}

bool StdoutWritten() {
    static bool told = false;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    // Main and Finish both ask, so the message is printed once while the answer stays false.
    if (told) return false;
    told = true;
    // Saved at once, since fprintf may change errno.
    const int error = errno;
    std::fprintf(stderr, "zelwheel: cannot write to standard output: %s\n",
                 error ? std::strerror(error) : "write error");
    return false;
}

bool StdoutIsTerminal() { return zel::frontend::StdoutIsTerminal(); }

Progress::Progress(const Invocation& inv, std::string label)
    : m_label(std::move(label)), m_live(!inv.json && StdoutIsTerminal()) {
    if (!inv.json && !m_live) {
        std::printf("%s\n", m_label.c_str());
        std::fflush(stdout);
    }
}

Progress::~Progress() { Clear(); }

void Progress::Tick(double elapsedS) {
    if (!m_live) return;
    static const char kSpinner[] = {'|', '/', '-', '\\'};
    // The carriage return and ESC[K erase the old line first, so a shorter one leaves no remains.
    std::printf("\r\033[K%c %s  %.1f s", kSpinner[m_frame++ % 4], m_label.c_str(), elapsedS);
    std::fflush(stdout);
    m_drawn = true;
}

void Progress::Clear() {
    // Nothing drawn means nothing to erase, so piped output gets no escape codes and the
    // destructor may repeat the call.
    if (!m_drawn) return;
    std::printf("\r\033[K");
    std::fflush(stdout);
    m_drawn = false;
}

void SleepMs(unsigned ms) {
    // Short steps, so that Ctrl-C is seen at once even if a sleep is resumed.
    while (ms > 0 && !g_interrupted) {
        // The last step is the remainder, so ms cannot wrap below zero: 50 runs as 20, 20 and 10.
        const unsigned step = ms < 20 ? ms : 20;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        ms -= step;
    }
}

}  // namespace zelwheel
