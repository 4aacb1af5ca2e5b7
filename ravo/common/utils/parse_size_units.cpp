/*
 * Reads the configuration's size and ratio texts. A size goes through `matchSize`, which checks
 * its shape by hand, then through `readFloat` and a unit multiplier; a ratio is split at its
 * colons and uses the same `readFloat`. `parseCorrectMsgSize` wraps `parseMsgSize` for callers
 * that want a plain number.
 */
#include "ravo/common/utils/parse_size_units.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "foundation/blanks.h"

namespace ravo {

namespace {

// Only quoted in the error text; `matchSize` does the matching, so a change to one needs the same
// change in the other.
constexpr std::string_view kSizeGrammar = R"(\s*(\d+([\,\.]\d*)?)\s*([Kk]{0,1}[i]?[Bb]{1}))";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

struct SizeMatch {
  std::string number;  // "," turned into "."
  std::string unit;    // lower case
};

// For "1,5 KiB" this gives number "1.5" and unit "kib", which `parseMsgSize` turns into 1536.
std::optional<SizeMatch> matchSize(std::string_view s) {
  size_t i = skipBlanks(s, 0);
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == start) return std::nullopt;
  if (i < s.size() && (s[i] == ',' || s[i] == '.')) {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  SizeMatch m{std::string(s.substr(start, i - start)), {}};
  for (char& c : m.number)
    if (c == ',') c = '.';
  i = skipBlanks(s, i);
  if (i < s.size() && (s[i] == 'K' || s[i] == 'k')) m.unit += 'k', ++i;
  // The "i" is taken without a K as well, so that "5iB" gets the error about units and not the one
  // about the grammar.
  if (i < s.size() && s[i] == 'i') m.unit += 'i', ++i;
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return std::nullopt;
  m.unit += 'b';
  if (++i != s.size()) return std::nullopt;
  return m;
}

// A whole text as a 64-bit float, or nothing.
std::optional<double> readFloat(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the end to be reached refuses trailing text, and `from_chars` itself takes no
  // leading blank or "+", so "60: 40" is no ratio.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string floatText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  // Keeps whole numbers looking like floats: 99 is printed as "99.0".
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Result<uint64_t, std::string> parseMsgSize(std::string_view text) {
  auto m = matchSize(text);
  if (!m) return err("error in parseSize. regex is not matching: " + std::string(kSizeGrammar));
  auto value = readFloat(m->number);
  if (!value)
    return err("invalid size in parseSize: number out of range error parsing: " + m->number +
               " KKK : " + std::string(text));
  double multiplier = 1;
  if (m->unit == "kb")
    multiplier = 1000;
  else if (m->unit == "kib")
    multiplier = 1024;
  else if (m->unit == "ib")
    return err(std::string("wrong units. ib or iB aren't allowed."));
  double bytes = *value * multiplier;
  // Checked before the cast, since converting a double outside the range of uint64_t is undefined;
  // the negated form refuses NaN as well.
  if (!(bytes < 18446744073709551616.0))  // 2^64
    return err(std::string("invalid size in parseSize: too large"));
  return ok(static_cast<uint64_t>(bytes));
}

int64_t parseCorrectMsgSize(std::string_view text) {
  auto r = parseMsgSize(text);
  if (r.isErr()) return 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(r.value(), kMax));
}

Result<std::pair<double, double>, std::string> parseRelayServiceRatio(std::string_view text) {
  std::string t(text);
  std::vector<std::string_view> parts;
  // Cuts at every colon and keeps empty parts, so "60:40:" gives three parts and is refused by the
  // count.
  for (size_t start = 0;;) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2) return err("expected format 'X:Y', ratio = " + t);
  auto relay = readFloat(parts[0]);
  auto service = readFloat(parts[1]);
  if (!relay || !service) return err("failed to parse ratio numbers: " + t);
  if (*relay < 0 || *service < 0)
    return err("relay service ratio must be non-negative, ratio = " + t);
  double sum = *relay + *service;
  // The sum truncated to an integer must be 100; checked in floating point, so
  // that NaN and infinities are refused instead of converted.
  if (!(sum >= 100.0 && sum < 101.0))
    return err("total ratio should be 100, total = " + floatText(sum));
  return ok(std::pair{*relay / 100, *service / 100});
}

}  // namespace ravo
