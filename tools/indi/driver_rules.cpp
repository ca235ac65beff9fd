/*
 * Turns texts from the environment, the wheel and old XML files into plain values, keeping no
 * state between calls. ParseSimEnv builds a plan of simulated wheels, and DeviceName and
 * OldDeviceNames build names from a serial, an alias or an ID. ReadOldConfig hands a whole file to
 * expat, whose callbacks track the nesting in a ConfigParse and store what they recognise in an
 * OldConfig. Bad input shows up as a warning, a false result or an empty string.
 */
#include "driver_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <expat.h>

namespace zelindi {

namespace {

// A whole decimal number within [low, high]; false for anything else.
bool ParseInt(const std::string& text, int low, int high, int* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // strtol reports a value too large for a long only through errno, hence the reset before the
    // call. *end catches trailing text, as in "7x". The range is tested while the value is still a
    // long, so the cast below loses nothing.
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
    // Unset and empty both mean the default and give no warning; "0" is a valid count and plugs in
    // no wheel.
    if (wheels != nullptr && *wheels != '\0' && !ParseInt(Trim(wheels), 0, kMaxSimWheels, &plan.wheels)) {
        plan.wheels = kDefaultSimWheels;
        plan.warnings.push_back("ZEL_SIM_WHEELS=" + std::string(wheels) + " is not a number of wheels from 0 to " +
                                std::to_string(kMaxSimWheels) + "; plugging in " + std::to_string(kDefaultSimWheels) +
                                " instead.");
    }
    // Sized only once the wheel count is final: the loop below indexes slots by any wheel number
    // under that count.
    plan.slots.assign(plan.wheels, 0);
    if (slots == nullptr) return plan;
    const std::string list(slots);
    size_t start = 0;
    int index = 0;
    while (start <= list.size()) {
        // Without a further comma the item runs to the end of the list. For "7,5" the first comma
        // is at 1 and start becomes 2; then comma is 3, the item is "5", and start becomes 4, past
        // the size of 3, which ends the loop.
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

std::string DeviceName(const std::string& serial, const std::function<bool(const std::string&)>& taken) {
    if (!serial.empty()) {
        // For the serial 0123456789ABCDEF this tries "ZEL CDEF", then "ZEL BCDEF", and so on up to
        // eight digits. A serial shorter than four digits skips the loop and is used whole.
        for (size_t digits = 4; digits <= 8 && digits <= serial.size(); ++digits) {
            std::string name = "ZEL " + serial.substr(serial.size() - digits);
            if (!taken(name)) return name;
        }
        // Two wheels reporting the same last eight digits: the whole serial,
        // then numbered.
        std::string whole = "ZEL " + serial;
        if (!taken(whole)) return whole;
        for (int n = 2;; ++n) {
            std::string numbered = whole + " " + std::to_string(n);
            if (!taken(numbered)) return numbered;
        }
    }
    // Ends only when taken returns false, so taken must refuse no more than a finite set of names.
    for (int n = 1;; ++n) {
        std::string numbered = "ZEL wheel " + std::to_string(n);
        if (!taken(numbered)) return numbered;
    }
}

std::vector<std::string> OldDeviceNames(const std::string& displayName, int wheelId, const std::string& serial) {
    std::string base(displayName);
    std::replace(base.begin(), base.end(), '.', '_');
    const bool hasAlias = base.find('(') != std::string::npos;
    // By ID: "ZEL #3", "ZEL(Red)", "ZEL(Red) #0"; then by alias or serial:
    // "ZEL 0123456789ABCDEF", "ZEL(Red) 0123456789ABCDEF".
    std::vector<std::string> names;
    // A parenthesis in the display name is the sign of an alias. "ZEL(Red)" with ID 0 and a serial
    // gives four names; "ZEL" with ID 3 and no serial gives just "ZEL #3".
    if (hasAlias) names.push_back(base);
    names.push_back(base + " #" + std::to_string(wheelId));
    if (!serial.empty()) {
        names.push_back("ZEL " + serial);
        if (hasAlias) names.push_back(base + " " + serial);
    }
    return names;
}

namespace {

// What the parser has seen so far of an INDI configuration file.
struct ConfigParse {
    OldConfig* out = nullptr;
    // 1 inside the root, 2 inside a property, 3 inside one of its elements; Start raises it before
    // looking and End lowers it after.
    int depth = 0;
    bool rootOk = false;
    std::string vector;   // name of the property being read
    std::string element;  // name of its element being read
    std::string text;

    static const char* Attr(const char** attrs, const char* key) {
        // expat passes names and values in turn, ended by a null, hence the step of two. A missing
        // attribute reads as "", which matches no name in take.
        for (int i = 0; attrs[i] != nullptr; i += 2)
            if (std::strcmp(attrs[i], key) == 0) return attrs[i + 1];
        return "";
    }
    static void Start(void* self, const char* tag, const char** attrs) {
        auto* p = static_cast<ConfigParse*>(self);
        ++p->depth;
        if (p->depth == 1) p->rootOk = std::strcmp(tag, "INDIDriver") == 0;
        if (p->depth == 2) p->vector = Attr(attrs, "name");
        if (p->depth == 3) {
            p->element = Attr(attrs, "name");
            p->text.clear();
        }
    }
    static void Text(void* self, const char* bytes, int length) {
        auto* p = static_cast<ConfigParse*>(self);
        // expat may deliver one element's text in several pieces, so they are joined here and used
        // only at the end tag.
        if (p->depth == 3) p->text.append(bytes, static_cast<size_t>(length));
    }
    static void End(void* self, const char*) {
        auto* p = static_cast<ConfigParse*>(self);
        if (p->depth == 3 && p->rootOk) p->take();
        --p->depth;
    }
    void take() {
        // The file keeps the line breaks around the text.
        const std::string value = Trim(text);
        int slot = 0;
        if (vector == "FILTER_NAME" && element.rfind("FILTER_SLOT_NAME_", 0) == 0 &&
            ParseInt(element.substr(17), 1, 255, &slot)) {
            // Slots count from 1 in the file and from 0 in the vector. If slot 3 comes first, the
            // vector grows to three entries, the first two "" until their own elements are read.
            // The 17 skipped above is the length of "FILTER_SLOT_NAME_".
            if (static_cast<int>(out->filterNames.size()) < slot) out->filterNames.resize(slot);
            out->filterNames[slot - 1] = value;
        } else if (vector == "WHEEL_MOVE_MODE" && value == "On") {
            if (element == "BIDIRECTIONAL") out->moveMode = "bidirectional";
            if (element == "ONE_WAY") out->moveMode = "one_way";
        }
    }
};

}  // namespace

bool ReadOldConfig(const std::string& path, OldConfig* out) {
    *out = OldConfig{};
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) return false;
    // Filled apart from *out, so that a file that breaks off halfway leaves the caller an empty
    // OldConfig and not half of the settings.
    OldConfig found;
    ConfigParse state;
    state.out = &found;
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), &ConfigParse::Start, &ConfigParse::End);
    XML_SetCharacterDataHandler(parser.get(), &ConfigParse::Text);
    // The final 1 says that this is the whole document, so a truncated or empty file is an error
    // too.
    if (XML_Parse(parser.get(), content.data(), static_cast<int>(content.size()), 1) != XML_STATUS_OK || !state.rootOk)
        return false;
    *out = found;
    return true;
}

std::string VFormat(const char* fmt, va_list args) {
    // Longer text is cut to 1023 bytes, leaving room for the closing zero.
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    return buf;
}

std::string IndiConfigDir() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; otherwise the result would be "/.indi" at the root of the
    // file system.
    if (home == nullptr || *home == '\0') return "";
    return std::string(home) + "/.indi";
}

}  // namespace zelindi
