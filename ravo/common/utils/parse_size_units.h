// Parsers of the size and ratio texts of the configuration: the node's maximum
// message size ("150KiB", "1.5 KB") and the relay-to-service connection ratio
// of the peer manager ("60:40").
//
// Sizes: optional blanks, digits with an optional "," or "." fraction, optional
// blanks, then B, KB or KiB (the K in either case, the i lower case, the B in
// either case) and nothing after. KB is 1000 and KiB 1024 bytes; the product is
// truncated to whole bytes, and 2^64 bytes or more is refused.
//
// Pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/results.h"

namespace ravo {

Result<uint64_t, std::string> parseMsgSize(std::string_view text);
// The size, 0 when the text is none (and the largest int64 for sizes beyond it).
int64_t parseCorrectMsgSize(std::string_view text);
// (relay share, service share) as fractions of 1; the two numbers must add up
// to 100 once the sum is truncated.
Result<std::pair<double, double>, std::string> parseRelayServiceRatio(std::string_view text);

}  // namespace ravo
