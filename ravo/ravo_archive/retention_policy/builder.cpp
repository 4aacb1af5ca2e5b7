/*
 * Turns a text such as "time:3600", "capacity:1000" or "size:1.5gb" into a retention policy. The
 * text is lowercased first, then checked as a whole against one pattern, and only then split at
 * the colon and handed to the parser for its name. The later steps lean on that check: it leaves
 * no signs, exponents or blanks in the argument. An empty text or "none" yields success without a
 * policy, while anything malformed yields an error text.
 */
#include "ravo/ravo_archive/retention_policy/builder.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "ravo/common/text_pattern.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_capacity.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_size.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_time.h"

namespace ravo {

namespace {

using PolicyResult = Result<Opt<Rc<RetentionPolicy>>, std::string>;

// Compiled once, at first use. The number may be "10", "1.5" or ".5" but not "5."; a unit is let
// through after any name, so "time:10gb" passes here and is refused by `parseWhole`.
const WholeTextPattern& policyForm() {
  static const WholeTextPattern pattern("[" RAVO_UNICODE_WORD "]+:[0-9]*\\.?[0-9]+(?:gb|mb)?");
  return pattern;
}

// One code point from `text` at `i`, or none (and `i` unchanged) for a byte
// that does not start a well-formed sequence.
bool decodeUtf8(std::string_view text, size_t& i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return false;
  // Keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for two, three or four bytes. For
  // C3 89 this gives 3, and the loop makes it (3 << 6) | 9 = 0xC9.
  char32_t v = n == 1 ? b : b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) >> 6) != 2) return false;
    v = (v << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (C0 80 would decode to 0, below the minimum of 0x80), surrogates and
  // values past the Unicode range. `cp` and `i` are written only after this.
  if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
  cp = v;
  i += n;
  return true;
}

void encodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The C library's Unicode case tables, independent of the process's locale.
locale_t unicodeLocale() {
  // Created once and kept for the life of the process; null if the system has no such locale.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

template <class T>
bool parseWhole(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Requires the number to use up the whole text, so "1.5" fails as an integer instead of being
  // read as 1.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

PolicyResult sizePolicy(std::string_view argument) {
  // The last two characters are taken as the unit, whatever they are. "1234" splits into 12 and
  // "34" and fails on the unit; "30" leaves no quantity and fails as a float.
  std::string_view unit = argument.substr(argument.size() >= 2 ? argument.size() - 2 : 0);
  std::string quantityText(argument.substr(0, argument.size() - unit.size()));
  // The form allows only digits and one point here, so strtod reads no
  // exponent, hexadecimal or "inf".
  char* end = nullptr;
  double quantity = quantityText.empty() ? 0 : std::strtod(quantityText.c_str(), &end);
  if (quantityText.empty() || end != quantityText.c_str() + quantityText.size())
    return err("invalid size retention policy argument: invalid float: " + quantityText);
  double multiplier = 0;
  if (unit == "gb")
    multiplier = 1073741824.0;
  else if (unit == "mb")
    multiplier = 1048576.0;
  else
    return err("invalid size retention value unit: expected \"Mb\" or \"Gb\" but got " +
               std::string(unit));
  double bytes = quantity * multiplier;
  // Fractions of a byte count as zero, and 2^63 or more would not fit the cast to `int64_t` below.
  // "1.5gb" gives 1610612736.
  if (!(bytes >= 1.0) || bytes >= 9223372036854775808.0)
    return err(std::string("invalid size retention policy argument: a non-zero value is required"));
  Rc<RetentionPolicy> policy = makeRc<SizeRetentionPolicy>(static_cast<int64_t>(bytes));
  return ok(some(std::move(policy)));
}

}  // namespace

std::string unicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = unicodeLocale();
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (!decodeUtf8(text, i, cp)) {
      // A malformed byte is copied unchanged and decoding resumes at the next one, so bad input
      // neither fails nor stalls the loop.
      out += text[i++];
      continue;
    }
    // ASCII needs no locale, so policy names and units are lowercased even when the locale is
    // missing; other letters then stay as they are.
    if (cp < 0x80)
      cp = (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    else if (loc != nullptr)
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    encodeUtf8(cp, out);
  }
  return out;
}

Result<Opt<Rc<RetentionPolicy>>, std::string> newRetentionPolicy(std::string_view policy,
                                                                 ArchiveWallClock clock) {
  std::string lowered = unicodeLower(policy);
  if (lowered.empty() || lowered == "none") return ok(Opt<Rc<RetentionPolicy>>(none()));
  if (!policyForm().matches(lowered))
    return err("invalid 'store message retention policy' format: " + lowered);
  auto colon = lowered.find(':');
  // Both views point into `lowered`, which must outlive them. The pattern allows no colon in the
  // name, so the first colon is the only one.
  std::string_view name = std::string_view(lowered).substr(0, colon);
  std::string_view argument = std::string_view(lowered).substr(colon + 1);
  if (name == "time") {
    int64_t seconds = 0;
    // Only the upper bound needs a check, as the pattern admits no minus sign.
    if (!parseWhole(argument, seconds) || seconds > MaxRetentionTimeSeconds)
      return err(std::string("invalid time retention policy argument"));
    Rc<RetentionPolicy> made = makeRc<TimeRetentionPolicy>(seconds, std::move(clock));
    return ok(some(std::move(made)));
  }
  if (name == "capacity") {
    int64_t capacity = 0;
    if (!parseWhole(argument, capacity) || !CapacityRetentionPolicy::acceptable(capacity))
      return err(std::string("invalid capacity retention policy argument"));
    Rc<RetentionPolicy> made = makeRc<CapacityRetentionPolicy>(capacity);
    return ok(some(std::move(made)));
  }
  if (name == "size") return sizePolicy(argument);
  return err(std::string("unknown retention policy"));
}

}  // namespace ravo
