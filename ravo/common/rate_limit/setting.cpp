/*
 * Parses rate-limit texts into a table of settings per protocol, looks settings up in it and
 * derives the peer-bucket figures from a setting. `parse` lower-cases each text, matches it with
 * `parseOne`, checks through `derive` that the derived figures fit 64 bits and stores it with
 * `fillSettingTable`; the defaults go in last. `calcPeerTokenSetting` and `calcCacheTimeout` use
 * the same `derive`, so their assertions hold for any setting that `parse` accepted. Unlimited
 * settings are turned aside before the arithmetic, which therefore sees positive volumes and
 * periods only.
 */
#include "ravo/common/rate_limit/setting.h"

#include <algorithm>

#include "foundation/blanks.h"
#include "foundation/errors.h"
#include "httputils/httputils.h"

namespace ravo {

const ProtocolRateLimitSettings& DefaultProtocolRateLimit() {
  static const ProtocolRateLimitSettings table = {
      {RateLimitedProtocol::GLOBAL, UnlimitedRateLimit},
      {RateLimitedProtocol::FILTER, FilterDefaultPerPeerRateLimit}};
  return table;
}

bool isUnlimited(const RateLimitSetting& s) {
  // A zero in either part lifts the limit instead of blocking everything: "0/1s" is unlimited.
  return s.volume <= 0 || s.period.nanos() <= 0;
}

std::optional<RateLimitSetting> limiterSetting(const Opt<RateLimitSetting>& setting) {
  if (setting.isErr()) return std::nullopt;
  return setting.value();
}

std::string limitText(const std::optional<RateLimitSetting>& setting) {
  if (!setting) return "none(RateLimitSetting)";
  if (isUnlimited(*setting)) return "some(no-limit)";
  return "some(" + std::to_string(setting->volume) + "/" + toString(setting->period) + ")";
}

RateLimitedProtocol translate(std::string_view protocol) {
  // A text without a protocol, such as "10/1m", arrives here with an empty name and sets the
  // fallback for the others.
  if (protocol.empty() || protocol == "global") return RateLimitedProtocol::GLOBAL;
  if (protocol == "storev2") return RateLimitedProtocol::STOREV2;
  if (protocol == "storev3") return RateLimitedProtocol::STOREV3;
  if (protocol == "lightpush") return RateLimitedProtocol::LIGHTPUSH;
  if (protocol == "px") return RateLimitedProtocol::PEEREXCHG;
  if (protocol == "filter") return RateLimitedProtocol::FILTER;
  throw ValueError("Unknown protocol definition: " + std::string(protocol));
}

void fillSettingTable(ProtocolRateLimitSettings& table, std::string_view protocol,
                      const RateLimitSetting& setting) {
  if (protocol == "store") {
    // `emplace` leaves an existing entry alone, while a protocol named on its own overwrites. So
    // "storev3:5/1s" and "store:10/1s" give STOREV3 5 and STOREV2 10 in either order.
    table.emplace(RateLimitedProtocol::STOREV2, setting);
    table.emplace(RateLimitedProtocol::STOREV3, setting);
  } else {
    table[translate(protocol)] = setting;
  }
}

RateLimitSetting getSetting(const ProtocolRateLimitSettings& table, RateLimitedProtocol protocol) {
  if (auto it = table.find(protocol); it != table.end()) return it->second;
  // The fallback applies only when the protocol has no entry of its own; an entry that is
  // unlimited still wins over GLOBAL.
  if (auto it = table.find(RateLimitedProtocol::GLOBAL); it != table.end()) return it->second;
  return UnlimitedRateLimit;
}

double calculateLimitPerSecond(const RateLimitSetting& s) {
  if (isUnlimited(s)) return 0.0;
  // 30 requests per 1 m give 30 / 60000 * 1000 = 0.5 per second.
  return static_cast<double>(s.volume) / static_cast<double>(milliseconds(s.period)) * 1000.0;
}

int64_t calcPeriodRatio(const std::optional<RateLimitSetting>& s) {
  if (!s || isUnlimited(*s)) return 0;
  // Both bounds are inclusive: exactly 1 s gives 10 and exactly 1 m gives 3.
  if (s->period <= seconds(1)) return 10;
  if (s->period <= minutes(1)) return 3;
  return 2;
}

namespace {

// The derived values, or nothing when one of them leaves 64 bits.
struct Derived {
  RateLimitSetting peer;
  Duration cacheTimeout;
};

std::optional<Derived> derive(const std::optional<RateLimitSetting>& s) {
  int64_t ratio = calcPeriodRatio(s);
  // Ratio 0 covers the absent setting too, so `s` can be dereferenced below.
  if (ratio == 0) return Derived{UnlimitedRateLimit, Duration()};
  int64_t volume = 0, period = 0, timeout = 0;
  if (__builtin_mul_overflow(s->volume, ratio, &volume) ||
      __builtin_mul_overflow(s->period.nanos(), ratio, &period) ||
      __builtin_mul_overflow(period, int64_t{2}, &timeout))
    return std::nullopt;
  // Below 2^63, so the product of 0.75 converts back exactly in range.
  auto peerVolume = static_cast<int64_t>(static_cast<double>(volume) * 0.75);
  // 10 per 1 s becomes 75 per 10 s with a timeout of 20 s. The fraction is cut, but since the
  // ratio is at least 2 the peer volume stays at least 1 (1 per 1 h gives 1.5, cut to 1); a 0
  // would mean unlimited.
  return Derived{{peerVolume, Duration::fromNanos(period)}, Duration::fromNanos(timeout)};
}

}  // namespace

RateLimitSetting calcPeerTokenSetting(const std::optional<RateLimitSetting>& s) {
  auto d = derive(s);
  RAVO_ASSERT(d.has_value(), "rate-limit setting too large for its peer buckets");
  return d->peer;
}

Duration calcCacheTimeout(const std::optional<RateLimitSetting>& s) {
  auto d = derive(s);
  RAVO_ASSERT(d.has_value(), "rate-limit setting too large for its peer buckets");
  return d->cacheTimeout;
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads `s` from left to right. `digits` may return an empty text and `eat` moves only on a match,
// so the caller checks each result.
struct Cursor {
  std::string_view s;
  size_t at = 0;
  void blanks() { at = skipBlanks(s, at); }
  std::string_view digits() {
    size_t from = at;
    while (at < s.size() && isDigit(s[at])) ++at;
    return s.substr(from, at - from);
  }
  bool eat(char c) {
    if (at < s.size() && s[at] == c) return ++at, true;
    return false;
  }
};

std::optional<int64_t> decimal(std::string_view d) {
  int64_t v = 0;
  // Overflow is caught at each digit. An empty text would yield 0, which is why `parseOne` tests
  // for missing digits itself.
  for (char c : d)
    if (__builtin_mul_overflow(v, int64_t{10}, &v) || __builtin_add_overflow(v, c - '0', &v))
      return std::nullopt;
  return v;
}

// `protocol` is a string of its own, so it does not depend on the text that was parsed; it stays
// empty when the text names none.
struct ParsedText {
  std::string protocol;
  RateLimitSetting setting;
};

// One lower-cased text by the grammar; nothing when it does not match or a
// number or the period does not fit.
std::optional<ParsedText> parseOne(std::string_view text) {
  // "global" is not accepted here although `translate` knows it: in a text, the global limit is
  // set by leaving the name out.
  static constexpr std::string_view kNames[] = {"storev2",   "storev3", "store",
                                                "lightpush", "px",      "filter"};
  Cursor c{text};
  c.blanks();
  ParsedText out;
  if (c.at < text.size() && !isDigit(text[c.at])) {
    size_t end = c.at;
    // Digits belong to the name after its first character, as in "storev2".
    while (end < text.size() && (isDigit(text[end]) || (text[end] >= 'a' && text[end] <= 'z')))
      ++end;
    std::string_view name = text.substr(c.at, end - c.at);
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames))
      return std::nullopt;
    c.at = end;
    c.blanks();
    if (!c.eat(':')) return std::nullopt;
    out.protocol = name;
  }
  c.blanks();
  auto volume = c.digits();
  c.blanks();
  if (volume.empty() || !c.eat('/')) return std::nullopt;
  c.blanks();
  auto count = c.digits();
  c.blanks();
  size_t unitEnd = c.at;
  while (unitEnd < text.size() && !isBlank(text[unitEnd])) ++unitEnd;
  std::string_view unit = text.substr(c.at, unitEnd - c.at);
  c.at = unitEnd;
  c.blanks();
  // Rejects anything after the unit: "10/1 m" passes, "10/1m 5" does not.
  if (count.empty() || c.at != text.size()) return std::nullopt;
  int64_t unitNanos = unit == "ms"  ? 1'000'000
                      : unit == "s" ? 1'000'000'000
                      : unit == "m" ? 60'000'000'000
                      : unit == "h" ? 3'600'000'000'000
                                    : 0;
  auto v = decimal(volume);
  auto n = decimal(count);
  int64_t period = 0;
  // An unknown or missing unit left `unitNanos` at 0. A volume or count of 0 is valid and gives an
  // unlimited setting.
  if (unitNanos == 0 || !v || !n || __builtin_mul_overflow(*n, unitNanos, &period))
    return std::nullopt;
  out.setting = {*v, Duration::fromNanos(period)};
  return out;
}

}  // namespace

Result<ProtocolRateLimitSettings, std::string> parse(std::span<const std::string> settings) {
  ProtocolRateLimitSettings table;
  for (const auto& text : settings) {
    // Quotes the text as it was given, not its lower-cased form.
    auto invalid = [&] { return err("Invalid rate-limit setting: " + text); };
    auto parsed = parseOne(toLowerAscii(text));
    // Testing `derive` here turns an oversized setting into an error result instead of a failed
    // assertion when a limiter is built from it.
    if (!parsed || !derive(parsed->setting)) return invalid();
    try {
      fillSettingTable(table, parsed->protocol, parsed->setting);
    } catch (const ValueError&) {
      return invalid();
    }
  }
  // These come last and use `emplace`, so they fill only what the texts left open. FILTER thus
  // keeps its own default even when a text sets a global limit.
  table.emplace(RateLimitedProtocol::GLOBAL, UnlimitedRateLimit);
  table.emplace(RateLimitedProtocol::FILTER, FilterDefaultPerPeerRateLimit);
  return ok(std::move(table));
}

}  // namespace ravo
