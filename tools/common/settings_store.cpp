#include "settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform.h"
#include "text_rules.h"

namespace zel::frontend {

using nlohmann::json;

std::string FilterName(const WheelSettings& settings, int slot) {
    if (slot >= 0 && static_cast<size_t>(slot) < settings.filterNames.size() &&
        !settings.filterNames[static_cast<size_t>(slot)].empty())
        return settings.filterNames[static_cast<size_t>(slot)];
    return DefaultFilterName(slot);
}

int FocusOffset(const WheelSettings& settings, int slot) {
    if (slot >= 0 && static_cast<size_t>(slot) < settings.focusOffsets.size())
        return settings.focusOffsets[static_cast<size_t>(slot)];
    return 0;
}

std::string DefaultSettingsPath() {
    if (std::string explicitPath = EnvironmentValue("ZEL_FILTER_CONFIG"); !explicitPath.empty()) return explicitPath;
    const std::string dir = UserConfigDir();
    return dir.empty() ? "" : dir + "/zel_filter/wheels.json";
}

namespace {

constexpr int kFormatVersion = 1;
// A settings file is a few kilobytes; anything this large is not one, and
// reading it would cost time and memory on every call.
constexpr long long kMaxFileBytes = 1 << 20;
std::atomic<bool> g_stopWaiting{false};

std::string Errno(const std::string& what, const std::string& path) {
    if (errno == ELOOP)
        return what + " " + path + ": it is a symbolic link; settings are kept in plain files only, remove it";
    if (errno == EINVAL) return what + " " + path + ": it is not a plain file; remove it";
    if (errno == EBUSY) return what + " " + path + ": another program keeps it open; close that program and try again";
    return what + " " + path + ": " + std::strerror(errno);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole document; a missing or empty file is an empty one.
bool ReadDocument(const std::string& path, json* doc, std::string* error) {
    const int fd = OpenFile(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) {
            *doc = json::object();
            return true;
        }
        *error = Errno("cannot read", path);
        return false;
    }
    const long long size = FileSize(fd);
    if (size > kMaxFileBytes) {
        close(fd);
        *error = "the settings file " + path + " has " + std::to_string(size) +
                 " bytes, over the 1 MiB a settings file may have; it is left as it is: fix or remove it";
        return false;
    }
    std::string body;
    char chunk[4096];
    for (;;) {
        if (body.size() > static_cast<size_t>(kMaxFileBytes)) {
            close(fd);
            *error = "the settings file " + path + " grew past 1 MiB while being read; it is left as it is";
            return false;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Errno("cannot read", path);
            close(fd);
            return false;
        }
        if (n == 0) break;
        body.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    // A byte order mark, as some Windows editors write, is no content.
    if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        *doc = json::object();
        return true;
    }
    // Values nested deeper than the bound are never built: the callback
    // drops them as they start, and the file is refused. Parsing keeps its
    // own stack on the heap; only a document within the bound is ever
    // walked recursively (by dump).
    bool tooDeep = false;
    const json::parser_callback_t bound = [&tooDeep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= SettingsStore::kMaxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    json parsed = json::parse(body, bound, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        *error = "the settings file " + path + " is not valid JSON; fix or remove it";
        return false;
    }
    if (tooDeep) {
        *error = "the settings file " + path + " is not a valid settings file: it nests values deeper than " +
                 std::to_string(SettingsStore::kMaxDepth) + "; fix or remove it";
        return false;
    }
    if (parsed.contains("wheels") && !parsed["wheels"].is_object()) {
        *error = "the settings file " + path + " has no valid \"wheels\" object; fix or remove it";
        return false;
    }
    *doc = std::move(parsed);
    return true;
}

// Why a focus offset in the file is none, by the rule every front end shares.
std::optional<std::string> StoredOffsetProblem(const json& offset) {
    if (!offset.is_number_integer())
        return FocusOffsetNotWhole(offset.dump(-1, ' ', false, json::error_handler_t::replace));
    // Past the range of a long long only as an unsigned number.
    if (offset.is_number_unsigned() &&
        offset.get<unsigned long long>() > static_cast<unsigned long long>(kFocusOffsetMax))
        return FocusOffsetOutOfRange(offset.dump());
    return FocusOffsetProblem(offset.get<long long>());
}

// Settings of one wheel entry; fields of the wrong type read as absent, so one
// hand-edited mistake does not make the other settings unusable.
WheelSettings FromJson(const json& entry) {
    WheelSettings s;
    if (!entry.is_object()) return s;
    if (auto it = entry.find("filter_names"); it != entry.end() && it->is_array())
        for (const json& name : *it) s.filterNames.push_back(name.is_string() ? name.get<std::string>() : "");
    if (auto it = entry.find("focus_offsets"); it != entry.end() && it->is_array())
        for (const json& offset : *it) {
            const std::optional<std::string> problem = StoredOffsetProblem(offset);
            if (problem)
                s.problems.push_back(FilterAtPosition(static_cast<int>(s.focusOffsets.size())) + ": " + *problem);
            s.focusOffsets.push_back(problem ? 0 : offset.get<int>());
        }
    if (auto it = entry.find("extra"); it != entry.end() && it->is_object())
        for (const auto& [key, value] : it->items())
            if (value.is_string()) s.extra[key] = value.get<std::string>();
    return s;
}

// Writes the known fields into entry, keeping any others it has.
// Text is stored as UTF-8, whatever a client sent (see ToUtf8).
void IntoJson(const WheelSettings& s, json* entry) {
    if (!entry->is_object()) *entry = json::object();
    json names = json::array();
    for (const std::string& name : s.filterNames) names.push_back(ToUtf8(name));
    (*entry)["filter_names"] = std::move(names);
    (*entry)["focus_offsets"] = s.focusOffsets;
    json extra = json::object();
    for (const auto& [key, value] : s.extra) extra[ToUtf8(key)] = ToUtf8(value);
    (*entry)["extra"] = std::move(extra);
}

// What a change may not store: a new or changed filter name or focus offset
// that breaks the rule. Names already in the file are left to the user.
std::optional<std::string> ChangeProblem(const std::string& serial, const WheelSettings* before,
                                         const WheelSettings& after) {
    for (size_t i = 0; i < after.filterNames.size(); ++i) {
        const std::string& name = after.filterNames[i];
        if (name.empty()) continue;  // the slot's default name
        if (before && i < before->filterNames.size() && before->filterNames[i] == name) continue;
        if (auto problem = FilterNameProblem(name))
            return "wheel " + serial + ", " + FilterAtPosition(static_cast<int>(i)) + ": " + *problem;
    }
    for (size_t i = 0; i < after.focusOffsets.size(); ++i) {
        if (before && i < before->focusOffsets.size() && before->focusOffsets[i] == after.focusOffsets[i]) continue;
        if (auto problem = FocusOffsetProblem(after.focusOffsets[i]))
            return "wheel " + serial + ", " + FilterAtPosition(static_cast<int>(i)) + ": " + *problem;
    }
    return std::nullopt;
}

std::map<std::string, WheelSettings> AllFromDocument(const json& doc) {
    std::map<std::string, WheelSettings> all;
    if (auto it = doc.find("wheels"); it != doc.end() && it->is_object())
        for (const auto& [serial, entry] : it->items()) all[serial] = FromJson(entry);
    return all;
}

// Every folder above the file, from the top down. The top of a Windows path
// ("C:", "\\server\share") cannot be made yet exists, so a folder that
// cannot be made is an error only when no folder below it could be made
// either; the error named is that first failure.
bool MakeFolders(const std::string& path, std::string* error) {
#ifdef _WIN32
    const char* const separators = "/\\";
#else
    const char* const separators = "/";
#endif
    std::string failed;
    int failure = 0;
    for (size_t slash = path.find_first_of(separators, 1); slash != std::string::npos;
         slash = path.find_first_of(separators, slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (MakeFolder(dir) == 0 || errno == EEXIST) {
            failed.clear();
        } else if (failed.empty()) {
            failed = dir;
            failure = errno;
        }
    }
    if (failed.empty()) return true;
    errno = failure;
    *error = Errno("cannot create", failed);
    return false;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The temporary files' names: "<file>.tmp.<random>".
std::string TempPrefix(const std::string& path) { return path + ".tmp."; }

// Temporary files left by writers that were killed before their rename. Only
// a writer holding the lock has one, so under the lock every one is stale.
void RemoveStaleTemps(const std::string& path) {
    const std::string folder = FolderOf(path);
    const std::string prefix = BaseName(TempPrefix(path));
    for (const std::string& name : FolderEntries(folder))
        if (name.compare(0, prefix.size(), prefix) == 0) RemoveFile(folder + "/" + name);
}

// Replaces the file: a new temporary file in the same folder, flushed to
// disk, renamed over the old one, and the rename flushed too.
bool WriteDocument(const std::string& path, const json& doc, std::string* error) {
    // Invalid UTF-8 never reaches here (IntoJson); replacing it keeps the
    // dump from throwing whatever a hand edit left in the file.
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // What would pass the read cap could never be read back: the old file stays.
    if (text.size() > static_cast<size_t>(kMaxFileBytes)) {
        *error = "the settings would take " + std::to_string(text.size()) + " bytes in " + path +
                 ", over the 1 MiB a settings file may have; nothing was saved and the file is left as it is";
        return false;
    }
    std::string temp;
    const int fd = CreateUniqueFile(TempPrefix(path), &temp);
    if (fd < 0) {
        *error = Errno("cannot write", TempPrefix(path) + "*");
        return false;
    }
    const bool written = WriteAll(fd, text) && SyncFile(fd);
    const int writeErrno = errno;
    if (close(fd) != 0 || !written) {
        errno = written ? errno : writeErrno;
        *error = Errno("cannot write", temp);
        RemoveFile(temp);
        return false;
    }
    if (!RenameOver(temp, path)) {
        *error = Errno("cannot replace", path);
        RemoveFile(temp);
        return false;
    }
    if (!SyncFolder(FolderOf(path))) {
        *error = Errno("cannot flush the folder of", path);
        return false;
    }
    return true;
}

// "10 s", "0.2 s".
std::string WaitText(int ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// Holds an exclusive lock on "<path>.lock" while it lives.
class FileLock {
public:
    FileLock(const std::string& path, int waitMs, std::string* error) {
        const std::string lockPath = path + ".lock";
        m_fd = OpenFile(lockPath, O_RDWR | O_CREAT);
        if (m_fd < 0) {
            *error = Errno("cannot open", lockPath);
            return;
        }
        switch (LockExclusive(m_fd, waitMs, &g_stopWaiting)) {
            case LockResult::Locked:
                return;
            case LockResult::TimedOut: {
                const std::string holder = LockHolder(lockPath);
                *error = "the settings file " + path + " is being changed by " +
                         (holder.empty() ? std::string("another program") : holder) + ", which has held " + lockPath +
                         " for over " + WaitText(waitMs) + "; nothing was changed: try again, or end that program";
                break;
            }
            case LockResult::Cancelled:
                *error = "the settings in " + path + " were not changed: the program is stopping";
                break;
            case LockResult::Failed:
                *error = Errno("cannot lock", lockPath);
                break;
        }
        close(m_fd);
        m_fd = -1;
    }
    ~FileLock() {
        if (m_fd >= 0) close(m_fd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace

void SettingsStore::StopWaiting() { g_stopWaiting = true; }

bool SettingsStore::Get(const std::string& serial, WheelSettings* out, std::string* error) const {
    std::map<std::string, WheelSettings> all;
    if (!GetAll(&all, error)) return false;
    auto it = all.find(serial);
    *out = it == all.end() ? WheelSettings{} : it->second;
    return true;
}

bool SettingsStore::GetAll(std::map<std::string, WheelSettings>* out, std::string* error) const {
    if (m_path.empty()) {
        *error = "no settings file: set ZEL_FILTER_CONFIG or HOME";
        return false;
    }
    json doc;
    if (!ReadDocument(m_path, &doc, error)) return false;
    *out = AllFromDocument(doc);
    return true;
}

bool SettingsStore::Update(const std::string& serial, const std::function<void(WheelSettings&)>& change,
                           std::string* error) {
    return UpdateAll(
        [&](std::map<std::string, WheelSettings>& all) {
            WheelSettings& s = all[serial];
            change(s);
        },
        error);
}

bool SettingsStore::UpdateAll(const std::function<void(std::map<std::string, WheelSettings>&)>& change,
                              std::string* error) {
    // No exception leaves a save: a front end's worker reports the error and
    // carries on.
    try {
        return UpdateLocked(change, error);
    } catch (const std::exception& e) {
        *error = "cannot save the settings in " + m_path + ": " + e.what();
    } catch (...) {
        *error = "cannot save the settings in " + m_path;
    }
    return false;
}

bool SettingsStore::UpdateLocked(const std::function<void(std::map<std::string, WheelSettings>&)>& change,
                                 std::string* error) {
    if (m_path.empty()) {
        *error = "no settings file: set ZEL_FILTER_CONFIG or HOME";
        return false;
    }
    if (!MakeFolders(m_path, error)) return false;
    FileLock lock(m_path, m_lockWaitMs, error);
    if (!lock.held()) return false;
    RemoveStaleTemps(m_path);
    json doc;
    if (!ReadDocument(m_path, &doc, error)) return false;
    const std::map<std::string, WheelSettings> before = AllFromDocument(doc);
    std::map<std::string, WheelSettings> after = before;
    change(after);
    if (after == before) return true;
    if (FileIsReadOnly(m_path)) {
        *error = "the settings file " + m_path +
                 " is read-only, so it is kept as it is and nothing was saved; make it writable to save settings";
        return false;
    }
    for (const auto& [serial, settings] : after) {
        auto old = before.find(serial);
        if (auto problem = ChangeProblem(serial, old == before.end() ? nullptr : &old->second, settings)) {
            *error = *problem;
            return false;
        }
    }
    json& wheels = doc["wheels"];
    if (!wheels.is_object()) wheels = json::object();
    for (const auto& [serial, settings] : after) {
        auto old = before.find(serial);
        if (old == before.end() || !(old->second == settings)) IntoJson(settings, &wheels[ToUtf8(serial)]);
    }
    for (const auto& [serial, settings] : before)
        if (after.count(serial) == 0) wheels.erase(serial);
    doc["version"] = kFormatVersion;
    return WriteDocument(m_path, doc, error);
}

}  // namespace zel::frontend
