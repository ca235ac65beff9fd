#include "commands.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "output.h"

namespace zelwheel {

namespace {

using Clock = std::chrono::steady_clock;
using MaybeFailure = std::optional<Failure>;

constexpr unsigned kPollMs = 100;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string WheelName(int id) {
    return "wheel " + std::to_string(id);
}

std::string Hex(const unsigned char* bytes, size_t n, const char* separator) {
    std::string out;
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
    OpenedWheel(const ZelApi& api, int id) : m_api(api), m_id(id) {}
    ~OpenedWheel() {
        if (m_open) m_api.Close(m_id);
    }
    OpenedWheel(const OpenedWheel&) = delete;
    OpenedWheel& operator=(const OpenedWheel&) = delete;

    MaybeFailure Open() {
        const ZEL_ERROR_CODE code = m_api.Open(m_id);
        if (code != ZEL_OK) return LibraryFailure("cannot open " + WheelName(m_id), code);
        m_open = true;
        return std::nullopt;
    }
    // Opens and reads name and slot count (the slot count is what allows moves).
    MaybeFailure OpenAndRead(ZEL_INFO* info) {
        if (MaybeFailure f = Open()) return f;
        const ZEL_ERROR_CODE code = m_api.GetProperty(m_id, info);
        if (code != ZEL_OK) return LibraryFailure("cannot read the slot count of " + WheelName(m_id), code);
        return std::nullopt;
    }

private:
    const ZelApi& m_api;
    int m_id;
    bool m_open = false;
};

// The wheel must be in this run's listing: IDs come from ZELGetNum and ZELGetID.
MaybeFailure RequireConnected(const ZelApi& api, int id) {
    std::string known;
    for (const ListedWheel& w : ListWheels(api)) {
        if (w.id == id) return std::nullopt;
        if (w.id >= 0) known += (known.empty() ? "" : ", ") + std::to_string(w.id);
    }
    return Failure{EXIT_NOT_FOUND,
                   "no connected wheel has ID " + std::to_string(id) +
                       (known.empty() ? " (no wheel is connected)" : " (connected: " + known + ")"),
                   -1};
}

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
    Settled s;
    const Clock::time_point start = Clock::now();
    for (;;) {
        int position = -1;
        s.code = api.GetPosition(id, &position);
        s.elapsedS = Since(start);
        if (s.code != ZEL_OK || position >= 0) {
            s.position = position;
            return s;
        }
        if (s.elapsedS >= timeoutS) {
            s.timedOut = true;
            return s;
        }
        if (g_interrupted) {
            s.interrupted = true;
            return s;
        }
        if (progress) progress->Tick(s.elapsedS);
        SleepMs(kPollMs);
    }
}

// The failure for a wait that did not end on a position.
Failure SettleFailure(const ZelApi& api, int id, const Settled& s, const std::string& goal, double timeoutS) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g s", timeoutS);
    if (s.timedOut)
        return Failure{EXIT_TIMEOUT, WheelName(id) + " did not " + goal + " within " + seconds, -1};
    if (s.interrupted)
        return Failure{EXIT_INTERRUPTED, "interrupted; " + WheelName(id) + " may still be moving", -1};
    if (s.code == ZEL_ERR_FAULT && s.position >= 0)
        return LibraryFailure(WheelName(id) + " kept stopping off target (last at slot " +
                                  std::to_string(s.position) + ") and the re-issued moves are used up",
                              s.code);
    if (s.code == ZEL_ERR_FAULT) {
        int hwError = 0;
        api.GetHWErrorCode(id, &hwError);
        return LibraryFailure(
            WheelName(id) + " reports a fault (hardware error code " + std::to_string(hwError) +
                "); automatic error clearing has sent the wheel a clear, so a new try may succeed",
            s.code);
    }
    return LibraryFailure("reading the position of " + WheelName(id) + " failed", s.code);
}

std::string FirmwareText(unsigned char major, unsigned char minor, unsigned char build) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

// Firmware and serial number of an open wheel; serial empty where unsupported.
struct Identity {
    std::string firmware;
    std::string serial;
};

MaybeFailure ReadIdentity(const ZelApi& api, int id, Identity* out) {
    unsigned char major = 0, minor = 0, build = 0;
    ZEL_ERROR_CODE code = api.GetFirmwareVersion(id, &major, &minor, &build);
    if (code != ZEL_OK) return LibraryFailure("cannot read the firmware version of " + WheelName(id), code);
    out->firmware = FirmwareText(major, minor, build);
    ZEL_SERIAL serial;
    code = api.GetSerialNumber(id, &serial);
    if (code == ZEL_OK)
        out->serial = Hex(serial.Data, sizeof serial.Data, "");
    else if (code != ZEL_ERR_UNSUPPORTED)
        return LibraryFailure("cannot read the serial number of " + WheelName(id), code);
    return std::nullopt;
}

std::string OrNull(const std::string& s) {
    return s.empty() ? json::Null() : json::Str(s);
}

}  // namespace

std::vector<ListedWheel> ListWheels(const ZelApi& api) {
    std::vector<ListedWheel> out;
    const int count = api.GetNum();
    for (int i = 0; i < count; ++i) {
        int id = -1;
        if (api.GetID(i, &id) != ZEL_OK) id = -1;
        out.push_back({i, id});
    }
    return out;
}

int RunList(const ZelApi& api, const Invocation& inv) {
    std::vector<std::string> rows;
    const std::vector<ListedWheel> wheels = ListWheels(api);
    if (!inv.json && !wheels.empty())
        std::printf("%-6s %-4s %-14s %-6s %-9s %s\n", "INDEX", "ID", "NAME", "SLOTS", "FIRMWARE", "SERIAL");
    for (const ListedWheel& w : wheels) {
        json::Object row;
        row.Add("index", json::Num(w.index)).Add("id", w.id >= 0 ? json::Num(w.id) : json::Null());
        MaybeFailure failure;
        ZEL_INFO info{};
        Identity identity;
        if (w.id < 0) {
            failure = Failure{EXIT_OTHER, "the wheel got no ID: all 128 IDs are taken", -1};
        } else {
            OpenedWheel wheel(api, w.id);
            failure = wheel.OpenAndRead(&info);
            if (!failure) failure = ReadIdentity(api, w.id, &identity);
        }
        if (failure) {
            std::string reason = failure->code >= 0 ? ResultName(failure->code) : failure->message;
            row.Add("error", json::Object()
                                 .Add("message", json::Str(failure->message))
                                 .Add("result", failure->code >= 0 ? json::Str(ResultName(failure->code))
                                                                   : json::Null())
                                 .Text());
            if (!inv.json)
                std::printf("%-6d %-4s unavailable: %s\n", w.index,
                            w.id >= 0 ? std::to_string(w.id).c_str() : "-", reason.c_str());
        } else {
            const std::string name = info.Name;
            row.Add("name", json::Str(name))
                .Add("alias", OrNull(AliasFromName(name)))
                .Add("slots", json::Num(info.SlotCount))
                .Add("firmware", json::Str(identity.firmware))
                .Add("serial", OrNull(identity.serial));
            if (!inv.json)
                std::printf("%-6d %-4d %-14s %-6d %-9s %s\n", w.index, w.id, name.c_str(), info.SlotCount,
                            identity.firmware.c_str(),
                            identity.serial.empty() ? "-" : identity.serial.c_str());
        }
        rows.push_back(row.Text());
    }
    if (inv.json) {
        PrintJson(inv, json::Object()
                           .Add("sdk_version", json::Str(api.GetSDKVersion()))
                           .Add("count", json::Num(static_cast<long long>(wheels.size())))
                           .Add("wheels", json::Array(rows)));
    } else if (wheels.empty()) {
        std::printf("no wheels connected\n");
    }
    return EXIT_OK;
}

int RunInfo(const ZelApi& api, const Invocation& inv) {
    if (MaybeFailure f = RequireConnected(api, inv.id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, inv.id);
    ZEL_INFO info{};
    Identity identity;
    if (MaybeFailure f = wheel.OpenAndRead(&info)) return PrintFailure(inv, *f);
    if (MaybeFailure f = ReadIdentity(api, inv.id, &identity)) return PrintFailure(inv, *f);
    bool bidirectional = false;
    int hwError = 0;
    ZEL_ERROR_CODE code = api.GetDirection(inv.id, &bidirectional);
    if (code == ZEL_OK) code = api.GetHWErrorCode(inv.id, &hwError);
    if (code != ZEL_OK)
        return PrintFailure(inv, LibraryFailure("cannot read the settings of " + WheelName(inv.id), code));
    int products[2] = {0, 0};
    api.GetProductIDs(products);
    char productText[32];
    std::snprintf(productText, sizeof productText, "%04x, %04x", products[0], products[1]);

    const std::string name = info.Name;
    if (inv.json) {
        PrintJson(inv,
                  json::Object()
                      .Add("id", json::Num(inv.id))
                      .Add("name", json::Str(name))
                      .Add("alias", OrNull(AliasFromName(name)))
                      .Add("slots", json::Num(info.SlotCount))
                      .Add("firmware", json::Str(identity.firmware))
                      .Add("serial", OrNull(identity.serial))
                      .Add("bidirectional", json::Bool(bidirectional))
                      .Add("hw_error", json::Num(hwError))
                      .Add("sdk_version", json::Str(api.GetSDKVersion()))
                      .Add("product_ids", json::Array({json::Num(products[0]), json::Num(products[1])})));
    } else {
        std::printf("ID:             %d\n", inv.id);
        std::printf("Name:           %s\n", name.c_str());
        std::printf("Slots:          %d\n", info.SlotCount);
        std::printf("Firmware:       %s\n", identity.firmware.c_str());
        std::printf("Serial:         %s\n",
                    identity.serial.empty() ? "- (not offered by this firmware)" : identity.serial.c_str());
        std::printf("Direction:      %s\n", bidirectional ? "either way" : "one-way");
        std::printf("HW error code:  %d\n", hwError);
        std::printf("Library:        %s (product IDs %s)\n", api.GetSDKVersion(), productText);
    }
    return EXIT_OK;
}

int RunMove(const ZelApi& api, const Invocation& inv) {
    const int id = inv.id;
    if (MaybeFailure f = RequireConnected(api, id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, id);
    ZEL_INFO info{};
    if (MaybeFailure f = wheel.OpenAndRead(&info)) return PrintFailure(inv, *f);
    if (inv.position >= info.SlotCount)
        return PrintFailure(inv,
                            Failure{EXIT_USAGE,
                                    "position " + std::to_string(inv.position) + " is outside the slots of " +
                                        WheelName(id) + " (0 to " + std::to_string(info.SlotCount - 1) + ")",
                                    -1});
    ZEL_ERROR_CODE code = ZEL_OK;
    if (inv.bidirectional) code = api.SetDirection(id, true);
    if (code == ZEL_OK && inv.repeatSet) code = api.SetRepeatTime(id, inv.repeat);
    if (code != ZEL_OK)
        return PrintFailure(inv, LibraryFailure("cannot set the move options of " + WheelName(id), code));

    // A settled position first: it is where the move starts, and a long
    // bidirectional move needs one to split into hops.
    Settled before = WaitSettled(api, id, inv.timeoutS, nullptr);
    if (before.position < 0 || before.code != ZEL_OK)
        return PrintFailure(inv, SettleFailure(api, id, before, "settle before the move", inv.timeoutS));

    code = api.SetPosition(id, inv.position);
    if (code != ZEL_OK)
        return PrintFailure(
            inv, LibraryFailure(
                     "cannot move " + WheelName(id) + " to position " + std::to_string(inv.position), code));
    Settled after;
    {
        Progress progress(inv, "moving " + WheelName(id) + " to position " + std::to_string(inv.position));
        after = WaitSettled(api, id, inv.timeoutS, &progress);
    }
    if (after.position < 0 || after.code != ZEL_OK)
        return PrintFailure(
            inv,
            SettleFailure(api, id, after, "reach position " + std::to_string(inv.position), inv.timeoutS));
    if (after.position != inv.position)
        return PrintFailure(inv,
                            Failure{EXIT_OTHER,
                                    WheelName(id) + " settled at position " + std::to_string(after.position) +
                                        " instead of " + std::to_string(inv.position),
                                    -1});
    if (inv.json) {
        PrintJson(inv, json::Object()
                           .Add("id", json::Num(id))
                           .Add("from", json::Num(before.position))
                           .Add("target", json::Num(inv.position))
                           .Add("position", json::Num(after.position))
                           .Add("bidirectional", json::Bool(inv.bidirectional))
                           .Add("elapsed_s", json::Seconds(after.elapsedS)));
    } else {
        std::printf("%s at position %d (%.1f s)\n", WheelName(id).c_str(), after.position, after.elapsedS);
    }
    return EXIT_OK;
}

int RunPosition(const ZelApi& api, const Invocation& inv) {
    if (MaybeFailure f = RequireConnected(api, inv.id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, inv.id);
    if (MaybeFailure f = wheel.Open()) return PrintFailure(inv, *f);
    Settled s = WaitSettled(api, inv.id, inv.timeoutS, nullptr);
    if (s.position < 0 || s.code != ZEL_OK)
        return PrintFailure(inv, SettleFailure(api, inv.id, s, "settle", inv.timeoutS));
    if (inv.json)
        PrintJson(inv, json::Object().Add("id", json::Num(inv.id)).Add("position", json::Num(s.position)));
    else
        std::printf("%s at position %d\n", WheelName(inv.id).c_str(), s.position);
    return EXIT_OK;
}

int RunCalibrate(const ZelApi& api, const Invocation& inv) {
    if (MaybeFailure f = RequireConnected(api, inv.id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, inv.id);
    if (MaybeFailure f = wheel.Open()) return PrintFailure(inv, *f);
    const ZEL_ERROR_CODE code = api.Calibrate(inv.id);
    if (code != ZEL_OK)
        return PrintFailure(inv, LibraryFailure("cannot calibrate " + WheelName(inv.id), code));
    Settled s;
    {
        Progress progress(inv, "calibrating " + WheelName(inv.id));
        s = WaitSettled(api, inv.id, inv.timeoutS, &progress);
    }
    if (s.position < 0 || s.code != ZEL_OK)
        return PrintFailure(inv, SettleFailure(api, inv.id, s, "finish calibrating", inv.timeoutS));
    if (inv.json)
        PrintJson(inv, json::Object()
                           .Add("id", json::Num(inv.id))
                           .Add("position", json::Num(s.position))
                           .Add("elapsed_s", json::Seconds(s.elapsedS)));
    else
        std::printf("%s calibrated, at position %d (%.1f s)\n", WheelName(inv.id).c_str(), s.position,
                    s.elapsedS);
    return EXIT_OK;
}

int RunAlias(const ZelApi& api, const Invocation& inv) {
    const int id = inv.id;
    if (MaybeFailure f = RequireConnected(api, id)) return PrintFailure(inv, *f);
    OpenedWheel wheel(api, id);
    ZEL_INFO info{};
    if (MaybeFailure f = wheel.OpenAndRead(&info)) return PrintFailure(inv, *f);
    // The name simply lacks the alias on firmware without the alias command,
    // so ask the library whether the wheel has the extended commands.
    ZEL_SERIAL serial;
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
    const std::string name = info.Name;
    const std::string alias = AliasFromName(name);
    if (inv.json) {
        PrintJson(
            inv,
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
    OpenedWheel wheel(api, inv.id);
    if (MaybeFailure f = wheel.Open()) return PrintFailure(inv, *f);
    std::vector<unsigned char> command(inv.bytes.begin(), inv.bytes.end());
    unsigned char reply[128] = {};
    const ZEL_ERROR_CODE code = api.SendCMD(inv.id, command.data(), static_cast<int>(command.size()),
                                            inv.reply, inv.reply ? reply : nullptr);
    if (code != ZEL_OK)
        return PrintFailure(inv, LibraryFailure("cannot send the command to " + WheelName(inv.id), code));
    // The library does not say how long the wheel's input report is: show at
    // least 16 bytes, and up to the last non-zero one.
    size_t shown = sizeof reply;
    while (shown > 16 && reply[shown - 1] == 0) --shown;
    json::Object out;
    out.Add("id", json::Num(inv.id))
        .Add("sent", json::Str(Hex(command.data(), command.size(), "")))
        .Add("reply", inv.reply ? json::Str(Hex(reply, shown, "")) : json::Null());
    if (inv.json) {
        PrintJson(inv, out);
    } else {
        std::printf("sent to %s: %s\n", WheelName(inv.id).c_str(),
                    Hex(command.data(), command.size(), " ").c_str());
        if (inv.reply) std::printf("reply: %s\n", Hex(reply, shown, " ").c_str());
    }
    return EXIT_OK;
}

}  // namespace zelwheel
