/*
 * Runs one parsed command against the filter wheels, prints its result as text or JSON, and
 * returns an exit status. A command that names a wheel checks its ID against a fresh listing,
 * opens it through a guard object that closes it on return, makes its library calls, and for a
 * movement polls until the wheel settles. Helpers hand back an optional failure, where an empty
 * one means success, and the commands turn a filled one into output and exit status. Filter names
 * live in a settings file under the wheel's serial number, so they can be reached only after the
 * serial has been read.
 */
#include "commands.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "output.h"
#include "platform.h"        // tools/common
#include "settings_store.h"  // tools/common
#include "text_rules.h"      // tools/common

namespace zelwheel {

namespace {

using Clock = std::chrono::steady_clock;
using MaybeFailure = std::optional<Failure>;

// The pause between two position polls. A timeout or Ctrl-C is noticed only at a poll, so a wait
// can run over by about this long.
constexpr unsigned kPollMs = 100;

// The steady clock does not jump when the system time is set, so a timeout keeps its length.
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string WheelName(int id) { return "wheel " + std::to_string(id); }

// The separator goes before each byte but the first, so 0A and FF with a space give "0A FF" and no
// bytes give an empty string.
std::string Hex(const unsigned char* bytes, size_t n, const char* separator) {
    std::string out;
    // Two hex digits and the terminating zero need three of these bytes.
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) out += separator;
        out += buf;
    }
    return out;
}

// Opened for the life of one command and closed again, whatever happens.
class OpenedWheel {
public:
    // Touches no hardware: the wheel is opened by Open() or OpenAndRead(), which can report a
    // failure. The ZelApi is held by reference and must outlive this object.
    OpenedWheel(const ZelApi& api, int id, bool autoClear = true) : m_api(api), m_id(id), m_autoClear(autoClear) {}
    ~OpenedWheel() {
        // Only a wheel that did open is closed, so a failed Open() leads to no Close on an ID this
        // object does not hold.
        if (m_open) m_api.Close(m_id);
    }
    // A copy would close the same ID a second time, and could do so while the first object is
    // still using it.
    OpenedWheel(const OpenedWheel&) = delete;
    OpenedWheel& operator=(const OpenedWheel&) = delete;

    // Opens the wheel and, when asked, turns automatic error clearing off. The search for another
    // owner runs only for a removed result on a real wheel, since simulated wheels have no HID
    // node to look at.
    MaybeFailure Open() {
        ZEL_ERROR_CODE code = m_api.Open(m_id);
        if (code == ZEL_ERR_REMOVED && !m_api.simulated) {
            // A listed wheel that does not open is most often another program's.
            const std::vector<zel::frontend::HidNode> nodes = zel::frontend::ListHidNodes();
            // Empty when the nodes show no other owner; the failure then falls through to the
            // plain message below.
            const std::string inUse = zel::frontend::InUseText(nodes);
            if (!inUse.empty()) {
                // The library's result code is kept beside the longer message, so the output can
                // still name it.
                Failure failure = LibraryFailure("cannot open " + WheelName(m_id) + ": " + inUse +
                                                     ".\nOne program at a time owns a wheel: close that program, or "
                                                     "share the wheel through the INDI driver or the Alpaca server",
                                                 code);
                // With one wheel node in use, the failure names that node's holder. From the
                // second on, the text is replaced by the part of the common message that starts at
                // "in use". That phrase must occur in InUseText's result, because substr throws
                // when find returns npos.
                for (const zel::frontend::HidNode& node : nodes)
                    if (node.isWheel && node.access == zel::frontend::HidNode::Access::InUse)
                        failure.inUse = failure.inUse.empty() ? zel::frontend::HolderText(node.ownerPid, node.ownerName)
                                                              : inUse.substr(inUse.find("in use"));
                return failure;
            }
        }
        // Reached for other errors, and for a removed wheel that no other program was seen to
        // hold.
        if (code != ZEL_OK) return LibraryFailure("cannot open " + WheelName(m_id), code);
        // Set before the next call, so that the destructor closes the wheel even if turning the
        // clearing off fails.
        m_open = true;
        // Before anything polls the status: a poll with clearing on would clear the fault.
        if (!m_autoClear && (code = m_api.SetClearErr(m_id, false)) != ZEL_OK)
            return LibraryFailure("cannot turn off automatic error clearing on " + WheelName(m_id), code);
        return std::nullopt;
    }
    // Opens and reads name and slot count (the slot count is what allows moves).
    MaybeFailure OpenAndRead(ZEL_INFO* info) {
        // The open has to come first. If the property read below fails, the wheel stays open until
        // this object goes out of scope.
        if (MaybeFailure f = Open()) return f;
        const ZEL_ERROR_CODE code = m_api.GetProperty(m_id, info);
        if (code != ZEL_OK) return LibraryFailure("cannot read the slot count of " + WheelName(m_id), code);
        return std::nullopt;
    }

private:
    const ZelApi& m_api;
    int m_id;
    bool m_autoClear;
    bool m_open = false;
};

// The wheel must be in this run's listing: IDs come from ZELGetNum and ZELGetID.
MaybeFailure RequireConnected(const ZelApi& api, int id) {
    // Collected while searching, and used only in the failure text when the ID is not found.
    std::string known;
    for (const ListedWheel& w : ListWheels(api)) {
        if (w.id == id) return std::nullopt;
        // A wheel without an ID is left out, as there is no number the user could give for it.
        if (w.id >= 0) known += (known.empty() ? "" : ", ") + std::to_string(w.id);
    }
    // The closing -1 means that no library result is behind this failure. Code that prints a
    // result name tests for a code of 0 or more first.
    return Failure{EXIT_NOT_FOUND,
                   "no connected wheel has ID " + std::to_string(id) +
                       (known.empty() ? " (no wheel is connected)" : " (connected: " + known + ")"),
                   -1};
}

// How a wait ended. It succeeded only if code is ZEL_OK and position is 0 or more, and callers
// must test both, because a fault can come with a position. After a timeout or an interrupt, code
// is still ZEL_OK and position still -1.
struct Settled {
    ZEL_ERROR_CODE code = ZEL_OK;
    int position = -1;
    double elapsedS = 0;
    bool timedOut = false;
    bool interrupted = false;
};

// Polls the position until the wheel settles: a position of 0 or more, or a
// result other than ZEL_OK. -1 with ZEL_OK means it is still on its way.
Settled WaitSettled(const ZelApi& api, int id, double timeoutS, Progress* progress) {
    // The first poll comes before any check or sleep, so a wheel already at rest returns at once,
    // and even a timeout of 0 gets one reading.
    Settled s;
    const Clock::time_point start = Clock::now();
    for (;;) {
        int position = -1;
        s.code = api.GetPosition(id, &position);
        // Taken after the call returns, so time spent inside the library counts towards the
        // timeout.
        s.elapsedS = Since(start);
        if (s.code != ZEL_OK || position >= 0) {
            // Stored on an error as well: SettleFailure tells a wheel that stopped off target from
            // other faults by a fault code with a position of 0 or more.
            s.position = position;
            return s;
        }
        // Tested after the position, so a wheel that arrives on the last poll counts as settled
        // and not as late.
        if (s.elapsedS >= timeoutS) {
            s.timedOut = true;
            return s;
        }
        // Ends the waiting only. No stop is sent to the wheel, which is why the message says it
        // may still be moving.
        if (g_interrupted) {
            s.interrupted = true;
            return s;
        }
        // Callers that want a silent wait pass a null pointer.
        if (progress) progress->Tick(s.elapsedS);
        SleepMs(kPollMs);
    }
}

// The failure for a wait that did not end on a position.
Failure SettleFailure(const ZelApi& api, int id, const Settled& s, const std::string& goal, double timeoutS,
                      bool autoClear) {
    // Call this only for a wait that failed. Timeout and interrupt are tested first because they
    // leave the code at ZEL_OK, which the later branches would report as a failed read.
    char seconds[32];
    // %g drops needless zeros: 30 reads "30 s" and 2.5 reads "2.5 s".
    std::snprintf(seconds, sizeof seconds, "%g s", timeoutS);
    if (s.timedOut) return Failure{EXIT_TIMEOUT, WheelName(id) + " did not " + goal + " within " + seconds, -1};
    if (s.interrupted) return Failure{EXIT_INTERRUPTED, "interrupted; " + WheelName(id) + " may still be moving", -1};
    // A fault that still carries a position is a wheel that stopped in the wrong slot. It gets a
    // kind of its own, so that a caller can tell it from a hardware fault.
    if (s.code == ZEL_ERR_FAULT && s.position >= 0) {
        Failure f = LibraryFailure(WheelName(id) + " kept stopping off target (last at position " +
                                       std::to_string(s.position) + ") and the re-issued moves are used up",
                                   s.code);
        f.kind = "off_target";
        return f;
    }
    if (s.code == ZEL_ERR_FAULT || s.code == ZEL_ERR_MOVING) {
        // Remains 0 unless the call below writes a code.
        int hwError = 0;
        api.GetHWErrorCode(id, &hwError);
        // A moving result without a hardware error is reported as a failed read. ZEL_ERR_FAULT is
        // reported as a fault even when the hardware code is 0.
        if (s.code == ZEL_ERR_MOVING && hwError == 0)
            return LibraryFailure("reading the position of " + WheelName(id) + " failed", s.code);
        // autoClear must match how the wheel was opened, since it decides whether the user is told
        // to try again or that the fault stands.
        return LibraryFailure(WheelName(id) + " reports a fault (hardware error code " + std::to_string(hwError) +
                                  (autoClear ? "); automatic error clearing has sent the wheel a clear, so a new try "
                                               "may succeed"
                                             : "); automatic error clearing is off, so the fault stands"),
                              s.code);
    }
    return LibraryFailure("reading the position of " + WheelName(id) + " failed", s.code);
}

// Firmware and serial number of an open wheel; serial empty where unsupported.
MaybeFailure ReadFacts(const ZelApi& api, int id, WheelFacts* out) {
    // The firmware must be readable, but an unsupported serial number is no failure. Callers that
    // need the serial therefore have to test it for empty after a success.
    int code = zel::frontend::ReadFirmware(api, id, out);
    if (code != ZEL_OK) return LibraryFailure("cannot read the firmware version of " + WheelName(id), code);
    code = zel::frontend::ReadSerial(api, id, out);
    if (code != ZEL_OK && code != ZEL_ERR_UNSUPPORTED)
        return LibraryFailure("cannot read the serial number of " + WheelName(id), code);
    return std::nullopt;
}

// Lets a JSON reader tell a value the wheel does not have from a real string.
json::Value OrNull(const std::string& s) { return s.empty() ? json::Null() : json::Str(s); }

// Four lower-case digits from the low 16 bits: 60 gives "003c". A negative "unknown" ID of -1
// would come out as "ffff", so callers that can have one must test for it first.
std::string Hex4(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value) & 0xFFFFu);
    return text;
}

// The shared settings file (the INDI driver and the Alpaca server read it too).
zel::frontend::SettingsStore Settings(MaybeFailure* failure) {
    // A store is returned even when the path is empty, so the caller must look at *failure before
    // using it.
    const std::string path = zel::frontend::DefaultSettingsPath();
    if (path.empty())
        *failure = Failure{EXIT_OTHER, "no settings file: set ZEL_FILTER_CONFIG, XDG_CONFIG_HOME or HOME", -1};
    return zel::frontend::SettingsStore(path);
}

// The filter names kept for the wheel with this serial number.
MaybeFailure LoadNames(const std::string& serial, zel::frontend::WheelSettings* out) {
    // The warnings go to stderr, which keeps them out of the result on stdout. They do not fail
    // the load: the settings are still handed back.
    MaybeFailure failure;
    zel::frontend::SettingsStore store = Settings(&failure);
    if (failure) return failure;
    std::string error;
    if (!store.Get(serial, out, &error)) return Failure{EXIT_OTHER, error, -1};
    // Values that are no valid setting read as the default, and are said.
    for (const std::string& problem : out->problems)
        std::fprintf(stderr, "zelwheel: warning: in %s, wheel %s, %s (read as 0)\n", store.path().c_str(),
                     serial.c_str(), problem.c_str());
    return std::nullopt;
}

// The filter names kept for an open wheel, read by its serial number.
MaybeFailure ReadNames(const ZelApi& api, int id, const char* purpose, std::string* serial,
                       zel::frontend::WheelSettings* out) {
    // The purpose ends the sentence of the no-serial message, as in "so it has no filter names to
    // move by". *serial is set before the settings are loaded, so it can be filled even when this
    // returns a failure.
    WheelFacts facts;
    if (MaybeFailure f = ReadFacts(api, id, &facts)) return f;
    if (facts.serial.empty())
        return Failure{EXIT_UNSUPPORTED,
                       WheelName(id) + " gives no serial number (firmware " + facts.firmware +
                           ", needs 3.0.9), and filter names are kept by serial number, so it has " + purpose,
                       -1};
    *serial = facts.serial;
    return LoadNames(facts.serial, out);
}

// The slot of a filter name: the exact name, else the one name that matches
// without regard to case.
MaybeFailure FindSlot(const zel::frontend::WheelSettings& names, int slots, int id, const std::string& name,
                      int* slot) {
    // One entry per slot, in slot order, so an index found in the list is the slot number. Names
    // stored beyond the wheel's last slot are not searched.
    std::vector<std::string> shown;
    for (int i = 0; i < slots; ++i) shown.push_back(zel::frontend::FilterName(names, i));
    *slot = zel::frontend::FindFilterSlot(shown, name);
    // On a miss *slot stays negative, and the message lists the names that would have worked.
    if (*slot >= 0) return std::nullopt;
    std::string known;
    for (const std::string& n : shown) known += (known.empty() ? "" : ", ") + n;
    return Failure{EXIT_USAGE, WheelName(id) + " has no filter named '" + name + "' (filters: " + known + ")", -1};
}

}  // namespace

// Wheels that get no ID stay in the result with -1, so that the list and doctor commands can show
// them and the count matches the library's.
std::vector<ListedWheel> ListWheels(const ZelApi& api) {
    std::vector<ListedWheel> out;
    const int count = api.GetNum();
    for (int i = 0; i < count; ++i) {
        int id = -1;
        // Put back to -1 in case the failed call wrote something to it.
        if (api.GetID(i, &id) != ZEL_OK) id = -1;
        out.push_back({i, id});
    }
    return out;
}

// Prints one row per wheel. A wheel that cannot be opened or read becomes an error row and the
// loop goes on, so the exit status is success even then, and also with no wheel connected.
int RunList(const ZelApi& api, const Invocation& inv) {
    std::vector<json::Value> rows;
    const std::vector<ListedWheel> wheels = ListWheels(api);
    if (!inv.json && !wheels.empty())
        std::printf("%-6s %-4s %-20s %-6s %-9s %s\n", "INDEX", "ID", "NAME", "SLOTS", "FIRMWARE", "SERIAL");
    for (const ListedWheel& w : wheels) {
        json::Object row;
        row.Add("index", json::Num(w.index)).Add("id", w.id >= 0 ? json::Num(w.id) : json::Null());
        MaybeFailure failure;
        ZEL_INFO info{};
        WheelFacts facts;
        if (w.id < 0) {
            failure = Failure{EXIT_OTHER, "the wheel got no ID: all 128 IDs are taken", -1};
        } else {
            // Lives only to the end of this branch, so one wheel is closed before the next is
            // opened.
            OpenedWheel wheel(api, w.id, !inv.noAutoClear);
            failure = wheel.OpenAndRead(&info);
            // Runs only after a successful open; otherwise the first failure is the one kept.
            if (!failure) failure = ReadFacts(api, w.id, &facts);
        }
        // The text table shows the shortest useful reason: the holder if known, else the library's
        // result name, else the full message. A wheel without an ID has code -1 and no holder, so
        // its message is shown.
        if (failure) {
            // Another program's wheel is listed as such, not as unplugged.
            std::string reason = !failure->inUse.empty() ? failure->inUse
                                 : failure->code >= 0    ? ResultName(failure->code)
                                                         : failure->message;
            // JSON carries the message, the result and the holder separately, so a reader need not
            // take the text apart.
            row.Add("error",
                    json::Object()
                        .Add("message", json::Str(failure->message))
                        .Add("result", failure->code >= 0 ? json::Str(ResultName(failure->code)) : json::Null())
                        .Add("in_use", failure->inUse.empty() ? json::Null() : json::Str(failure->inUse)));
            if (!inv.json)
                std::printf("%-6d %-4s unavailable: %s\n", w.index, w.id >= 0 ? std::to_string(w.id).c_str() : "-",
                            reason.c_str());
        } else {
            const std::string name = info.Name;
            const std::string title = zel::frontend::WheelTitle(AliasFromName(name), facts.serial, w.id);
            row.Add("name", json::Str(name))
                .Add("title", json::Str(title))
                .Add("alias", OrNull(AliasFromName(name)))
                .Add("slots", json::Num(info.SlotCount))
                .Add("firmware", json::Str(facts.firmware))
                .Add("serial", OrNull(facts.serial));
            if (!inv.json)
                std::printf("%-6d %-4d %-20s %-6d %-9s %s\n", w.index, w.id, title.c_str(), info.SlotCount,
                            facts.firmware.c_str(), facts.serial.empty() ? "-" : facts.serial.c_str());
        }
        // Added for failed wheels too, so "count" equals the number of rows.
        rows.push_back(row.Json());
    }
    if (inv.json) {
        PrintJson(inv, json::Object()
                           .Add("sdk_version", json::Str(zel::frontend::SdkVersionText(api.GetSDKVersion())))
                           .Add("sdk_version_raw", json::Str(api.GetSDKVersion()))
                           .Add("count", json::Num(static_cast<long long>(wheels.size())))
                           .Add("wheels", json::Array(rows)));
    } else if (wheels.empty()) {
        std::printf("no wheels connected\n");
    }
    return EXIT_OK;
}

// Reads everything before printing, so a failure on the way leaves no half-printed report. Only
// the filter names are optional; a failure of the other checked reads ends the command.
int RunInfo(const ZelApi& api, const Invocation& inv) {
    if (MaybeFailure f = RequireConnected(api, inv.id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, inv.id, !inv.noAutoClear);
    ZEL_INFO info{};
    WheelFacts facts;
    if (MaybeFailure f = wheel.OpenAndRead(&info)) return PrintFailure(inv, *f);
    if (MaybeFailure f = ReadFacts(api, inv.id, &facts)) return PrintFailure(inv, *f);
    // Filter names where the wheel has a serial number to keep them by.
    zel::frontend::WheelSettings names;
    // Decides between the names and the reason they are missing. The reason below starts as the
    // one for a missing serial and is replaced when the settings file fails to load.
    bool haveNames = false;
    // A settings file that cannot be read costs the names only, not the rest.
    std::string namesProblem = "no serial number to keep names by";
    if (!facts.serial.empty()) {
        if (MaybeFailure f = LoadNames(facts.serial, &names))
            namesProblem = f->message;
        else
            haveNames = true;
    }
    std::vector<std::string> filterNames;
    // The test of haveNames inside the loop condition leaves the list empty when no names were
    // loaded.
    for (int i = 0; haveNames && i < info.SlotCount; ++i) filterNames.push_back(zel::frontend::FilterName(names, i));
    bool bidirectional = false;
    int hwError = 0;
    ZEL_ERROR_CODE code = api.GetDirection(inv.id, &bidirectional);
    // Runs only if the direction was read, so the one check below covers both calls and reports
    // the first error.
    if (code == ZEL_OK) code = api.GetHWErrorCode(inv.id, &hwError);
    if (code != ZEL_OK)
        return PrintFailure(inv, LibraryFailure("cannot read the settings of " + WheelName(inv.id), code));
    int products[2] = {0, 0};
    api.GetProductIDs(products);
    const std::string vendor = Hex4(ZEL_VENDOR_ID);
    const std::string usbText = vendor + ":" + Hex4(products[0]) + ", " + vendor + ":" + Hex4(products[1]);
    std::vector<json::Value> namesJson;
    for (const std::string& n : filterNames) namesJson.push_back(json::Str(n));

    const std::string name = info.Name;
    const std::string title = zel::frontend::WheelTitle(AliasFromName(name), facts.serial, inv.id);
    if (inv.json) {
        PrintJson(inv,
                  json::Object()
                      .Add("id", json::Num(inv.id))
                      .Add("name", json::Str(name))
                      .Add("title", json::Str(title))
                      .Add("alias", OrNull(AliasFromName(name)))
                      .Add("slots", json::Num(info.SlotCount))
                      .Add("firmware", json::Str(facts.firmware))
                      .Add("serial", OrNull(facts.serial))
                      .Add("bidirectional", json::Bool(bidirectional))
                      .Add("hw_error", json::Num(hwError))
                      .Add("filter_names", haveNames ? json::Array(namesJson) : json::Null())
                      .Add("filter_names_problem", haveNames ? json::Null() : json::Str(namesProblem))
                      .Add("sdk_version", json::Str(zel::frontend::SdkVersionText(api.GetSDKVersion())))
                      .Add("sdk_version_raw", json::Str(api.GetSDKVersion()))
                      .Add("vendor_id", json::Str(vendor))
                      .Add("product_ids", json::Array({json::Str(Hex4(products[0])), json::Str(Hex4(products[1]))})));
    } else {
        std::printf("ID:             %d\n", inv.id);
        std::printf("Name:           %s\n", title.c_str());
        std::printf("Slots:          %d\n", info.SlotCount);
        std::printf("Firmware:       %s\n", facts.firmware.c_str());
        std::printf("Serial:         %s\n",
                    facts.serial.empty() ? "- (not offered by this firmware)" : facts.serial.c_str());
        std::string filters;
        // People count filters from 1 and the library counts slots from 0: names L and R in slots
        // 0 and 1 print as "1 L, 2 R".
        for (size_t i = 0; i < filterNames.size(); ++i)
            filters += (i ? ", " : "") + std::to_string(i + 1) + " " + filterNames[i];
        std::printf("Filters:        %s\n", haveNames ? (filters + " (" + zel::frontend::kFilterNumbering + ")").c_str()
                                                      : ("- (" + namesProblem + ")").c_str());
        std::printf("Direction:      %s\n", bidirectional ? "either way" : "one-way");
        std::printf("HW error code:  %d\n", hwError);
        std::printf("Library:        %s (USB IDs %s)\n", zel::frontend::SdkVersionText(api.GetSDKVersion()).c_str(),
                    usbText.c_str());
    }
    return EXIT_OK;
}

// Moves to a slot given by number or by filter name. The order matters: open, find the target,
// check it, set the options, wait for rest, move, wait again, then compare where the wheel ended
// with the target.
int RunMove(const ZelApi& api, const Invocation& invocation) {
    // A copy, because a filter name is turned into a slot number stored in inv.position, after
    // which both ways of naming the target share the same code.
    Invocation inv = invocation;
    const int id = inv.id;
    if (MaybeFailure f = RequireConnected(api, id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, id, !inv.noAutoClear);
    ZEL_INFO info{};
    if (MaybeFailure f = wheel.OpenAndRead(&info)) return PrintFailure(inv, *f);
    if (!inv.positionName.empty()) {
        zel::frontend::WheelSettings names;
        std::string serial;
        if (MaybeFailure f = ReadNames(api, id, "no filter names to move by", &serial, &names))
            return PrintFailure(inv, *f);
        if (MaybeFailure f = FindSlot(names, info.SlotCount, id, inv.positionName, &inv.position))
            return PrintFailure(inv, *f);
    }
    // Checked here because the slot count is known only once the wheel has been read. With 5
    // slots, 4 is the last position accepted and 5 is refused as a usage error.
    if (inv.position >= info.SlotCount)
        return PrintFailure(inv, Failure{EXIT_USAGE,
                                         "position " + std::to_string(inv.position) + " is outside the slots of " +
                                             WheelName(id) + " (0 to " + std::to_string(info.SlotCount - 1) + ")",
                                         -1});
    ZEL_ERROR_CODE code = ZEL_OK;
    // The options are set before the move is sent. Without the option no call is made, and the
    // direction stays as the library has it.
    if (inv.bidirectional) code = api.SetDirection(id, true);
    if (code == ZEL_OK && inv.repeatSet) code = api.SetRepeatTime(id, inv.repeat);
    if (code != ZEL_OK)
        return PrintFailure(inv, LibraryFailure("cannot set the move options of " + WheelName(id), code));

    // A settled position first: it is where the move starts, and a long
    // bidirectional move needs one to split into hops.
    Settled before = WaitSettled(api, id, inv.timeoutS, nullptr);
    // This wait and the one after the move each get the whole timeout, so with the default of 30 s
    // the command can wait for about 60 s.
    if (before.position < 0 || before.code != ZEL_OK)
        return PrintFailure(inv,
                            SettleFailure(api, id, before, "settle before the move", inv.timeoutS, !inv.noAutoClear));

    // Success means only that the move was accepted. Whether the wheel arrives is decided by the
    // wait that follows.
    code = api.SetPosition(id, inv.position);
    if (code != ZEL_OK)
        return PrintFailure(
            inv, LibraryFailure("cannot move " + WheelName(id) + " to position " + std::to_string(inv.position), code));
    Settled after;
    {
        // The inner block ends the progress display before the result or a failure is printed.
        Progress progress(inv, "moving " + WheelName(id) + " to position " + std::to_string(inv.position));
        after = WaitSettled(api, id, inv.timeoutS, &progress);
    }
    if (after.position < 0 || after.code != ZEL_OK)
        return PrintFailure(inv, SettleFailure(api, id, after, "reach position " + std::to_string(inv.position),
                                               inv.timeoutS, !inv.noAutoClear));
    // The library may report a settled wheel without an error in another slot, say 4 when 3 was
    // asked for. That must not pass as success.
    if (after.position != inv.position)
        return PrintFailure(inv, Failure{EXIT_OTHER,
                                         WheelName(id) + " settled at position " + std::to_string(after.position) +
                                             " instead of " + std::to_string(inv.position),
                                         -1});
    if (inv.json) {
        json::Object out;
        out.Add("id", json::Num(id)).Add("from", json::Num(before.position)).Add("target", json::Num(inv.position));
        // Present only for a move by name, and holds the name as typed, which can differ in case
        // from the stored one.
        if (!inv.positionName.empty()) out.Add("filter", json::Str(inv.positionName));
        PrintJson(inv, out.Add("position", json::Num(after.position))
                           .Add("bidirectional", json::Bool(inv.bidirectional))
                           .Add("elapsed_s", json::Seconds(after.elapsedS)));
    } else {
        std::printf("%s at position %d (%.1f s)\n", WheelName(id).c_str(), after.position, after.elapsedS);
    }
    return EXIT_OK;
}

// Waits for a moving wheel to stop instead of reporting that it moves. The slot count is not
// needed, so the wheel is opened without reading it.
int RunPosition(const ZelApi& api, const Invocation& inv) {
    if (MaybeFailure f = RequireConnected(api, inv.id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, inv.id, !inv.noAutoClear);
    if (MaybeFailure f = wheel.Open()) return PrintFailure(inv, *f);
    Settled s = WaitSettled(api, inv.id, inv.timeoutS, nullptr);
    if (s.position < 0 || s.code != ZEL_OK)
        return PrintFailure(inv, SettleFailure(api, inv.id, s, "settle", inv.timeoutS, !inv.noAutoClear));
    if (inv.json)
        PrintJson(inv, json::Object().Add("id", json::Num(inv.id)).Add("position", json::Num(s.position)));
    else
        std::printf("%s at position %d\n", WheelName(inv.id).c_str(), s.position);
    return EXIT_OK;
}

// There is no target to compare with: calibration counts as finished at the first settled
// position, whichever slot that is.
int RunCalibrate(const ZelApi& api, const Invocation& inv) {
    if (MaybeFailure f = RequireConnected(api, inv.id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, inv.id, !inv.noAutoClear);
    if (MaybeFailure f = wheel.Open()) return PrintFailure(inv, *f);
    const ZEL_ERROR_CODE code = api.Calibrate(inv.id);
    if (code != ZEL_OK) return PrintFailure(inv, LibraryFailure("cannot calibrate " + WheelName(inv.id), code));
    // The elapsed time starts with the wait, after the Calibrate call has returned.
    Settled s;
    {
        Progress progress(inv, "calibrating " + WheelName(inv.id));
        s = WaitSettled(api, inv.id, inv.timeoutS, &progress);
    }
    if (s.position < 0 || s.code != ZEL_OK)
        return PrintFailure(inv, SettleFailure(api, inv.id, s, "finish calibrating", inv.timeoutS, !inv.noAutoClear));
    if (inv.json)
        PrintJson(inv, json::Object()
                           .Add("id", json::Num(inv.id))
                           .Add("position", json::Num(s.position))
                           .Add("elapsed_s", json::Seconds(s.elapsedS)));
    else
        std::printf("%s calibrated, at position %d (%.1f s)\n", WheelName(inv.id).c_str(), s.position, s.elapsedS);
    return EXIT_OK;
}

// Shows the alias, after storing a new one if asked. The check for alias support comes before the
// write, so an unsupported wheel is refused without being sent anything to store.
int RunAlias(const ZelApi& api, const Invocation& inv) {
    const int id = inv.id;
    if (MaybeFailure f = RequireConnected(api, id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, id, !inv.noAutoClear);
    ZEL_INFO info{};
    if (MaybeFailure f = wheel.OpenAndRead(&info)) return PrintFailure(inv, *f);
    // The name simply lacks the alias on firmware without the alias command,
    // so ask the library whether the wheel has the extended commands.
    ZEL_SERIAL serial;
    // Only the result code matters here; the serial number itself is not used.
    ZEL_ERROR_CODE code = api.GetSerialNumber(id, &serial);
    if (code != ZEL_OK) return PrintFailure(inv, LibraryFailure(WheelName(id) + " offers no alias", code));
    if (inv.setAlias) {
        code = api.SetID(id, zel::frontend::ToAliasRecord(inv.newAlias));
        if (code != ZEL_OK)
            return PrintFailure(inv, LibraryFailure("cannot store the alias of " + WheelName(id), code));
        // The wheel does not confirm; read the name back to show what it holds now.
        code = api.GetProperty(id, &info);
        if (code != ZEL_OK)
            return PrintFailure(inv, LibraryFailure("cannot read back the name of " + WheelName(id), code));
    }
    // After a write, info has been read again, so this shows the alias the wheel now holds and not
    // the text that was given.
    const std::string name = info.Name;
    const std::string alias = AliasFromName(name);
    if (inv.json) {
        PrintJson(inv,
                  json::Object().Add("id", json::Num(id)).Add("alias", OrNull(alias)).Add("name", json::Str(name)));
    } else if (alias.empty()) {
        std::printf("%s has no alias (name %s)\n", WheelName(id).c_str(), name.c_str());
    } else {
        std::printf("%s alias %s (name %s)\n", WheelName(id).c_str(), alias.c_str(), name.c_str());
    }
    return EXIT_OK;
}

int RunRaw(const ZelApi& api, const Invocation& inv) {
    if (MaybeFailure f = RequireConnected(api, inv.id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, inv.id, !inv.noAutoClear);
    if (MaybeFailure f = wheel.Open()) return PrintFailure(inv, *f);
    // A copy, because inv is const and data() on this vector gives a writable pointer.
    std::vector<unsigned char> command(inv.bytes.begin(), inv.bytes.end());
    // Zeroed because the trimming below takes trailing zeros as unused space. If the last non-zero
    // byte is at index 19, 20 bytes are shown; a reply of zeros alone shows 16. Real zeros at the
    // end of a longer reply are trimmed too.
    unsigned char reply[128] = {};
    const ZEL_ERROR_CODE code =
        api.SendCMD(inv.id, command.data(), static_cast<int>(command.size()), inv.reply, inv.reply ? reply : nullptr);
    if (code != ZEL_OK)
        return PrintFailure(inv, LibraryFailure("cannot send the command to " + WheelName(inv.id), code));
    // The library does not say how long the wheel's input report is: show at
    // least 16 bytes, and up to the last non-zero one.
    size_t shown = sizeof reply;
    while (shown > 16 && reply[shown - 1] == 0) --shown;
    json::Object out;
    // JSON gets the bytes as one unbroken hex string, while the text form puts spaces between
    // them. A null reply means none was asked for, which differs from a reply of zeros.
    out.Add("id", json::Num(inv.id))
        .Add("sent", json::Str(Hex(command.data(), command.size(), "")))
        .Add("reply", inv.reply ? json::Str(Hex(reply, shown, "")) : json::Null());
    if (inv.json) {
        PrintJson(inv, out);
    } else {
        std::printf("sent to %s: %s\n", WheelName(inv.id).c_str(), Hex(command.data(), command.size(), " ").c_str());
        if (inv.reply) std::printf("reply: %s\n", Hex(reply, shown, " ").c_str());
    }
    return EXIT_OK;
}

}  // namespace zelwheel

namespace zelwheel {

// Shows the filter names, after replacing or clearing them if asked. The stored settings are read
// first even for a change, so a wheel without a serial number or a settings file that fails to
// load stops the command before it writes.
int RunNames(const ZelApi& api, const Invocation& inv) {
    const int id = inv.id;
    if (MaybeFailure f = RequireConnected(api, id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, id, !inv.noAutoClear);
    ZEL_INFO info{};
    if (MaybeFailure f = wheel.OpenAndRead(&info)) return PrintFailure(inv, *f);
    zel::frontend::WheelSettings settings;
    std::string serial;
    if (MaybeFailure f = ReadNames(api, id, "no filter names", &serial, &settings)) return PrintFailure(inv, *f);
    // Clearing needs a flag of its own, because an empty list of names otherwise means "just show
    // them".
    const bool change = inv.clearNames || !inv.names.empty();
    // Checked before the store is touched, so too many names change nothing. Fewer names than
    // slots are accepted.
    if (static_cast<int>(inv.names.size()) > info.SlotCount)
        return PrintFailure(inv, Failure{EXIT_USAGE,
                                         WheelName(id) + " has " + std::to_string(info.SlotCount) + " slots; " +
                                             std::to_string(inv.names.size()) + " names given",
                                         -1});
    if (change) {
        MaybeFailure failure;
        zel::frontend::SettingsStore store = Settings(&failure);
        if (failure) return PrintFailure(inv, *failure);
        std::string error;
        // The callback replaces the filter names alone and leaves the other settings of this wheel
        // as they are. With --clear and no names, it stores an empty list.
        if (!store.Update(
                serial, [&](zel::frontend::WheelSettings& s) { s.filterNames = inv.names; }, &error))
            return PrintFailure(inv, Failure{EXIT_OTHER, error, -1});
        // Brings the copy read earlier up to date, so the listing below shows the new names
        // without another load.
        settings.filterNames = inv.names;
    }
    std::vector<std::string> shown;
    // One line per slot, whether or not a name is stored for it. Two names saved on a wheel with 5
    // slots give five entries in "filter_names" and 2 in "saved".
    for (int i = 0; i < info.SlotCount; ++i) shown.push_back(zel::frontend::FilterName(settings, i));
    if (inv.json) {
        std::vector<json::Value> items;
        for (const std::string& n : shown) items.push_back(json::Str(n));
        PrintJson(inv, json::Object()
                           .Add("id", json::Num(id))
                           .Add("serial", json::Str(serial))
                           .Add("filter_names", json::Array(items))
                           .Add("saved", json::Num(static_cast<long long>(settings.filterNames.size()))));
    } else {
        std::printf("%s (serial %s) filters, %s:\n", WheelName(id).c_str(), serial.c_str(),
                    zel::frontend::kFilterNumbering);
        std::printf("  FILTER  POSITION  NAME\n");
        // The first column counts from 1 and the second from 0, the number that move takes as a
        // position: the first slot prints as 1 and 0.
        for (size_t i = 0; i < shown.size(); ++i) std::printf("  %-6zu  %-8zu  %s\n", i + 1, i, shown[i].c_str());
    }
    return EXIT_OK;
}

namespace {

namespace zf = zel::frontend;

// The doctor's findings as text, one finding a line.
struct Findings {
    // Gathered instead of printed at once, because JSON output must not have this text mixed into
    // it.
    std::string text;
    void Line(const std::string& s) { text += s + "\n"; }
};

void ReportLibrary(const ZelApi& api, Findings* found) {
    int products[2] = {0, 0};
    api.GetProductIDs(products);
    const std::string vendor = Hex4(ZEL_VENDOR_ID);
    // Without a path for the loaded library, its file name is shown instead.
    found->Line(std::string("Library: ") +
                (api.path.empty() ? std::string(zel::frontend::LibraryFileName(false)) : api.path) + ", version " +
                zf::SdkVersionText(api.GetSDKVersion()) + ", wheels with USB IDs " + vendor + ":" + Hex4(products[0]) +
                " or " + vendor + ":" + Hex4(products[1]));
}

// The library's own view: what it lists, and whether each opens. The rows
// for the JSON; *usable counts the wheels that open.
std::vector<json::Value> ReportListedWheels(const ZelApi& api, const Invocation& inv,
                                            const std::vector<ListedWheel>& listed, Findings* found, int* usable) {
    // Opens and closes the wheels one after another, and a failure does not stop the check of the
    // rest. *usable is only added to, so the caller must start it at 0.
    std::vector<json::Value> wheelsJson;
    found->Line("Wheels the library lists: " + std::to_string(listed.size()));
    for (const ListedWheel& w : listed) {
        json::Object row;
        row.Add("index", json::Num(w.index)).Add("id", w.id >= 0 ? json::Num(w.id) : json::Null());
        MaybeFailure failure;
        ZEL_INFO info{};
        if (w.id < 0) {
            failure = Failure{EXIT_OTHER, "it got no ID: all 128 IDs are taken", -1};
        } else {
            OpenedWheel wheel(api, w.id, !inv.noAutoClear);
            failure = wheel.OpenAndRead(&info);
        }
        // The name is null on failure, since info may then be unfilled.
        row.Add("name", failure ? json::Null() : json::Str(info.Name)).Add("usable", json::Bool(!failure));
        if (failure) {
            row.Add("error", json::Str(failure->message));
            // The result name follows the message only when the failure came from a library call;
            // a wheel without an ID has no result to name.
            found->Line("  wheel " + (w.id >= 0 ? std::to_string(w.id) : std::string("-")) + ": not usable: " +
                        failure->message + (failure->code >= 0 ? " (" + ResultName(failure->code) + ")" : ""));
        } else {
            ++*usable;
            found->Line("  wheel " + std::to_string(w.id) + ": " + info.Name + ", " + std::to_string(info.SlotCount) +
                        " slots, usable");
        }
        wheelsJson.push_back(row.Json());
    }
    return wheelsJson;
}

// The system's view, for real wheels: every HID node and whether it opens.
// The rows for the JSON.
json::Value ReportHidNodes(const std::vector<zf::HidNode>& nodes, Findings* found) {
    std::vector<json::Value> rows;
    found->Line("HID devices: " + std::to_string(nodes.size()) + (nodes.empty() ? " (no /dev/hidraw* nodes)" : ""));
    for (const zf::HidNode& node : nodes) {
        std::string entry = "  " + node.devnode + "  " + zf::UsbIdText(node.vendorId, node.productId) + "  " +
                            (node.product.empty() ? "(no product string)" : node.product);
        if (node.isWheel) entry += "  [wheel]";
        // The reason is added only for nodes that fail to open, so a line without it is a node
        // this user can open.
        if (node.access != zf::HidNode::Access::Ok) entry += "  cannot be opened: " + node.accessError;
        found->Line(entry);
        // An unknown vendor or product ID is negative and becomes null here, as Hex4 would turn it
        // into a plausible-looking number.
        rows.push_back(json::Object()
                           .Add("node", json::Str(node.devnode))
                           .Add("vendor_id", node.vendorId >= 0 ? json::Str(Hex4(node.vendorId)) : json::Null())
                           .Add("product_id", node.productId >= 0 ? json::Str(Hex4(node.productId)) : json::Null())
                           .Add("product", json::Str(node.product))
                           .Add("wheel", json::Bool(node.isWheel))
                           .Add("access", json::Str(zf::AccessName(node.access)))
                           .Add("error", node.accessError.empty() ? json::Null() : json::Str(node.accessError))
                           .Json());
    }
    return json::Array(rows);
}

// Why no wheel is usable and what mends it, from the HID nodes.
std::string AdviceFromNodes(const std::vector<zf::HidNode>& nodes, bool wheelNode) {
    // The explanation drawn from the nodes comes first. The text below is for a wheel node with
    // nothing wrong to explain. With neither, the result is empty and RunDoctor puts in a general
    // line.
    std::string advice = zf::ExplainNoWheel(nodes);
    if (advice.empty() && wheelNode)
        advice =
            "A wheel's node opens, but the library lists no usable wheel: the device does not answer\n"
            "as a wheel, or it was plugged in just now. Try again, and look at the traffic with\n"
            "'zelwheel --trace doctor'.\n";
    return advice;
}

}  // namespace

// Compares what the library sees with what the system sees, and gives advice when no wheel is
// usable. The library check comes first, and the wheels it opened are closed again before the HID
// nodes are looked at.
int RunDoctor(const ZelApi& api, const Invocation& inv, bool simulated) {
    Findings found;
    ReportLibrary(api, &found);
    int usable = 0;
    const std::vector<ListedWheel> listed = ListWheels(api);
    const std::vector<json::Value> wheelsJson = ReportListedWheels(api, inv, listed, &found, &usable);

    std::string advice;
    json::Value devicesJson = json::Null();
    bool wheelNode = false;
    // For simulated wheels the node flag stays false and the device field stays null, which JSON
    // readers can tell from an empty list of devices.
    if (simulated) {
        found.Line("HID devices: not consulted, the wheels are simulated");
    } else {
        const std::vector<zf::HidNode> nodes = zf::ListHidNodes();
        for (const zf::HidNode& node : nodes) wheelNode = wheelNode || node.isWheel;
        devicesJson = ReportHidNodes(nodes, &found);
        // Advice is sought only when no wheel works. One usable wheel is enough for success, even
        // if others failed.
        if (usable == 0) advice = AdviceFromNodes(nodes, wheelNode);
    }
    // Makes sure that a run without a usable wheel ends with some advice, as the failure message
    // below is built from it.
    if (usable == 0 && advice.empty())
        advice = simulated ? "No simulated wheel: give --simulate a number above 0.\n" : "No wheel is usable.\n";

    json::Object fields;
    fields.Add("usable", json::Num(usable))
        .Add("wheels", json::Array(wheelsJson))
        .Add("hid_devices", devicesJson)
        .Add("advice", advice.empty() ? json::Null() : json::Str(advice));
    // The JSON holds the same rows as data, so the gathered text is printed only in text mode.
    if (usable > 0) {
        if (inv.json)
            PrintJson(inv, fields);
        else
            std::printf("%sA wheel is usable.\n", found.text.c_str());
        return EXIT_OK;
    }
    // A wheel that is seen but not usable gives EXIT_REMOVED; no trace of one gives
    // EXIT_NOT_FOUND. One wheel node with an empty library list is the first case. The || binds
    // tighter than the ?:, so both tests belong to the condition.
    const ExitStatus status = wheelNode || !listed.empty() ? EXIT_REMOVED : EXIT_NOT_FOUND;
    if (inv.json) {
        // The advice ends in a line break for the terminal, which has no place at the end of a
        // JSON message. Breaks inside the text stay.
        std::string message = advice;
        while (!message.empty() && message.back() == '\n') message.pop_back();
        // The fields go along with the failure, so a JSON reader gets the findings as well as the
        // error.
        return PrintFailure(inv, Failure{status, message, -1}, &fields);
    }
    // Findings on stdout, as they are what was asked for; the verdict too.
    std::printf("%s\n%s", found.text.c_str(), advice.c_str());
    return status;
}

}  // namespace zelwheel
