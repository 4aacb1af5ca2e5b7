// The JSON lexer: the token layer under the typed reader
// (foundation/json_serialization/reader.h). It works straight on an
// `InputStream` over the received bytes, skips whitespace and (when allowed)
// comments while counting lines and columns, classifies tokens and scans
// strings, numbers, literals and nested values under the configured flags and
// limits, into a destination or only to check and skip them.
//
// The lexer never raises: the first problem is recorded in `err` and every scan
// stops at its next check; the reader turns it into a positioned error. A lexer
// lives for one document on one thread, and the caller keeps the input bytes
// alive while it is used.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "foundation/serialization.h"
#include "foundation/streams.h"

namespace ravo {

// Bit numbers in `JsonReaderFlags`.
enum class JsonReaderFlag : uint8_t {
  allowUnknownFields = 0,   // records skip members they do not declare
  requireAllFields = 1,     // records refuse objects without all required fields
  escapeHex = 2,            // "\xHH" escapes are accepted
  relaxedEscape = 3,        // an unlisted escaped character stands for itself
  portableValues = 4,       // integers must lie within +-(2^53 - 1)
  trailingComma = 5,        // a comma may stand before "]" or "}"
  allowComments = 6,        // "//" and "/* */" comments are whitespace
  leadingFraction = 7,      // a number may start with "."
  integerPositiveSign = 8,  // a number may start with "+"
};

class JsonReaderFlags {
 public:
  constexpr JsonReaderFlags() = default;
  constexpr JsonReaderFlags(std::initializer_list<JsonReaderFlag> flags) {
    for (auto f : flags) bits_ |= static_cast<uint16_t>(1u << static_cast<unsigned>(f));
  }
  static constexpr JsonReaderFlags fromBits(uint16_t bits) noexcept {
    JsonReaderFlags f;
    f.bits_ = bits;
    return f;
  }
  constexpr bool has(JsonReaderFlag f) const noexcept {
    return (bits_ >> static_cast<unsigned>(f)) & 1u;
  }
  constexpr uint16_t bits() const noexcept { return bits_; }

 private:
  uint16_t bits_ = 0;
};

// Limits of one reader. For the depth, count and string limits 0 means none.
struct JsonReaderConf {
  int64_t nestedDepthLimit = 512;   // nesting depth of arrays and objects
  int64_t arrayElementsLimit = 0;   // elements of one array
  int64_t objectMembersLimit = 0;   // members of one object
  int64_t integerDigitsMax = 128;   // digits of the integer part of a number
  int64_t fractionDigitsMax = 128;  // digits of the fraction part
  int64_t exponentDigitsMax = 32;   // digits of the exponent
  int64_t stringLengthLimit = 0;    // bytes of one decoded string
};
inline constexpr JsonReaderConf defaultJsonReaderConf{};

enum class JsonErrorKind : uint8_t {
  NoError,
  HexCharExpected,
  StringExpected,
  ColonExpected,
  CommaExpected,
  ArrayEndExpected,
  ObjectEndExpected,
  ArrayStartExpected,
  ObjectStartExpected,
  QuoteExpected,
  NumberExpected,
  ExponentTooLarge,
  UnexpectedEof,
  CommentExpected,
  BoolExpected,
  NullExpected,
  CommentNotAllowed,
  TrailingComma,
  OrphanSurrogate,
  NonPortableInt,
  CustomIntExpected,
  CustomBlobExpected,
  LeadingZero,
  U64Overflow,
  IntDigitsLimit,
  FractionDigitsLimit,
  ExponentDigitsLimit,
  InvalidBool,
  InvalidNull,
  StringLengthLimit,
  EscapeHexNotAllowed,
  UnsupportedEscape,
  LeadingFractionNotAllowed,
  UnknownChar,
  NestedDepthLimit,
  ArrayElementsLimit,
  ObjectMembersLimit,
  MissingFirstElement,
  EmptyFraction,
  PositiveSignNotAllowed,
  ValueExpected,
  ControlCharacter,
  InvalidInt,
};
// The text that error messages show for the kind.
std::string_view errorText(JsonErrorKind kind);
inline std::string toString(JsonErrorKind kind) {
  return std::string(errorText(kind));
}

enum class NumberSign : uint8_t { NoSign, Plus, Minus };

// A number scanned for its value.
struct NumberParts {
  NumberSign sign = NumberSign::NoSign;
  uint64_t integer = 0;  // value of the integer digits
  std::string fraction;  // the fraction digits
  bool hasExponent = false;
  NumberSign exponentSign = NumberSign::NoSign;
  uint64_t exponent = 0;  // value of the exponent digits
};

class JsonLexer {
 public:
  explicit JsonLexer(InputStream stream, JsonReaderFlags flags = {},
                     const JsonReaderConf& conf = defaultJsonReaderConf)
      : stream(stream), flags(flags), conf(conf) {}

  InputStream stream;
  JsonErrorKind err = JsonErrorKind::NoError;
  JsonReaderFlags flags;
  JsonReaderConf conf;
  int64_t line = 1;         // current line, from 1
  int64_t lineStart = 0;    // stream position of the current line's first byte
  int64_t tokenStart = -1;  // stream position of the current token
  int64_t depth = 0;        // arrays and objects being scanned

  bool isErr() const noexcept { return err != JsonErrorKind::NoError; }
  // 1-based column of the current token, in bytes.
  int64_t tokenStartCol() const noexcept { return tokenStart + 1 - lineStart; }
  // True when the input has no byte left.
  bool atEnd() const noexcept { return stream.span().atEnd(); }

  // Consumes whitespace, line ends and (when allowed) comments.
  void skipWhitespace() {
    auto& s = stream.span();
    while (s.startAddr != s.endAddr) {
      uint8_t c = *s.startAddr;
      if (c == ' ' || c == '\t') {
        ++s.startAddr;
      } else if (c == '\n' || c == '\r' || c == '/') {
        skipWhitespaceSlow();
        return;
      } else {
        return;
      }
    }
  }
  // Consumes an LF and starts a new line.
  void handleLF();
  // Skips whitespace, marks the token start and returns its first byte without
  // consuming it; 0 at the end of the input.
  uint8_t nonws() {
    skipWhitespace();
    if (isErr()) [[unlikely]]
      return 0;  // the position of the faulty comment stays the token's
    tokenStart = stream.pos();
    return atEnd() ? 0 : *stream.span().startAddr;
  }
  // The kind of the next token; on an error `String` with `err` set.
  JsonValueKind tokKind();
  // Consumes and returns the next byte; 0 at the end of the input.
  uint8_t next() {
    auto& s = stream.span();
    return s.atEnd() ? 0 : *s.startAddr++;
  }

  static bool isDigit(uint8_t c) noexcept { return static_cast<unsigned>(c - '0') < 10u; }
  // 0..15 for a hexadecimal digit, -1 otherwise.
  static int hexCharValue(uint8_t c) noexcept;
  // Two, or four, hexadecimal digits.
  void scanHex(uint8_t& out);
  void scanHexRune(uint32_t& out);

  void scanBool(bool& out);
  void scanNull();
  NumberSign scanSign();
  // A string, positioned on its opening quote, decoded into `dest` (appended);
  // at most `limit` decoded bytes when `limit` is above 0.
  void scanString(std::string& dest, int64_t limit);
  void skipString(int64_t limit);
  // A number, positioned on its first byte: its values, its text as written,
  // or only checked.
  void scanNumber(NumberParts& dest);
  void scanNumber(std::string& text);
  void skipNumber();
  // One complete value of any kind, checked and skipped; `scanArray` and
  // `scanObject` are positioned on the opening bracket.
  void scanValue();
  void scanArray();
  void scanObject();
  // The ":" after a member name.
  void scanColon() {
    if (nonws() != ':' || atEnd()) {
      setErr(JsonErrorKind::ColonExpected);
      return;
    }
    ++stream.span().startAddr;
  }

  // Walks an array, positioned on "[": `element()` is called positioned on each
  // element's first token and must consume the element. Depth, the element
  // limit and the comma rules are applied here; the walk stops at the first
  // error.
  template <class F>
  void walkArray(F&& element) {
    walkContainer(']', JsonErrorKind::ArrayEndExpected, false, conf.arrayElementsLimit,
                  JsonErrorKind::ArrayElementsLimit, element);
  }

  // Walks an object, positioned on "{": `member()` is called positioned on each
  // member's opening quote and must consume the name, the colon and the value.
  template <class F>
  void walkObject(F&& member) {
    walkContainer('}', JsonErrorKind::ObjectEndExpected, true, conf.objectMembersLimit,
                  JsonErrorKind::ObjectMembersLimit, member);
  }

 protected:
  void setErr(JsonErrorKind kind) noexcept {
    if (!isErr()) err = kind;
  }

 private:
  void skipWhitespaceSlow();
  // Counts a line end that was just consumed.
  void newLine() {
    ++line;
    lineStart = tokenStart = stream.pos();
  }
  // Consumes a CR and the LF after it, counting one line (none when the CR is
  // the last byte).
  void handleCR();
  bool enterNested() {
    if (++depth > conf.nestedDepthLimit && conf.nestedDepthLimit > 0) {
      setErr(JsonErrorKind::NestedDepthLimit);
      return false;
    }
    return true;
  }
  template <class F>
  void walkContainer(uint8_t closer, JsonErrorKind eofError, bool members, int64_t limit,
                     JsonErrorKind limitError, F& item) {
    if (!enterNested()) return;
    ++stream.span().startAddr;
    for (int64_t count = 0;;) {
      Step step = nextElement(closer, eofError, count);
      if (step == Step::Stop) return;
      if (step == Step::Close) break;
      if (members && (atEnd() || *stream.span().startAddr != '"'))
        return setErr(JsonErrorKind::StringExpected);
      if (++count > limit && limit > 0) return setErr(limitError);
      item();
      if (isErr()) return;
    }
    ++stream.span().startAddr;
    --depth;
  }

  enum class Step : uint8_t { Element, Close, Stop };
  // The separator rules of a container after `count` elements: consumes the
  // comma before the next element, and tells whether an element follows, the
  // container closes (the lexer is then on `closer`) or an error stopped it.
  Step nextElement(uint8_t closer, JsonErrorKind eofError, int64_t count);

  template <class Sink>
  void scanStringImpl(Sink* dest, int64_t limit);
  template <class Dest>
  void scanNumberImpl(Dest& dest);
  template <class Dest>
  void scanInt(Dest& dest, int part, int64_t limit, JsonErrorKind limitErr);
};

}  // namespace ravo
