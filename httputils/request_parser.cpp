/*
 * Turns the bytes of a request head into a filled `HttpRequestHeader` and answers lookups on the
 * result. parseRequest walks the bytes once: the current state and the byte's class pick an entry
 * of requestSM, which either just moves on or opens or closes a piece at that byte. All pieces
 * share one mark, `start`, set by an opening action, then used and cleared to -1 by the matching
 * end action. headerValue and contentLength check `status` first, then read through the stored
 * ranges, so they need the same bytes that were parsed.
 */
#include "httputils/request_parser.h"

#include <array>
#include <cstring>

#include "httputils/response_parser.h"

namespace ravo {

namespace {

const std::array<uint8_t, 256>& kClasses = HttpHeadByteClasses;

// An entry below 16 moves to that state; 0x81..0x8E act, then move to the low
// four bits' state (0x8E ends the head); 0xC0 and up are errors.
enum : int64_t {
  // The low four bits are the row entered next, so renumbering a row means changing its mark here
  // too: 0x8B records a value's start and continues in row 11. Row 7 follows the request line as
  // well as each header line, so a head without fields can end right away through LastLine.
  MarkMethod = 0x81,
  MethodEnd = 0x82,
  MarkTarget = 0x83,
  TargetEnd = 0x84,
  MarkVersion = 0x85,
  VersionEnd = 0x86,
  LineStart = 0x87,
  MarkName = 0x88,
  NameEnd = 0x89,
  Blanks = 0x8A,
  MarkValue = 0x8B,
  ValueEnd = 0x8C,
  LastLine = 0x8D,
  // The table has no row 14, so the parse has to return on this entry before the state is updated.
  Done = 0x8E,
};

// clang-format off
constexpr int64_t requestSM[14][16] = {
  //           0 other     1 letter    2 digit     3 token     4 token2    5 sep       6 CR        7 LF        8 :         9 /         10 .        11 blank    12..15
  /* 0 */    {0xC0,       MarkMethod, 0xC0,       0xC0,       0xC0,       0xC0,       0xC0,       0xC0,       0xC0,       0xC0,       0xC0,       0xC0,       0xCF, 0xCF, 0xCF, 0xCF},
  /* 1 */    {0xC1,       1,          0xC1,       0xC1,       0xC1,       0xC1,       0xC1,       0xC1,       0xC1,       0xC1,       0xC1,       MethodEnd,  0xCF, 0xCF, 0xCF, 0xCF},
  /* 2 */    {0xC2,       MarkTarget, MarkTarget, MarkTarget, 0xC2,       MarkTarget, 0xC2,       0xC2,       MarkTarget, MarkTarget, MarkTarget, 0xC2,       0xCF, 0xCF, 0xCF, 0xCF},
  /* 3 */    {0xC3,       3,          3,          3,          0xC3,       3,          0xC3,       0xC3,       3,          3,          3,          TargetEnd,  0xCF, 0xCF, 0xCF, 0xCF},
  /* 4 */    {0xC4,       MarkVersion,0xC4,       0xC4,       0xC4,       0xC4,       0xC4,       0xC4,       0xC4,       0xC4,       0xC4,       0xC4,       0xCF, 0xCF, 0xCF, 0xCF},
  /* 5 */    {0xC5,       5,          5,          0xC5,       0xC5,       0xC5,       VersionEnd, 0xC5,       0xC5,       5,          5,          0xC5,       0xCF, 0xCF, 0xCF, 0xCF},
  /* 6 */    {0xC6,       0xC6,       0xC6,       0xC6,       0xC6,       0xC6,       0xC6,       LineStart,  0xC6,       0xC6,       0xC6,       0xC6,       0xCF, 0xCF, 0xCF, 0xCF},
  /* 7 */    {0xC7,       MarkName,   MarkName,   MarkName,   MarkName,   0xC7,       LastLine,   0xC7,       0xC7,       0xC7,       MarkName,   0xC7,       0xCF, 0xCF, 0xCF, 0xCF},
  /* 8 */    {0xC8,       8,          8,          8,          8,          0xC8,       0xC8,       0xC8,       NameEnd,    0xC8,       8,          0xC8,       0xCF, 0xCF, 0xCF, 0xCF},
  /* 9 */    {MarkValue,  MarkValue,  MarkValue,  MarkValue,  MarkValue,  MarkValue,  ValueEnd,   0xC9,       MarkValue,  MarkValue,  MarkValue,  Blanks,     0xCF, 0xCF, 0xCF, 0xCF},
  /* 10 */   {MarkValue,  MarkValue,  MarkValue,  MarkValue,  MarkValue,  MarkValue,  ValueEnd,   0xCA,       MarkValue,  MarkValue,  MarkValue,  10,         0xCF, 0xCF, 0xCF, 0xCF},
  /* 11 */   {11,         11,         11,         11,         11,         11,         ValueEnd,   0xCB,       11,         11,         11,         11,         0xCF, 0xCF, 0xCF, 0xCF},
  /* 12 */   {0xCC,       0xCC,       0xCC,       0xCC,       0xCC,       0xCC,       0xCC,       LineStart,  0xCC,       0xCC,       0xCC,       0xCC,       0xCF, 0xCF, 0xCF, 0xCF},
  /* 13 */   {0xCD,       0xCD,       0xCD,       0xCD,       0xCD,       0xCD,       0xCD,       Done,       0xCD,       0xCD,       0xCD,       0xCD,       0xCF, 0xCF, 0xCF, 0xCF},
};
// clang-format on

// The method of the token data[s..e]: upper case, the whole token.
HttpMethod methodOf(std::span<const uint8_t> data, int64_t s, int64_t e) {
  static constexpr std::pair<std::string_view, HttpMethod> kMethods[] = {
      {"GET", HttpMethod::MethodGet},         {"POST", HttpMethod::MethodPost},
      {"HEAD", HttpMethod::MethodHead},       {"PUT", HttpMethod::MethodPut},
      {"DELETE", HttpMethod::MethodDelete},   {"TRACE", HttpMethod::MethodTrace},
      {"OPTIONS", HttpMethod::MethodOptions}, {"CONNECT", HttpMethod::MethodConnect},
      {"PATCH", HttpMethod::MethodPatch}};
  // Both ends are inclusive, hence the + 1: "GET" at 0..2 has length 3. Since the whole token is
  // compared, "GETS" and "get" match nothing.
  std::string_view token(reinterpret_cast<const char*>(data.data()) + s,
                         static_cast<size_t>(e - s + 1));
  for (const auto& [text, method] : kMethods)
    if (token == text) return method;
  return HttpMethod::MethodError;
}

std::span<const uint8_t> bytesOf(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

}  // namespace

HttpRequestHeader parseRequest(std::span<const uint8_t> data, bool makeCopy) {
  HttpRequestHeader res;
  // The ranges are offsets, not pointers, so they fit this copy as well as the caller's buffer.
  // The whole span is copied, bytes after the head included, and a failed parse has the copy too.
  if (makeCopy) res.data.assign(data.begin(), data.end());
  int64_t state = 0;
  int64_t start = -1;
  HttpHeaderPart name;
  for (size_t pos = 0; pos < data.size(); ++pos) {
    const int64_t i = static_cast<int64_t>(pos);
    const int64_t entry = requestSM[state][kClasses[data[pos]]];
    if (entry < 16) {
      state = entry;
      continue;
    }
    // Leaves only 0x81 to 0x8E for the switch. `status` still has its initial Failure on every
    // early return.
    if (entry >= 0xC0 || entry < 0x81 || entry > Done) return res;
    switch (entry) {
      case MarkMethod:
      case MarkTarget:
      case MarkVersion:
      case MarkName:
      case MarkValue:
        start = i;
        break;
      case MethodEnd:
        if (start < 0) return res;
        // `i` is the blank after the token, so the token ends at i - 1. In "GET / HTTP/1.1" the
        // method is 0..2, the target 4..4 and the version 6..13.
        res.meth = methodOf(data, start, i - 1);
        if (res.meth == HttpMethod::MethodError) return res;
        start = -1;
        break;
      case TargetEnd:
        if (start < 0) return res;
        res.url = {start, i - 1};
        start = -1;
        break;
      case VersionEnd:
        // `start` needs no check here, because processVersion rejects a negative start and any
        // length other than eight.
        res.version = processVersion(data, start, i - 1);
        if (res.version == HttpVersion::HttpVersionError) return res;
        start = -1;
        break;
      case NameEnd:
        if (start < 0) return res;
        name = {start, i - 1};
        // Clearing the mark matters here: ValueEnd takes -1 to mean that the field has no value.
        start = -1;
        break;
      case ValueEnd:
        // `name` was set by NameEnd on the same line. Blanks before a value are skipped but those
        // after it stay, since row 11 accepts them until the CR: "A: b " gives the value "b ", and
        // "A:  " gives an absent one.
        res.hdrs.push_back(
            HttpHeader{name, start < 0 ? HttpHeaderPart{} : HttpHeaderPart{start, i - 1}});
        start = -1;
        break;
      case Done:
        res.status = HttpStatus::Success;
        // `i` is the index of the last LF. "GET / HTTP/1.1" with its CR LF and the empty line ends
        // at index 17, so the length is 18.
        res.length = i + 1;
        return res;
      default:  // the moves that do nothing else
        break;
    }
    state = entry & 0x0F;
  }
  // The bytes ran out before the final LF, or there were none.
  return res;
}

std::string headerValue(const HttpRequestHeader& head, std::span<const uint8_t> buffer,
                        std::string_view key) {
  if (head.status != HttpStatus::Success) return "";
  // The search stops at the first matching name even if its value is absent, which toString turns
  // into an empty text.
  for (const HttpHeader& h : head.hdrs)
    if (compare(buffer, h.name, key) == 0) return toString(buffer, h.value);
  return "";
}

std::string HttpRequestHeader::operator[](std::string_view key) const {
  return headerValue(*this, bytesOf(data), key);
}

int64_t contentLength(const HttpRequestHeader& head, std::span<const uint8_t> buffer) {
  // This has to be told apart here: headerValue gives an empty text for a failed parse too, and
  // that would count as length 0.
  if (head.status != HttpStatus::Success) return -1;
  std::string v = headerValue(head, buffer, "Content-Length");
  constexpr std::string_view kBlank = "\t\n\v\f\r ";
  size_t first = v.find_first_not_of(kBlank);
  if (first == std::string::npos) return 0;
  // The parser leaves trailing blanks in a value, so they are cut off here.
  size_t last = v.find_last_not_of(kBlank);
  constexpr int64_t kTenth = 922337203685477580;  // (2^63 - 1) / 10
  int64_t n = 0;
  for (size_t i = first; i <= last; ++i) {
    const char c = v[i];
    if (c < '0' || c > '9') return -1;
    const int64_t digit = c - '0';
    // Checked before multiplying, so `n` cannot overflow. 9223372036854775807 passes with its last
    // digit 7, while the same number ending in 8 gives -1.
    if (n > kTenth || (n == kTenth && digit > 7)) return -1;
    n = n * 10 + digit;
  }
  return n;
}

int64_t contentLength(const HttpRequestHeader& head) {
  return contentLength(head, bytesOf(head.data));
}

}  // namespace ravo
