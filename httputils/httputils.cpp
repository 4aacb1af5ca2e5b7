/*
 * Gives HTTP values their text and reads text back: status codes, methods, versions, dates, URL
 * escapes, media types and the Content-Type header. Enumerations are turned into text by using
 * their ordinal as an index into a constant table, so table order and enumerator order must stay
 * in step. Parsed request and response heads keep offsets rather than strings; one range-checked
 * helper turns such offsets into a view, and the public functions copy from it or compare against
 * it. Content-Type values go through a state machine that reads one byte at a time, with a wrapper
 * that turns its status into a result. No function here changes shared state.
 */
#include "httputils/httputils.h"

#include <array>
#include <ctime>

#include "foundation/errors.h"

namespace ravo {

namespace {

// `text` repeats the number in front of the reason phrase, so an edit to a row has to change both
// fields together.
struct CodeEntry {
  uint16_t number;
  const char* text;
};

// Indexed by the ordinal of `HttpCode`.
constexpr std::array<CodeEntry, 48> kCodes = {{
    {100, "100 Continue"},
    {101, "101 Switching Protocols"},
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {203, "203 Non-Authoritative Information"},
    {204, "204 No Content"},
    {205, "205 Reset Content"},
    {206, "206 Partial Content"},
    {207, "207 Multi-Status"},
    {300, "300 Multiple Choices"},
    {301, "301 Moved Permanently"},
    {302, "302 Found"},
    {303, "303 See Other"},
    {304, "304 Not Modified"},
    {305, "305 Use Proxy"},
    {307, "307 Temporary Redirect"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {405, "405 Method Not Allowed"},
    {406, "406 Not Acceptable"},
    {407, "407 Proxy Authentication Required"},
    {408, "408 Request Timeout"},
    {409, "409 Conflict"},
    {410, "410 Gone"},
    {411, "411 Length Required"},
    {412, "412 Precondition Failed"},
    {413, "413 Request Entity Too Large"},
    {414, "414 Request-URI Too Long"},
    {415, "415 Unsupported Media Type"},
    {416, "416 Requested Range Not Satisfiable"},
    {417, "417 Expectation Failed"},
    {418, "418 I'm a teapot"},
    {421, "421 Misdirected Request"},
    {422, "422 Unprocessable Entity"},
    {426, "426 Upgrade Required"},
    {428, "428 Precondition Required"},
    {429, "429 Too Many Requests"},
    {431, "431 Request Header Fields Too Large"},
    {451, "451 Unavailable For Legal Reasons"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
    {504, "504 Gateway Timeout"},
    {505, "505 HTTP Version Not Supported"},
}};

// Three-way comparison that ignores ASCII case: the first differing byte decides, and length only
// when one text is a prefix of the other. "text" against "TEXTS" gives -1.
int icmp(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The casts to unsigned make bytes from 0x80 up sort above ASCII on platforms where `char` is
    // signed.
    int d = static_cast<unsigned char>(toLowerAscii(a[i])) -
            static_cast<unsigned char>(toLowerAscii(b[i]));
    if (d != 0) return d;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The bytes of a piece, after checking that it lies inside the buffer.
std::string_view pieceOf(std::string_view buffer, HttpHeaderPart part) {
  // `e` is the index of the last byte, not one past it, so an empty piece has `e == s - 1`. This
  // must be answered before the assertion below, which demands `e >= s`. With s = 5 and e = 8 the
  // piece is 4 bytes.
  if (part.absent() || part.e == part.s - 1) return {};
  RAVO_ASSERT(part.e >= part.s && part.s >= 0 && part.e < static_cast<int64_t>(buffer.size()),
              "header part out of range");
  return buffer.substr(static_cast<size_t>(part.s), static_cast<size_t>(part.e - part.s + 1));
}

std::string_view asChars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Gives each byte a small class number. The sets don't overlap, so the order of the assignments
// doesn't matter. Bytes not named here keep 0: the double quote, backslash, angle brackets,
// braces, the remaining control bytes and all from 0x80 up. Tab and space share one class.
constexpr std::array<uint8_t, 256> makeHeadByteClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 'A'; b <= 'Z'; ++b) c[b] = 1;
  for (int b = 'a'; b <= 'z'; ++b) c[b] = 1;
  for (int b = '0'; b <= '9'; ++b) c[b] = 2;
  for (char b : std::string_view("!#$%&'*+-_~")) c[static_cast<uint8_t>(b)] = 3;
  for (char b : std::string_view("^`|")) c[static_cast<uint8_t>(b)] = 4;
  for (char b : std::string_view("(),;=?@[]")) c[static_cast<uint8_t>(b)] = 5;
  c['\r'] = 6;
  c['\n'] = 7;
  c[':'] = 8;
  c['/'] = 9;
  c['.'] = 10;
  c['\t'] = 11;
  c[' '] = 11;
  return c;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The builder is `constexpr` and takes no input, so the table is filled in before any dynamic
// initialiser runs and can be read from one.
const std::array<uint8_t, 256> HttpHeadByteClasses = makeHeadByteClasses();

// Decodes in a single pass, so the output of an escape is not decoded again: "%2541" becomes
// "%41". A '%' without two hex digits after it stays as it is: "a%20b+c%4" becomes "a b c%4".
// "%00" puts a NUL byte in the result.
std::string decodeUrl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Independent of the locale; bytes outside 'A' to 'Z', including those of UTF-8 sequences, come
// back unchanged.
char toLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

std::string toString(HttpMethod m) {
  static constexpr const char* kTexts[] = {"GET",   "POST",    "HEAD",    "PUT",   "DELETE",
                                           "TRACE", "OPTIONS", "CONNECT", "PATCH", "ERROR"};
  return kTexts[static_cast<size_t>(m)];
}

std::string toString(HttpVersion v) {
  // Ordinals 2 and 4 share one text, so the text alone does not tell which enumerator it came
  // from.
  static constexpr const char* kTexts[] = {"HTTP/0.9", "HTTP/1.1", "HTTP/1.0", "HTTP/2.0",
                                           "HTTP/1.0"};
  return kTexts[static_cast<size_t>(v)];
}

std::string toString(HttpCode c) {
  return kCodes[static_cast<size_t>(c)].text;
}

int toInt(HttpCode c) {
  return kCodes[static_cast<size_t>(c)].number;
}

// The row index found is the ordinal of the enumerator, the reverse of the lookup in `toInt`. A
// number without a row, such as 306, gives none.
Opt<HttpCode> toHttpCode(int64_t number) {
  for (size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i].number == number) return some(static_cast<HttpCode>(i));
  return none();
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names, indexed by `tm_wday` (0 is Sunday) and `tm_mon` (0 is January), keep the
  // date the same under any locale. The epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form fills the local `tm`, so concurrent calls don't share a result buffer.
  gmtime_r(&secs, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

std::string httpDate() {
  return httpDate(std::chrono::system_clock::now());
}

std::string toString(std::span<const uint8_t> buffer, HttpHeaderPart part) {
  return std::string(pieceOf(asChars(buffer), part));
}

std::string toString(std::string_view buffer, HttpHeaderPart part) {
  return std::string(pieceOf(buffer, part));
}

// Zero when the piece equals `text`, ignoring ASCII case. Length is compared before content, so
// the sign is not alphabetical order: "b" against "aa" gives -1. An absent part counts as empty
// and equals "".
int64_t compare(std::span<const uint8_t> buffer, HttpHeaderPart part, std::string_view text) {
  std::string_view piece = pieceOf(asChars(buffer), part);
  int64_t diff = static_cast<int64_t>(piece.size()) - static_cast<int64_t>(text.size());
  if (diff != 0) return diff;
  for (size_t i = 0; i < piece.size(); ++i) {
    int d = static_cast<unsigned char>(toLowerAscii(piece[i])) -
            static_cast<unsigned char>(toLowerAscii(text[i]));
    if (d != 0) return d;
  }
  return 0;
}

// An empty result stands for a head that did not parse as well as for one without a URL.
std::string uri(const HttpRequestHeader& head) {
  if (head.status != HttpStatus::Success || head.url.absent()) return "";
  return toString(std::span<const uint8_t>(head.data), head.url);
}

std::string reason(const HttpResponseHeader& head) {
  return reason(head, head.data);
}

// The offsets in `head.rsn` are applied to `buffer`, so it must hold the same bytes at the same
// positions as the data the head was parsed from.
std::string reason(const HttpResponseHeader& head, std::span<const uint8_t> buffer) {
  if (head.status != HttpStatus::Success || head.rsn.absent()) return "";
  return toString(buffer, head.rsn);
}

// ---- media types ----

MediaType MediaType::init(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return MediaType{std::string(text), "*"};
  return MediaType{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

std::string toString(const MediaType& mt) {
  return mt.media + "/" + mt.subtype;
}

int cmp(const MediaType& a, const MediaType& b) {
  if (a.media != "*" && b.media != "*") {
    int c = icmp(a.media, b.media);
    if (c != 0) return c;
  }
  if (a.subtype != "*" && b.subtype != "*") return icmp(a.subtype, b.subtype);
  return 0;
}

// A value that failed to parse equals no media type, whatever `mt` is.
bool operator==(const ContentTypeData& data, const MediaType& mt) {
  return data.status == HttpStatus::Success && data.mediaType == mt;
}

// Values are printed in quotes even when they came as bare tokens: charset=utf-8 is written as
// charset="utf-8".
std::string toString(const ContentTypeData& data) {
  if (data.status == HttpStatus::Failure) return "<incomplete>";
  std::string out = toString(data.mediaType);
  for (const auto& [name, value] : data.params) out += "; " + name + "=\"" + value + "\"";
  return out;
}

// ---- the Content-Type grammar ----

namespace {

enum class Cls : uint8_t {
  Token,
  Space,
  Slash,
  Backslash,
  Semicolon,
  Quote,
  Equals,
  Separator,
  Text,
  Control
};

// clang-format off
Cls classOf(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return Cls::Token;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return Cls::Token;
    case ' ': return Cls::Space;
    case '/': return Cls::Slash;
    case '\\': return Cls::Backslash;
    case ';': return Cls::Semicolon;
    case '"': return Cls::Quote;
    case '=': return Cls::Equals;
    case '(': case ')': case ',': case ':': case '<': case '>': case '?': case '@':
    case '[': case ']': case '{': case '}':
      return Cls::Separator;
    // Tab is not `Space`: it is accepted inside a quoted value but fails between the parts of the
    // header.
    case '\t': return Cls::Text;
    default: break;
  }
  return c >= 0x80 ? Cls::Text : Cls::Control;
}
// clang-format on

enum class CtState : uint8_t {
  Start,
  Type,
  Slash,
  Subtype,
  AfterSubtype,
  BeforeParam,
  ParamName,
  AfterEquals,
  TokenValue,
  AfterValue,
  Quoted,
  Escape,
  QuoteClosed,
  Failed
};

}  // namespace

// Runs the state machine over the value. For "text/html; charset=utf-8" the slash at 4 closes
// "text", the semicolon at 9 closes "html", '=' at 18 closes the name begun at 11, and the end of
// the text closes the value begun at 19. Repeated parameters are all kept, in order, with the case
// they were written in.
ContentTypeData parseContentType(std::string_view value) {
  ContentTypeData d;
  CtState st = CtState::Start;
  size_t mark = 0;
  std::string name, quoted;
  bool quoteWasLast = false;
  // Copies from `mark`, the start of the current token, up to but not including `end`.
  auto take = [&](size_t end) { return std::string(value.substr(mark, end - mark)); };
  auto add = [&](std::string v) { d.params.emplace_back(name, std::move(v)); };

  for (size_t i = 0; i < value.size() && st != CtState::Failed; ++i) {
    Cls c = classOf(static_cast<unsigned char>(value[i]));
    // Failure is the default: a byte whose class the current state does not list below ends the
    // parse.
    CtState next = CtState::Failed;
    quoteWasLast = false;
    switch (st) {
      case CtState::Start:
        if (c == Cls::Token) mark = i, next = CtState::Type;
        break;
      case CtState::Type:
        if (c == Cls::Token) next = CtState::Type;
        if (c == Cls::Slash) d.mediaType.media = take(i), next = CtState::Slash;
        break;
      case CtState::Slash:
        if (c == Cls::Token) mark = i, next = CtState::Subtype;
        break;
      case CtState::Subtype:
        if (c == Cls::Token) next = CtState::Subtype;
        if (c == Cls::Space) d.mediaType.subtype = take(i), next = CtState::AfterSubtype;
        if (c == Cls::Semicolon) d.mediaType.subtype = take(i), next = CtState::BeforeParam;
        break;
      case CtState::AfterSubtype:
        if (c == Cls::Space) next = CtState::AfterSubtype;
        if (c == Cls::Semicolon) next = CtState::BeforeParam;
        break;
      case CtState::BeforeParam:
        if (c == Cls::Space) next = CtState::BeforeParam;
        if (c == Cls::Token) mark = i, next = CtState::ParamName;
        break;
      case CtState::ParamName:
        if (c == Cls::Token) next = CtState::ParamName;
        if (c == Cls::Equals) name = take(i), next = CtState::AfterEquals;
        break;
      case CtState::AfterEquals:
        if (c == Cls::Token) mark = i, next = CtState::TokenValue;
        // `quoted` is reused by every quoted parameter, so it must be emptied here. It collects
        // the bytes one by one because removed backslashes make the value differ from a slice of
        // the input.
        if (c == Cls::Quote) quoted.clear(), next = CtState::Quoted;
        // A missing value counts as empty: in "a/b; c=; d=e" the parameter c is "".
        if (c == Cls::Semicolon) add(""), next = CtState::BeforeParam;
        break;
      case CtState::TokenValue:
        if (c == Cls::Token) next = CtState::TokenValue;
        if (c == Cls::Space) add(take(i)), next = CtState::AfterValue;
        if (c == Cls::Semicolon) add(take(i)), next = CtState::BeforeParam;
        break;
      case CtState::AfterValue:
        if (c == Cls::Space) next = CtState::AfterValue;
        if (c == Cls::Semicolon) next = CtState::BeforeParam;
        // After a token value a space alone may separate parameters, as in "a/b; c=d e=f". After a
        // quoted value a semicolon is required.
        if (c == Cls::Token) mark = i, next = CtState::ParamName;
        break;
      case CtState::Quoted:
        if (c == Cls::Quote) {
          add(quoted), next = CtState::QuoteClosed, quoteWasLast = true;
        } else if (c == Cls::Backslash) {
          next = CtState::Escape;
        } else if (c != Cls::Control) {
          quoted += value[i], next = CtState::Quoted;
        }
        break;
      case CtState::Escape:
        // The escaped byte is taken literally, so an escaped quote does not close the value.
        if (c != Cls::Control) quoted += value[i], next = CtState::Quoted;
        break;
      case CtState::QuoteClosed:
        if (c == Cls::Space) next = CtState::QuoteClosed;
        if (c == Cls::Semicolon) next = CtState::BeforeParam;
        break;
      case CtState::Failed:
        break;
    }
    st = next;
  }

  // The end of the text closes a pending subtype or value, as no delimiter follows it. Ending
  // anywhere else is a failure, which covers an empty text, a trailing semicolon and an unclosed
  // quote.
  bool success = false;
  switch (st) {
    case CtState::Subtype:
      d.mediaType.subtype = take(value.size());
      success = true;
      break;
    case CtState::TokenValue:
      add(take(value.size()));
      success = true;
      break;
    case CtState::AfterEquals:
      add("");
      success = true;
      break;
    case CtState::QuoteClosed:
      // Any byte after the closing quote has reset the flag, so trailing spaces there fail, just
      // as they do after a subtype or a token value.
      success = quoteWasLast;
      break;
    default:
      break;
  }
  // Stored on failure too: either `Failed` for a refused byte or the state in which the text ran
  // out. The number is the ordinal of `CtState`, so reordering that enumeration changes what
  // callers see.
  d.state = static_cast<int64_t>(st);
  if (success) {
    d.status = HttpStatus::Success;
  } else {
    d.status = HttpStatus::Failure;
    // Drops what was collected before the failure, so no half-parsed type or parameter gets out.
    d.mediaType = {};
    d.params.clear();
  }
  return d;
}

// An ok result has a non-empty type and subtype, since the grammar wants at least one token
// character for each. The error is one fixed text; the state where parsing stopped is available
// only from `parseContentType`.
Result<ContentTypeData, std::string> getContentType(std::string_view value) {
  ContentTypeData d = parseContentType(value);
  if (d.status != HttpStatus::Success)
    return err(std::string("Invalid Content-Type header format"));
  return ok(std::move(d));
}

}  // namespace ravo
