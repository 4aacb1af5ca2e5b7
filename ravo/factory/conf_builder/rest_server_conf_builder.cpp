/*
 * Checks the REST settings in a fixed order and stops at the first one missing, so a caller learns
 * of one problem per build; a disabled server skips the checks and yields an empty option.
 */
#include "ravo/factory/conf_builder/rest_server_conf_builder.h"

namespace ravo {

Result<Opt<RestServerConf>, std::string> RestServerConfBuilder::build() const {
  if (!enabled.get(false)) return ok(Opt<RestServerConf>());
  if (listenAddress.isErr()) return err(std::string("restServer.listenAddress is not specified"));
  if (port.isErr()) return err(std::string("restServer.port is not specified"));
  if (relayCacheCapacity.isErr())
    return err(std::string("restServer.relayCacheCapacity is not specified"));
  return ok(some(RestServerConf{allowOrigin, listenAddress.value(), port.value(), admin.get(false),
                                relayCacheCapacity.value()}));
}

}  // namespace ravo
