/*
 * Checks wheel aliases and converts them between text, the library's fixed-size record and the
 * display name. AliasProblem is the gate: it tests the length, then each byte, then the two ends,
 * and reports the first failure. ToAliasRecord relies on that check and cuts longer text without
 * notice.
 */
#include "alias_rule.h"

#include <cstring>

namespace zel::frontend {

const char kAliasRule[] =
    "an alias has 1 to 8 characters: letters, digits, space and - _ + ( ) #, "
    "with no space at either end (an empty alias clears it)";

namespace {
bool Allowed(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the zero that ends its string, so a zero byte needs its own refusal.
    return std::strchr(" -_+()#", c) != nullptr && c != '\0';
}

std::string Printable(unsigned char c) {
    if (c >= 0x21 && c <= 0x7e) return std::string("'") + static_cast<char>(c) + "'";
    static const char kHex[] = "0123456789ABCDEF";
    return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15];
}
}  // namespace

std::optional<std::string> AliasProblem(std::string_view alias) {
    if (alias.empty()) return std::nullopt;
    if (alias.size() > sizeof(ZEL_ALIAS::Data))
        return "'" + std::string(alias.substr(0, 32)) + (alias.size() > 32 ? "...' has " : "' has ") +
               std::to_string(alias.size()) + " bytes; " + kAliasRule;
    for (const char ch : alias) {
        const auto c = static_cast<unsigned char>(ch);
        if (!Allowed(c)) return Printable(c) + " is not allowed; " + kAliasRule;
    }
    if (alias.front() == ' ' || alias.back() == ' ')
        return std::string("a space at either end is not allowed; ") + kAliasRule;
    return std::nullopt;
}

ZEL_ALIAS ToAliasRecord(std::string_view alias) {
    ZEL_ALIAS record{};
    std::memcpy(record.Data, alias.data(), alias.size() < sizeof record.Data ? alias.size() : sizeof record.Data);
    return record;
}

std::string AliasFromName(std::string_view name) {
    // Parentheses are legal inside an alias, so only the last byte counts as the closing one:
    // "ZEL(a(b))" has 9 bytes and yields the 4 from offset 4, "a(b)".
    if (name.size() < 5 || name.substr(0, 4) != "ZEL(" || name.back() != ')') return "";
    return std::string(name.substr(4, name.size() - 5));
}

}  // namespace zel::frontend
