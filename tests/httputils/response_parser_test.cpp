// The response head parser: accepted heads with their pieces, and the
// malformations it must refuse.
#include "httputils/response_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ravo {
namespace {

// The span borrows the text's bytes without copying, so the text must outlive it. The length comes
// from the view, so a NUL inside a std::string does not cut the input short.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The strings here are copies made by parse() and stay valid once the parsed text is gone; the
// pieces inside head still need that text to be read.
struct Parsed {
  HttpResponseHeader head;
  std::string reasonText;
  bool reasonAbsent = true;
  Headers headers;
  // One entry per header, in the order of headers. It is kept apart because an absent value reads
  // as "" and the text alone cannot show the absence.
  std::vector<bool> valueAbsent;
};

// Parses without asking for a copy, then resolves each piece against the same text. Nothing here
// looks at the status first, so reason() and the header loop also run on refused heads and have to
// cope with them.
Parsed parse(std::string_view text) {
  Parsed p;
  p.head = parseResponse(bytesOf(text));
  p.reasonText = reason(p.head, bytesOf(text));
  p.reasonAbsent = p.head.rsn.absent();
  for (const HttpHeader& h : p.head.hdrs) {
    p.headers.emplace_back(toString(text, h.name), toString(text, h.value));
    p.valueAbsent.push_back(h.value.absent());
  }
  return p;
}

TEST(HttpResponseParser, AcceptedHeads) {
  struct Case {
    const char* name;
    // The whole input, which may run on past the head.
    std::string text;
    HttpVersion version;
    int64_t code;
    const char* reason;  // nullptr: absent
    // Blanks after the colon are dropped but trailing ones stay: "Set:  two  " gives "two  ".
    Headers headers;
    // Bytes up to and including the blank line: "HTTP/1.1 200 OK" is 15, and two CRLFs make 19.
    // The case with body bytes after the head expects the same 19.
    int64_t length;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\n\r\n", HttpVersion::HttpVersion11, 200, "OK", {}, 19},
      {"no reason", "HTTP/1.0 204\r\n\r\n", HttpVersion::HttpVersion10, 204, nullptr, {}, 16},
      {"empty reason", "HTTP/1.1 204 \r\n\r\n", HttpVersion::HttpVersion11, 204, nullptr, {}, 17},
      {"reason with spaces",
       "HTTP/1.1 404  Not Found:/.x\r\n\r\n",
       HttpVersion::HttpVersion11,
       404,
       " Not Found:/.x",
       {},
       31},
      {"tab separators",
       "HTTP/2.0\t500\tOops\r\n\r\n",
       HttpVersion::HttpVersion20,
       500,
       "Oops",
       {},
       21},
      {"old version", "HTTP/0.9 999 X\r\n\r\n", HttpVersion::HttpVersion09, 999, "X", {}, 18},
      {"headers",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A.b!#$%&'*+-^_`|~9:v\r\nSet:  two  \r\n\r\n",
       HttpVersion::HttpVersion11,
       200,
       "OK",
       {{"Content-Length", "5"}, {"X-A.b!#$%&'*+-^_`|~9", "v"}, {"Set", "two  "}},
       75},
      {"value punctuation",
       "HTTP/1.1 200 OK\r\nA: (,;=?@[]\"\x80\xff<x>\r\n\r\n",
       HttpVersion::HttpVersion11,
       200,
       "OK",
       {{"A", "(,;=?@[]\"\x80\xff<x>"}},
       38},
      {"empty value",
       "HTTP/1.1 200 OK\r\nA:\r\nB:   \r\n\r\n",
       HttpVersion::HttpVersion11,
       200,
       "OK",
       {{"A", ""}, {"B", ""}},
       30},
      {"trailing bytes",
       "HTTP/1.1 200 OK\r\n\r\nbody bytes\r\n\r\n",
       HttpVersion::HttpVersion11,
       200,
       "OK",
       {},
       19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text);
    // A refused head ends the whole test here, since its pieces would mean nothing; the checks
    // below let the remaining cases run.
    ASSERT_EQ(p.head.status, HttpStatus::Success);
    EXPECT_EQ(p.head.version, c.version);
    EXPECT_EQ(p.head.code, c.code);
    EXPECT_EQ(p.reasonAbsent, c.reason == nullptr);
    // An absent reason reads as empty text, so only the check above tells the two apart.
    EXPECT_EQ(p.reasonText, c.reason ? c.reason : "");
    EXPECT_EQ(p.headers, c.headers);
    EXPECT_EQ(p.head.length, c.length);
    // No copy was requested, so the head must own no bytes.
    EXPECT_TRUE(p.head.data.empty());
  }
  // Header values with nothing after the colon but blanks are absent.
  Parsed empty = parse("HTTP/1.1 200 OK\r\nA:\r\nB:   \r\n\r\n");
  EXPECT_EQ(empty.valueAbsent, (std::vector<bool>{true, true}));
}

TEST(HttpResponseParser, RefusedHeads) {
  struct Case {
    const char* name;
    // A std::string, so that a case can carry a NUL, where a plain C string would end.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"incomplete", "HTTP/1.1 200 OK\r\n"},
      {"incomplete header", "HTTP/1.1 200 OK\r\nA: b\r\n"},
      {"two digit code", "HTTP/1.1 20 OK\r\n\r\n"},
      {"four digit code", "HTTP/1.1 2000 OK\r\n\r\n"},
      {"lower case version", "http/1.1 200 OK\r\n\r\n"},
      {"unknown minor", "HTTP/1.2 200 OK\r\n\r\n"},
      {"short version", "HTTP/3 200 OK\r\n\r\n"},
      {"two spaces before code", "HTTP/1.1  200 OK\r\n\r\n"},
      {"letter in code", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"lone LF in status line", "HTTP/1.1 200 OK\n\r\n"},
      {"lone LF in header", "HTTP/1.1 200 OK\r\nA: b\n\r\n"},
      {"lone LF at the end", "HTTP/1.1 200 OK\r\n\n"},
      {"space before colon", "HTTP/1.1 200 OK\r\nA : b\r\n\r\n"},
      {"folded line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n"},
      {"separator in name", "HTTP/1.1 200 OK\r\nA(b: c\r\n\r\n"},
      {"name without colon", "HTTP/1.1 200 OK\r\nAb\r\n\r\n"},
      {"reason with high byte", "HTTP/1.1 200 O\x80K\r\n\r\n"},
      {"reason with quote", "HTTP/1.1 200 \"OK\"\r\n\r\n"},
      {"reason with NUL", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 21)},
      {"leading blank line", "\r\nHTTP/1.1 200 OK\r\n\r\n"},
      {"CR in value", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the status is compared, not which rule refused the head, so a new case should differ
    // from a valid head in a single point.
    EXPECT_EQ(parse(c.text).head.status, HttpStatus::Failure);
  }
}

TEST(HttpResponseParser, CopyOnRequest) {
  std::string text = "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n";
  HttpResponseHeader head = parseResponse(bytesOf(text), true);
  // The size stays the same, so the old bytes are overwritten in place and a piece still read from
  // them would show '#'.
  text.assign(text.size(), '#');  // the copy does not depend on the caller's buffer
  ASSERT_EQ(head.status, HttpStatus::Success);
  // Without a second argument the reason is read from the head's own copy.
  EXPECT_EQ(reason(head), "Moved");
  // Must stop the test on a mismatch, because hdrs[0] is indexed next.
  ASSERT_EQ(head.hdrs.size(), 1u);
  EXPECT_EQ(toString(std::span<const uint8_t>(head.data), head.hdrs[0].value), "/x");
}

TEST(HttpResponseParser, VersionAndCodeTokens) {
  struct Version {
    const char* token;
    HttpVersion version;
  } versions[] = {
      {"HTTP/1.0", HttpVersion::HttpVersion10},    {"HTTP/1.1", HttpVersion::HttpVersion11},
      {"HTTP/0.9", HttpVersion::HttpVersion09},    {"HTTP/2.0", HttpVersion::HttpVersion20},
      {"HTTP/2.1", HttpVersion::HttpVersionError}, {"HTTP/1.10", HttpVersion::HttpVersionError},
      {"Http/1.1", HttpVersion::HttpVersionError}, {"HTTP-1.1", HttpVersion::HttpVersionError}};
  for (const Version& v : versions) {
    SCOPED_TRACE(v.token);
    std::string_view t = v.token;
    // The last index is inclusive, hence the minus one: the eight characters of "HTTP/1.1" are 0
    // to 7.
    EXPECT_EQ(processVersion(bytesOf(t), 0, static_cast<int64_t>(t.size()) - 1), v.version);
  }
  // Both bounds are inclusive: 1 to 3 skips the "x" and reads "404". The next two ranges span four
  // and two digits, and any width but three gives -1.
  EXPECT_EQ(processCode(bytesOf("x404"), 1, 3), 404);
  EXPECT_EQ(processCode(bytesOf("4040"), 0, 3), -1);
  EXPECT_EQ(processCode(bytesOf("40"), 0, 1), -1);
}

}  // namespace
}  // namespace ravo
