/*
 * Reads request inputs by hand-written rules: which body types are accepted, when a parameter
 * counts as given, and how integers and comma lists are parsed.
 */
#include "ravo/ravo_api/rest/rest_serdes.h"

#include <limits>

namespace ravo {

bool isJsonOrTextBody(const ContentBody& body) {
  return body.contentType == MediaType::init(JsonMediaType) ||
         body.contentType == MediaType::init(TextMediaType);
}

// "?cursor=" and no cursor at all give the same absent result.
Opt<std::string> toOpt(const HttpTable& params, std::string_view name) {
  if (!params.contains(name)) return none();
  std::string text = params.getString(name);
  if (text.empty()) return none();
  return some(std::move(text));
}

Result<int64_t, std::string> readQueryInteger(std::string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++i;
  auto isDigit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (!isDigit(i)) return err("invalid integer: " + std::string(text));
  // A negative number may reach one further, 2^63, which is the magnitude of the smallest int64.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    // The first character is already known to be a digit, so `i - 1` stays in range. "1_000" reads
    // as 1000; "1__0" and "1_" fail.
    if (text[i] == '_' && isDigit(i - 1) && isDigit(i + 1)) continue;
    if (!isDigit(i)) return err("invalid integer: " + std::string(text));
    const uint64_t digit = uint64_t(text[i] - '0');
    // Tested before multiplying, so `magnitude` cannot wrap: 9223372036854775808 is refused at its
    // last digit, but passes after a minus sign.
    if (magnitude > (limit - digit) / 10)
      return err(std::string("Parsed integer outside of valid range"));
    magnitude = magnitude * 10 + digit;
  }
  // Negating as unsigned avoids signed overflow for 2^63.
  return ok(negative ? int64_t(uint64_t{0} - magnitude) : int64_t(magnitude));
}

std::vector<std::string> splitAtCommas(std::string_view text) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t comma; (comma = text.find(',', from)) != std::string_view::npos; from = comma + 1)
    pieces.emplace_back(text.substr(from, comma - from));
  // The rest after the last comma is a piece too: "a," gives "a" and "", and an empty text gives
  // one empty piece.
  pieces.emplace_back(text.substr(from));
  return pieces;
}

}  // namespace ravo
