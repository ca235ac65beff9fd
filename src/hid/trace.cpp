#include "hid/trace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hid/hid.h"

namespace zel {
namespace hid {

namespace {

enum : int { kUnread, kOff, kOn };

std::atomic<int> g_state{kUnread};
std::mutex g_mutex;  // guards everything below, and the order of lines in the sink
std::FILE* g_sink = nullptr;
bool g_ownSink = false;
std::unordered_map<HidHandle, std::string>* g_labels = nullptr;
int g_threads = 0;

thread_local int t_thread = 0;
thread_local HidHandle t_lastHandle = nullptr;

// A report is at most 128 bytes, a label at most a device path: room for both.
constexpr size_t kLineMax = 64 + kMaxPathLen + 3 * 256;

const char* EnvironmentValue() {
#if defined(__GLIBC__)
    return secure_getenv("ZEL_TRACE");  // a set-user-ID host does not let its caller pick a file to write
#else
    return std::getenv("ZEL_TRACE");
#endif
}

// With g_mutex held.
void CloseSinkLocked() {
    if (g_ownSink && g_sink) std::fclose(g_sink);
    g_sink = nullptr;
    g_ownSink = false;
}

// With g_mutex held.
void ConfigureLocked(const char* value) {
    CloseSinkLocked();
    if (!value || !*value || std::strcmp(value, "0") == 0) {
        g_state.store(kOff, std::memory_order_release);
        return;
    }
    if (std::strcmp(value, "1") == 0) {
        g_sink = stderr;
    } else {
#if defined(_WIN32)
        g_sink = std::fopen(value, "a");
#else
        g_sink = std::fopen(value, "ae");  // not inherited by programs the host starts
#endif
        if (!g_sink) {
            std::fprintf(stderr, "ZEL_TRACE: cannot append to %s: %s; no trace is written\n", value,
                         std::strerror(errno));
            g_state.store(kOff, std::memory_order_release);
            return;
        }
        g_ownSink = true;
    }
    if (!g_labels) g_labels = new std::unordered_map<HidHandle, std::string>();
    g_state.store(kOn, std::memory_order_release);
}

// First call only: reads the environment.
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
bool ReadEnvironment() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_state.load(std::memory_order_acquire) == kUnread) ConfigureLocked(EnvironmentValue());
    return g_state.load(std::memory_order_acquire) == kOn;
}

// The whole cost of the trace while it is off: one load and a branch.
inline bool On() {
    const int state = g_state.load(std::memory_order_acquire);
#if defined(__GNUC__)
    if (__builtin_expect(state == kOff, 1)) return false;
#else
    if (state == kOff) return false;
#endif
    return state == kOn || ReadEnvironment();
}

uint64_t NowMicroseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// With g_mutex held: the line's first three fields.
size_t BeginLocked(char* line, uint64_t micros, HidHandle handle) {
    if (t_thread == 0) t_thread = ++g_threads;
    const char* label = "-";
    if (handle && g_labels) {
        auto it = g_labels->find(handle);
        if (it != g_labels->end()) label = it->second.c_str();
    }
    const int n =
        std::snprintf(line, kLineMax, "%llu.%06llu t%d %s", static_cast<unsigned long long>(micros / 1000000u),
                      static_cast<unsigned long long>(micros % 1000000u), t_thread, label);
    return n < 0 ? 0 : (static_cast<size_t>(n) < kLineMax ? static_cast<size_t>(n) : kLineMax - 1);
}

void Append(char* line, size_t* used, const char* text) {
    const size_t len = std::strlen(text);
    if (*used + len + 2 > kLineMax) return;  // kept short rather than cut mid-field
    // A line is written by its length, never read as a C string: no terminator.
    std::memcpy(line + *used, text, len);  // NOLINT(bugprone-not-null-terminated-result)
    *used += len;
}

void AppendBytes(char* line, size_t* used, const uint8_t* bytes, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < length && *used + 5 <= kLineMax; ++i) {
        line[(*used)++] = ' ';
        line[(*used)++] = kHex[bytes[i] >> 4];
        line[(*used)++] = kHex[bytes[i] & 0xF];
    }
}

// With g_mutex held.
void EmitLocked(char* line, size_t used) {
    line[used++] = '\n';
    if (g_sink) {
        std::fwrite(line, 1, used, g_sink);
        std::fflush(g_sink);
    }
}

void TraceReport(uint64_t micros, HidHandle handle, const char* event, bool ok, const uint8_t* bytes, size_t length,
                 bool withBytes) {
    const unsigned long error = ok ? 0 : HidLastError();
    t_lastHandle = handle;
    char line[kLineMax];
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_sink) return;  // reconfigured meanwhile
    size_t used = BeginLocked(line, micros, handle);
    Append(line, &used, " ");
    Append(line, &used, event);
    if (!ok) {
        char code[32];
        std::snprintf(code, sizeof code, "-failed error=%lu", error);
        Append(line, &used, code);
    }
    if (withBytes && bytes) AppendBytes(line, &used, bytes, length);
    EmitLocked(line, used);
}

}  // namespace

namespace trace {

void Configure(const char* value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ConfigureLocked(value);
}

}  // namespace trace

void TraceOpened(HidHandle handle, const char* label) {
    if (!On() || !handle) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_labels) (*g_labels)[handle] = label ? label : "?";
}

void TraceClosed(HidHandle handle) {
    if (!On() || !handle) return;
    if (t_lastHandle == handle) t_lastHandle = nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_labels) g_labels->erase(handle);
}

namespace {

#if defined(__GNUC__)
#define ZEL_TRACE_SLOW __attribute__((noinline))
#else
#define ZEL_TRACE_SLOW
#endif

ZEL_TRACE_SLOW bool TracedSetOutputReport(HidHandle handle, const uint8_t* buffer, size_t length) {
    const uint64_t micros = NowMicroseconds();
    const bool ok = BackendSetOutputReport(handle, buffer, length);
    TraceReport(micros, handle, "write", ok, buffer, length, true);
    return ok;
}

ZEL_TRACE_SLOW bool TracedGetInputReport(HidHandle handle, uint8_t* buffer, size_t length) {
    const uint64_t micros = NowMicroseconds();
    const bool ok = BackendGetInputReport(handle, buffer, length);
    TraceReport(micros, handle, "read", ok, buffer, length, ok);  // a failed read's buffer holds nothing
    return ok;
}

ZEL_TRACE_SLOW void TracePause(unsigned milliseconds) {
    char line[kLineMax];
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_sink) return;
    size_t used = BeginLocked(line, NowMicroseconds(), t_lastHandle);
    char detail[32];
    std::snprintf(detail, sizeof detail, " pause %ums", milliseconds);
    Append(line, &used, detail);
    EmitLocked(line, used);
}

}  // namespace

bool HidSetOutputReport(HidHandle handle, const uint8_t* buffer, size_t length) {
    if (!On()) return BackendSetOutputReport(handle, buffer, length);
    return TracedSetOutputReport(handle, buffer, length);
}

bool HidGetInputReport(HidHandle handle, uint8_t* buffer, size_t length) {
    if (!On()) return BackendGetInputReport(handle, buffer, length);
    return TracedGetInputReport(handle, buffer, length);
}

void HidSleepMs(unsigned milliseconds) {
    if (On()) TracePause(milliseconds);
    BackendSleepMs(milliseconds);
}

}  // namespace hid
}  // namespace zel
