// The value types of options and their parsers: every option has a type, and
// the type's `OptionType` says how a text becomes a value, the type name that
// help output and error texts show, whether the option needs a value
// (`requiresInput`), whether it may be given repeatedly (`acceptsMultipleValues`)
// and how a partial value is completed.
//
//   OptionType<T>::Value      what the option's field stores
//   OptionType<T>::name()     the type name ("uint16", "Option[int]", ...)
//   OptionType<T>::parse(t)   the value of text t; `ValueError` with the type's
//                             message otherwise (a list type parses one element)
//   OptionType<T>::complete(t) completion candidates for the partial value t
//
// T is usually the stored type itself. A few types share their storage with
// another and differ by parser and name; they have tags: `Uint` (stored as
// uint64_t, named "uint"), `InputFile` (a path text that must name a readable
// file). `Opt<T>` is an optional value of T, `std::vector<T>` a list of T whose
// option appends one element per value given. Layers above add the types of
// their own (the node's ports, addresses, keys) by specialising `OptionType`.
//
// Every parser is a pure function of its text and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/enums.h"
#include "foundation/errors.h"
#include "foundation/results.h"
#include "pendrasil/names.h"

namespace ravo::pendrasil {

template <class T>
struct OptionType;

template <class T>
using OptionValue = typename OptionType<T>::Value;

// Tags of types stored as another type.
struct Uint {};
struct InputFile {};

// ---- the parsers ----

// The empty text is true; otherwise, after `normalizeWord`, y/yes/true/1/on or
// n/no/false/0/off. "'<text>' is not a valid boolean value. Supported values
// are on/off, yes/no, true/false or 1/0".
bool parseBool(std::string_view text);

// An optional sign, then digits; any underscores may follow each digit. The
// whole text must be consumed ("invalid integer: <text>") and the value must
// fit ("Parsed integer outside of valid range").
int64_t parseInt64(std::string_view text);

// As `parseInt64` without a "-": a "-" followed by a digit is out of range,
// anything else unreadable is "invalid unsigned integer: <text>".
uint64_t parseUInt64(std::string_view text);

// `parseUInt64`, refused with "Parsed integer outside of valid range" above
// the type's width.
template <class U>
U parseUnsignedOf(std::string_view text) {
  uint64_t v = parseUInt64(text);
  if (v > static_cast<uint64_t>(static_cast<U>(~U{0})))
    throw ValueError("Parsed integer outside of valid range");
  return static_cast<U>(v);
}

// The path of an existing regular file (links followed) that opens for
// reading, unchanged: "File doesn't exist" / "File not accessible".
std::string parseInputFile(std::string_view text);

// The enumerator whose declared name equals the text after `normalizeWord` of
// both; "Invalid enum value: <text>".
template <NamedEnum E>
E parseEnumNormalized(std::string_view text) {
  for (const auto& e : enumEntries<E>())
    if (eqIgnoreStyle(e.name, text)) return e.value;
  throw ValueError("Invalid enum value: " + std::string(text));
}

// File-system paths that complete `partial`, escaped for the shell (see
// pendrasil/shell_completion.h).
std::vector<std::string> completePath(std::string_view partial);

// The declared names of E that begin with `partial` (`startsWithIgnoreStyle`).
template <NamedEnum E>
std::vector<std::string> completeEnumNames(std::string_view partial) {
  std::vector<std::string> out;
  for (const auto& e : enumEntries<E>())
    if (startsWithIgnoreStyle(e.name, partial)) out.emplace_back(e.name);
  return out;
}

// ---- the types ----

// The common shape: a single value that the option must be given.
template <class V>
struct SingleValueType {
  using Value = V;
  static constexpr bool requiresInput = true;
  static constexpr bool acceptsMultipleValues = false;
  static std::vector<std::string> complete(std::string_view) { return {}; }
};

template <>
struct OptionType<std::string> : SingleValueType<std::string> {
  static std::string name() { return "string"; }
  static std::string parse(std::string_view text) { return std::string(text); }
};

template <>
struct OptionType<bool> : SingleValueType<bool> {
  static constexpr bool requiresInput = false;
  static std::string name() { return "bool"; }
  static bool parse(std::string_view text) { return parseBool(text); }
};

template <>
struct OptionType<int64_t> : SingleValueType<int64_t> {
  static std::string name() { return "int"; }
  static int64_t parse(std::string_view text) { return parseInt64(text); }
};

template <>
struct OptionType<Uint> : SingleValueType<uint64_t> {
  static std::string name() { return "uint"; }
  static uint64_t parse(std::string_view text) { return parseUInt64(text); }
};

template <>
struct OptionType<uint64_t> : SingleValueType<uint64_t> {
  static std::string name() { return "uint64"; }
  static uint64_t parse(std::string_view text) { return parseUInt64(text); }
};

template <>
struct OptionType<uint32_t> : SingleValueType<uint32_t> {
  static std::string name() { return "uint32"; }
  static uint32_t parse(std::string_view text) { return parseUnsignedOf<uint32_t>(text); }
};

template <>
struct OptionType<uint16_t> : SingleValueType<uint16_t> {
  static std::string name() { return "uint16"; }
  static uint16_t parse(std::string_view text) { return parseUnsignedOf<uint16_t>(text); }
};

template <>
struct OptionType<InputFile> : SingleValueType<std::string> {
  static std::string name() { return "InputFile"; }
  static std::string parse(std::string_view text) { return parseInputFile(text); }
  static std::vector<std::string> complete(std::string_view partial) {
    return completePath(partial);
  }
};

// An enumeration read by `parseEnumNormalized`; its specialisation supplies
// the name.
template <NamedEnum E>
struct EnumOptionType : SingleValueType<E> {
  static E parse(std::string_view text) { return parseEnumNormalized<E>(text); }
  static std::vector<std::string> complete(std::string_view partial) {
    return completeEnumNames<E>(partial);
  }
};

template <class T>
struct OptionType<Opt<T>> {
  using Value = Opt<OptionValue<T>>;
  static constexpr bool requiresInput = false;
  static constexpr bool acceptsMultipleValues = false;
  static std::string name() { return "Option[" + OptionType<T>::name() + "]"; }
  static Value parse(std::string_view text) { return some(OptionType<T>::parse(text)); }
  static std::vector<std::string> complete(std::string_view partial) {
    return OptionType<T>::complete(partial);
  }
};

template <class T>
struct OptionType<std::vector<T>> {
  using Element = OptionValue<T>;
  using Value = std::vector<Element>;
  static constexpr bool requiresInput = false;
  static constexpr bool acceptsMultipleValues = true;
  static std::string name() { return "seq[" + OptionType<T>::name() + "]"; }
  // One element: each occurrence of the option adds one.
  static Element parse(std::string_view text) { return OptionType<T>::parse(text); }
  static std::vector<std::string> complete(std::string_view) { return {}; }
};

template <class T>
struct IsListOption : std::false_type {};
template <class T>
struct IsListOption<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptionalOption : std::false_type {};
template <class T>
struct IsOptionalOption<Opt<T>> : std::true_type {};

// The parse that setters call: the type's parser, with any recoverable error
// it raises re-raised as a `ValueError` of the same message, so the loader
// sees one error class for every type.
template <class T>
auto parseCmdArgAux(std::string_view text) {
  try {
    return OptionType<T>::parse(text);
  } catch (const ValueError&) {
    throw;
  } catch (const CatchableError& e) {
    throw ValueError(e.msg());
  }
}

}  // namespace ravo::pendrasil
