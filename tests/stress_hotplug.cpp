// Every export at once, on several wheels, while wheels are opened, closed,
// enumerated, unplugged and plugged back. Checks that every result is one its
// export can give, that outputs are written exactly when the result says so,
// that replies are never torn or mixed between exchanges, that nothing
// deadlocks, and that in the end no handle is left open and no transfer ever
// went to a closed handle. Meant to run under ThreadSanitizer and
// AddressSanitizer, which catch races and use of a destroyed controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "staged_threads.h"
#include "wheel/protocol.h"

namespace zel {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Shape of the run.
constexpr int kWheels = 4;                 // wheels on the bus at most at any moment
constexpr int kPaths = 7;                  // device paths that plugged wheels take
constexpr int kCallers = 9;                // threads calling the per-wheel exports
constexpr int kRealCallers = 5;            // fewer on the real clock, where each exchange holds a wheel 200 ms
constexpr int kAdmins = 2;                 // threads opening, closing and enumerating
constexpr int kIds = 2 * kWheels;          // IDs 0..kIds-1 are tried (a newcomer may take a higher one)
constexpr milliseconds kVirtualRun{6000};  // run on the virtual clock
constexpr milliseconds kRealRun{4000};     // run on the real clock
// Pause between hot-plug actions. On the real clock opening a wheel takes
// 200 ms, so wheels must stay longer to be used at all.
constexpr milliseconds kVirtualPlugPeriod{15};
constexpr milliseconds kRealPlugPeriod{300};
constexpr milliseconds kStall{30000};  // a thread without progress this long is deadlocked
// Longest one listing, open or close may take. The admin threads call them
// back to back with no pause: a call that waits longer is being starved. On
// the real clock each waits its turn behind the exchanges queued on the
// wheels it reaches (200 ms each, a few callers per wheel at most).
constexpr milliseconds kVirtualAdminLimit{2000};
constexpr milliseconds kRealAdminLimit{2000 + kRealCallers * kWheels * 300};
constexpr uint32_t kSeed = 0x5EED2024;

constexpr int kUntouchedPosition = 1234;
constexpr int kUntouchedError = -7;
constexpr unsigned char kUntouchedByte = 0xCC;

// The kinds of wheel plugged: single-wheel firmware with and without the
// serial-number and alias commands, dual-wheel firmware, and a wide wheel with
// an alias.
struct Kind {
    uint8_t major, minor, build;
    int slots, slotsB;
    int positions;  // slot count the library reads: slots, or slots + slotsB - 1
    const char* alias;
};
constexpr Kind kKinds[] = {
    {3, 1, 0, 7, 5, 7, ""},
    {3, 0, 8, 5, 5, 5, ""},
    {16, 1, 0, 5, 5, 9, ""},
    {3, 1, 2, 12, 5, 12, "AB"},
};
constexpr int kMaxPositions = 12;
// The serial bytes every simulated wheel reports, as the library decodes them.
constexpr unsigned char kSerial[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xFF};

// ---------------------------------------------------------------------------
// Allowed results, per export, as the library's interface defines them.

constexpr unsigned Codes(std::initializer_list<ZEL_ERROR_CODE> codes) {
    unsigned mask = 0;
    for (ZEL_ERROR_CODE c : codes) mask |= 1u << c;
    return mask;
}
constexpr unsigned kGuardedBase = Codes({ZEL_ERR_BAD_ID, ZEL_ERR_NOT_OPEN});
constexpr unsigned kExchange = kGuardedBase | Codes({ZEL_OK, ZEL_ERR_REMOVED, ZEL_ERR_GENERAL});
constexpr unsigned kAllowGetPosition = kExchange | Codes({ZEL_ERR_FAULT});
constexpr unsigned kAllowSetPosition = kExchange | Codes({ZEL_ERR_BAD_VALUE, ZEL_ERR_MOVING, ZEL_ERR_FAULT});
constexpr unsigned kAllowGetProperty = kExchange | Codes({ZEL_ERR_MOVING});
constexpr unsigned kAllowSetting = kGuardedBase | Codes({ZEL_OK});  // direction, repeat limit, clear-error, HW error
constexpr unsigned kAllowSendCmd = kExchange;
constexpr unsigned kAllowCalibrate = kExchange;
constexpr unsigned kAllowFirmware = kExchange;
constexpr unsigned kAllowIdentity = kExchange | Codes({ZEL_ERR_UNSUPPORTED});  // serial, alias
constexpr unsigned kAllowGetId = Codes({ZEL_OK, ZEL_ERR_BAD_INDEX});
constexpr unsigned kAllowOpen = Codes({ZEL_OK, ZEL_ERR_BAD_ID, ZEL_ERR_REMOVED, ZEL_ERR_GENERAL});
constexpr unsigned kAllowClose = Codes({ZEL_OK, ZEL_ERR_BAD_ID});

enum Op {
    OP_GET_POSITION,
    OP_SET_POSITION,
    OP_GET_PROPERTY,
    OP_SET_DIRECTION,
    OP_GET_DIRECTION,
    OP_SEND_CMD,
    OP_SET_REPEAT_TIME,
    OP_CALIBRATE,
    OP_SET_CLEAR_ERR,
    OP_GET_HW_ERROR,
    OP_GET_FIRMWARE,
    OP_GET_SERIAL,
    OP_SET_ID,
    OP_GET_ID,
    OP_CONSTANTS,
    OP_OPEN,
    OP_CLOSE,
    OP_GET_NUM,
    OP_PLUG,
    OP_FINAL,
    OP_COUNT
};
const char* const kOpNames[OP_COUNT] = {
    "ZELGetPosition",
    "ZELSetPosition",
    "ZELGetProperty",
    "ZELSetDirection",
    "ZELGetDirection",
    "ZELSendCMD",
    "ZELSetRepeatTime",
    "ZELCalibrate",
    "ZELSetClearErr",
    "ZELGetHWErrorCode",
    "ZELGetFirmwareVersion",
    "ZELGetSerialNumber",
    "ZELSetID",
    "ZELGetID",
    "ZELGetProductIDs/ZELGetSDKVersion",
    "ZELOpen",
    "ZELClose",
    "ZELGetNum",
    "hot-plug",
    "final clean-up",
};

// ---------------------------------------------------------------------------
// What went wrong, gathered from every thread and reported once at the end.

class Findings {
public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.size() < 25) m_items.push_back(what);
        ++m_total;
    }
    void Report() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& item : m_items) ADD_FAILURE() << item;
        if (m_total > static_cast<long>(m_items.size()))
            ADD_FAILURE() << (m_total - static_cast<long>(m_items.size())) << " more violations";
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_items;
    long m_total = 0;
};

std::string Describe(Op op, int id, const char* detail) {
    return std::string(kOpNames[op]) + "(id " + std::to_string(id) + "): " + detail;
}

// ---------------------------------------------------------------------------
// Deadlock watch: every thread beats after each call; one that stops beating
// for kStall while not finished ends the process with what it was doing.

struct Beat {
    std::string name;
    std::atomic<uint64_t> count{0};
    std::atomic<int> op{-1};
    std::atomic<int> id{-1};
    std::atomic<bool> finished{false};
    // For threads whose every call has a time limit: when the call in
    // progress started (steady clock, ns), 0 between calls.
    std::atomic<int64_t> since{0};
    milliseconds limit{0};

    void Enter(Op o, int wheelId) {
        op.store(o);
        id.store(wheelId);
        if (limit.count() > 0) since.store(Clock::now().time_since_epoch().count());
    }
    void Done() {
        since.store(0);
        count.fetch_add(1);
    }
};

class Watchdog {
public:
    explicit Watchdog(std::vector<std::unique_ptr<Beat>>& beats) : m_beats(beats), m_thread([this] { Run(); }) {}
    ~Watchdog() {
        m_stop.store(true);
        m_thread.join();
    }

private:
    void Run() {
        std::vector<uint64_t> seen(m_beats.size(), ~uint64_t{0});
        std::vector<Clock::time_point> since(m_beats.size(), Clock::now());
        while (!m_stop.load()) {
            std::this_thread::sleep_for(milliseconds(100));
            const auto now = Clock::now();
            for (size_t i = 0; i < m_beats.size(); ++i) {
                const int64_t started = m_beats[i]->since.load();
                if (started != 0 &&
                    now.time_since_epoch().count() - started > std::chrono::nanoseconds(m_beats[i]->limit).count())
                    Fail(i, "waited longer than its limit in one call", m_beats[i]->limit);
                const uint64_t c = m_beats[i]->count.load();
                if (c != seen[i] || m_beats[i]->finished.load()) {
                    seen[i] = c;
                    since[i] = now;
                } else if (now - since[i] > kStall) {
                    Fail(i, "made no progress: deadlock", kStall);
                }
            }
        }
    }
    [[noreturn]] void Fail(size_t stuck, const char* what, milliseconds limit) {
        std::fprintf(stderr, "stress_hotplug: %s %s (%lld ms)\n", m_beats[stuck]->name.c_str(), what,
                     static_cast<long long>(limit.count()));
        for (auto& b : m_beats) {
            const int op = b->op.load();
            std::fprintf(stderr, "  %-10s %s, calls %llu, last %s on id %d\n", b->name.c_str(),
                         b->finished.load() ? "finished" : "running", static_cast<unsigned long long>(b->count.load()),
                         op >= 0 ? kOpNames[op] : "-", b->id.load());
        }
        std::fflush(stderr);
        std::abort();  // stuck threads cannot be joined: end the run as a failure
    }

    std::vector<std::unique_ptr<Beat>>& m_beats;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---------------------------------------------------------------------------

struct Tally {
    std::array<std::array<long, 10>, OP_COUNT> codes{};
    std::array<long, OP_COUNT> longestMs{};
    void Count(Op op, int code) {
        if (code >= 0 && code < 10) ++codes[op][code];
    }
    void Took(Op op, Clock::duration d) {
        const long ms = static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
        if (ms > longestMs[op]) longestMs[op] = ms;
    }
    void Add(const Tally& other) {
        for (int o = 0; o < OP_COUNT; ++o) {
            for (int c = 0; c < 10; ++c) codes[o][c] += other.codes[o][c];
            longestMs[o] = std::max(longestMs[o], other.longestMs[o]);
        }
    }
};

class Hotplug : public SimFixture {
protected:
    struct Present {
        int device;
        int path;
        std::shared_ptr<sim::SimWheel> wheel;
    };

    void Run(bool realClock, milliseconds duration);

private:
    using Rng = std::mt19937;

    static std::string PathName(int path) { return "/sim/stress/wheel" + std::to_string(path); }

    Present PlugKind(int path, int kind, bool realClock) {
        const Kind& k = kKinds[kind];
        sim::WheelConfig config;
        config.major = k.major;
        config.minor = k.minor;
        config.build = k.build;
        config.slots = k.slots;
        config.slotsB = k.slotsB;
        std::memcpy(config.alias, k.alias, std::strlen(k.alias));
        // On the real clock moves are short, so that they also end while the run lasts.
        if (realClock) {
            config.msPerSlot = 10;
            config.calibrateMs = 50;
        }
        auto plugged = sim::PlugWheel(PathName(path), config);
        return {plugged.device, path, plugged.wheel};
    }

    // IDs tried: mostly one that the last enumeration of an admin thread
    // reported, else any low one (assigned or not), now and then an invalid one.
    int PickId(Rng& rng) const {
        const unsigned r = rng() % 64;
        if (r == 0) return -1;
        if (r == 1) return MAX_WHEELS;
        const uint32_t known = m_knownIds.load();
        if (known != 0 && r < 48) {
            int ids[32];
            int n = 0;
            for (int id = 0; id < 32; ++id)
                if (known & (1u << id)) ids[n++] = id;
            return ids[rng() % static_cast<unsigned>(n)];
        }
        return static_cast<int>(rng() % kIds);
    }
    static bool Valid(int id) { return id >= 0 && id < MAX_WHEELS; }

    void Check(bool ok, Op op, int id, const char* detail) {
        if (!ok) m_findings.Add(Describe(op, id, detail));
    }
    // Checks a result against its export's allowed set; for an export that
    // takes an ID, an invalid one allows only ZEL_ERR_BAD_ID.
    void CheckCode(Op op, int id, int code, unsigned allowed, Tally& tally) {
        tally.Count(op, code);
        if (op != OP_GET_ID && !Valid(id)) allowed &= Codes({ZEL_ERR_BAD_ID});
        if (code < 0 || code > 9 || !(allowed & (1u << code))) {
            const std::string detail = "result " + std::to_string(code) + " is not one this export gives here";
            m_findings.Add(Describe(op, id, detail.c_str()));
        }
    }

    void CallerStep(Rng& rng, Beat& beat, Tally& tally);
    void AdminStep(Rng& rng, Beat& beat, Tally& tally);
    void PlugStep(Rng& rng, std::vector<Present>& present, bool realClock, long& replugs);

    Findings m_findings;
    std::atomic<uint32_t> m_knownIds{0};  // IDs below 32 found by the last enumeration
    bool m_realClock = false;
};

void Hotplug::CallerStep(Rng& rng, Beat& beat, Tally& tally) {
    const int id = PickId(rng);
    Op op = static_cast<Op>(rng() % (OP_CONSTANTS + 1));
    // On the real clock a ZELGetProperty on a closed wheel holds the registry
    // for half a second; kept rare there so that it does not dominate the run.
    if (op == OP_GET_PROPERTY && m_realClock && rng() % 4 != 0) op = OP_GET_POSITION;
    beat.Enter(op, id);
    const auto start = Clock::now();
    switch (op) {
        case OP_GET_POSITION: {
            int position = kUntouchedPosition;
            const int code = ZELGetPosition(id, &position);
            CheckCode(op, id, code, kAllowGetPosition, tally);
            if (code == ZEL_OK || code == ZEL_ERR_FAULT)
                Check(position >= -1 && position < kMaxPositions, op, id, "position out of every wheel's range");
            else
                Check(position == kUntouchedPosition, op, id, "position written with a failure result");
            break;
        }
        case OP_SET_POSITION: {
            // Now and then a position no wheel has: never accepted.
            const int position = static_cast<int>(rng() % (kMaxPositions + 2)) - 1;
            const int code = ZELSetPosition(id, position);
            unsigned allowed = kAllowSetPosition;
            if (position < 0 || position >= kMaxPositions) allowed &= ~Codes({ZEL_OK});
            CheckCode(op, id, code, allowed, tally);
            break;
        }
        case OP_GET_PROPERTY: {
            ZEL_INFO info;
            std::memset(&info, 0xAB, sizeof info);
            const int code = ZELGetProperty(id, &info);
            CheckCode(op, id, code, kAllowGetProperty, tally);
            if (code == ZEL_ERR_BAD_ID) {
                const unsigned char* raw = reinterpret_cast<const unsigned char*>(&info);
                bool untouched = true;
                for (size_t i = 0; i < sizeof info; ++i) untouched = untouched && raw[i] == 0xAB;
                Check(untouched, op, id, "record written for a bad ID");
                break;
            }
            Check(info.ID == id, op, id, "record carries another ID");
            // "ZEL", or "ZEL(" + 1 to 8 alias letters + ")", zero-filled behind.
            bool nameOk = std::memcmp(info.Name, "ZEL", 3) == 0;
            size_t end = 3;
            if (nameOk && info.Name[3] == '(') {
                size_t n = 0;
                while (n < 8 && info.Name[4 + n] >= 'A' && info.Name[4 + n] <= 'Z') ++n;
                nameOk = n >= 1 && info.Name[4 + n] == ')';
                end = 5 + n;
            }
            for (size_t i = end; nameOk && i < sizeof info.Name; ++i) nameOk = info.Name[i] == 0;
            Check(nameOk, op, id, "malformed display name");
            if (code == ZEL_OK) {
                bool known = false;
                for (const Kind& k : kKinds) known = known || info.SlotCount == k.positions;
                Check(known, op, id, "slot count of no plugged wheel");
            } else {
                Check(info.SlotCount == 0, op, id, "slot count set with a failure result");
            }
            break;
        }
        case OP_SET_DIRECTION:
            CheckCode(op, id, ZELSetDirection(id, rng() % 2 == 0), kAllowSetting, tally);
            break;
        case OP_GET_DIRECTION: {
            bool bidirectional = false;
            CheckCode(op, id, ZELGetDirection(id, &bidirectional), kAllowSetting, tally);
            break;
        }
        case OP_SEND_CMD: {
            unsigned char reply[REPORT_BUF_LEN];
            std::memset(reply, 0xEE, sizeof reply);
            const unsigned kind = rng() % 5;
            const uint8_t query = kind == 0 ? QRY_STATUS : QRY_FIRMWARE;
            unsigned char command[CMD_MOVE_LEN] = {REPORT_ID_COMMAND, SYNC1, SYNC2, CMD_QUERY, query, 0};
            int code;
            if (kind <= 1) {
                code = ZELSendCMD(id, command, CMD_QUERY_LEN, true, reply);
            } else if (kind == 2) {
                command[CMD_BYTE_COMMAND] = CMD_ACTION;
                command[CMD_BYTE_SUBCODE] = ACT_MOVE;
                command[CMD_BYTE_SLOT] = static_cast<unsigned char>(1 + rng() % kMaxPositions);
                code = ZELSendCMD(id, command, CMD_MOVE_LEN, false, reply);
            } else if (kind == 3) {
                code = ZELSendCMD(id, nullptr, 0, false, nullptr);  // a report of zeros
            } else {
                code = ZELSendCMD(id, command, CMD_QUERY_LEN, true, nullptr);  // no buffer: nothing read
            }
            CheckCode(op, id, code, kAllowSendCmd, tally);
            if (kind <= 1 && code == ZEL_OK) {
                // One whole input report of the wheel (16 bytes): the reply to this
                // query, or the report ID and zeros when the read failed.
                Check(reply[0] == REPORT_ID_REPLY, op, id, "reply without its report ID");
                bool zeros = true, beyond = true;
                for (size_t i = 1; i < 16; ++i) zeros = zeros && reply[i] == 0;
                for (size_t i = 16; i < sizeof reply; ++i) beyond = beyond && reply[i] == 0xEE;
                Check(beyond, op, id, "reply buffer written past the input report");
                const bool echo = reply[1] == SYNC1 && reply[2] == SYNC2 && reply[3] == query;
                Check(zeros || echo, op, id, "reply to another query");
            } else {
                bool untouched = true;
                for (size_t i = 0; i < sizeof reply; ++i) untouched = untouched && reply[i] == 0xEE;
                Check(untouched, op, id, "reply buffer written without a read");
            }
            break;
        }
        case OP_SET_REPEAT_TIME:
            CheckCode(op, id, ZELSetRepeatTime(id, static_cast<int>(rng() % 6) - 1), kAllowSetting, tally);
            break;
        case OP_CALIBRATE:
            CheckCode(op, id, ZELCalibrate(id), kAllowCalibrate, tally);
            break;
        case OP_SET_CLEAR_ERR:
            // Mostly on, so that faulted wheels recover.
            CheckCode(op, id, ZELSetClearErr(id, rng() % 4 != 0), kAllowSetting, tally);
            break;
        case OP_GET_HW_ERROR: {
            int error = kUntouchedError;
            const bool withPointer = rng() % 8 != 0;
            const int code = ZELGetHWErrorCode(id, withPointer ? &error : nullptr);
            CheckCode(op, id, code, kAllowSetting, tally);
            if (code == ZEL_OK && withPointer)
                Check(error >= 0 && error <= 255, op, id, "hardware error code not written or out of range");
            else
                Check(error == kUntouchedError, op, id, "error code written without ZEL_OK");
            break;
        }
        case OP_GET_FIRMWARE: {
            unsigned char major = kUntouchedByte, minor = kUntouchedByte, build = kUntouchedByte;
            const int code = ZELGetFirmwareVersion(id, &major, &minor, &build);
            CheckCode(op, id, code, kAllowFirmware, tally);
            if (code == ZEL_OK) {
                bool known = major == 0 && minor == 0 && build == 0;  // the reply read failed
                for (const Kind& k : kKinds)
                    known = known || (major == k.major && minor == k.minor && build == k.build);
                Check(known, op, id, "version of no plugged wheel");
            } else {
                Check(major == kUntouchedByte && minor == kUntouchedByte && build == kUntouchedByte, op, id,
                      "version written with a failure result");
            }
            break;
        }
        case OP_GET_SERIAL: {
            ZEL_SERIAL serial;
            std::memset(serial.Data, kUntouchedByte, sizeof serial.Data);
            const int code = ZELGetSerialNumber(id, &serial);
            CheckCode(op, id, code, kAllowIdentity, tally);
            bool zeros = true, untouched = true;
            for (unsigned char b : serial.Data) {
                zeros = zeros && b == 0;
                untouched = untouched && b == kUntouchedByte;
            }
            if (code == ZEL_OK)
                Check(zeros || std::memcmp(serial.Data, kSerial, sizeof kSerial) == 0, op, id, "serial garbled");
            else if (code == ZEL_ERR_BAD_ID || code == ZEL_ERR_NOT_OPEN)
                Check(untouched, op, id, "serial written without an open wheel");
            else
                Check(zeros, op, id, "serial not zeroed on failure");
            break;
        }
        case OP_SET_ID: {
            ZEL_ALIAS alias{};
            const unsigned length = rng() % 9;  // 0 clears the alias, 8 leaves it unterminated
            for (unsigned i = 0; i < length; ++i) alias.Data[i] = static_cast<unsigned char>('A' + rng() % 26);
            CheckCode(op, id, ZELSetID(id, alias), kAllowIdentity, tally);
            break;
        }
        case OP_GET_ID: {
            const int index = static_cast<int>(rng() % (kWheels + 2)) - 1;
            int wheelId = kUntouchedPosition;
            const int code = ZELGetID(index, &wheelId);
            CheckCode(op, index, code, kAllowGetId, tally);
            if (code == ZEL_OK)
                Check(wheelId >= 0 && wheelId < MAX_WHEELS, op, index, "ID out of range");
            else if (index < 0)
                Check(wheelId == kUntouchedPosition, op, index, "ID written for a negative index");
            break;
        }
        default: {
            int products[2] = {0, 0};
            Check(ZELGetProductIDs(products) == 2 && products[0] == ZEL_PRODUCT_ID_1 &&
                      products[1] == ZEL_PRODUCT_ID_2 && std::strcmp(ZELGetSDKVersion(), "1, 7") == 0,
                  OP_CONSTANTS, id, "constants changed");
            break;
        }
    }
    tally.Took(op, Clock::now() - start);
    beat.Done();
}

void Hotplug::AdminStep(Rng& rng, Beat& beat, Tally& tally) {
    const int id = PickId(rng);
    const unsigned r = rng() % 20;
    const auto start = Clock::now();
    Op op;
    if (r < 9) {
        op = OP_OPEN;
        beat.Enter(OP_OPEN, id);
        CheckCode(OP_OPEN, id, ZELOpen(id), kAllowOpen, tally);
    } else if (r < 14) {
        op = OP_CLOSE;
        beat.Enter(OP_CLOSE, id);
        CheckCode(OP_CLOSE, id, ZELClose(id), kAllowClose, tally);
    } else {
        op = OP_GET_NUM;
        beat.Enter(OP_GET_NUM, -1);
        const int count = ZELGetNum();
        Check(count >= 0 && count <= kWheels, OP_GET_NUM, -1, "count beyond the wheels plugged");
        uint32_t known = 0;
        for (int index = 0; index < count; ++index) {
            int wheelId = -1;
            if (ZELGetID(index, &wheelId) == ZEL_OK && wheelId >= 0 && wheelId < 32) known |= 1u << wheelId;
        }
        m_knownIds.store(known);
        tally.Count(OP_GET_NUM, ZEL_OK);
    }
    tally.Took(op, Clock::now() - start);
    beat.Done();
}

void Hotplug::PlugStep(Rng& rng, std::vector<Present>& present, bool realClock, long& replugs) {
    hid::SimBus& bus = Bus();
    bus.ClearSleeps();  // the virtual clock records every sleep; keep that record small
    const unsigned action = rng() % 10;
    if (action < 6) {
        // Unplug one wheel, then plug one in again: on the same path (it keeps
        // its ID if no enumeration saw it gone) or on a free one.
        int lastPath = -1;
        if (!present.empty() && (present.size() == static_cast<size_t>(kWheels) || rng() % 2 == 0)) {
            const size_t i = rng() % present.size();
            bus.Remove(present[i].device);
            lastPath = present[i].path;
            present.erase(present.begin() + static_cast<long>(i));
        }
        if (present.size() < static_cast<size_t>(kWheels) && rng() % 4 != 0) {
            int path = lastPath;
            if (path < 0 || rng() % 2 == 0) {
                std::vector<int> free;
                for (int p = 0; p < kPaths; ++p) {
                    bool used = false;
                    for (auto& w : present) used = used || w.path == p;
                    if (!used) free.push_back(p);
                }
                path = free[rng() % free.size()];
            }
            present.push_back(PlugKind(path, static_cast<int>(rng() % std::size(kKinds)), realClock));
            ++replugs;
        }
        return;
    }
    if (present.empty()) return;
    Present& w = present[rng() % present.size()];
    switch (action) {
        case 6:
            bus.FailNextWrite(w.device, rng() % 3 == 0 ? hid::SimFailure::Disconnected : hid::SimFailure::General);
            break;
        case 7:
            bus.FailNextRead(w.device, hid::SimFailure::General);
            break;
        case 8:
            w.wheel->firmware.Fault(static_cast<uint8_t>(1 + rng() % 255));
            break;
        default:
            w.wheel->firmware.StopOffTarget(1 + static_cast<int>(rng() % 3));
            break;
    }
}

void Hotplug::Run(bool realClock, milliseconds duration) {
    hid::SimBus& bus = Bus();
    bus.SetWireLogEnabled(false);
    bus.SetRealTime(realClock);
    m_realClock = realClock;

    std::vector<Present> present;
    for (int i = 0; i < kWheels; ++i)
        present.push_back(PlugKind(i, i % static_cast<int>(std::size(kKinds)), realClock));
    ASSERT_EQ(ZELGetNum(), kWheels);
    for (int i = 0; i < kWheels; ++i) {
        int id = -1;
        ASSERT_EQ(ZELGetID(i, &id), ZEL_OK);
        ASSERT_EQ(ZELOpen(id), ZEL_OK);
        ZEL_INFO info;
        ASSERT_EQ(ZELGetProperty(id, &info), ZEL_OK);
    }

    const int callers = Knob("ZEL_STRESS_THREADS", realClock ? kRealCallers : kCallers);
    std::vector<std::unique_ptr<Beat>> beats;
    for (int i = 0; i < callers; ++i) beats.emplace_back(std::make_unique<Beat>())->name = "caller" + std::to_string(i);
    for (int i = 0; i < kAdmins; ++i) {
        Beat& admin = *beats.emplace_back(std::make_unique<Beat>());
        admin.name = "admin" + std::to_string(i);
        // Scaled with the callers that may queue ahead on each wheel.
        admin.limit = realClock ? kRealAdminLimit * std::max(1, callers / kRealCallers) : kVirtualAdminLimit;
    }
    beats.emplace_back(std::make_unique<Beat>())->name = "plug";
    beats.emplace_back(std::make_unique<Beat>())->name = "main";
    Beat& plugBeat = *beats[callers + kAdmins];
    Beat& mainBeat = *beats[callers + kAdmins + 1];

    std::printf("stress_hotplug: %s clock, %lld ms, %d callers, seed %#x\n", realClock ? "real" : "virtual",
                static_cast<long long>(duration.count()), callers, kSeed);
    std::vector<Tally> tallies(callers + kAdmins);
    long replugs = 0;
    std::atomic<bool> stop{false};
    {
        Watchdog watchdog(beats);
        std::vector<std::thread> threads;
        for (int i = 0; i < callers + kAdmins; ++i) {
            threads.emplace_back([&, i] {
                Rng rng(kSeed + 7919u * static_cast<unsigned>(i));
                Beat& beat = *beats[i];
                while (!stop.load()) {
                    if (i < callers) {
                        CallerStep(rng, beat, tallies[i]);
                    } else {
                        AdminStep(rng, beat, tallies[i]);  // back to back, no pause
                    }
                }
                beat.finished.store(true);
            });
        }
        threads.emplace_back([&] {
            Rng rng(kSeed - 1);
            while (!stop.load()) {
                std::this_thread::sleep_for(realClock ? kRealPlugPeriod : kVirtualPlugPeriod);
                plugBeat.Enter(OP_PLUG, -1);
                PlugStep(rng, present, realClock, replugs);
                plugBeat.Done();
            }
            plugBeat.finished.store(true);
        });

        const auto end = Clock::now() + duration;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(milliseconds(50));
            mainBeat.Done();
        }
        stop.store(true);
        mainBeat.Enter(OP_FINAL, -1);
        for (auto& t : threads) t.join();  // the watchdog ends the run if one never returns
        mainBeat.Done();

        // Every wheel unplugged: the enumeration closes every open wheel and frees every ID.
        for (auto& w : present) bus.Remove(w.device);
        present.clear();
        EXPECT_EQ(ZELGetNum(), 0);
        mainBeat.Done();
        mainBeat.finished.store(true);
    }

    m_findings.Report();
    EXPECT_EQ(bus.OpenHandles(), 0) << "a handle was left open";
    EXPECT_EQ(bus.TransfersAfterClose(), 0) << "a transfer went to a closed handle";
    for (int id = 0; id < MAX_WHEELS; ++id) {
        int position = kUntouchedPosition;
        EXPECT_EQ(ZELGetPosition(id, &position), ZEL_ERR_BAD_ID) << "id " << id;
    }

    Tally total;
    for (auto& t : tallies) total.Add(t);
    long calls = 0;
    for (auto& perOp : total.codes)
        for (long n : perOp) calls += n;
    std::printf("stress_hotplug: %ld calls, %ld re-plugs\n", calls, replugs);
    for (int o = 0; o < OP_COUNT; ++o) {
        std::string line;
        for (int c = 0; c < 10; ++c)
            if (total.codes[o][c]) line += " " + std::to_string(c) + ":" + std::to_string(total.codes[o][c]);
        if (!line.empty())
            std::printf("  %-22s longest %5ld ms, results%s\n", kOpNames[o], total.longestMs[o], line.c_str());
    }
    if (!realClock) {
        // The run did what it is for: guarded calls reached open wheels, met
        // closed ones, and wheels came and went. On the virtual clock these
        // come by the thousand; the short real-clock run makes too few calls
        // to count on each.
        EXPECT_GT(total.codes[OP_GET_POSITION][ZEL_OK], 0);
        EXPECT_GT(total.codes[OP_GET_FIRMWARE][ZEL_OK], 0);
        EXPECT_GT(total.codes[OP_GET_POSITION][ZEL_ERR_NOT_OPEN], 0);
        EXPECT_GT(replugs, 0);
    }
}

// Virtual clock: every 200 ms wait costs nothing, so calls come thick and fast.
TEST_F(Hotplug, EveryExportWhileWheelsComeAndGoVirtualClock) {
    Run(false, milliseconds(1000 * Knob("ZEL_STRESS_SECONDS", static_cast<int>(kVirtualRun.count() / 1000))));
}

// Real clock: exchanges hold the wheel's lock for their full 200 ms, so callers
// queue on slots and on the lock, and ZELClose drains them in real 5 ms steps.
TEST_F(Hotplug, EveryExportWhileWheelsComeAndGoRealClock) {
    Run(true, milliseconds(1000 * Knob("ZEL_STRESS_SECONDS", static_cast<int>(kRealRun.count() / 1000))));
}

}  // namespace
}  // namespace test
}  // namespace zel
