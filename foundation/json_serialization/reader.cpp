/*
 * Turns the lexer's tokens into typed values and raised errors. The lexer leaves a problem in
 * `err`, so the parse methods check the token kind, scan, and call `raiseOnErr` before a result is
 * returned. `readValue` in the header builds on the scalar parsers, while `parseAsString` walks a
 * whole value recursively and appends it as compact text to one output string. Reading moves
 * forward through one stream, so `finish` belongs after the last value.
 */
#include "foundation/json_serialization/reader.h"

#include <charconv>

namespace ravo {

void JsonReader::raiseUnexpectedValue(std::string_view msg) const {
  throw UnexpectedValueError(line, tokenStartCol(), std::string(msg));
}

void JsonReader::raiseIntOverflow(uint64_t absIntVal, bool isNegative) const {
  throw IntOverflowError(line, tokenStartCol(), isNegative, absIntVal);
}

void JsonReader::raiseUnexpectedField(std::string_view field, std::string_view typeName) const {
  throw UnexpectedField(line, tokenStartCol(), std::string(field), std::string(typeName));
}

void JsonReader::raiseIncompleteObject(std::string_view typeName) const {
  throw IncompleteObjectError(line, tokenStartCol(), std::string(typeName));
}

// Hides the lexer's method of the same name, so a lexing problem met at the next token raises here
// and callers can compare kinds without looking at `err`.
JsonValueKind JsonReader::tokKind() {
  JsonValueKind k = JsonLexer::tokKind();
  raiseOnErr();
  return k;
}

std::string JsonReader::parseString() {
  if (tokKind() != JsonValueKind::String)
    raiseUnexpectedValue(errorText(JsonErrorKind::StringExpected));
  std::string s;
  scanString(s, conf.stringLengthLimit);
  raiseOnErr();
  return s;
}

NumberParts JsonReader::parseIntegerParts() {
  if (tokKind() != JsonValueKind::Number)
    raiseUnexpectedValue(errorText(JsonErrorKind::NumberExpected));
  NumberParts n;
  scanNumber(n);
  raiseOnErr();
  // An exponent would change the value, so it is refused like a fraction.
  if (!n.fraction.empty() || n.hasExponent)
    raiseUnexpectedValue(errorText(JsonErrorKind::InvalidInt));
  return n;
}

int64_t JsonReader::parseInt() {
  NumberParts n = parseIntegerParts();
  bool portable = flags.has(JsonReaderFlag::portableValues);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (n.sign != NumberSign::Minus) {
    if (n.integer > (portable ? kMaxPortable : kMax)) raiseIntOverflow(n.integer, false);
    return static_cast<int64_t>(n.integer);
  }
  // The negative side reaches one further: magnitude 9223372036854775808 equals kMax + 1 and
  // passes. Subtracting it from zero in unsigned arithmetic avoids the signed overflow that
  // negating it as int64_t would cause. The portable limit is the same for both signs.
  if (n.integer > (portable ? kMaxPortable : kMax + 1)) raiseIntOverflow(n.integer, true);
  return static_cast<int64_t>(uint64_t{0} - n.integer);
}

double JsonReader::parseFloat() {
  if (tokKind() != JsonValueKind::Number)
    raiseUnexpectedValue(errorText(JsonErrorKind::NumberExpected));
  std::string text;
  scanNumber(text);
  raiseOnErr();
  const char* first = text.data();
  // `std::from_chars` accepts a leading minus but not a plus, so a plus is stepped over.
  if (*first == '+') ++first;
  double v = 0;
  auto res = std::from_chars(first, text.data() + text.size(), v);
  if (res.ec != std::errc()) raiseUnexpectedValue("number is outside the range of float values");
  return v;
}

bool JsonReader::parseBool() {
  if (tokKind() != JsonValueKind::Bool)
    raiseUnexpectedValue(errorText(JsonErrorKind::BoolExpected));
  bool v = false;
  scanBool(v);
  raiseOnErr();
  return v;
}

void JsonReader::parseNull() {
  if (tokKind() != JsonValueKind::Null)
    raiseUnexpectedValue(errorText(JsonErrorKind::NullExpected));
  scanNull();
  raiseOnErr();
}

void JsonReader::skipSingleJsValue() {
  scanValue();
  raiseOnErr();
}

void JsonReader::finish() {
  skipWhitespace();
  raiseOnErr();
  if (!atEnd()) {
    // Moves the token start to the first leftover character, so the reported column points there
    // and not at the last token read.
    tokenStart = stream.pos();
    raiseUnexpectedValue("trailing characters after the JSON value");
  }
}

namespace {
// The escaping of re-written strings: two-letter escapes for the usual
// controls, \u00XX for the others.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative without this cast and pass the
    // `c < 0x20` test, breaking UTF-8 text.
    auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\u000b";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}
}  // namespace

void JsonReader::appendValueText(std::string& out) {
  switch (tokKind()) {
    case JsonValueKind::String:
      appendEscaped(out, parseString());
      break;
    case JsonValueKind::Number:
      scanNumber(out);
      raiseOnErr();
      break;
    case JsonValueKind::Bool:
      out += parseBool() ? "true" : "false";
      break;
    case JsonValueKind::Null:
      parseNull();
      out += "null";
      break;
    case JsonValueKind::Array: {
      out += '[';
      // Local to this call, so each nesting level places its own commas: in [[1,2],3] the inner
      // array leaves the outer flag alone.
      bool first = true;
      walkArray([&] {
        if (!first) out += ',';
        first = false;
        appendValueText(out);
      });
      raiseOnErr();
      out += ']';
      break;
    }
    case JsonValueKind::Object: {
      out += '{';
      bool first = true;
      walkObject([&] {
        if (!first) out += ',';
        first = false;
        // A member name takes the same path as a string value: decoded, held to
        // `stringLengthLimit` and escaped again.
        appendEscaped(out, parseString());
        scanColon();
        raiseOnErr();
        out += ':';
        appendValueText(out);
      });
      raiseOnErr();
      out += '}';
      break;
    }
  }
}

std::string JsonReader::parseAsString() {
  std::string out;
  appendValueText(out);
  return out;
}

}  // namespace ravo
