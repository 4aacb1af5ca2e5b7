// The header table: case-insensitive names, ordered values, the integer reader
// and the written-out form.
#include "dravent/apps/http/httptable.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

using Strings = std::vector<std::string>;

// Each lookup spells the name in another case than the one it was added under, so a table
// comparing raw text would fail at once.
TEST(HttpTable, NamesIgnoreCaseAndValuesKeepOrder) {
  HttpTable t = HttpTable::init();
  t.add("Accept", "text/html");
  t.add("accept", "application/json");
  EXPECT_EQ(t.getString("ACCEPT"), "text/html,application/json");
  EXPECT_EQ(t.count("aCCept"), 2u);
  EXPECT_EQ(t.getList("Accept"), (Strings{"text/html", "application/json"}));

  // Replaces both earlier values, where add would have appended a third.
  t.set("ACCEPT", "*/*");
  EXPECT_EQ(t.getList("accept"), Strings{"*/*"});

  // True means the name was already there and its value stays; false means the given value has
  // just been stored.
  EXPECT_TRUE(t.hasKeyOrPut("Accept", "ignored"));
  EXPECT_EQ(t.getString("accept"), "*/*");
  EXPECT_FALSE(t.hasKeyOrPut("X-New", "1"));
  EXPECT_TRUE(t.contains("x-NEW"));
  EXPECT_EQ(t.getString("x-new"), "1");

  EXPECT_FALSE(t.contains("absent"));
  EXPECT_EQ(t.count("absent"), 0u);
  EXPECT_EQ(t.getString("absent", "keep-alive"), "keep-alive");
  EXPECT_EQ(t.getList("absent", {"d"}), Strings{"d"});
  EXPECT_TRUE(t.getList("absent").empty());
}

TEST(HttpTable, InitFromPairsCollectsRepeatedNames) {
  HttpTable t = HttpTable::init({{"a", "1"}, {"A", "2"}, {"b", "3"}});
  EXPECT_EQ(t.getList("a"), (Strings{"1", "2"}));
  // Repeated names come out as one pair per value, under a single spelling: "A" is listed as "a".
  EXPECT_EQ(t.stringItems(), (HttpTable::Pairs{{"a", "1"}, {"a", "2"}, {"b", "3"}}));
}

// Zero stands for a real 0 as well as for absent, malformed, repeated or overflowing values, so a
// caller cannot tell these apart. 18446744073709551616 would also wrap to 0; 99999999999999999999
// would wrap to a nonzero number, so it is the case that exposes a missing overflow check.
TEST(HttpTable, GetInt) {
  struct Case {
    Strings values;
    uint64_t want;
  } cases[] = {
      {{}, 0},
      {{"0"}, 0},
      {{"42"}, 42},
      {{"007"}, 7},
      {{"18446744073709551615"}, UINT64_MAX},
      {{"18446744073709551616"}, 0},
      {{"99999999999999999999"}, 0},
      {{"12a"}, 0},
      {{"-1"}, 0},
      {{"+1"}, 0},
      {{" 7"}, 0},
      {{"7 "}, 0},
      {{""}, 0},
      {{"1", "2"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    HttpTable t = HttpTable::init();
    // An empty list adds nothing, which makes the first case the absent header.
    for (const auto& v : c.values) t.add("content-length", v);
    EXPECT_EQ(t.getInt("Content-Length"), c.want);
  }
}

// A hyphen raises the next letter only when it follows a character other than a hyphen: "-a" and
// the b of "a--b" stay small.
TEST(HttpTable, NormalizeHeaderName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-", "X-"},
      {"", ""},
      {"a--b", "A--b"},
      {"-a", "-a"},
      {"www-authenticate", "Www-Authenticate"},
      {"x-1-2", "X-1-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeHeaderName(c.in), c.out);
  }
}

TEST(HttpTable, TextForm) {
  EXPECT_EQ(toString(HttpTable::init()), "");
  HttpTable t = HttpTable::init({{"content-length", "5"}, {"x-a", "1"}, {"X-A", "2"}});
  // Names are normalized on output, and lines end in a bare "\n", not the CRLF of HTTP.
  EXPECT_EQ(toString(t), "Content-Length: 5\nX-A: 1\nX-A: 2\n");
}

}  // namespace
}  // namespace ravo
