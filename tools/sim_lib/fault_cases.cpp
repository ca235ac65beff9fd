/*
 * Turns the built-in table text into FaultCase records and plays the act each one ends with
 * through the ZEL calls. LoadFaultCases splits each row at its tabs, maps the words for act,
 * result and value, and stops at the first row that does not read. A loaded script still has "W"
 * in place of the handle, so ScriptFor has to fill it in once the handle is known. RunFaultAct
 * then gives back a result code and a value to hold against the row's own.
 */
#include "tools/sim_lib/fault_cases.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

// The text of tools/common/fault_cases.tsv, built in by the build
// (cmake/FaultCases.cmake), so that a guest that has only the program has it too.
extern const char kZelFaultCasesText[];

namespace zel {
namespace simlib {

namespace {

// Empty fields are kept, so "a\t\tb" gives three fields and a row with an empty note still counts
// eight as long as its last tab is there.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

bool ActNamed(const std::string& word, FaultAct* act) {
    static const struct {
        const char* word;
        FaultAct act;
    } kActs[] = {{"open", FaultAct::Open},
                 {"listing", FaultAct::Listing},
                 {"read-and-list", FaultAct::ReadAndList},
                 {"position", FaultAct::Position},
                 {"four-reads", FaultAct::FourReads},
                 {"move", FaultAct::Move},
                 {"slot-count", FaultAct::SlotCount},
                 {"firmware", FaultAct::Firmware},
                 {"serial", FaultAct::Serial}};
    for (const auto& a : kActs)
        if (word == a.word) {
            *act = a.act;
            return true;
        }
    return false;
}

bool ResultNamed(const std::string& word, ZEL_ERROR_CODE* result) {
    static const struct {
        const char* word;
        ZEL_ERROR_CODE code;
    } kResults[] = {{"ZEL_OK", ZEL_OK},
                    {"ZEL_ERR_GENERAL", ZEL_ERR_GENERAL},
                    {"ZEL_ERR_REMOVED", ZEL_ERR_REMOVED},
                    {"ZEL_ERR_UNSUPPORTED", ZEL_ERR_UNSUPPORTED},
                    {"ZEL_ERR_MOVING", ZEL_ERR_MOVING},
                    {"ZEL_ERR_FAULT", ZEL_ERR_FAULT},
                    {"ZEL_ERR_BAD_ID", ZEL_ERR_BAD_ID}};
    for (const auto& r : kResults)
        if (word == r.word) {
            *result = r.code;
            return true;
        }
    return false;
}

bool ValueOf(const std::string& word, int* value) {
    if (word == "-") {
        *value = kAnyValue;
        return true;
    }
    char* end = nullptr;
    const long v = std::strtol(word.c_str(), &end, 10);
    // The lower limit of -1 keeps a written number from ever equalling kAnyValue (-1000), which
    // only "-" can give. Trailing characters, as in "12x", refuse the word.
    if (word.empty() || *end != '\0' || v < -1 || v > 100000) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

bool FaultCase::PlayedOn(const std::string& host) const {
    // A case whose host list was "-" has an empty vector here and is played on no kernel host.
    return std::find(kernelHosts.begin(), kernelHosts.end(), host) != kernelHosts.end();
}

bool LoadFaultCases(std::vector<FaultCase>* cases, std::string* why) {
    cases->clear();
    std::istringstream in(kZelFaultCasesText);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts comment and blank lines too, so the number in the error matches the line in the
        // table.
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = Fields(line);
        FaultCase c;
        // The field count comes first because the later tests index up to f[6]. The note, f[7], is
        // the one field that may be empty.
        const bool read = f.size() == 8 && !f[0].empty() && !f[1].empty() &&
                          (f[2] == "before-open" || f[2] == "after-open") && ActNamed(f[3], &c.act) &&
                          ResultNamed(f[4], &c.result) && ValueOf(f[5], &c.value) && !f[6].empty();
        if (!read) {
            *why = "fault_cases.tsv line " + std::to_string(number) + " does not read: " + line;
            return false;
        }
        c.name = f[0];
        // A cell cannot hold a real line break, so the two characters backslash and n stand for
        // one. The extra step of the index skips the n; a backslash before anything else is copied
        // as it is.
        for (size_t at = 0; at < f[1].size(); ++at) {
            if (f[1].compare(at, 2, "\\n") == 0) {
                c.script += '\n';
                ++at;
            } else {
                c.script += f[1][at];
            }
        }
        c.beforeOpen = f[2] == "before-open";
        std::istringstream hosts(f[6]);
        for (std::string host; hosts >> host;)
            if (host != "-") c.kernelHosts.push_back(host);
        c.note = f[7];
        cases->push_back(c);
    }
    if (cases->empty()) *why = "fault_cases.tsv holds no case";
    return !cases->empty();
}

std::string ScriptFor(const std::string& script, int handle) {
    std::string out;
    for (size_t i = 0; i < script.size(); ++i) {
        // The newline test matters for scripts of several lines, where W may begin a later one.
        // With handle 3, "wheel W vanish" becomes "wheel 3 vanish", while a W inside a word, after
        // another letter, stays.
        const bool word = script[i] == 'W' && (i == 0 || script[i - 1] == ' ' || script[i - 1] == '\n');
        out += word ? std::to_string(handle) : std::string(1, script[i]);
    }
    return out;
}

ZEL_ERROR_CODE RunFaultAct(FaultAct act, int id, int* value) {
    *value = kUntouched;
    switch (act) {
        case FaultAct::Open:
            return ZELOpen(id);
        case FaultAct::Listing:
            *value = ZELGetNum();
            return ZEL_OK;
        case FaultAct::Position:
            return ZELGetPosition(id, value);
        case FaultAct::ReadAndList:
            ZELGetPosition(id, value);
            *value = ZELGetNum();
            // ZEL_ERR_BAD_ID is the hoped-for answer here and is turned into ZEL_OK; every other
            // answer, a successful open included, becomes ZEL_ERR_GENERAL.
            return ZELOpen(id) == ZEL_ERR_BAD_ID ? ZEL_OK : ZEL_ERR_GENERAL;  // its ID is free
        case FaultAct::FourReads: {
            ZEL_ERROR_CODE result = ZEL_ERR_GENERAL;
            // An error does not end the loop, since the case is about what the last read returns
            // after the earlier ones.
            for (int i = 0; i < 4; ++i) result = ZELGetPosition(id, value);
            return result;
        }
        case FaultAct::Move:
            return ZELSetPosition(id, 2);
        case FaultAct::SlotCount: {
            ZEL_INFO info;
            const ZEL_ERROR_CODE result = ZELGetProperty(id, &info);
            *value = info.SlotCount;
            return result;
        }
        case FaultAct::Firmware: {
            // The nines mark parts the call did not write: version 1.2.3 gives 123, and a call
            // that writes none of them gives 999.
            unsigned char major = 9, minor = 9, build = 9;
            const ZEL_ERROR_CODE result = ZELGetFirmwareVersion(id, &major, &minor, &build);
            *value = 100 * major + 10 * minor + build;
            return result;
        }
        case FaultAct::Serial: {
            ZEL_SERIAL serial;
            return ZELGetSerialNumber(id, &serial);
        }
    }
    return ZEL_ERR_GENERAL;
}

}  // namespace simlib
}  // namespace zel
