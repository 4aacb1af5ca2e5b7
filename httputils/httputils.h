// The words every HTTP/1.x component speaks: request methods, protocol versions,
// status codes with their reason texts, the HTTP date, media types with the
// Content-Type grammar, and the records of parsed request and response heads
// with the accessors that read pieces of them.
//
// A parsed head does not copy what it found: each piece is an inclusive byte
// range into the buffer it was parsed from (or into the head's own `data` copy,
// when the parser was asked for one), so the buffer must outlive every read of
// the pieces.
//
// Stateless values and pure functions; usable from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/enums.h"
#include "foundation/results.h"

namespace ravo {

enum class HttpMethod : uint8_t {
  MethodGet,
  MethodPost,
  MethodHead,
  MethodPut,
  MethodDelete,
  MethodTrace,
  MethodOptions,
  MethodConnect,
  MethodPatch,
  MethodError
};
// "GET", "POST", ..., "ERROR".
std::string toString(HttpMethod m);

// The order is not the numeric order of the versions.
enum class HttpVersion : uint8_t {
  HttpVersion09,
  HttpVersion11,
  HttpVersion10,
  HttpVersion20,
  HttpVersionError
};
// "HTTP/1.1" etc.; the error member prints like HTTP/1.0.
std::string toString(HttpVersion v);

// Every status the system can represent; the ordinal is the position in this list.
// clang-format off
enum class HttpCode : uint8_t {
  Http100, Http101,
  Http200, Http201, Http202, Http203, Http204, Http205, Http206, Http207,
  Http300, Http301, Http302, Http303, Http304, Http305, Http307,
  Http400, Http401, Http403, Http404, Http405, Http406, Http407, Http408, Http409, Http410,
  Http411, Http412, Http413, Http414, Http415, Http416, Http417, Http418, Http421, Http422,
  Http426, Http428, Http429, Http431, Http451,
  Http500, Http501, Http502, Http503, Http504, Http505
};
// clang-format on

// The status line text: the number, a space and the reason phrase ("404 Not Found").
std::string toString(HttpCode c);
int toInt(HttpCode c);
// Empty for every number that is not in the list.
Opt<HttpCode> toHttpCode(int64_t number);

enum class HttpStatus : uint8_t { Success, Failure };
RAVO_ENUM_NAMES(HttpStatus, Success, Failure)

// The first and last byte position (both inclusive) of a piece of a parsed head:
// absent when both are -1, empty when `e` is `s` - 1.
struct HttpHeaderPart {
  int64_t s = -1;
  int64_t e = -1;
  bool absent() const { return s == -1 && e == -1; }
  friend bool operator==(const HttpHeaderPart&, const HttpHeaderPart&) = default;
};

struct HttpHeader {
  HttpHeaderPart name;
  HttpHeaderPart value;
};

struct HttpRequestHeader {
  std::vector<uint8_t> data;
  HttpMethod meth = HttpMethod::MethodError;
  HttpVersion version = HttpVersion::HttpVersionError;
  HttpStatus status = HttpStatus::Failure;
  HttpHeaderPart url;
  int64_t state = 0;
  int64_t length = 0;
  std::vector<HttpHeader> hdrs;

  // The first value of the field named `key`, read from `data` (a head parsed
  // with a copy); see `headerValue` of httputils/request_parser.h, which
  // defines it.
  std::string operator[](std::string_view key) const;
};

struct HttpResponseHeader {
  std::vector<uint8_t> data;
  HttpVersion version = HttpVersion::HttpVersionError;
  int64_t code = -1;
  HttpStatus status = HttpStatus::Failure;
  HttpHeaderPart rsn;
  int64_t state = 0;
  std::vector<HttpHeader> hdrs;
  int64_t length = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"; the argument is taken as UTC.
std::string httpDate(std::chrono::system_clock::time_point t);
std::string httpDate();

// The byte classes both head parsers read bytes by: 0 for what may appear
// only in values and reason phrases, 1 letters, 2 digits, 3 and 4 the other
// token characters (4: "^", "`" and "|"), 5 separators, 6 CR, 7 LF, 8 ":",
// 9 "/", 10 ".", 11 space and tab.
extern const std::array<uint8_t, 256> HttpHeadByteClasses;

// Percent-decoding with "+" read as a space; a "%" without two hexadecimal
// digits after it stays as it is.
std::string decodeUrl(std::string_view text);

// ASCII letters lower-cased, every other byte as it is: how HTTP compares
// names, schemes and tokens.
char toLowerAscii(char c);
std::string toLowerAscii(std::string_view text);

// The text of bytes s..e; empty for an empty or absent piece. A piece that ends
// before it starts (other than the empty form) or lies outside the buffer is a
// defect.
std::string toString(std::span<const uint8_t> buffer, HttpHeaderPart part);
std::string toString(std::string_view buffer, HttpHeaderPart part);

// ASCII case-insensitive three-way comparison of a piece with a text: the length
// difference first, then the first differing pair of lower-cased bytes.
int64_t compare(std::span<const uint8_t> buffer, HttpHeaderPart part, std::string_view text);

// The request target; empty unless the head parsed and has one.
std::string uri(const HttpRequestHeader& head);
// The reason phrase; empty unless the head parsed and has one. The first form
// reads the head's own `data`, the second the given buffer.
std::string reason(const HttpResponseHeader& head);
std::string reason(const HttpResponseHeader& head, std::span<const uint8_t> buffer);

// A media type; "*" in either part is a wildcard.
struct MediaType {
  std::string media;
  std::string subtype;
  // Split at the first "/"; a text without one is (text, "*").
  static MediaType init(std::string_view text);
};
std::string toString(const MediaType& mt);
// Case-insensitive, each part skipped when either side is exactly "*".
int cmp(const MediaType& a, const MediaType& b);
inline bool operator==(const MediaType& a, const MediaType& b) {
  return cmp(a, b) == 0;
}

struct ContentTypeData {
  int64_t state = 0;  // the parser's final state; no meaning outside it
  HttpStatus status = HttpStatus::Failure;
  MediaType mediaType;
  std::vector<std::pair<std::string, std::string>> params;  // as written, in order
};
// False for a failed parse.
bool operator==(const ContentTypeData& data, const MediaType& mt);
// "<incomplete>" for a failed parse; else the media type and `; name="value"` pairs.
std::string toString(const ContentTypeData& data);

// Never raises; a malformed value gives `status` Failure with no type and no
// parameters.
ContentTypeData parseContentType(std::string_view value);
// "Invalid Content-Type header format" for a malformed value.
Result<ContentTypeData, std::string> getContentType(std::string_view value);

}  // namespace ravo
