#include "settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace zel::frontend {

using nlohmann::json;

std::string FilterName(const WheelSettings& settings, int slot) {
    if (slot >= 0 && static_cast<size_t>(slot) < settings.filterNames.size() &&
        !settings.filterNames[static_cast<size_t>(slot)].empty())
        return settings.filterNames[static_cast<size_t>(slot)];
    return "Filter " + std::to_string(slot + 1);
}

int FocusOffset(const WheelSettings& settings, int slot) {
    if (slot >= 0 && static_cast<size_t>(slot) < settings.focusOffsets.size())
        return settings.focusOffsets[static_cast<size_t>(slot)];
    return 0;
}

std::string DefaultSettingsPath() {
    if (const char* explicitPath = std::getenv("ZEL_FILTER_CONFIG"); explicitPath && *explicitPath)
        return explicitPath;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/zel_filter/wheels.json";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/zel_filter/wheels.json";
    return "";
}

namespace {

constexpr int kFormatVersion = 1;

std::string Errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The whole document; a missing or empty file is an empty one.
bool ReadDocument(const std::string& path, json* doc, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *doc = json::object();
            return true;
        }
        *error = Errno("cannot read", path);
        return false;
    }
    std::string body;
    char chunk[4096];
    for (;;) {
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
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        *doc = json::object();
        return true;
    }
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        *error = "the settings file " + path + " is not valid JSON; fix or remove it";
        return false;
    }
    if (parsed.contains("wheels") && !parsed["wheels"].is_object()) {
        *error = "the settings file " + path + " has no valid \"wheels\" object; fix or remove it";
        return false;
    }
    *doc = std::move(parsed);
    return true;
}

// Settings of one wheel entry; fields of the wrong type read as absent, so one
// hand-edited mistake does not make the other settings unusable.
WheelSettings FromJson(const json& entry) {
    WheelSettings s;
    if (!entry.is_object()) return s;
    if (auto it = entry.find("filter_names"); it != entry.end() && it->is_array())
        for (const json& name : *it) s.filterNames.push_back(name.is_string() ? name.get<std::string>() : "");
    if (auto it = entry.find("focus_offsets"); it != entry.end() && it->is_array())
        for (const json& offset : *it)
            s.focusOffsets.push_back(offset.is_number_integer() ? offset.get<int>() : 0);
    if (auto it = entry.find("extra"); it != entry.end() && it->is_object())
        for (const auto& [key, value] : it->items())
            if (value.is_string()) s.extra[key] = value.get<std::string>();
    return s;
}

// Writes the known fields into entry, keeping any others it has.
void IntoJson(const WheelSettings& s, json* entry) {
    if (!entry->is_object()) *entry = json::object();
    (*entry)["filter_names"] = s.filterNames;
    (*entry)["focus_offsets"] = s.focusOffsets;
    (*entry)["extra"] = s.extra;
}

std::map<std::string, WheelSettings> AllFromDocument(const json& doc) {
    std::map<std::string, WheelSettings> all;
    if (auto it = doc.find("wheels"); it != doc.end() && it->is_object())
        for (const auto& [serial, entry] : it->items()) all[serial] = FromJson(entry);
    return all;
}

bool MakeFolders(const std::string& path, std::string* error) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = Errno("cannot create", dir);
            return false;
        }
    }
    return true;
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

// Replaces the file: temporary file in the same folder, flushed to disk, then
// renamed over the old one.
bool WriteDocument(const std::string& path, const json& doc, std::string* error) {
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = Errno("cannot write", temp);
        return false;
    }
    const std::string text = doc.dump(2) + "\n";
    const bool written = WriteAll(fd, text) && fsync(fd) == 0;
    const int writeErrno = errno;
    if (close(fd) != 0 || !written) {
        errno = written ? errno : writeErrno;
        *error = Errno("cannot write", temp);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        *error = Errno("cannot replace", path);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// Holds an exclusive lock on "<path>.lock" while it lives.
class FileLock {
public:
    FileLock(const std::string& path, std::string* error) {
        const std::string lockPath = path + ".lock";
        m_fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            *error = Errno("cannot open", lockPath);
            return;
        }
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            *error = Errno("cannot lock", lockPath);
            close(m_fd);
            m_fd = -1;
            return;
        }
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
    if (m_path.empty()) {
        *error = "no settings file: set ZEL_FILTER_CONFIG or HOME";
        return false;
    }
    if (!MakeFolders(m_path, error)) return false;
    FileLock lock(m_path, error);
    if (!lock.held()) return false;
    json doc;
    if (!ReadDocument(m_path, &doc, error)) return false;
    const std::map<std::string, WheelSettings> before = AllFromDocument(doc);
    std::map<std::string, WheelSettings> after = before;
    change(after);
    if (after == before) return true;
    json& wheels = doc["wheels"];
    if (!wheels.is_object()) wheels = json::object();
    for (const auto& [serial, settings] : after) {
        auto old = before.find(serial);
        if (old == before.end() || !(old->second == settings)) IntoJson(settings, &wheels[serial]);
    }
    for (const auto& [serial, settings] : before)
        if (after.count(serial) == 0) wheels.erase(serial);
    doc["version"] = kFormatVersion;
    return WriteDocument(m_path, doc, error);
}

}  // namespace zel::frontend
