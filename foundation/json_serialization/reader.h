// The typed JSON reader: reads JSON values straight into the caller's variables
// and records, never into a document tree. Records are filled through their
// field tables (RAVO_FIELDS, foundation/fields.h), matching member names against
// field names. Every problem raises a `JsonReaderError` leaf
// (foundation/serialization.h) carrying the line and column of the token being
// read: a lexing problem or a wrong token kind an `UnexpectedValueError` with
// the reason, an integer out of range an `IntOverflowError`, an undeclared
// member an `UnexpectedField`, a missing required field an
// `IncompleteObjectError`.
//
// `readValue` reads, by the target's type:
//   std::string        a string, at most `stringLengthLimit` decoded bytes
//   bool               true / false
//   integers           a number without fraction or exponent, within the type's
//                      range (and within +-(2^53 - 1) under `portableValues`)
//   float, double      any number
//   std::vector        an array, element by element
//   std::optional, Opt null gives an empty value, anything else the value
//   records            an object, member by member through the field table;
//                      a null member leaves its field unchanged and unread
// A type with a JSON form of its own declares
// `void readJsonValue(JsonReader& r, T& v)` where argument-dependent lookup
// finds it, and reads exactly one value through the reader.
//
// A reader lives for one document, on one thread; after a raise it is abandoned
// and a record being read may be partly filled.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/fields.h"
#include "foundation/json_serialization/lexer.h"
#include "foundation/results.h"

namespace ravo {

class JsonReader;

namespace json_detail {
template <class T>
struct OptionalTarget : std::false_type {};
template <class T>
struct OptionalTarget<std::optional<T>> : std::true_type {};
template <class T>
struct OptionalTarget<Opt<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class>
inline constexpr bool kUnreadable = false;

template <class T>
struct RecordReading;
}  // namespace json_detail

class JsonReader : public JsonLexer {
 public:
  using JsonLexer::JsonLexer;

  // The kind of the next token; raises on a lexing problem.
  JsonValueKind tokKind();
  std::string parseString();
  int64_t parseInt();
  bool parseBool();
  void parseNull();
  // Any value as compact JSON text: strings re-escaped, numbers as written,
  // no whitespace or comments.
  std::string parseAsString();
  void skipSingleJsValue();
  // Requires that nothing but whitespace (and comments, when allowed) follows
  // the value read.
  void finish();

  template <class T>
  void readValue(T& v) {
    using U = std::remove_cv_t<T>;
    if constexpr (requires { readJsonValue(*this, v); }) {
      readJsonValue(*this, v);
    } else if constexpr (std::is_same_v<U, std::string>) {
      v = parseString();
    } else if constexpr (std::is_same_v<U, bool>) {
      v = parseBool();
    } else if constexpr (std::is_same_v<U, char>) {
      static_assert(json_detail::kUnreadable<U>, "a char has no JSON form; read a text");
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      v = narrowInt<U>(parseInt());
    } else if constexpr (std::is_integral_v<U>) {
      v = parseUnsigned<U>();
    } else if constexpr (std::is_floating_point_v<U>) {
      v = static_cast<U>(parseFloat());
    } else if constexpr (json_detail::OptionalTarget<U>::value) {
      readOptional(v);
    } else if constexpr (json_detail::IsVector<U>::value) {
      if (tokKind() != JsonValueKind::Array)
        raiseUnexpectedValue(errorText(JsonErrorKind::ArrayStartExpected));
      walkArray([&] {
        v.emplace_back();
        readValue(v.back());
      });
      raiseOnErr();
    } else if constexpr (HasFields<U>) {
      readRecordValue(v);
    } else {
      static_assert(json_detail::kUnreadable<U>, "no JSON reader for this type");
    }
  }
  template <class T>
  T readValue() {
    T v{};
    readValue(v);
    return v;
  }

  // Fills `record` from an object through its field table.
  template <class T>
  requires HasFields<T>
  void readRecordValue(T& record);

  [[noreturn]] void raiseUnexpectedValue(std::string_view msg) const;
  [[noreturn]] void raiseIntOverflow(uint64_t absIntVal, bool isNegative) const;
  [[noreturn]] void raiseUnexpectedField(std::string_view field, std::string_view typeName) const;
  [[noreturn]] void raiseIncompleteObject(std::string_view typeName) const;

 private:
  void raiseOnErr() const {
    if (isErr()) [[unlikely]]
      raiseUnexpectedValue(errorText(err));
  }
  // The number at the next token, refusing fractions and exponents.
  NumberParts parseIntegerParts();
  double parseFloat();
  void appendValueText(std::string& out);

  template <class U>
  U narrowInt(int64_t v) const {
    if constexpr (!std::is_same_v<U, int64_t>) {
      if (v < std::numeric_limits<U>::min() || v > std::numeric_limits<U>::max())
        raiseIntOverflow(v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v),
                         v < 0);
    }
    return static_cast<U>(v);
  }
  template <class U>
  U parseUnsigned() {
    NumberParts n = parseIntegerParts();
    bool negative = n.sign == NumberSign::Minus && n.integer != 0;
    uint64_t limit =
        flags.has(JsonReaderFlag::portableValues) ? kMaxPortable : std::numeric_limits<U>::max();
    if (negative || n.integer > limit) raiseIntOverflow(n.integer, negative);
    return static_cast<U>(n.integer);
  }
  template <class T>
  void readOptional(std::optional<T>& v) {
    if (nextIsNull()) {
      v.reset();
    } else {
      readValue(v.emplace());
    }
  }
  template <class T>
  void readOptional(Opt<T>& v) {
    if (nextIsNull()) {
      v = none();
    } else {
      T inner{};
      readValue(inner);
      v = some(std::move(inner));
    }
  }
  // Consumes a null and returns true when the next value is one.
  bool nextIsNull() {
    if (tokKind() != JsonValueKind::Null) return false;
    parseNull();
    return true;
  }
  // Index of the field named `name`: searched from `expected` to the end, then
  // from the first field; a match in the first search moves `expected` past it.
  template <size_t N>
  static int findFieldIdx(const std::array<std::string_view, N>& names, std::string_view name,
                          size_t& expected) {
    for (size_t i = expected; i < N; ++i) {
      if (names[i] == name) {
        expected = i + 1;
        return static_cast<int>(i);
      }
    }
    for (size_t i = 0; i < expected && i < N; ++i)
      if (names[i] == name) return static_cast<int>(i);
    return -1;
  }

  static constexpr uint64_t kMaxPortable = (uint64_t{1} << 53) - 1;
  std::string name_;  // the member name being matched, reused across members
};

namespace json_detail {

template <class T, size_t I>
void readFieldAt(JsonReader& r, T& record) {
  r.readValue(record.*(std::get<I>(fieldTable<T>()).ptr));
}

// The constant tables of reading a record: names, one reader per field, and the
// set of required fields (those that are not optional).
template <class T>
struct RecordReading {
  static constexpr size_t N = fieldCount<T>;
  static_assert(N <= 64, "a record read from JSON has at most 64 fields");
  using Reader = void (*)(JsonReader&, T&);

  static constexpr std::array<std::string_view, N> names = fieldNames<T>();
  static constexpr std::array<Reader, N> readers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, N>{&readFieldAt<T, I>...};
  }
  (std::make_index_sequence<N>{});
  static constexpr uint64_t required = []<size_t... I>(std::index_sequence<I...>) {
    return ((OptionalTarget<FieldType<T, I>>::value ? uint64_t{0} : uint64_t{1} << I) | ... |
            uint64_t{0});
  }
  (std::make_index_sequence<N>{});
};

}  // namespace json_detail

template <class T>
requires HasFields<T>
void JsonReader::readRecordValue(T& record) {
  using Info = json_detail::RecordReading<T>;
  if (tokKind() != JsonValueKind::Object)
    raiseUnexpectedValue(errorText(JsonErrorKind::ObjectStartExpected));
  uint64_t readSet = 0;
  size_t expected = 0;
  walkObject([&] {
    name_.clear();
    scanString(name_, conf.stringLengthLimit);
    raiseOnErr();
    scanColon();
    raiseOnErr();
    if (tokKind() == JsonValueKind::Null) {
      parseNull();
      return;
    }
    int idx = findFieldIdx(Info::names, name_, expected);
    if (idx < 0) {
      if (!flags.has(JsonReaderFlag::allowUnknownFields))
        raiseUnexpectedField(name_, recordTypeName<T>());
      skipSingleJsValue();
      return;
    }
    Info::readers[static_cast<size_t>(idx)](*this, record);
    readSet |= uint64_t{1} << idx;
  });
  raiseOnErr();
  if (flags.has(JsonReaderFlag::requireAllFields) && (Info::required & readSet) != Info::required)
    raiseIncompleteObject(recordTypeName<T>());
}

// Reads one value of type T from the whole of `text`: nothing but whitespace
// may follow it.
template <class T>
T decodeJson(std::string_view text, JsonReaderFlags flags = {},
             const JsonReaderConf& conf = defaultJsonReaderConf) {
  JsonReader r(unsafeMemoryInput(text), flags, conf);
  T v{};
  r.readValue(v);
  r.finish();
  return v;
}

}  // namespace ravo
