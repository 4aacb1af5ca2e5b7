// The text form of values (what the system writes as `$x`): texts as they are,
// numbers in decimal, booleans as true/false, and any type that declares a
// `toString(const T&)` found by argument-dependent lookup (enumerations get one
// from `RAVO_ENUM_NAMES`, see foundation/enums.h).
//
// `HasTextForm<T>` tells whether a type has such a form; code that prints "the
// text form when the type has one" tests it.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace ravo {

namespace text_detail {
template <class T>
concept AdlToString = requires(const T& v) {
  { toString(v) } -> std::convertible_to<std::string>;
};
}  // namespace text_detail

template <class T>
concept HasTextForm = std::is_arithmetic_v<T> ||
    std::is_convertible_v<const T&, std::string_view> || text_detail::AdlToString<T>;

template <HasTextForm T>
std::string textOf(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return toString(v);
  }
}

}  // namespace ravo
