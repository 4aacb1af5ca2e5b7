// The strict member walk of the REST request records (relay messages, filter
// requests): members in any order, names matched exactly, a repeated member
// refused ("Multiple `name` fields found"), and an unknown one logged at debug
// level and refused. REST clients rely on that strictness, so every request
// record reads through here; each record then checks its required members.
//
// Pure functions over the caller's reader; usable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "foundation/json_serialization/reader.h"

namespace ravo {

// Reads the object at the reader, calling `readMember(i)` positioned at the
// value of the member named `names[i]`; the set of members read, bit i for
// `names[i]`. Raises the reader's errors.
uint64_t readStrictMembers(JsonReader& r, std::string_view typeName,
                           std::span<const std::string_view> names,
                           const std::function<void(size_t)>& readMember);

// True for a text of tabs, line ends, vertical tabs, form feeds and blanks only.
bool isBlankText(std::string_view text);

}  // namespace ravo
