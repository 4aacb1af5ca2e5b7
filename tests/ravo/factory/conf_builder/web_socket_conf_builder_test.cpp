/*
 * Drives the WebSocket builder through a table of setter sequences, because the order of calls
 * matters: the plain and the secure setter both act on the main switch. An enabled builder needs a
 * port first, and a secure one then needs key and certificate paths. Rows end in an error text or
 * in an option, which is empty when the switch is off.
 */
#include "ravo/factory/conf_builder/web_socket_conf_builder.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(WebSocketConfBuilder, Cases) {
  struct Case {
    const char* name;
    // Takes a function instead of values so that a row can also fix the order of its calls.
    void (*fill)(WebSocketConfBuilder&);
    std::string error;
    Opt<WebSocketConf> built;
  } cases[] = {
      {"unset", [](WebSocketConfBuilder&) {}, "", none()},
      {"disabled with a port",
       [](WebSocketConfBuilder& b) {
         b.withEnabled(false);
         b.withWebSocketPort(8000);
       },
       "", none()},
      {"no port", [](WebSocketConfBuilder& b) { b.withEnabled(true); },
       "websocket.port is not specified", none()},
      {"no port, secure",
       [](WebSocketConfBuilder& b) {
         // withEnabled is not called, yet the missing port is reported, so asking for secure mode
         // turns the server on as well. The port is checked before the paths.
         b.withSecureEnabled(true);
         b.withKeyPath("/k");
         b.withCertPath("/c");
       },
       "websocket.port is not specified", none()},
      {"plain ignores the paths",
       [](WebSocketConfBuilder& b) {
         b.withEnabled(true);
         b.withWebSocketPort(8000);
         // The empty key path would fail in secure mode; in plain mode it is not looked at and the
         // record has no secure part.
         b.withKeyPath("");
         b.withCertPath("/c");
       },
       "", some(WebSocketConf{8000, none()})},
      {"secure without key path",
       [](WebSocketConfBuilder& b) {
         b.withSecureEnabled(true);
         b.withWebSocketPort(8000);
         b.withCertPath("/c");
         // An empty path is treated like one that was never set; the next row leaves its
         // certificate path unset.
         b.withKeyPath("");
       },
       "WebSocketSecure enabled but key path is not specified", none()},
      {"secure without cert path",
       [](WebSocketConfBuilder& b) {
         b.withSecureEnabled(true);
         b.withWebSocketPort(8000);
         b.withKeyPath("/k");
       },
       "WebSocketSecure enabled but cert path is not specified", none()},
      {"disabled, then secure",
       [](WebSocketConfBuilder& b) {
         b.withEnabled(false);
         // Raises the switch again after the explicit false, so the later call wins.
         b.withSecureEnabled(true);
         b.withWebSocketPort(8000);
         b.withKeyPath("/k");
         b.withCertPath("/c");
       },
       "", some(WebSocketConf{8000, some(WebSocketSecureConf{"/k", "/c"})})},
      {"secure, then disabled",
       [](WebSocketConfBuilder& b) {
         b.withSecureEnabled(true);
         // Here the later call turns the server off although secure mode was requested. No paths
         // are given, which shows that a disabled build skips their checks.
         b.withEnabled(false);
         b.withWebSocketPort(8000);
       },
       "", none()},
      {"secure false leaves the switch",
       [](WebSocketConfBuilder& b) {
         // Passing false must not turn the server on the way true does; with a port set, the
         // result is still empty.
         b.withSecureEnabled(false);
         b.withWebSocketPort(8000);
       },
       "", none()},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto b = WebSocketConfBuilder::init();
    c.fill(b);
    auto r = b.build();
    if (!c.error.empty()) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.isOk());
      // Compares the whole option, so rows that build nothing and rows that build a record use one
      // check.
      EXPECT_EQ(r.value(), c.built);
    }
  }
}

}  // namespace
}  // namespace ravo
