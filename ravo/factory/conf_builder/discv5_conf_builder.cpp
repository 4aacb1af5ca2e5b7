/*
 * Yields an empty success unless `enabled` is set and true, otherwise a record with bootstrap
 * texts unchecked and gaps defaulted.
 */
#include "ravo/factory/conf_builder/discv5_conf_builder.h"

namespace ravo {

Result<Opt<Discv5Conf>, std::string> Discv5ConfBuilder::build() const {
  if (!enabled.get(false)) return ok(Opt<Discv5Conf>());
  return ok(some(Discv5Conf{bootstrapNodes, udpPort.get(9000), tableIpLimit.get(10),
                            bucketIpLimit.get(2), bitsPerHop.get(1), enrAutoUpdate.get(true)}));
}

}  // namespace ravo
