/*
 * Checks and formats the text around a wheel: filter names, focus offsets, titles and slot labels.
 * Bytes pass through ToUtf8 first, which keeps valid UTF-8 and otherwise widens each byte as
 * Latin-1, so the later checks can walk whole code points. The problem functions return nullopt
 * for acceptable input, or else a reason that ends with the matching rule sentence. Nothing here
 * keeps state between calls.
 */
#include "text_rules.h"

#include <cstdlib>

namespace zel::frontend {

// The limits are spelled out in these sentences, so a change to kFilterNameMaxChars or the focus
// offset constants needs the wording changed too.
const char kFilterNameRule[] =
    "a filter name has 1 to 32 characters of printable text, with no space at either end, and is not a number";
const char kFocusOffsetRule[] = "a focus offset is a whole number of steps from -100000 to 100000";
const char kFilterNumbering[] = "filters count from 1, filter 1 is at position 0";

namespace {

// The code point starting at text[*at], advancing *at; -1 for bytes that are
// not UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
long DecodeOne(std::string_view text, size_t* at) {
    const auto c = static_cast<unsigned char>(text[*at]);
    int extra = 0;
    long cp = 0, least = 0;
    if (c < 0x80) {
        ++*at;
        return c;
    } else if (c >= 0xC2 && c <= 0xDF) {
        extra = 1, cp = c & 0x1F, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2, cp = c & 0x0F, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3, cp = c & 0x07, least = 0x10000;
    } else {
        return -1;
    }
    // The last continuation byte must lie inside the text, so a sequence cut short at the end is
    // refused before any read past it.
    if (*at + static_cast<size_t>(extra) >= text.size()) return -1;
    for (int i = 1; i <= extra; ++i) {
        const auto cc = static_cast<unsigned char>(text[*at + static_cast<size_t>(i)]);
        if ((cc & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone can't rule out overlong forms: E0 80 AF decodes to 0x2F, below the 0x800
    // that three bytes must reach. On failure *at stays where it was, so a caller has to stop on
    // -1.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    *at += static_cast<size_t>(extra) + 1;
    return cp;
}

bool IsUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();)
        if (DecodeOne(text, &at) < 0) return false;
    return true;
}

// Characters that show nothing or move the text: controls (C0, DEL, C1) and
// the line and paragraph separators.
bool Printable(long cp) { return !(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029); }

// A decimal or signed or fractional number ("3", "+2", "0x3", "-1", "3.5"):
// a move by such a name would read as a slot number.
bool IsNumberLike(const std::string& text) {
    if (text.empty() || std::string_view("0123456789+-.").find(text[0]) == std::string_view::npos) return false;
    // strtod leaves end at the first character it can't use, so "3.5" is a number but "3nm" is
    // not. For a lone "-" nothing is converted and end stays on the "-".
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return *end == '\0';
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

}  // namespace

std::string ToUtf8(std::string_view bytes) {
    if (IsUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // Two bytes cover all of Latin-1: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Counts every byte that is not a continuation byte (10xxxxxx), which equals the code points only
// if the text is valid.
size_t CharCount(std::string_view utf8) {
    size_t count = 0;
    for (const char ch : utf8)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
    return count;
}

std::optional<std::string> FilterNameProblem(std::string_view raw) {
    const std::string name = ToUtf8(raw);
    const size_t chars = CharCount(name);
    if (chars == 0 || chars > static_cast<size_t>(kFilterNameMaxChars)) {
        const std::string shown = chars > 40 ? name.substr(0, 40) + "..." : name;
        return "'" + shown + "' has " + std::to_string(chars) + " characters; " + kFilterNameRule;
    }
    // The order of checks matters: name is known not to be empty before front() and back(), and a
    // NUL is refused here before IsNumberLike reads the name as a C string.
    for (size_t at = 0; at < name.size();) {
        if (!Printable(DecodeOne(name, &at)))
            return std::string("a control character is not allowed; ") + kFilterNameRule;
    }
    if (name.front() == ' ' || name.back() == ' ')
        return std::string("a space at either end is not allowed; ") + kFilterNameRule;
    if (IsNumberLike(name)) return "'" + name + "' would read as a slot number; " + kFilterNameRule;
    return std::nullopt;
}

std::optional<std::string> FocusOffsetProblem(long long offset) {
    // Both limits are themselves allowed. Taking long long lets a large value be compared before
    // anything narrows it to int.
    if (offset < kFocusOffsetMin || offset > kFocusOffsetMax) return FocusOffsetOutOfRange(std::to_string(offset));
    return std::nullopt;
}

std::string FocusOffsetOutOfRange(std::string_view shown) {
    return std::string(shown) + " is out of range; " + kFocusOffsetRule;
}

std::string FocusOffsetNotWhole(std::string_view shown) {
    return std::string(shown) + " is not a whole number; " + kFocusOffsetRule;
}

std::string WheelTitle(std::string_view alias, std::string_view serial, int wheelId) {
    if (!alias.empty()) return "ZEL(" + ToUtf8(alias) + ")";
    if (!serial.empty()) return "ZEL " + ToUtf8(serial);
    return "ZEL #" + std::to_string(wheelId);
}

int FindFilterSlot(const std::vector<std::string>& shownNames, std::string_view name) {
    int folded = -1, foldedCount = 0;
    for (size_t i = 0; i < shownNames.size(); ++i) {
        // An exact match wins at once, even after a folded one: with "Ha" and "HA", the name "HA"
        // gives 1, while "ha" matches both and gives -1.
        if (shownNames[i] == name) return static_cast<int>(i);
        if (SameIgnoringCase(shownNames[i], name)) {
            folded = static_cast<int>(i);
            ++foldedCount;
        }
    }
    return foldedCount == 1 ? folded : -1;
}

std::string FilterLabel(int position) { return "filter " + std::to_string(position + 1); }

std::string PositionLabel(int position) { return "position " + std::to_string(position); }

std::string FilterAtPosition(int position) { return FilterLabel(position) + " (" + PositionLabel(position) + ")"; }

std::string DefaultFilterName(int position) { return "Filter " + std::to_string(position + 1); }

}  // namespace zel::frontend
