// The WebSocket sub-builder: the WebSocket transport's port and, for secure
// WebSocket, its TLS key and certificate paths, built into `WebSocketConf`
// (ravo_conf.h).
//
// A plain value of unset settings: `init`, the setters (each replaces),
// `build`, which changes nothing. One thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/results.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

struct WebSocketConfBuilder {
  Opt<bool> enabled;
  Opt<uint16_t> webSocketPort;
  Opt<bool> secureEnabled;
  Opt<std::string> keyPath;
  Opt<std::string> certPath;

  static WebSocketConfBuilder init() { return {}; }
  void withEnabled(bool v) { enabled = some(v); }
  void withWebSocketPort(uint16_t v) { webSocketPort = some(v); }
  // Secure WebSocket is WebSocket too: true also switches WebSocket on (a
  // later `withEnabled(false)` switches it off again).
  void withSecureEnabled(bool v) {
    secureEnabled = some(v);
    if (v) enabled = some(true);
  }
  void withKeyPath(std::string v) { keyPath = some(std::move(v)); }
  void withCertPath(std::string v) { certPath = some(std::move(v)); }

  // None while disabled. "websocket.port is not specified"; with TLS, an empty
  // key path ("WebSocketSecure enabled but key path is not specified"), then
  // an empty certificate path ("... cert path ..."). The files are not read.
  Result<Opt<WebSocketConf>, std::string> build() const;
};

}  // namespace ravo
