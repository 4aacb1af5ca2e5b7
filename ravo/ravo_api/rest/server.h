// The node's REST server: one HTTP listening socket whose requests all go
// through the access policy (ravo/ravo_api/rest/origin_handler.h), then the
// REST framework (vantor/serverprivate.h) over the server's route table, and
// last a 404 with an empty body for what no route takes.
//
// REST start-up creates it from the configuration, installs the first routes
// and starts it; the endpoint families are added later while it serves, and
// the shared route table makes each route answer from the moment it is
// added. `stop` stops accepting, ends every connection (their handlers
// cancelled and awaited) and closes the socket; the routes go with the
// server, which is not started again.
//
// What a client can make it hold is bounded by `RestServerLimits`: at most 64
// connections (503 beyond), a head of 64 KiB within 10 s, a body of 16 MiB
// within 30 s of its head.
//
// Belongs to the loop of the node's thread. Its owner (the application) must
// await `stop` before dropping it.
#pragma once

#include <cstdint>
#include <string>

#include "dravent/apps/http/httpserver.h"
#include "vantor/route.h"
#include "vantor/serverprivate.h"

namespace ravo {

inline constexpr const char* RestServerIdent = "yem-vantor/0.0.3 (amd64/linux)";

struct RestServerLimits {
  uint64_t headersTimeoutSeconds = 10;  // 0: no limit
  uint64_t bodyTimeoutSeconds = 30;     // from the end of the head; 0: no limit
  uint64_t maxBodyKilobytes = 16384;
  uint64_t maxHeadersKilobytes = 64;
  int64_t maxConnections = 64;

  static RestServerLimits init() { return {}; }
};

class RavoRestServer : public RcObject {
 public:
  Rc<RestRouter> router;
  HttpServerRef httpServer;
};
using RavoRestServerRef = Rc<RavoRestServer>;

// The node's pattern callback: a parameter segment takes every value; the
// handlers decode and check it.
int validate(std::string_view pattern, std::string_view value);
// An empty table with `validate` and no allowed origin of the framework's
// own: the access policy checks origins.
Rc<RestRouter> getRouter();

// Listening, accepting nothing until `start`. The error is an invalid
// allowed-origin entry's text or the socket's. A listen address that is not a
// loopback address is logged as a warning: nothing else guards the API there.
Result<RavoRestServerRef, std::string> newRestHttpServer(
    IpAddress ip, uint16_t port, Opt<std::string> allowedOrigin,
    RestServerLimits limits = RestServerLimits::init(),
    RestRequestErrorHandler requestErrorHandler = {});

void start(const RavoRestServerRef& server);
// Never fails.
Future<void, Raises<>> stop(RavoRestServerRef server);
TransportAddress localAddress(const RavoRestServer& server);

}  // namespace ravo
