/*
 * Yields nothing, a plain WebSocket with just a port, or one with key and certificate paths; both
 * enabled forms need the port.
 */
#include "ravo/factory/conf_builder/web_socket_conf_builder.h"

namespace ravo {

Result<Opt<WebSocketConf>, std::string> WebSocketConfBuilder::build() const {
  if (!enabled.get(false)) return ok(Opt<WebSocketConf>());
  if (webSocketPort.isErr()) return err(std::string("websocket.port is not specified"));
  // Key and certificate paths set without the secure switch are ignored, not reported.
  if (!secureEnabled.get(false)) return ok(some(WebSocketConf{webSocketPort.value(), none()}));
  std::string key = keyPath.get("");
  if (key.empty()) return err(std::string("WebSocketSecure enabled but key path is not specified"));
  std::string cert = certPath.get("");
  if (cert.empty())
    return err(std::string("WebSocketSecure enabled but cert path is not specified"));
  return ok(some(WebSocketConf{webSocketPort.value(), some(WebSocketSecureConf{key, cert})}));
}

}  // namespace ravo
