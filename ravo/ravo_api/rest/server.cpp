/*
 * Sets up the REST server and controls its start and stop. Creation checks the origin policy and
 * the limits first, so a bad configuration fails before any socket is opened. It then chains the
 * origin middleware, the router middleware and the 404 handler. The router is shared between the
 * server object and its middleware, which is how routes added later become visible.
 */
#include "ravo/ravo_api/rest/server.h"

#include <limits>

#include "dravent/transports/ipnet.h"
#include "foundation/quillspire/log.h"
#include "ravo/ravo_api/rest/origin_handler.h"

namespace ravo {

namespace {

// The limit is tested by division, since the product itself could wrap. 64 gives 65536 bytes.
Result<int64_t, std::string> kibibytes(uint64_t kib) {
  if (kib > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1024)
    return err(std::string("Overflow while converting REST server limits"));
  return ok(static_cast<int64_t>(kib * 1024));
}

// Zero turns the limit off instead of expiring at once. The largest accepted count is 9223372036,
// whose product with 1000000000 still fits an int64.
Result<Duration, std::string> secondsOrNoLimit(uint64_t s) {
  if (s == 0) return ok(InfiniteDuration);
  if (s > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000000000)
    return err(std::string("Overflow while converting REST server limits"));
  return ok(seconds(static_cast<int64_t>(s)));
}

// What no route takes: 404 with an empty body, sent here rather than by the
// server so that the policy's headers go out with it.
HttpHandlerFuture notFound(RequestFence fence) {
  // A fence holding an error means there is no usable request to respond to, so the answer is made
  // from the error's exception.
  if (fence.isErr()) co_return defaultResponse(fence.error().exc);
  auto sending = respond(fence.value(), HttpCode::Http404);
  co_await awaitFinished(sending);
  // Cancellation is passed on as an exception, so that whoever cancelled the handler sees it end
  // that way; a failed send becomes a default response instead.
  if (sending.cancelled()) throw CancelledError();
  if (sending.failed()) co_return defaultResponse(sending.error());
  co_return sending.value();
}

}  // namespace

// Zero accepts the segment and 1 refuses it. "{contentTopic}" gives 0 whatever the value is; a
// pattern without both braces gives 1.
int validate(std::string_view pattern, std::string_view) {
  return pattern.size() >= 1 && pattern.front() == '{' && pattern.back() == '}' ? 0 : 1;
}

Rc<RestRouter> getRouter() {
  return RestRouter::init(&validate);
}

Result<RavoRestServerRef, std::string> newRestHttpServer(IpAddress ip, uint16_t port,
                                                         Opt<std::string> allowedOrigin,
                                                         RestServerLimits limits,
                                                         RestRequestErrorHandler requestErrorHandler) {
  auto policy = OriginPolicy::parse(allowedOrigin);
  if (policy.isErr()) return err(policy.error());
  auto headersTimeout = secondsOrNoLimit(limits.headersTimeoutSeconds);
  auto bodyTimeout = secondsOrNoLimit(limits.bodyTimeoutSeconds);
  auto maxHeaders = kibibytes(limits.maxHeadersKilobytes);
  auto maxBody = kibibytes(limits.maxBodyKilobytes);
  // Two loops because the results differ in type: durations first, then sizes. With several bad
  // limits, the first one met is reported.
  for (const auto* failed : {&headersTimeout, &bodyTimeout})
    if (failed->isErr()) return err(failed->error());
  for (const auto* failed : {&maxHeaders, &maxBody})
    if (failed->isErr()) return err(failed->error());

  const TransportAddress address = initTAddress(ip, port);
  auto server = makeRc<RavoRestServer>();
  server->router = getRouter();
  HttpServerOptions options;
  options.flags = {HttpServerFlags::NotifyDisconnect, HttpServerFlags::QueryCommaSeparatedArray};
  options.socketFlags = {ServerFlags::ReuseAddr};
  options.serverIdent = RestServerIdent;
  options.maxConnections = limits.maxConnections;
  options.bufferSize = 4096;
  options.backlogSize = 2147483647;
  options.headersTimeout = headersTimeout.value();
  options.bodyTimeout = bodyTimeout.value();
  options.maxHeadersSize = maxHeaders.value();
  options.maxRequestBodySize = maxBody.value();
  options.dualstack = DualStackType::Auto;
  const bool loopback = isLoopback(address);
  // The order matters: the origin policy comes first, so it sees a request before any route does.
  // `policy` is moved from here and must not be used afterwards.
  std::vector<HttpServerMiddlewareRef> middlewares = {
      makeOriginHandlerMiddleware(std::move(policy.value()), loopback),
      makeRestServerMiddleware(server->router, std::move(requestErrorHandler))};
  auto http = HttpServer::create(address, &notFound, options, std::move(middlewares));
  if (http.isErr()) return err(http.error());
  // Must be set before `localAddress` is called, which reads the address through this member.
  server->httpServer = http.value();
  if (!loopback)
    RAVO_WARN("REST API has no access control; listening on",
              (address, toString(localAddress(*server))));
  return ok(std::move(server));
}

void start(const RavoRestServerRef& server) {
  // This is the HTTP server's own `start`, chosen by the argument's type, not a recursive call.
  start(server->httpServer);
  RAVO_NOTICE("REST service started", (address, toString(localAddress(*server))));
}

Future<void, Raises<>> stop(RavoRestServerRef server) {
  // The text is taken before closing so the log line below does not depend on the closed server.
  // The by-value `server` keeps the object alive across the wait.
  const std::string address = toString(localAddress(*server));
  co_await closeWait(server->httpServer);
  RAVO_NOTICE("REST service stopped", (address, address));
}

TransportAddress localAddress(const RavoRestServer& server) {
  return server.httpServer->address;
}

}  // namespace ravo
