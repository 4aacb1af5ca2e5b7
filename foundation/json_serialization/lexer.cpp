#include "foundation/json_serialization/lexer.h"

#include <array>

namespace ravo {

std::string_view errorText(JsonErrorKind kind) {
  static constexpr std::array<std::string_view, 43> kTexts = {
      "no error",
      "hex char expected (part of escape sequence)",
      "string expected",
      "':' expected",
      "',' expected",
      "']' expected",
      "'}' expected",
      "'[' expected",
      "'{' expected",
      R"('"' or "'" expected)",
      "number expected",
      "exponent too large",
      "unexpected end of file",
      "comment expected",
      "boolean value expected",
      "null value expected",
      "comment not allowed, please set 'allowComments' flag",
      "trailing comma not allowed, please set 'trailingComma' flag",
      "unicode surrogates must be followed by another unicode character",
      "number is outside the range of portable values",
      "not a customised integer",
      "not a customised quoted blob",
      "leading zero is not allowed in integer",
      "uint64 overflow detected",
      "max number of integer digits reached",
      "max number of fraction digits reached",
      "max number of exponent digits reached",
      "invalid boolean value",
      "invalid null value",
      "max number of string chars reached, please set `stringLengthLimit` to overrride",
      R"(please set `escapeHex` flag to allow \xHH escape mode)",
      "unsupported escape char, set `relaxedEscape` flag to override",
      "fraction number must be preceded by number, set `leadingFraction` to override",
      "unknown character",
      "max depth of nested structure reached, please set `nestedDepthLimit` to override",
      "max number of array elements reached, please set `arrayElementsLimit` to override",
      "max number of object members reached, please set `objectMembersLimit` to override",
      "first array/table element missing",
      "fraction number should have at least one fractional digit",
      "integer with positive sign is not allowed, please set `integerPositiveSign` to override",
      "json value expected, got comma",
      "control character x00-x1F must be escaped",
      "invalid integer value",
  };
  auto i = static_cast<size_t>(kind);
  return i < kTexts.size() ? kTexts[i] : "unknown error";
}

// ---- whitespace and comments ----

void JsonLexer::handleLF() {
  ++stream.span().startAddr;
  newLine();
}

void JsonLexer::handleCR() {
  auto& s = stream.span();
  ++s.startAddr;
  if (s.atEnd()) return;  // a CR as the last byte ends no line
  if (*s.startAddr == '\n') ++s.startAddr;
  newLine();
}

void JsonLexer::skipWhitespaceSlow() {
  auto& s = stream.span();
  while (!s.atEnd()) {
    uint8_t c = *s.startAddr;
    if (c == ' ' || c == '\t') {
      ++s.startAddr;
    } else if (c == '\n') {
      handleLF();
    } else if (c == '\r') {
      handleCR();
    } else if (c == '/') {
      tokenStart = stream.pos();
      if (!flags.has(JsonReaderFlag::allowComments))
        return setErr(JsonErrorKind::CommentNotAllowed);
      ++s.startAddr;
      if (s.atEnd()) return setErr(JsonErrorKind::UnexpectedEof);
      c = *s.startAddr++;
      if (c == '/') {
        // Up to and including the line end; the end of input ends it too.
        for (;;) {
          if (s.atEnd()) return;
          c = *s.startAddr;
          if (c == '\n') {
            handleLF();
            break;
          }
          if (c == '\r') {
            handleCR();
            break;
          }
          ++s.startAddr;
        }
      } else if (c == '*') {
        for (;;) {
          if (s.atEnd()) return;  // an unclosed comment ends the skipping
          c = *s.startAddr;
          if (c == '\n') {
            handleLF();
          } else if (c == '\r') {
            handleCR();
          } else {
            ++s.startAddr;
            if (c == '*') {
              if (s.atEnd()) return setErr(JsonErrorKind::UnexpectedEof);
              if (*s.startAddr == '/') {
                ++s.startAddr;
                break;
              }
            }
          }
        }
      } else {
        return setErr(JsonErrorKind::CommentExpected);
      }
    } else {
      return;
    }
  }
}

// ---- tokens ----

JsonValueKind JsonLexer::tokKind() {
  uint8_t c = nonws();
  if (isErr()) return JsonValueKind::String;
  if (!atEnd()) {
    switch (c) {
      case '"':
        return JsonValueKind::String;
      case '-':
      case '+':
      case '.':
      case '0' ... '9':
        return JsonValueKind::Number;
      case '{':
        return JsonValueKind::Object;
      case '[':
        return JsonValueKind::Array;
      case 't':
      case 'f':
        return JsonValueKind::Bool;
      case 'n':
        return JsonValueKind::Null;
      default:
        break;
    }
  }
  setErr(JsonErrorKind::UnknownChar);
  return JsonValueKind::String;
}

int JsonLexer::hexCharValue(uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
template <class T>
bool scanHexDigits(JsonLexer& lx, int count, T& out, JsonErrorKind& err) {
  auto& s = lx.stream.span();
  T v = 0;
  for (int i = 0; i < count; ++i) {
    if (s.atEnd()) {
      err = JsonErrorKind::UnexpectedEof;
      return false;
    }
    int d = JsonLexer::hexCharValue(*s.startAddr);
    if (d < 0) {
      err = JsonErrorKind::HexCharExpected;
      return false;
    }
    ++s.startAddr;
    v = static_cast<T>(v * 16 + d);
  }
  out = v;
  return true;
}
}  // namespace

void JsonLexer::scanHex(uint8_t& out) {
  JsonErrorKind e{};
  if (!scanHexDigits(*this, 2, out, e)) setErr(e);
}

void JsonLexer::scanHexRune(uint32_t& out) {
  JsonErrorKind e{};
  if (!scanHexDigits(*this, 4, out, e)) setErr(e);
}

void JsonLexer::scanBool(bool& out) {
  static constexpr std::string_view kTrue = "true", kFalse = "false";
  auto& s = stream.span();
  std::string_view word = !s.atEnd() && *s.startAddr == 'f' ? kFalse : kTrue;
  for (char w : word) {
    if (s.atEnd() || *s.startAddr != static_cast<uint8_t>(w))
      return setErr(JsonErrorKind::InvalidBool);
    ++s.startAddr;
  }
  out = word == kTrue;
}

void JsonLexer::scanNull() {
  auto& s = stream.span();
  for (char w : std::string_view("null")) {
    if (s.atEnd() || *s.startAddr != static_cast<uint8_t>(w))
      return setErr(JsonErrorKind::InvalidNull);
    ++s.startAddr;
  }
}

NumberSign JsonLexer::scanSign() {
  auto& s = stream.span();
  if (s.atEnd()) return NumberSign::NoSign;
  if (*s.startAddr == '-') {
    ++s.startAddr;
    return NumberSign::Minus;
  }
  if (*s.startAddr == '+') {
    ++s.startAddr;
    return NumberSign::Plus;
  }
  return NumberSign::NoSign;
}

// ---- strings ----

namespace {

// Bytes that stand for themselves inside a string: not the quote, not the
// backslash, not a control byte.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 256; ++b) t[b] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Appends decoded bytes, or only counts them.
struct CountSink {
  void append(const uint8_t*, size_t) {}
};
struct TextSink {
  std::string& s;
  void append(const uint8_t* p, size_t n) { s.append(reinterpret_cast<const char*>(p), n); }
};

int utf8Encode(uint32_t cp, uint8_t out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

template <class Sink>
void JsonLexer::scanStringImpl(Sink* dest, int64_t limit) {
  auto& s = stream.span();
  ++s.startAddr;  // the opening quote
  int64_t count = 0;
  // Adds decoded bytes within the limit; false (with the error set) beyond it.
  auto add = [&](const uint8_t* p, int64_t n) {
    if (limit > 0 && count + n > limit) {
      setErr(JsonErrorKind::StringLengthLimit);
      return false;
    }
    count += n;
    dest->append(p, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    const uint8_t* run = s.startAddr;
    const uint8_t* p = run;
    while (p != s.endAddr && kPlainStringByte[*p]) ++p;
    if (p != run) {
      if (limit > 0 && count + (p - run) > limit) {
        // Consumed up to and including the byte beyond the limit.
        s.startAddr = run + (limit - count) + 1;
        return setErr(JsonErrorKind::StringLengthLimit);
      }
      count += p - run;
      dest->append(run, static_cast<size_t>(p - run));
      s.startAddr = p;
    }
    if (s.atEnd()) return setErr(JsonErrorKind::UnexpectedEof);
    uint8_t c = *s.startAddr++;
    if (c == '"') return;
    if (c != '\\') {
      return setErr(c == '\n' || c == '\r' ? JsonErrorKind::QuoteExpected
                                           : JsonErrorKind::ControlCharacter);
    }
    if (s.atEnd()) return setErr(JsonErrorKind::UnexpectedEof);
    uint8_t e = *s.startAddr++;
    uint8_t byte;
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case '\'':
        byte = e;
        break;
      case 'b':
        byte = 0x08;
        break;
      case 'f':
        byte = 0x0C;
        break;
      case 'n':
        byte = 0x0A;
        break;
      case 'r':
        byte = 0x0D;
        break;
      case 't':
        byte = 0x09;
        break;
      case 'v':
        byte = 0x0B;
        break;
      case '0':
        byte = 0x00;
        break;
      case 'x':
        if (!flags.has(JsonReaderFlag::escapeHex))
          return setErr(JsonErrorKind::EscapeHexNotAllowed);
        scanHex(byte);
        if (isErr()) return;
        break;
      case 'u': {
        uint32_t u = 0;
        scanHexRune(u);
        if (isErr()) return;
        uint8_t utf8[4];
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (s.atEnd()) return setErr(JsonErrorKind::UnexpectedEof);
          if (*s.startAddr != '\\') return setErr(JsonErrorKind::OrphanSurrogate);
          ++s.startAddr;
          if (s.atEnd()) return setErr(JsonErrorKind::UnexpectedEof);
          if (*s.startAddr != 'u') return setErr(JsonErrorKind::OrphanSurrogate);
          ++s.startAddr;
          uint32_t v = 0;
          scanHexRune(v);
          if (isErr()) return;
          if (v >= 0xDC00 && v <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
          } else {
            // Not a pair: keep both code units rather than lose the second.
            if (!add(utf8, utf8Encode(u, utf8))) return;
            u = v;
          }
        }
        if (!add(utf8, utf8Encode(u, utf8))) return;
        continue;
      }
      default:
        if (!flags.has(JsonReaderFlag::relaxedEscape))
          return setErr(JsonErrorKind::UnsupportedEscape);
        byte = e;
        break;
    }
    if (!add(&byte, 1)) return;
  }
}

void JsonLexer::scanString(std::string& dest, int64_t limit) {
  TextSink sink{dest};
  scanStringImpl(&sink, limit);
}

void JsonLexer::skipString(int64_t limit) {
  CountSink sink;
  scanStringImpl(&sink, limit);
}

// ---- numbers ----

namespace {

enum Part { kInteger, kFraction, kExponent };

// Keeps the values of the integer and exponent digits and the fraction text.
struct ValueDest {
  NumberParts& n;
  JsonErrorKind overflow = JsonErrorKind::NoError;
  void sign(NumberSign s) { n.sign = s; }
  void dot() {}
  void exponentMark(uint8_t) { n.hasExponent = true; }
  void exponentSign(NumberSign s) { n.exponentSign = s; }
  // False when the value would overflow 64 bits; it is then the largest value.
  bool digit(int part, uint8_t c) {
    if (part == kFraction) {
      n.fraction += static_cast<char>(c);
      return true;
    }
    uint64_t& v = part == kInteger ? n.integer : n.exponent;
    uint64_t d = c - '0';
    if (v > (UINT64_MAX - d) / 10) {
      v = UINT64_MAX;
      return false;
    }
    v = v * 10 + d;
    return true;
  }
};

// Keeps the number as written.
struct TextDest {
  std::string& s;
  void sign(NumberSign v) {
    if (v != NumberSign::NoSign) s += v == NumberSign::Minus ? '-' : '+';
  }
  void dot() { s += '.'; }
  void exponentMark(uint8_t c) { s += static_cast<char>(c); }
  void exponentSign(NumberSign v) { sign(v); }
  bool digit(int, uint8_t c) {
    s += static_cast<char>(c);
    return true;
  }
};

struct SkipDest {
  void sign(NumberSign) {}
  void dot() {}
  void exponentMark(uint8_t) {}
  void exponentSign(NumberSign) {}
  bool digit(int, uint8_t) { return true; }
};

}  // namespace

template <class Dest>
void JsonLexer::scanInt(Dest& dest, int part, int64_t limit, JsonErrorKind limitErr) {
  auto& s = stream.span();
  for (int64_t k = 1; !s.atEnd() && isDigit(*s.startAddr); ++k) {
    if (k > 1 && k > limit) return setErr(limitErr);
    if (!dest.digit(part, *s.startAddr)) return setErr(JsonErrorKind::U64Overflow);
    ++s.startAddr;
  }
}

template <class Dest>
void JsonLexer::scanNumberImpl(Dest& dest) {
  auto& s = stream.span();
  NumberSign sign = scanSign();
  if (sign == NumberSign::Plus && !flags.has(JsonReaderFlag::integerPositiveSign))
    return setErr(JsonErrorKind::PositiveSignNotAllowed);
  dest.sign(sign);
  if (s.atEnd()) return setErr(JsonErrorKind::NumberExpected);
  bool fractionFollows = false;
  if (*s.startAddr == '.') {
    if (!flags.has(JsonReaderFlag::leadingFraction))
      return setErr(JsonErrorKind::LeadingFractionNotAllowed);
    ++s.startAddr;
    dest.dot();
    if (s.atEnd()) return setErr(JsonErrorKind::NumberExpected);
    fractionFollows = true;
  } else {
    if (!isDigit(*s.startAddr)) return setErr(JsonErrorKind::NumberExpected);
    if (*s.startAddr == '0') {
      dest.digit(kInteger, *s.startAddr++);
      if (!s.atEnd() && isDigit(*s.startAddr)) return setErr(JsonErrorKind::LeadingZero);
    } else {
      scanInt(dest, kInteger, conf.integerDigitsMax, JsonErrorKind::IntDigitsLimit);
      if (isErr()) return;
    }
    if (s.atEnd()) return;
    if (*s.startAddr == '.') {
      ++s.startAddr;
      dest.dot();
      if (s.atEnd()) return setErr(JsonErrorKind::EmptyFraction);
      fractionFollows = true;
    }
  }
  if (fractionFollows) {
    if (!isDigit(*s.startAddr)) return setErr(JsonErrorKind::EmptyFraction);
    scanInt(dest, kFraction, conf.fractionDigitsMax, JsonErrorKind::FractionDigitsLimit);
    if (isErr()) return;
  }
  if (s.atEnd() || (*s.startAddr != 'e' && *s.startAddr != 'E')) return;
  dest.exponentMark(*s.startAddr++);
  if (s.atEnd()) return setErr(JsonErrorKind::NumberExpected);
  NumberSign expSign = scanSign();
  dest.exponentSign(expSign);
  if (s.atEnd() || !isDigit(*s.startAddr)) return setErr(JsonErrorKind::NumberExpected);
  scanInt(dest, kExponent, conf.exponentDigitsMax, JsonErrorKind::ExponentDigitsLimit);
}

void JsonLexer::scanNumber(NumberParts& dest) {
  ValueDest d{dest};
  scanNumberImpl(d);
}

void JsonLexer::scanNumber(std::string& text) {
  TextDest d{text};
  scanNumberImpl(d);
}

void JsonLexer::skipNumber() {
  SkipDest d;
  scanNumberImpl(d);
}

// ---- nested values ----

JsonLexer::Step JsonLexer::nextElement(uint8_t closer, JsonErrorKind eofError, int64_t count) {
  uint8_t c = nonws();
  if (isErr()) return Step::Stop;
  if (atEnd()) {
    setErr(eofError);
    return Step::Stop;
  }
  if (c == closer) return Step::Close;
  if (c == ',') {
    if (count == 0) {
      setErr(JsonErrorKind::MissingFirstElement);
      return Step::Stop;
    }
    ++stream.span().startAddr;
    c = nonws();
    if (isErr()) return Step::Stop;
    if (!atEnd() && c == closer) {
      if (flags.has(JsonReaderFlag::trailingComma)) return Step::Close;
      setErr(JsonErrorKind::TrailingComma);
      return Step::Stop;
    }
    if (!atEnd() && c == ',') {
      setErr(JsonErrorKind::ValueExpected);
      return Step::Stop;
    }
    return Step::Element;
  }
  if (count > 0) {
    setErr(JsonErrorKind::CommaExpected);
    return Step::Stop;
  }
  return Step::Element;
}

void JsonLexer::scanValue() {
  uint8_t c = nonws();
  if (isErr()) return;
  if (atEnd()) return setErr(JsonErrorKind::UnknownChar);
  switch (c) {
    case '"':
      return skipString(conf.stringLengthLimit);
    case '+':
    case '-':
    case '.':
    case '0' ... '9':
      return skipNumber();
    case '[':
      return scanArray();
    case '{':
      return scanObject();
    case 't':
    case 'f': {
      bool b;
      return scanBool(b);
    }
    case 'n':
      return scanNull();
    default:
      return setErr(JsonErrorKind::UnknownChar);
  }
}

void JsonLexer::scanArray() {
  walkArray([this] { scanValue(); });
}

void JsonLexer::scanObject() {
  walkObject([this] {
    skipString(conf.stringLengthLimit);
    if (isErr()) return;
    scanColon();
    if (isErr()) return;
    scanValue();
  });
}

}  // namespace ravo
