/*
 * Chooses between the default rate-limit table and one parsed from the configured texts, and
 * passes a parse failure on as text.
 */
#include "ravo/factory/conf_builder/rate_limit_conf_builder.h"

namespace ravo {

Result<ProtocolRateLimitSettings, std::string> RateLimitConfBuilder::build() const {
  if (rateLimits.isErr()) return ok(DefaultProtocolRateLimit());
  auto table = parse(rateLimits.value());
  if (table.isErr()) return err("Invalid rate limits settings:" + table.error());
  return ok(std::move(table.value()));
}

}  // namespace ravo
