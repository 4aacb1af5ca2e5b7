#include "httputils/response_parser.h"

#include <array>
#include <cstring>

namespace ravo {

namespace {

// What a table entry does before the machine moves on.
enum Action : uint8_t {
  Move,       // nothing
  Fail,       // the parse ends with Failure
  Mark,       // a token starts at this byte
  Version,    // the version token ends before this byte
  Code,       // the status code ends before this byte
  CodeOnly,   // the status code ends the status line
  Reason,     // the reason phrase (possibly none) ends before this byte
  LineFeed,   // the LF of a line
  Spaces,     // blanks between the colon and a value
  Name,       // a header name ends before this byte
  Value,      // a header value (possibly none) ends before this byte
  EmptyLine,  // the CR of the final empty line
  Done,       // the LF of the final empty line
};

struct Entry {
  Action action;
  uint8_t next;
};

constexpr Entry F{Fail, 0};
constexpr Entry S(uint8_t n) {
  return {Move, n};
}
constexpr Entry A(Action a, uint8_t n) {
  return {a, n};
}

const std::array<uint8_t, 256>& kClasses = HttpHeadByteClasses;

constexpr Entry M(uint8_t n) {
  return A(Mark, n);
}

// clang-format off
constexpr Entry kTable[16][12] = {
  //        0        1        2        3        4        5        6 CR             7 LF            8 :           9 /      10 .     11 SP
  /* 0 */ {F,       M(1),    F,       F,       F,       F,       F,               F,              F,            F,       F,       F},
  /* 1 */ {F,       S(1),    S(1),    F,       F,       F,       F,               F,              F,            S(1),    S(1),    A(Version, 2)},
  /* 2 */ {F,       F,       M(3),    F,       F,       F,       F,               F,              F,            F,       F,       F},
  /* 3 */ {F,       F,       S(3),    F,       F,       F,       A(CodeOnly, 4),  F,              F,            F,       F,       A(Code, 5)},
  /* 4 */ {F,       F,       F,       F,       F,       F,       F,               A(LineFeed, 8), F,            F,       F,       F},
  /* 5 */ {F,       M(6),    M(6),    M(6),    M(6),    M(6),    A(Reason, 7),    F,              M(6),         M(6),    M(6),    M(6)},
  /* 6 */ {F,       S(6),    S(6),    S(6),    S(6),    S(6),    A(Reason, 7),    F,              S(6),         S(6),    S(6),    S(6)},
  /* 7 */ {F,       F,       F,       F,       F,       F,       F,               A(LineFeed, 8), F,            F,       F,       F},
  /* 8 */ {F,       M(10),   M(10),   M(10),   M(10),   F,       A(EmptyLine, 15), F,             F,            F,       M(10),   F},
  /* 9 */ {F,       M(10),   M(10),   M(10),   M(10),   F,       A(EmptyLine, 15), F,             F,            F,       M(10),   F},
  /* 10 */{F,       S(10),   S(10),   S(10),   S(10),   F,       F,               F,              A(Name, 11),  F,       S(10),   F},
  /* 11 */{M(13),   M(13),   M(13),   M(13),   M(13),   M(13),   A(Value, 14),    F,              M(13),        M(13),   M(13),   A(Spaces, 12)},
  /* 12 */{M(13),   M(13),   M(13),   M(13),   M(13),   M(13),   A(Value, 14),    F,              M(13),        M(13),   M(13),   S(12)},
  /* 13 */{S(13),   S(13),   S(13),   S(13),   S(13),   S(13),   A(Value, 14),    F,              S(13),        S(13),   S(13),   S(13)},
  /* 14 */{F,       F,       F,       F,       F,       F,       F,               A(LineFeed, 9), F,            F,       F,       F},
  /* 15 */{F,       F,       F,       F,       F,       F,       F,               A(Done, 0),     F,            F,       F,       F},
};
// clang-format on

}  // namespace

HttpVersion processVersion(std::span<const uint8_t> data, int64_t s, int64_t e) {
  if (s < 0 || e - s + 1 != 8 || e >= static_cast<int64_t>(data.size()))
    return HttpVersion::HttpVersionError;
  const char* p = reinterpret_cast<const char*>(data.data()) + s;
  if (std::memcmp(p, "HTTP/", 5) != 0 || p[6] != '.') return HttpVersion::HttpVersionError;
  char major = p[5], minor = p[7];
  if (major == '1' && minor == '0') return HttpVersion::HttpVersion10;
  if (major == '1' && minor == '1') return HttpVersion::HttpVersion11;
  if (major == '0' && minor == '9') return HttpVersion::HttpVersion09;
  if (major == '2' && minor == '0') return HttpVersion::HttpVersion20;
  return HttpVersion::HttpVersionError;
}

int64_t processCode(std::span<const uint8_t> data, int64_t s, int64_t e) {
  if (s < 0 || e - s + 1 != 3 || e >= static_cast<int64_t>(data.size())) return -1;
  auto digit = [&](int64_t i) { return static_cast<int64_t>(data[static_cast<size_t>(i)] - '0'); };
  return 100 * digit(s) + 10 * digit(s + 1) + digit(s + 2);
}

HttpResponseHeader parseResponse(std::span<const uint8_t> data, bool makeCopy) {
  HttpResponseHeader res;
  if (makeCopy) res.data.assign(data.begin(), data.end());
  uint8_t state = 0;
  int64_t mark = -1;
  HttpHeaderPart name;
  // The range from the mark to the byte before `i`, or absent without a mark.
  auto piece = [&](int64_t i) {
    HttpHeaderPart p = mark < 0 ? HttpHeaderPart{} : HttpHeaderPart{mark, i - 1};
    mark = -1;
    return p;
  };

  for (size_t pos = 0; pos < data.size(); ++pos) {
    int64_t i = static_cast<int64_t>(pos);
    const Entry& entry = kTable[state][kClasses[data[pos]]];
    res.state = entry.action;
    switch (entry.action) {
      case Fail:
        return res;
      case Move:
      case LineFeed:
      case Spaces:
      case EmptyLine:
        break;
      case Mark:
        mark = i;
        break;
      case Version: {
        HttpHeaderPart v = piece(i);
        res.version = processVersion(data, v.s, v.e);
        if (res.version == HttpVersion::HttpVersionError) return res;
        break;
      }
      case Code:
      case CodeOnly: {
        HttpHeaderPart c = piece(i);
        res.code = processCode(data, c.s, c.e);
        if (res.code == -1) return res;
        if (entry.action == CodeOnly) res.rsn = {};
        break;
      }
      case Reason:
        res.rsn = piece(i);
        break;
      case Name:
        name = piece(i);
        break;
      case Value:
        res.hdrs.push_back(HttpHeader{name, piece(i)});
        break;
      case Done:
        res.status = HttpStatus::Success;
        res.length = i + 1;
        return res;
    }
    state = entry.next;
  }
  return res;
}

}  // namespace ravo
