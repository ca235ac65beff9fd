/*
 * Parses the text of a fault script into ScriptStep records, one for each line that holds words,
 * without acting on them. ParseFaultScript cuts the text into lines, and ParseLine picks the kind
 * of step by the first word; wheel steps go on through WheelStep to the handle, the optional delay
 * and the fault. These functions share one Line and take words from its front, so the order of
 * their calls is the grammar. Each takes only the words it knows, and what is left over makes the
 * line fail at the end.
 */
#include "fault_script.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "ZEL_filter_sim.h"

namespace zel {
namespace simlib {

namespace {

// Takes digits only, so signs are refused, and so is the empty word that Line::Next gives at the
// end of a line; that is how a missing argument is noticed. Ten digits at most are let through to
// strtol, and *out is written only on success.
bool Integer(const std::string& word, long low, long high, long* out) {
    if (word.empty() || word.size() > 10) return false;
    for (char c : word)
        if (c < '0' || c > '9') return false;
    const long v = std::strtol(word.c_str(), nullptr, 10);
    if (v < low || v > high) return false;
    *out = v;
    return true;
}

// "20s", "1.5s", "300ms": milliseconds, at most a day.
bool Duration(const std::string& word, int* ms) {
    double scale = 0;
    std::string number;
    // "ms" is tried before "s" because "300ms" ends in "s" too and would leave "300m" as the
    // number.
    if (word.size() > 2 && word.compare(word.size() - 2, 2, "ms") == 0) {
        scale = 1;
        number = word.substr(0, word.size() - 2);
    } else if (word.size() > 1 && word.back() == 's') {
        scale = 1000;
        number = word.substr(0, word.size() - 1);
    } else {
        return false;
    }
    // Letting only digits and dots through keeps out signs, exponents, hexadecimal and words such
    // as "inf", which strtod would accept.
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // A second dot stops strtod early, so "1.2.3" fails on *end. "1.5s" gives 1.5 * 1000 = 1500,
    // and "86400s" is the longest time in whole seconds that passes.
    if (errno || *end || !(v * scale <= 86400000.0)) return false;
    *ms = static_cast<int>(std::lround(v * scale));
    return true;
}

class Line {
public:
    explicit Line(const std::string& text) {
        // Everything from the first '#' is dropped, so a line with only a comment ends up Empty.
        // Without a '#', find gives npos and substr keeps the whole line.
        std::istringstream in(text.substr(0, text.find('#')));
        std::string w;
        while (in >> w) m_words.push_back(w);
    }
    bool Empty() const { return m_words.empty(); }
    bool Done() const { return m_pos >= m_words.size(); }
    // Returns a reference, so the end of the line needs a static empty string to refer to.
    const std::string& Peek() const {
        static const std::string kNone;
        return Done() ? kNone : m_words[m_pos];
    }
    // Past the end this gives an empty word and does not move, so callers can ask for a word
    // without testing Done first.
    std::string Next() { return Done() ? std::string() : m_words[m_pos++]; }

private:
    std::vector<std::string> m_words;
    size_t m_pos = 0;
};

// An optional count: a number from 1, or "always" (-1); 1 when absent.
bool Count(Line* line, int* count, std::string* why) {
    if (line->Done()) {
        *count = 1;
        return true;
    }
    // Once a word is there it has to be a count; anything after it is left for ParseFaultScript to
    // refuse.
    const std::string w = line->Next();
    long n = 0;
    if (w == "always") {
        *count = -1;
    } else if (Integer(w, 1, 1000000000, &n)) {
        *count = static_cast<int>(n);
    } else {
        *why = "a count is a number from 1 or 'always', not '" + w + "'";
        return false;
    }
    return true;
}

// The wheel a wheel step is for, and "after N status-reads" when given.
bool WheelAndWhen(Line* line, ScriptStep* step, std::string* why) {
    long n = 0;
    // Only digits pass, so a handle still written as "W" is refused here.
    if (!Integer(line->Next(), 0, 1000000000, &n)) {
        *why = "'wheel' takes the simulated wheel's handle, a number from 0";
        return false;
    }
    step->handle = static_cast<int>(n);
    // Peeks rather than takes, because without "after" this word is already the fault that
    // WheelStep reads next.
    if (line->Peek() == "after") {
        line->Next();
        // The number is taken before the unit is peeked at, and the unit is taken only once it
        // matches. "after 3 status-reads vanish" sets after to 3 and leaves "vanish" as the next
        // word.
        if (!Integer(line->Next(), 1, 1000000000, &n) ||
            (line->Peek() != "status-reads" && line->Peek() != "status-read")) {
            *why = "'after' takes a number from 1 and 'status-reads'";
            return false;
        }
        line->Next();
        step->after = static_cast<int>(n);
    }
    return true;
}

// The faults that take a time, a byte or report lengths after their word.
bool FaultWithValue(const std::string& fault, Line* line, ScriptStep* step, std::string* why) {
    long n = 0;
    if (fault == "busy" || fault == "held") {
        step->fault = fault == "busy" ? ZELSIM_BUSY : ZELSIM_HELD;
        const std::string w = line->Next();
        // Only "held" has an endless form, passed on as -1; "busy forever" falls through to
        // Duration and is refused.
        if (fault == "held" && w == "forever") {
            step->value = -1;
            return true;
        }
        if (!Duration(w, &step->value)) {
            *why = "'" + fault + "' takes a time such as 20s or 300ms" + (fault == "held" ? ", or 'forever'" : "");
            return false;
        }
        return true;
    }
    if (fault == "state") {
        step->fault = ZELSIM_STATE;
        if (!Integer(line->Next(), 0, 255, &n)) {
            *why = "'state' takes a state byte from 0 to 255";
            return false;
        }
        step->value = static_cast<int>(n);
        // The value holds the state byte, so how often it applies goes in count, which the script
        // may leave out.
        return Count(line, &step->count, why);
    }
    if (fault == "fault") {
        step->fault = ZELSIM_HW_FAULT;
        if (!Integer(line->Next(), 0, 255, &n)) {
            *why = "'fault' takes a hardware error code from 0 to 255";
            return false;
        }
        step->value = static_cast<int>(n);
        return true;
    }
    if (fault == "report-length") {
        step->fault = ZELSIM_REPORT_LENGTH;
        // The output length when the script gives only the input's: "report-length 8" ends as
        // value 8 and count 16.
        long out = 16;
        if (!Integer(line->Next(), 1, 4096, &n) || (!line->Done() && !Integer(line->Next(), 1, 4096, &out))) {
            *why = "'report-length' takes the input report length and optionally the output's, 1 to 4096";
            return false;
        }
        step->value = static_cast<int>(n);
        // For this fault count carries the output report length, not a number of repeats.
        step->count = static_cast<int>(out);
        return true;
    }
    *why = "no wheel step '" + fault + "'";
    return false;
}

bool WheelStep(Line* line, ScriptStep* step, std::string* why) {
    if (!WheelAndWhen(line, step, why)) return false;
    const std::string fault = line->Next();
    if (fault.empty()) {
        *why = "a wheel step names what the wheel does";
        return false;
    }
    struct Counted {
        const char* word;
        int fault;
    };
    // Faults whose only argument is the optional count. A new one of that sort needs just a row
    // here; one with a value of its own belongs in FaultWithValue.
    static const Counted kCounted[] = {{"fail-read", ZELSIM_FAIL_READ},
                                       {"fail-write", ZELSIM_FAIL_WRITE},
                                       {"silent-firmware", ZELSIM_SILENT_FIRMWARE},
                                       {"unsettled", ZELSIM_UNSETTLED},
                                       {"zero-readings", ZELSIM_ZERO_READINGS},
                                       {"off-target", ZELSIM_OFF_TARGET}};
    for (const Counted& c : kCounted)
        if (fault == c.word) {
            step->fault = c.fault;
            return Count(line, &step->count, why);
        }
    if (fault == "vanish") {
        step->fault = ZELSIM_VANISH;
        return true;
    }
    if (fault == "released") {
        // Letting go is the same fault as "held" with a value of 0, so "held 0s" gives the same
        // step.
        step->fault = ZELSIM_HELD;
        step->value = 0;
        return true;
    }
    return FaultWithValue(fault, line, step, why);
}

bool ParseLine(Line* line, ScriptStep* step, std::string* why) {
    const std::string first = line->Next();
    long n = 0;
    if (first == "speed") {
        step->kind = ScriptStep::Speed;
        if (!Integer(line->Next(), 0, 10000, &n)) {
            *why = "'speed' takes a percentage from 0 to 10000";
            return false;
        }
        step->percent = static_cast<int>(n);
        return true;
    }
    if (first == "other-device") {
        step->kind = ScriptStep::OtherDevice;
        const std::string ids = line->Next();
        char* end = nullptr;
        const unsigned long vid = std::strtoul(ids.c_str(), &end, 16);
        // strtoul has to stop at the colon after reading at least one character; only then is the
        // second ID read, from the character behind it.
        const bool colon = end && *end == ':' && end != ids.c_str();
        const unsigned long pid = colon ? std::strtoul(end + 1, &end, 16) : 0;
        // The length alone does not fix where the colon stands, so both ranges are checked as
        // well: "12345:678" has nine characters but fails on 0x12345 being above 0xFFFF.
        if (ids.size() != 9 || !colon || *end || vid > 0xFFFF || pid > 0xFFFF) {
            *why = "'other-device' takes its IDs as VVVV:PPPP in hexadecimal";
            return false;
        }
        step->vendorId = static_cast<uint16_t>(vid);
        step->productId = static_cast<uint16_t>(pid);
        return true;
    }
    if (first == "wheel") {
        step->kind = ScriptStep::Wheel;
        return WheelStep(line, step, why);
    }
    *why = "a line starts with 'wheel', 'speed' or 'other-device', not '" + first + "'";
    return false;
}

}  // namespace

// Stops at the first line that does not parse; steps then holds those before it, and badLine and
// why are set. Text with no steps at all succeeds with an empty list.
bool ParseFaultScript(const std::string& text, std::vector<ScriptStep>* steps, int* badLine, std::string* why) {
    steps->clear();
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        // Counted before empty lines are skipped, so badLine and step.line are the line's place in
        // the text, from 1.
        ++number;
        Line line(raw);
        if (line.Empty()) continue;
        // A new step for each line, so nothing set by one line carries over to the next.
        ScriptStep step;
        step.line = number;
        if (!ParseLine(&line, &step, why)) {
            *badLine = number;
            return false;
        }
        // Catches arguments a step does not take, such as the 3 in "wheel 0 vanish 3", which
        // WheelStep leaves unread.
        if (!line.Done()) {
            *badLine = number;
            *why = "unexpected '" + line.Next() + "' at the end of the line";
            return false;
        }
        steps->push_back(step);
    }
    return true;
}

}  // namespace simlib
}  // namespace zel
