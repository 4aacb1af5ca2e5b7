// The typed view of a node record that every reader of the node's own record
// fields ("ravo2", "rs", "rsv") goes through: it exists only for records of the
// identity scheme "v4", and its lookups answer an optional value, so a record
// that is not v4, lacks the field or holds an unreadable value simply has no
// such field.
//
// Values; usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "foundation/results.h"

namespace ravo {

enum class RecordId : uint8_t { V4 };

// A copy of a record that passed `toTyped`; made only there.
struct TypedRecord {
  Record record;
};

// "v4" exactly (case-sensitive), else "unknown identity scheme".
Result<RecordId, std::string> toRecordId(std::string_view scheme);
// "missing id scheme field" when "id" is absent or not a text, then `toRecordId`.
Result<TypedRecord, std::string> toTyped(const Record& record);

// A text field (std::string), or the bytes of a byte field or the encoding of
// a list field (Bytes); nothing when absent or of another kind.
template <class T>
std::optional<T> tryGet(const TypedRecord& typed, std::string_view key) {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>);
  return typed.record.tryGet<T>(key);
}

template <class T>
std::optional<T> toOption(const Opt<T>& v) {
  return v.isOk() ? std::optional<T>(v.value()) : std::nullopt;
}
template <class T>
Opt<T> toOpt(const std::optional<T>& v) {
  if (v) return some(*v);
  return none();
}

}  // namespace ravo
