// The retention policy parser: the node's "store-message-retention-policy"
// text becomes at most one policy for the archive. After Unicode lower-casing,
// the forms are "" or "none" (no policy), "time:" whole seconds, "capacity:" a
// whole number of messages, and "size:" a decimal number with "gb" or "mb".
//
// A pure function; usable from any thread (the policy it makes belongs to the
// loop that runs it).
#pragma once

#include <string>
#include <string_view>

#include "foundation/rc.h"
#include "foundation/results.h"
#include "ravo/ravo_archive/retention_policy.h"

namespace ravo {

// No policy, the policy, or the first failing step's text:
// - "invalid 'store message retention policy' format: " and the lowered text,
//   unless it is word characters, ":", digits with at most one point (at least
//   one digit after it), an optional "gb" or "mb", and nothing else;
// - "invalid time retention policy argument" (not a whole number, or more than
//   MaxRetentionTimeSeconds);
// - "invalid capacity retention policy argument" (not a whole number, or one
//   whose 1.3-fold leaves 64 bits);
// - "invalid size retention policy argument: invalid float: " and the number's
//   text; "invalid size retention value unit: expected "Mb" or "Gb" but got "
//   and the last two characters; "invalid size retention policy argument: a
//   non-zero value is required" (0 bytes once truncated, or 2^63 or more);
// - "unknown retention policy".
// The time policy reads `clock` (the real-time clock when empty).
Result<Opt<Rc<RetentionPolicy>>, std::string> newRetentionPolicy(std::string_view policy,
                                                                 ArchiveWallClock clock = {});

// Lower case by Unicode's simple mapping; bytes that are not UTF-8 stay.
std::string unicodeLower(std::string_view text);

}  // namespace ravo
