/*
 * Checks how rate-limit texts become a table of settings by protocol, and what is derived from a
 * setting. Parsing fills in defaults for the global and filter rows, and a lookup falls back from
 * the protocol's row to the global one, then to unlimited. The period ratio, the peer's share and
 * the cache timeout derived here are the values the request limiter runs on.
 */
#include "ravo/common/rate_limit/setting.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

using P = RateLimitedProtocol;

Result<ProtocolRateLimitSettings, std::string> parseAll(std::vector<std::string> texts) {
  return parse(texts);
}

// "store" sets both store versions, but a text naming one version wins for it in either order. For
// the same name the later text wins, and a text without a name sets the global row. Case and
// spaces around the parts do not matter.
TEST(RateLimitSettings, Table) {
  struct Case {
    std::vector<std::string> texts;
    ProtocolRateLimitSettings table;
  } cases[] = {
      {{}, {{P::GLOBAL, UnlimitedRateLimit}, {P::FILTER, {30, minutes(1)}}}},
      {{"100/1s"}, {{P::GLOBAL, {100, seconds(1)}}, {P::FILTER, {30, minutes(1)}}}},
      {{"store:20/1m", "lightpush: 10/500ms"},
       {{P::STOREV2, {20, minutes(1)}},
        {P::STOREV3, {20, minutes(1)}},
        {P::LIGHTPUSH, {10, milliseconds(500)}},
        {P::GLOBAL, UnlimitedRateLimit},
        {P::FILTER, {30, minutes(1)}}}},
      {{"storev3:5/1s", "store:20/1m"},
       {{P::STOREV3, {5, seconds(1)}},
        {P::STOREV2, {20, minutes(1)}},
        {P::GLOBAL, UnlimitedRateLimit},
        {P::FILTER, {30, minutes(1)}}}},
      {{"store:20/1m", "storev3:5/1s"},
       {{P::STOREV2, {20, minutes(1)}},
        {P::STOREV3, {5, seconds(1)}},
        {P::GLOBAL, UnlimitedRateLimit},
        {P::FILTER, {30, minutes(1)}}}},
      {{"FILTER:0/1s"}, {{P::FILTER, {0, seconds(1)}}, {P::GLOBAL, UnlimitedRateLimit}}},
      {{"px:1/1s", "px:2/2h"},
       {{P::PEEREXCHG, {2, hours(2)}},
        {P::GLOBAL, UnlimitedRateLimit},
        {P::FILTER, {30, minutes(1)}}}},
      {{" \tstorev2 : 3 / 4 ms \n"},
       {{P::STOREV2, {3, milliseconds(4)}},
        {P::GLOBAL, UnlimitedRateLimit},
        {P::FILTER, {30, minutes(1)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.texts));
    auto r = parseAll(c.texts);
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(r.value(), c.table);
  }
  EXPECT_EQ(parseAll({"STORE:10/1S"}).value(), parseAll({"store:10/1s"}).value());
}

TEST(RateLimitSettings, RejectedTextsAreRepeatedAsWritten) {
  const std::string huge = "1/2562048h";  // 2562048 h > 2^63 ns
  for (std::string text :
       {"px:10/1d", "global:10/1s", "10/1", "/1s", "10/s", "10:1s", "x:10/1s", "store 10/1s",
        "10/1sx", "1 0/1s", "-1/1s", "10/1 s s", "", "99999999999999999999/1s",
        "1/99999999999999999999ms", "1/2562048h", "STOREV4:1/1S",
        // the per-peer share or the cache timeout would not fit
        "1/1281024h", "1000000000000000000/1s"}) {
    SCOPED_TRACE(text);
    // A valid text comes first, so one bad text fails the whole list, and the error names only
    // that one, in its original case and spacing.
    auto r = parseAll({"10/1s", text});
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), "Invalid rate-limit setting: " + text);
  }
  // The period alone still fits in 64-bit nanoseconds, which end near 2562047.8 h. Four times
  // 640511 h is 2562044 h, so the next line's text just fits.
  EXPECT_TRUE(parseAll({"1/2562047h"}).isErr()) << "its cache timeout is four times the period";
  EXPECT_TRUE(parseAll({"1/640511h"}).isOk());
  // Zero is accepted and means no limit.
  EXPECT_TRUE(parseAll({"0/0s"}).isOk());
}

TEST(RateLimitSettings, Lookups) {
  auto t = parseAll({"100/1s"}).value();
  EXPECT_EQ(getSetting(t, P::PEEREXCHG), (RateLimitSetting{100, seconds(1)}));
  // The filter's default row wins over the global 100/1s.
  EXPECT_EQ(getSetting(t, P::FILTER), (RateLimitSetting{30, minutes(1)}));
  EXPECT_EQ(getSetting(ProtocolRateLimitSettings{}, P::PEEREXCHG), UnlimitedRateLimit);
  EXPECT_EQ(DefaultProtocolRateLimit(), parseAll({}).value());
  EXPECT_DOUBLE_EQ(calculateLimitPerSecond({30, minutes(1)}), 0.5);
  EXPECT_DOUBLE_EQ(calculateLimitPerSecond({10, milliseconds(500)}), 20.0);
  EXPECT_DOUBLE_EQ(calculateLimitPerSecond(UnlimitedRateLimit), 0.0);
  // A zero volume or a zero period is each enough to mean unlimited.
  EXPECT_TRUE(isUnlimited({0, seconds(1)}));
  EXPECT_TRUE(isUnlimited({1, Duration()}));
  EXPECT_FALSE(isUnlimited({1, nanoseconds(1)}));
  EXPECT_EQ(translate(""), P::GLOBAL);
  EXPECT_EQ(translate("global"), P::GLOBAL);
  // "store" stands for two protocols, so it has no single value to return.
  EXPECT_THROW(translate("store"), ValueError);
}

TEST(RateLimitSettings, LogText) {
  EXPECT_EQ(limitText(std::nullopt), "none(RateLimitSetting)");
  EXPECT_EQ(limitText(UnlimitedRateLimit), "some(no-limit)");
  EXPECT_EQ(limitText(RateLimitSetting{30, minutes(1)}), "some(30/1m)");
  EXPECT_EQ(limitText(RateLimitSetting{10, milliseconds(1500)}), "some(10/1s500ms)");
}

// The peer's period is the service's times the ratio, and its volume is three quarters of the
// service's over that time, rounded down: 30 * 3 * 3/4 = 67.5 gives 67 in 3 min. The timeout is
// twice the peer's period, so 6 min. Shorter periods get a larger ratio, and without a limit all
// values are zero or unlimited.
TEST(RateLimitSettings, DerivedLimiterValues) {
  struct Case {
    std::optional<RateLimitSetting> s;
    int64_t ratio;
    RateLimitSetting peer;
    Duration timeout;
  } cases[] = {
      {RateLimitSetting{100, seconds(1)}, 10, {750, seconds(10)}, seconds(20)},
      {RateLimitSetting{30, minutes(1)}, 3, {67, minutes(3)}, minutes(6)},
      {RateLimitSetting{10, hours(1)}, 2, {15, hours(2)}, hours(4)},
      {UnlimitedRateLimit, 0, UnlimitedRateLimit, Duration()},
      {std::nullopt, 0, UnlimitedRateLimit, Duration()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calcPeriodRatio(c.s), c.ratio);
    EXPECT_EQ(calcPeerTokenSetting(c.s), c.peer);
    EXPECT_EQ(calcCacheTimeout(c.s), c.timeout);
  }
}

}  // namespace
}  // namespace ravo
