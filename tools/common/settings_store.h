// Settings kept per wheel, shared by every front end: filter names and focus
// offsets, plus a few keys of each front end's own. They live in one JSON file
// keyed by the wheel's serial number, so they follow the wheel to any port and
// survive replugging and changes of its wheel ID.
//
// Several front ends may run at once (zelwheel beside the INDI driver or the
// Alpaca server): every change is a read-modify-write under a lock on a file
// beside the settings file, and the file is replaced atomically (written to a
// new temporary file of a unique name, flushed, renamed, the rename flushed),
// so a crash never leaves it half-written and no front end loses another's
// change; temporary files of killed writers are removed by the next one. None
// of these files is ever opened through a symbolic link. Keys a front end
// does not know are kept as they are.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zel::frontend {

struct WheelSettings {
    std::vector<std::string> filterNames;  // by 0-based slot; may be shorter than the wheel
    std::vector<int> focusOffsets;         // by 0-based slot; may be shorter than the wheel
    // A front end's own settings, by key, e.g. "indi.move_mode" or
    // "alpaca.device_number". Values are text.
    std::map<std::string, std::string> extra;
    // What the file held for this wheel that is not a valid setting and was
    // read as the default instead, one sentence each (e.g. a focus offset
    // out of range), for a front end to show. Not a setting itself: it is
    // never written and two settings that differ only here are equal.
    std::vector<std::string> problems;

    bool operator==(const WheelSettings& other) const {
        return filterNames == other.filterNames && focusOffsets == other.focusOffsets && extra == other.extra;
    }
};

// The name shown for a slot: the saved one, else "Filter N" (N = slot + 1).
std::string FilterName(const WheelSettings& settings, int slot);
// The saved focus offset of a slot, else 0.
int FocusOffset(const WheelSettings& settings, int slot);

// The settings file to use when none is given: $ZEL_FILTER_CONFIG if set, else
// $XDG_CONFIG_HOME/zel_filter/wheels.json, else ~/.config/zel_filter/wheels.json.
// On Windows %APPDATA%/zel_filter/wheels.json after $ZEL_FILTER_CONFIG.
// Empty when none of these can be formed (no HOME).
std::string DefaultSettingsPath();

class SettingsStore {
public:
    // How long a change waits for another program's change to end. Changes
    // take milliseconds; a lock held longer belongs to a program that hangs.
    static constexpr int kLockWaitMs = 10000;

    explicit SettingsStore(std::string path, int lockWaitMs = kLockWaitMs)
        : m_path(std::move(path)), m_lockWaitMs(lockWaitMs) {}

    const std::string& path() const { return m_path; }

    // The file is JSON as RFC 8259 has it, strictly: no NaN or Infinity, no
    // number too large for a double, no lone surrogate, values nested no
    // deeper than kMaxDepth; it may start with a UTF-8 byte order mark.
    // Anything else is not a valid settings file and is reported. No file
    // is written that could not be read back: none over 1 MiB.
    static constexpr int kMaxDepth = 16;

    // The settings saved for the wheel with this serial (16 hex digits, as
    // shown by the tools), read afresh from the file. Nothing saved: empty
    // settings. False with *error when the file cannot be read or parsed.
    bool Get(const std::string& serial, WheelSettings* out, std::string* error) const;

    // Every wheel in the file, by serial.
    bool GetAll(std::map<std::string, WheelSettings>* out, std::string* error) const;

    // Reads the wheel's settings, lets change() edit them, and writes the file
    // back if they changed. The folder is created when missing. A file that
    // cannot be parsed, or is over 1 MiB, is left untouched and reported: it
    // is the user's data. A new filter name or focus offset that breaks the
    // rule (text_rules.h) is refused with the reason, and so is a change to a
    // file marked read-only, which is kept as it is. While another program is
    // changing the file this waits for it (10 s by default), then fails naming
    // that program where the system tells. Text is stored as UTF-8
    // (bytes that are not UTF-8 read as Latin-1). Never throws: false and
    // *error on any failure.
    bool Update(const std::string& serial, const std::function<void(WheelSettings&)>& change, std::string* error);

    // The same over the whole file, for a front end that keeps settings of
    // several wheels in step (e.g. handing out device numbers).
    bool UpdateAll(const std::function<void(std::map<std::string, WheelSettings>&)>& change, std::string* error);

    // Ends every wait of this process for another program's change, now and
    // from now on (the wait is bounded at 10 s): a program that is stopping
    // calls it so that it stops at once. Changes then fail with a reason.
    static void StopWaiting();

private:
    bool UpdateLocked(const std::function<void(std::map<std::string, WheelSettings>&)>& change, std::string* error);

    std::string m_path;
    int m_lockWaitMs;
};

}  // namespace zel::frontend
