// The rules for the text a person gives a wheel, shared by every front end so
// that what one of them stores the others accept and show the same way:
// filter names, focus offsets, the wheel's title, and how bytes from a
// client become text.
//
// Clients do not all send UTF-8 (some send Latin-1), so text is taken as
// UTF-8 when it is valid UTF-8 and otherwise byte by byte as Latin-1. Every
// name is kept as UTF-8 from then on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::frontend {

// The sentence every front end shows when a filter name breaks the rule.
extern const char kFilterNameRule[];
constexpr int kFilterNameMaxChars = 32;

// The text as valid UTF-8: itself when it is UTF-8 already, else each byte
// read as a Latin-1 character.
std::string ToUtf8(std::string_view bytes);

// Characters (Unicode code points) in valid UTF-8 text.
size_t CharCount(std::string_view utf8);

// Empty when name may be stored as a filter name; otherwise why not, ending
// with kFilterNameRule. name is taken through ToUtf8 first.
std::optional<std::string> FilterNameProblem(std::string_view name);

// Focus offsets are focuser steps relative to the wheel's first filter.
constexpr int kFocusOffsetMin = -100000;
constexpr int kFocusOffsetMax = 100000;
extern const char kFocusOffsetRule[];
// Empty when offset may be stored; otherwise why not, ending with kFocusOffsetRule.
std::optional<std::string> FocusOffsetProblem(long long offset);
// Why a value (shown as the file holds it) is no focus offset, ending with
// kFocusOffsetRule: out of range, or not a whole number at all.
std::string FocusOffsetOutOfRange(std::string_view shown);
std::string FocusOffsetNotWhole(std::string_view shown);

// How people see a wheel in every front end: "ZEL(alias)", else
// "ZEL <serial>" for a wheel without an alias, else (older firmware, which
// has neither) "ZEL #<wheel ID>". The alias is taken through ToUtf8.
std::string WheelTitle(std::string_view alias, std::string_view serial, int wheelId);

// The slot a filter name picks among the names shown for the slots: the one
// with exactly that name, else the one that matches it without regard to the
// case of the letters A to Z. -1 when none does or several match that way.
int FindFilterSlot(const std::vector<std::string>& shownNames, std::string_view name);

// How filters are numbered where people read them: from 1, "filter 1" being
// the first. The number every API takes (the library, Alpaca's Position,
// Python, zelwheel move) counts from 0 and is shown only after the word
// "position", so that neither can be taken for the other.
std::string FilterLabel(int position);        // "filter 1" for position 0
std::string PositionLabel(int position);      // "position 0"
std::string FilterAtPosition(int position);   // "filter 1 (position 0)"
std::string DefaultFilterName(int position);  // "Filter 1": what an unnamed filter is called
// The note every table of filters carries.
extern const char kFilterNumbering[];

}  // namespace zel::frontend
