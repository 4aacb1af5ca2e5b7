// Name tables of enumerations: the text form of a value is its declared name (as
// the log sinks and error texts show it), and `checkedEnumAssign` admits only
// declared values, which is how decoders refuse unknown codes from the wire.
//
//   enum class Kind : uint8_t { New, Close = 4 };
//   RAVO_ENUM_NAMES(Kind, New, Close)   // in the enumeration's namespace
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/preprocessor.h"

namespace ravo {

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;
};

// Found by argument-dependent lookup through the tag; RAVO_ENUM_NAMES defines it.
template <class E>
struct EnumTag {};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  ravoEnumEntries(EnumTag<E>{});
};

template <NamedEnum E>
const auto& enumEntries() {
  return ravoEnumEntries(EnumTag<E>{});
}

// The declared name of `v`, or its number in decimal when it has none.
template <NamedEnum E>
std::string enumName(E v) {
  for (const auto& e : enumEntries<E>())
    if (e.value == v) return std::string(e.name);
  return std::to_string(static_cast<std::underlying_type_t<E>>(v));
}

// Stores `raw` into `target` when it is a declared value of E; false otherwise,
// and `target` keeps what it held.
template <NamedEnum E>
bool checkedEnumAssign(E& target, uint64_t raw) {
  for (const auto& e : enumEntries<E>()) {
    auto u = static_cast<std::underlying_type_t<E>>(e.value);
    if (u >= 0 && static_cast<uint64_t>(u) == raw) {
      target = e.value;
      return true;
    }
  }
  return false;
}

}  // namespace ravo

#define RAVO_ENUM_ENTRY_(E, v) ::ravo::EnumEntry<E>{E::v, #v},
#define RAVO_ENUM_NAMES(E, ...)                              \
  inline const auto& ravoEnumEntries(::ravo::EnumTag<E>) {   \
    static constexpr ::ravo::EnumEntry<E> entries[] = {      \
        RAVO_PP_FOR_EACH(RAVO_ENUM_ENTRY_, E, __VA_ARGS__)}; \
    return entries;                                          \
  }                                                          \
  inline std::string toString(E v) {                         \
    return ::ravo::enumName(v);                              \
  }
