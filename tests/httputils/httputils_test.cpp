// The HTTP vocabulary: method, version and status texts, the status table,
// the HTTP date, header-part access and the Content-Type grammar.
#include "httputils/httputils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ravo {
namespace {

// Only casts the pointer: nothing is copied, so the span is good just as long as the characters it
// was made from.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The two error values print differently. MethodError has a word of its own, while
// HttpVersionError prints "HTTP/1.0", so the text of a version does not show that it was an error.
TEST(HttpVocabulary, TextForms) {
  EXPECT_EQ(toString(HttpMethod::MethodGet), "GET");
  EXPECT_EQ(toString(HttpMethod::MethodPatch), "PATCH");
  EXPECT_EQ(toString(HttpMethod::MethodError), "ERROR");
  EXPECT_EQ(toString(HttpVersion::HttpVersion09), "HTTP/0.9");
  EXPECT_EQ(toString(HttpVersion::HttpVersion11), "HTTP/1.1");
  EXPECT_EQ(toString(HttpVersion::HttpVersion20), "HTTP/2.0");
  EXPECT_EQ(toString(HttpVersion::HttpVersionError), "HTTP/1.0");
  EXPECT_EQ(toString(HttpCode::Http200), "200 OK");
  EXPECT_EQ(toString(HttpCode::Http413), "413 Request Entity Too Large");
  EXPECT_EQ(toString(HttpCode::Http418), "418 I'm a teapot");
  EXPECT_EQ(toString(HttpCode::Http505), "505 HTTP Version Not Supported");
}

// The enumerators are numbered by position, not by status: a cast of Http404 gives 20, and toInt
// gives 404. An enumerator put in the middle shifts all ordinals after it, which the rows spread
// over the table would catch.
TEST(HttpVocabulary, StatusTable) {
  // Ordinals other modules rely on, and the numbers behind them.
  struct Case {
    HttpCode code;
    int ordinal;
    int number;
  } cases[] = {
      {HttpCode::Http100, 0, 100},  {HttpCode::Http200, 2, 200},  {HttpCode::Http400, 17, 400},
      {HttpCode::Http404, 20, 404}, {HttpCode::Http408, 24, 408}, {HttpCode::Http409, 25, 409},
      {HttpCode::Http412, 28, 412}, {HttpCode::Http413, 29, 413}, {HttpCode::Http429, 39, 429},
      {HttpCode::Http500, 42, 500}, {HttpCode::Http503, 45, 503}, {HttpCode::Http505, 47, 505}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(static_cast<int>(c.code), c.ordinal);
    EXPECT_EQ(toInt(c.code), c.number);
    ASSERT_TRUE(toHttpCode(c.number).isOk());
    EXPECT_EQ(toHttpCode(c.number).value(), c.code);
    // Four characters take in the blank after the number, so "404 " has to match as a whole status
    // number.
    EXPECT_EQ(toString(c.code).substr(0, 4), std::to_string(c.number) + " ");
  }
  // Numbers below, above and in the gaps of the table must give an error, not the nearest entry; a
  // negative number must not lose its sign and pass as 404.
  for (int missing : {0, 99, 102, 306, 402, 600, -404}) {
    SCOPED_TRACE(missing);
    EXPECT_TRUE(toHttpCode(missing).isErr());
  }
}

TEST(HttpVocabulary, HttpDate) {
  using namespace std::chrono;
  struct Case {
    sys_seconds at;
    const char* text;
  } cases[] = {
      {sys_days{1994y / November / 6} + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sys_days{1970y / January / 1}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, "Thu, 29 Feb 2024 23:59:59 GMT"},
  };
  for (const Case& c : cases) EXPECT_EQ(httpDate(c.at), c.text);
  // With no time given there is no fixed text to compare with, so only the length is checked: the
  // form has the same width for any day, as in the 29 characters of the first row.
  EXPECT_EQ(httpDate().size(), 29u);
}

TEST(HttpVocabulary, HeaderParts) {
  std::string_view buf = "Content-Length";
  // Both ends of a part are inclusive: 0 to 6 is the seven characters of "Content", and 8 to 13
  // the six of "Length".
  EXPECT_EQ(toString(bytesOf(buf), HttpHeaderPart{0, 6}), "Content");
  EXPECT_EQ(toString(buf, HttpHeaderPart{8, 13}), "Length");
  // An end one before the start is the way to write an empty part: 2 - 3 + 1 = 0 characters.
  EXPECT_EQ(toString(buf, HttpHeaderPart{3, 2}), "");  // empty
  EXPECT_EQ(toString(buf, HttpHeaderPart{}), "");      // absent

  struct Case {
    HttpHeaderPart part;
    const char* text;
    // Only the sign of the result is part of the contract; its size is not.
    int sign;
  } cases[] = {
      {{0, 13}, "content-length", 0},  {{0, 13}, "CONTENT-LENGTH", 0},
      {{0, 13}, "content-lengtx", -1}, {{0, 13}, "content-lengta", 1},
      {{0, 6}, "content-length", -1},  // shorter piece
      {{0, 13}, "content", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Letters compare without case and the first difference decides: 'h' sorts before 'x' and
    // after 'a'. When one text runs out first, the shorter one is less, as "Content" is against
    // "content-length".
    int64_t got = compare(bytesOf(buf), c.part, c.text);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
  }
}

// An end two before the start would mean a length of -1, and an end of 5 lies beyond the three
// characters of "abc". Both stop the process instead of returning an empty text, unlike the part
// {3, 2} above.
TEST(HttpVocabularyDeathTest, PartEndingBeforeItStarts) {
  EXPECT_DEATH(toString(std::string_view("abc"), HttpHeaderPart{2, 0}), "header part out of range");
  EXPECT_DEATH(toString(std::string_view("abc"), HttpHeaderPart{1, 5}), "header part out of range");
}

TEST(HttpVocabulary, HeadAccessors) {
  HttpResponseHeader res;
  res.data = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0', ' ', 'O', 'K'};
  // In "HTTP/1.1 200 OK" the reason starts at index 13, after the blank at 12, and ends at 14.
  res.rsn = {13, 14};
  // The data and the positions are already filled in here; the status alone holds the text back
  // until it says Success.
  EXPECT_EQ(reason(res), "");  // not parsed
  res.status = HttpStatus::Success;
  EXPECT_EQ(reason(res), "OK");
  // The overload with a buffer applies the same positions to the bytes it is given, not to the
  // head's own data, so 13 to 14 now reads "Fi".
  EXPECT_EQ(reason(res, bytesOf("HTTP/1.1 200 Fi")), "Fi");
  res.rsn = {};
  EXPECT_EQ(reason(res), "");

  HttpRequestHeader req;
  req.data = {'G', 'E', 'T', ' ', '/', 'x'};
  req.url = {4, 5};
  EXPECT_EQ(uri(req), "");
  req.status = HttpStatus::Success;
  EXPECT_EQ(uri(req), "/x");
}

TEST(HttpVocabulary, MediaTypes) {
  struct Split {
    const char* text;
    const char* media;
    const char* subtype;
  } splits[] = {{"text/plain", "text", "plain"},
                {"application", "application", "*"},
                {"", "", "*"},
                {"a/b/c", "a", "b/c"}};
  for (const Split& s : splits) {
    SCOPED_TRACE(s.text);
    MediaType mt = MediaType::init(s.text);
    EXPECT_EQ(mt.media, s.media);
    EXPECT_EQ(mt.subtype, s.subtype);
    EXPECT_EQ(toString(mt), std::string(s.media) + "/" + s.subtype);
  }

  struct Cmp {
    const char* a;
    const char* b;
    bool equal;
  } cmps[] = {{"application/json", "APPLICATION/Json", true},
              {"application", "application/json", true},
              {"*/*", "text/html", true},
              {"*/json", "application/json", true},
              {"text/*", "application/json", false},
              {"application/json", "application/xml", false},
              {"application/json", "application/jsonx", false}};
  for (const Cmp& c : cmps) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // A "*" on either side matches, which is why both orders are tried. This equality is not
    // transitive: "application" equals "application/json" and, by the same wildcard,
    // "application/xml", yet those two differ. It must not be used to group or deduplicate types.
    EXPECT_EQ(MediaType::init(c.a) == MediaType::init(c.b), c.equal);
    EXPECT_EQ(MediaType::init(c.b) == MediaType::init(c.a), c.equal);
  }
  EXPECT_LT(cmp(MediaType::init("a/x"), MediaType::init("b/x")), 0);
}

using Params = std::vector<std::pair<std::string, std::string>>;

TEST(HttpVocabulary, ContentTypeGrammar) {
  struct Case {
    const char* value;
    bool ok;
    // The defaults let a failing row give just its value and false.
    const char* media = "";
    const char* subtype = "";
    Params params = {};
  } cases[] = {
      {"text/plain", true, "text", "plain"},
      {"Text/HTML", true, "Text", "HTML"},
      {"text/plain; charset=utf-8", true, "text", "plain", {{"charset", "utf-8"}}},
      {"text/plain;a=1;b=2", true, "text", "plain", {{"a", "1"}, {"b", "2"}}},
      {"text/plain; a=1 b=2", true, "text", "plain", {{"a", "1"}, {"b", "2"}}},
      {"text/plain; a=1 ; b=2", true, "text", "plain", {{"a", "1"}, {"b", "2"}}},
      {"text/plain  ;a=1", true, "text", "plain", {{"a", "1"}}},
      {R"(text/plain; a="x\"y")", true, "text", "plain", {{"a", "x\"y"}}},
      {R"(text/plain; a="q"; b="")", true, "text", "plain", {{"a", "q"}, {"b", ""}}},
      {R"(text/plain; a="q" ;b=1)", true, "text", "plain", {{"a", "q"}, {"b", "1"}}},
      {"text/plain; a=", true, "text", "plain", {{"a", ""}}},
      {"text/plain; a=;b=2", true, "text", "plain", {{"a", ""}, {"b", "2"}}},
      {R"(multipart/form-data; boundary="a/b=c; d")",
       true,
       "multipart",
       "form-data",
       {{"boundary", "a/b=c; d"}}},
      {"text/plain; a=\"caf\xc3\xa9\tx\"", true, "text", "plain", {{"a", "caf\xc3\xa9\tx"}}},
      // Failures.
      {"", false},
      {" text/plain", false},
      {"text/plain ", false},
      {"text/plain;", false},
      {"text/plain; a=;", false},
      {"text", false},
      {"text/", false},
      {"/plain", false},
      {"text/plain\t", false},
      {"text/plain; a=b/c", false},
      {"text/plain; a=b=c", false},
      {"text/plain; a =b", false},
      {"text/plain; a= b", false},
      {"text/plain; a", false},
      {R"(text/plain; a="open)", false},
      {R"(text/plain; a="x" )", false},
      {"text/plain; a=\"x\ny\"", false},
      {"text/plain; a=\"x\\\x01\"", false},
      {"text(/plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The two entry points must agree on each row: parseContentType reports through a status in
    // its data, getContentType through a Result with a fixed error text.
    ContentTypeData d = parseContentType(c.value);
    auto r = getContentType(std::string_view(c.value));
    if (!c.ok) {
      EXPECT_EQ(d.status, HttpStatus::Failure);
      // A failure leaves nothing half-read: "text/plain; a=;" fails only at its last character,
      // yet neither the media type nor the parameter found before it may show.
      EXPECT_TRUE(d.params.empty());
      EXPECT_EQ(d.mediaType.media, "");
      EXPECT_EQ(toString(d), "<incomplete>");
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), "Invalid Content-Type header format");
      continue;
    }
    // A failed ASSERT leaves the whole test, so the rows after it do not run.
    ASSERT_EQ(d.status, HttpStatus::Success);
    // The case is kept as written, so "Text/HTML" gives "Text" and "HTML"; case is ignored only
    // when types are compared.
    EXPECT_EQ(d.mediaType.media, c.media);
    EXPECT_EQ(d.mediaType.subtype, c.subtype);
    EXPECT_EQ(d.params, c.params);
    EXPECT_TRUE(r.isOk());
  }
}

TEST(HttpVocabulary, ContentTypeDataForms) {
  ContentTypeData d = parseContentType(R"(application/json; charset=utf-8; q="a b")");
  // Values are printed in quotes even when they came without them, so the output need not equal
  // the input.
  EXPECT_EQ(toString(d), R"(application/json; charset="utf-8"; q="a b")");
  EXPECT_TRUE(d == MediaType::init("application/*"));
  EXPECT_FALSE(d == MediaType::init("text/json"));
  EXPECT_EQ(toString(parseContentType("text/plain")), "text/plain");
  // The trailing semicolon makes this parse fail. Even the type that matches everything must then
  // compare unequal, so the comparison has to look at the status before the wildcards.
  ContentTypeData failed = parseContentType("*/*;");
  EXPECT_FALSE(failed == MediaType::init("*/*"));
}

}  // namespace
}  // namespace ravo
