/*
 * Turns the optional metrics settings into a finished value, filling each unset one with its
 * default at build time.
 */
#include "ravo/factory/conf_builder/metrics_server_conf_builder.h"

namespace ravo {

Result<Opt<MetricsServerConf>, std::string> MetricsServerConfBuilder::build() const {
  if (!enabled.get(false)) return ok(Opt<MetricsServerConf>());
  return ok(some(MetricsServerConf{httpAddress.get(parseIpAddress("127.0.0.1")), httpPort.get(8008),
                                   logging.get(false)}));
}

}  // namespace ravo
