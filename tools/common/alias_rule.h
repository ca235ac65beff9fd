// The one rule for wheel aliases, shared by every front end, so that an alias
// stored through one of them is accepted and shown the same way by the others.
//
// An alias becomes part of the wheel's display name "ZEL(alias)", and front
// ends build names from it (INDI's device.property.element, Alpaca device
// names, file names of saved settings), so only characters that mean nothing
// to any of them are allowed: 1 to 8 of letters, digits, space, and - _ + ( ) #,
// with no space at either end. The empty alias clears the stored one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ZEL_filter.h"

namespace zel::frontend {

// The sentence every front end shows when an alias breaks the rule.
extern const char kAliasRule[];

// Empty when alias may be stored; otherwise why not, ending with kAliasRule.
std::optional<std::string> AliasProblem(std::string_view alias);

// The alias as the record the library takes: zero-filled behind the text.
// Only for an alias that passed AliasProblem.
ZEL_ALIAS ToAliasRecord(std::string_view alias);

// The alias inside a display name "ZEL(alias)"; empty for "ZEL" or any
// other shape.
std::string AliasFromName(std::string_view displayName);

}  // namespace zel::frontend
