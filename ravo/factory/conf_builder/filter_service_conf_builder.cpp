/*
 * Builds the filter limits only when `enabled` is set and true; limits set while it is off are
 * dropped without an error.
 */
#include "ravo/factory/conf_builder/filter_service_conf_builder.h"

namespace ravo {

Result<Opt<FilterServiceConf>, std::string> FilterServiceConfBuilder::build() const {
  if (!enabled.get(false)) return ok(Opt<FilterServiceConf>());
  return ok(some(FilterServiceConf{maxPeersToServe.get(500), subscriptionTimeout.get(300),
                                   maxCriteria.get(1000)}));
}

}  // namespace ravo
