/*
 * Feeds tables of texts to the message-size and ratio parsers and checks either the value or the
 * error text. The size table also covers parseCorrectMsgSize, which turns the same texts into a
 * plain number without an error.
 */
#include "ravo/common/utils/parse_size_units.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

const std::string kNoMatch =
    R"(error in parseSize. regex is not matching: \s*(\d+([\,\.]\d*)?)\s*([Kk]{0,1}[i]?[Bb]{1}))";

TEST(ParseSize, Table) {
  // The large rows sit at the edge of 64 bits. 18446744073709549568 is 2^64 - 2048, the largest
  // double below 2^64, and passes; 18014398509481984 KiB is 2^54 * 1024 = 2^64 and is refused. K
  // alone multiplies by 1000 and Ki by 1024, so "1,5kib" gives 1536.
  struct Case {
    std::string in;
    std::optional<uint64_t> size;
    std::string error;
  } cases[] = {
      {"150KiB", 153600, ""},
      {"1.5 KB", 1500, ""},
      {"1,5kib", 1536, ""},
      {"10b", 10, ""},
      {"0.5B", 0, ""},
      {" \t7.Kb", 7000, ""},
      {"3kB", 3000, ""},
      {"18446744073709549568B", 18446744073709549568u, ""},
      {"10 iB", {}, "wrong units. ib or iB aren't allowed."},
      {"10ib", {}, "wrong units. ib or iB aren't allowed."},
      {"10 MB", {}, kNoMatch},
      {"10KB ", {}, kNoMatch},
      {"-1B", {}, kNoMatch},
      {"KB", {}, kNoMatch},
      {"1KIB", {}, kNoMatch},
      {".5B", {}, kNoMatch},
      {"", {}, kNoMatch},
      {"18446744073709551616B", {}, "invalid size in parseSize: too large"},
      {"18014398509481984KiB", {}, "invalid size in parseSize: too large"},
      {std::string(400, '9') + "B",
       {},
       "invalid size in parseSize: number out of range error parsing: 999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseMsgSize(c.in);
    if (c.size) {
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_EQ(r.value(), *c.size);
    } else {
      ASSERT_TRUE(r.isErr());
      // Compares only the beginning, because the out-of-range message goes on with the digits of
      // the input.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
  }
  // An unreadable size becomes 0, and one above INT64_MAX is capped there.
  EXPECT_EQ(parseCorrectMsgSize("1 MB"), 0);
  EXPECT_EQ(parseCorrectMsgSize("150KiB"), 153600);
  EXPECT_EQ(parseCorrectMsgSize("18446744073709549568B"), INT64_MAX);
}

TEST(ParseRatio, Table) {
  // Accepted parts are divided by 100. "110:-10" does add up to 100, so only the sign check can
  // refuse it.
  struct Case {
    std::string in;
    std::optional<std::pair<double, double>> ratio;
    std::string error;
  } cases[] = {
      {"60:40", std::pair{0.6, 0.4}, ""},
      {"100:0", std::pair{1.0, 0.0}, ""},
      {"60.5:40", std::pair{0.605, 0.4}, ""},
      {"59.9:40", {}, "total ratio should be 100, total = 99.9"},
      {"50:40", {}, "total ratio should be 100, total = 90.0"},
      {"60/40", {}, "expected format 'X:Y', ratio = 60/40"},
      {"60:40:0", {}, "expected format 'X:Y', ratio = 60:40:0"},
      {"110:-10", {}, "relay service ratio must be non-negative, ratio = 110:-10"},
      {"a:b", {}, "failed to parse ratio numbers: a:b"},
      {" 60:40", {}, "failed to parse ratio numbers:  60:40"},
      {"nan:100", {}, "total ratio should be 100, total = nan"},
      {"inf:0", {}, "total ratio should be 100, total = inf"},
      {":", {}, "failed to parse ratio numbers: :"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseRelayServiceRatio(c.in);
    if (c.ratio) {
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_DOUBLE_EQ(r.value().first, c.ratio->first);
      EXPECT_DOUBLE_EQ(r.value().second, c.ratio->second);
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace ravo
