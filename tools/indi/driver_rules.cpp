#include "driver_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <lilxml.h>

namespace zelindi {

namespace {

// A whole decimal number within [low, high]; false for anything else.
bool ParseInt(const std::string& text, int low, int high, int* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < low || n > high) return false;
    *out = static_cast<int>(n);
    return true;
}

std::string Trim(const std::string& s) {
    const char* space = " \t\r\n";
    const size_t a = s.find_first_not_of(space);
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(space) - a + 1);
}

}  // namespace

SimPlan ParseSimEnv(const char* wheels, const char* slots) {
    SimPlan plan;
    plan.wheels = kDefaultSimWheels;
    if (wheels != nullptr && *wheels != '\0' && !ParseInt(Trim(wheels), 0, kMaxSimWheels, &plan.wheels)) {
        plan.wheels = kDefaultSimWheels;
        plan.warnings.push_back("ZEL_SIM_WHEELS=" + std::string(wheels) + " is not a number of wheels from 0 to " +
                                std::to_string(kMaxSimWheels) + "; plugging in " +
                                std::to_string(kDefaultSimWheels) + " instead.");
    }
    plan.slots.assign(plan.wheels, 0);
    if (slots == nullptr) return plan;
    const std::string list(slots);
    size_t start = 0;
    int index = 0;
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string item = Trim(list.substr(start, comma - start));
        start = comma + 1;
        const int wheel = index++;
        if (wheel >= plan.wheels) {
            plan.warnings.push_back("ZEL_SIM_SLOTS=" + list + " lists more wheels than the " +
                                    std::to_string(plan.wheels) + " plugged in; the rest is ignored.");
            break;
        }
        if (item.empty()) continue;  // this wheel keeps the default
        int n = 0;
        if (ParseInt(item, 1, 255, &n)) {
            plan.slots[wheel] = n;
        } else {
            plan.warnings.push_back("ZEL_SIM_SLOTS: '" + item + "' (wheel " + std::to_string(wheel + 1) +
                                    ") is not a slot count from 1 to 255; that wheel gets the default 7 slots.");
        }
    }
    return plan;
}

std::string SerialText(const ZEL_SERIAL& serial) {
    char buf[17];
    for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, sizeof buf - 2 * i, "%02X", serial.Data[i]);
    return std::string(buf, 16);
}

std::string DeviceName(const std::string& displayName, const std::string& serial,
                       const std::function<bool(const std::string&)>& taken) {
    std::string base(displayName);
    // A dot separates device and property in the clients' notation.
    std::replace(base.begin(), base.end(), '.', '_');
    const bool hasAlias = base.find('(') != std::string::npos;
    std::string name;
    if (hasAlias && !taken(base)) return base;
    if (!serial.empty()) {
        name = hasAlias ? base + " " + serial : "ZEL " + serial;
        if (!taken(name)) return name;
    } else {
        name = hasAlias ? base : "ZEL wheel";
    }
    // Only wheels without a serial (or two reporting the same one) get here.
    for (int n = hasAlias || !serial.empty() ? 2 : 1;; ++n) {
        const std::string numbered = name + " " + std::to_string(n);
        if (!taken(numbered)) return numbered;
    }
}

std::vector<std::string> OldDeviceNames(const std::string& displayName, int wheelId) {
    std::string base(displayName);
    std::replace(base.begin(), base.end(), '.', '_');
    const std::string numbered = base + " #" + std::to_string(wheelId);
    if (base.find('(') == std::string::npos) return {numbered};
    return {base, numbered};
}

bool ReadOldConfig(const std::string& path, OldConfig* out) {
    *out = OldConfig{};
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file) return false;
    std::unique_ptr<LilXML, void (*)(LilXML*)> parser(newLilXML(), &delLilXML);
    char error[2048] = "";  // lilxml writes at most MAXRBUF bytes
    std::unique_ptr<XMLEle, void (*)(XMLEle*)> root(readXMLFile(file.get(), parser.get(), error), &delXMLEle);
    if (!root || std::strcmp(tagXMLEle(root.get()), "INDIDriver") != 0) return false;
    for (XMLEle* vector = nextXMLEle(root.get(), 1); vector != nullptr; vector = nextXMLEle(root.get(), 0)) {
        const char* name = findXMLAttValu(vector, "name");
        if (std::strcmp(name, "FILTER_NAME") == 0) {
            for (XMLEle* one = nextXMLEle(vector, 1); one != nullptr; one = nextXMLEle(vector, 0)) {
                int slot = 0;
                const char* element = findXMLAttValu(one, "name");
                if (std::strncmp(element, "FILTER_SLOT_NAME_", 17) != 0 || !ParseInt(element + 17, 1, 255, &slot))
                    continue;
                if (static_cast<int>(out->filterNames.size()) < slot) out->filterNames.resize(slot);
                // The file keeps the line breaks around the text.
                out->filterNames[slot - 1] = Trim(pcdataXMLEle(one));
            }
        } else if (std::strcmp(name, "WHEEL_MOVE_MODE") == 0) {
            for (XMLEle* one = nextXMLEle(vector, 1); one != nullptr; one = nextXMLEle(vector, 0)) {
                if (Trim(pcdataXMLEle(one)) != "On") continue;
                const char* element = findXMLAttValu(one, "name");
                if (std::strcmp(element, "BIDIRECTIONAL") == 0) out->moveMode = "bidirectional";
                if (std::strcmp(element, "ONE_WAY") == 0) out->moveMode = "one_way";
            }
        }
    }
    return true;
}

std::string IndiConfigDir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return "";
    return std::string(home) + "/.indi";
}

}  // namespace zelindi
