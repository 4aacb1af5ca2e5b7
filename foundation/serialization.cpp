/*
 * Renders the serialization errors as text. Each `formatMsg` override builds its line from the
 * fields stored at construction plus the input name the caller passes, so an error needs no
 * knowledge of its source when raised. Errors that carry a line and column share the `position`
 * prefix.
 */
#include "foundation/serialization.h"

#include <array>

namespace ravo {

std::string toString(ExpectedTokenCategory c) {
  // Indexed by the enumerator's value, so the order must follow `ExpectedTokenCategory`:
  // `EnumName` is 4 and gives "enum value (string)".
  static constexpr std::array<std::string_view, 13> kTexts = {
      "value",
      "bool literal",
      "integer",
      "enum value (int / string)",
      "enum value (string)",
      "number",
      "string",
      "comma",
      "colon",
      "array start bracket",
      "array end bracker",
      "object start bracket",
      "object end bracket",
  };
  auto i = static_cast<size_t>(c);
  // A value outside the table becomes its number, so 13 gives "13".
  return i < kTexts.size() ? std::string(kTexts[i]) : std::to_string(i);
}

std::string SerializationError::formatMsg(std::string_view input) const {
  return "Serialisation error while processing " + std::string(input) + ":" + msg();
}

namespace {
// input(line, col)
std::string position(std::string_view input, int64_t line, int64_t col) {
  return std::string(input) + "(" + std::to_string(line) + ", " + std::to_string(col) + ")";
}
}  // namespace

std::string JsonReaderError::formatMsg(std::string_view input) const {
  return position(input, line, col) + " Error while reading json file: " + msg();
}

std::string UnexpectedField::formatMsg(std::string_view input) const {
  return position(input, line, col) + " Unexpected field '" + encounteredField +
         "' while deserializing " + deserializedType;
}

std::string UnexpectedTokenError::formatMsg(std::string_view input) const {
  return position(input, line, col) + " Unexpected token '" + toString(encountedToken) +
         "' in place of '" + toString(expectedToken) + "'";
}

std::string UnexpectedValueError::formatMsg(std::string_view input) const {
  // The message alone describes the problem here, so it follows the position without any fixed
  // wording.
  return position(input, line, col) + " " + msg();
}

std::string IntOverflowError::valueStr() const {
  // Sign and magnitude are kept apart so that integers beyond the signed 64-bit range still print
  // exactly; true with 5 gives "-5".
  return (isNegative ? "-" : "") + std::to_string(absIntVal);
}

std::string IntOverflowError::formatMsg(std::string_view input) const {
  return position(input, line, col) + " The value '" + valueStr() +
         "' is outside of the allowed range";
}

std::string GenericJsonReaderError::formatMsg(std::string_view input) const {
  // The inner exception contributes its name in brackets and then its message, which keeps the
  // original cause visible.
  return position(input, line, col) + " Exception encountered while deserializing '" +
         deserializedField + "': [" + errorName(innerException) + "] " + errorMsg(innerException);
}

std::string IncompleteObjectError::formatMsg(std::string_view input) const {
  return position(input, line, col) + " Not all required fields were specified when reading '" +
         objectType + "'";
}

std::string TomlError::formatMsg(std::string_view input) const {
  return std::string(input) + msg();
}

std::string TomlReaderError::formatMsg(std::string_view input) const {
  return position(input, line, col) + " Error while reading TOML file: " + msg();
}

std::string TomlFieldReadingError::formatMsg(std::string_view input) const {
  // A nested error renders itself through its own override, so the position shown is the nested
  // one; with a null `error` this object's own line and column are used.
  return error ? error->formatMsg(input) : TomlReaderError::formatMsg(input);
}

}  // namespace ravo
