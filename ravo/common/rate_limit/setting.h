// Rate-limit settings: the "rate-limit" option's texts (`100/1s` for the whole
// node, `store:20/1m` for one service) parsed into a table by service, the
// defaults, and the lookups with which node set-up gives each request-response
// service its setting. The grammar (case-insensitive, blanks allowed around
// the parts):
//   [store|storev2|storev3|lightpush|px|filter :] <volume> / <count><s|m|h|ms>
// A setting whose volume or period is 0 is unlimited. "store" fills both store
// versions, never over an entry given for one of them.
//
// Also here: what a request limiter derives from a setting (the peer share and
// the cache timeout), since `parse` refuses a setting whose derived values
// would not fit in 64 bits, as it refuses a period that does not.
//
// Values and pure functions; the default table is immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dravent/timer.h"
#include "foundation/enums.h"
#include "foundation/results.h"

namespace ravo {

struct RateLimitSetting {
  int64_t volume = 0;
  Duration period;
  friend bool operator==(const RateLimitSetting&, const RateLimitSetting&) = default;
};

enum class RateLimitedProtocol : uint8_t { GLOBAL, STOREV2, STOREV3, LIGHTPUSH, PEEREXCHG, FILTER };
RAVO_ENUM_NAMES(RateLimitedProtocol, GLOBAL, STOREV2, STOREV3, LIGHTPUSH, PEEREXCHG, FILTER)

using ProtocolRateLimitSettings = std::unordered_map<RateLimitedProtocol, RateLimitSetting>;

inline constexpr RateLimitSetting UnlimitedRateLimit{0, Duration()};
inline const RateLimitSetting FilterDefaultPerPeerRateLimit{30, minutes(1)};
// GLOBAL unlimited, FILTER 30 per minute.
const ProtocolRateLimitSettings& DefaultProtocolRateLimit();

bool isUnlimited(const RateLimitSetting& s);
// A service's optional setting as its limiter takes it.
std::optional<RateLimitSetting> limiterSetting(const Opt<RateLimitSetting>& setting);
// The text of an optional setting in the services' log records:
// "none(RateLimitSetting)", "some(no-limit)" for an unlimited one, otherwise
// "some(" with the volume, "/" and the period (`30/1m`), then ")".
std::string limitText(const std::optional<RateLimitSetting>& setting);
// "Invalid rate-limit setting: " and the text as written for the first text
// that is no setting, whose numbers or period do not fit, or whose derived
// limiter values would not.
Result<ProtocolRateLimitSettings, std::string> parse(std::span<const std::string> settings);
// "" and "global" are GLOBAL; `ValueError` "Unknown protocol definition: <name>"
// for a name outside the grammar's.
RateLimitedProtocol translate(std::string_view protocol);
void fillSettingTable(ProtocolRateLimitSettings& table, std::string_view protocol,
                      const RateLimitSetting& setting);
// The protocol's entry, else GLOBAL's, else unlimited.
RateLimitSetting getSetting(const ProtocolRateLimitSettings& table, RateLimitedProtocol protocol);
// volume ÷ whole milliseconds × 1000; 0 when unlimited.
double calculateLimitPerSecond(const RateLimitSetting& s);

// ---- what a request limiter derives from its setting ----

// 0 unlimited or absent; 10 for periods up to 1 s, 3 up to 1 min, 2 beyond.
int64_t calcPeriodRatio(const std::optional<RateLimitSetting>& s);
// volume × ratio × 0.75 per period × ratio; unlimited when absent.
RateLimitSetting calcPeerTokenSetting(const std::optional<RateLimitSetting>& s);
// Twice the peer period; 0 when unlimited or absent.
Duration calcCacheTimeout(const std::optional<RateLimitSetting>& s);

}  // namespace ravo
