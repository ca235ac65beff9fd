/*
 * Turns raw request text into decoded name and value pairs, and those into typed values.
 * SplitTarget and FromForm share SplitPairs, which cuts at the separators before DecodeUrl runs;
 * FromQuery takes the pairs SplitTarget made, and Get looks names up in either kind. The parsers
 * return false on bad input and leave the output as it was, so a caller's preset value survives.
 * Decoding can yield any byte, and IsUtf8 is a separate check that nothing here applies by itself.
 */
#include "request_values.h"

#include <algorithm>
#include <limits>

namespace zelalpaca {

namespace {

// ASCII letters in either case; bytes past ASCII match only themselves.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The value 0 to 15, or -1 for any other character, which DecodeUrl uses as its test for a valid
// escape.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// key=value pairs split at '&', each part decoded.
std::vector<std::pair<std::string, std::string>> SplitPairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start <= text.size()) {
        // Without another '&' find returns npos, and the minimum turns that into the end of the
        // text. start then moves one past the end, which stops the loop, also for empty text.
        const size_t end = std::min(text.find('&', start), text.size());
        const std::string field = text.substr(start, end - start);
        // Empty fields are skipped: "a=1&&b" gives a with "1" and b with an empty value.
        if (!field.empty()) {
            // Only the first '=' separates, so "a=b=c" is a with "b=c". Decoding comes after the
            // cut, so an encoded %26 or %3D stays part of its name or value.
            const size_t eq = field.find('=');
            pairs.emplace_back(DecodeUrl(field.substr(0, eq), true),
                               eq == std::string::npos ? "" : DecodeUrl(field.substr(eq + 1), true));
        }
        start = end + 1;
    }
    return pairs;
}

}  // namespace

std::string DecodeUrl(const std::string& text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusIsSpace) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            // The result is not scanned again: "%2541" becomes "%41", not "A", and "%2B" gives a
            // real plus sign even where '+' means a space.
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += c;  // a stray '%' stays as sent
        }
    }
    return out;
}

void SplitTarget(const std::string& target, std::string* path,
                 std::vector<std::pair<std::string, std::string>>* query) {
    // Split before decoding, so an encoded %3F stays in the path. A second '?' belongs to the
    // query.
    const size_t mark = target.find('?');
    *path = DecodeUrl(target.substr(0, mark), false);
    query->clear();
    if (mark != std::string::npos) *query = SplitPairs(target.substr(mark + 1));
}

RequestValues RequestValues::FromForm(const std::string& body) {
    // Fields are kept in their order and as sent (no trimming), so that the
    // first of a repeated field counts and " 3" is not read as 3.
    RequestValues v;
    v.m_pairs = SplitPairs(body);
    return v;
}

RequestValues RequestValues::FromQuery(std::vector<std::pair<std::string, std::string>> pairs) {
    RequestValues v;
    v.m_pairs = std::move(pairs);
    v.m_anyCase = true;
    return v;
}

// A name sent with an empty value gives an empty string; nullopt means that the name was not sent.
std::optional<std::string> RequestValues::Get(const std::string& name) const {
    for (const auto& [key, value] : m_pairs)
        if (m_anyCase ? SameIgnoringCase(key, name) : key == name) return value;
    return std::nullopt;
}

uint32_t RequestValues::TransactionId(const std::string& name) const {
    uint32_t id = 0;
    const auto text = Get(name);
    // Leading zeros are accepted here: "0012" is 12. Missing, "-1" and "4294967296" all give 0.
    if (!text || !ParseUint32(*text, &id, true)) return 0;
    return id;
}

bool ParseBool(const std::string& text, bool* out) {
    if (SameIgnoringCase(text, "true")) {
        *out = true;
        return true;
    }
    if (SameIgnoringCase(text, "false")) {
        *out = false;
        return true;
    }
    return false;
}

namespace {

// Decimal digits only, at most max; false past max or on anything else.
bool ParseDigits(const std::string& text, size_t start, unsigned long long max, unsigned long long* out) {
    // Rejects empty input and a lone '-', where start is already at the end.
    if (start >= text.size() || text.size() - start > 20) return false;
    unsigned long long n = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so n never exceeds max when it is multiplied again; with the
        // 32-bit limits used here the 64-bit product cannot overflow.
        if (n > max) return false;
    }
    *out = n;
    return true;
}

}  // namespace

bool ParseInt32(const std::string& text, int* out) {
    const bool negative = !text.empty() && text[0] == '-';
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not. Since
    // 2147483648 does not fit an int, the sign is applied in long long before narrowing.
    const unsigned long long max = negative ? 1ULL + std::numeric_limits<int>::max()
                                            : static_cast<unsigned long long>(std::numeric_limits<int>::max());
    unsigned long long n = 0;
    if (!ParseDigits(text, negative ? 1 : 0, max, &n)) return false;
    *out = negative ? static_cast<int>(-static_cast<long long>(n)) : static_cast<int>(n);
    return true;
}

bool ParseUint32(const std::string& text, uint32_t* out, bool leadingZeros) {
    // A single "0" passes, "07" does not.
    if (!leadingZeros && text.size() > 1 && text[0] == '0') return false;
    if (leadingZeros) {
        // The zeros are stripped first, so they do not count towards the digit limit of
        // ParseDigits: "0007" is read as "7". Text of zeros alone leaves nothing to strip down to
        // and is 0.
        const size_t first = text.find_first_not_of('0');
        if (first == std::string::npos) {
            if (text.empty()) return false;
            *out = 0;
            return true;
        }
        return ParseUint32(text.substr(first), out, false);
    }
    unsigned long long n = 0;
    if (!ParseDigits(text, 0, std::numeric_limits<uint32_t>::max(), &n)) return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

bool IsUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra;
        // The smallest code point that needs this length. Anything below it is an overlong form,
        // such as C0 80 for 0.
        unsigned min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
        } else {
            return false;
        }
        // i + extra is the index of the last byte of the sequence, so the loop below stays inside
        // the text.
        if (i + extra >= text.size()) return false;  // cut short
        // Keeps the payload bits of the lead byte: five, four or three for one, two or three
        // further bytes. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
        unsigned code = c & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        // Besides overlong forms this refuses values past the end of Unicode and the surrogates,
        // so ED A0 80 (0xD800) fails.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace zelalpaca
