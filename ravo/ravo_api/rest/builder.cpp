/*
 * Creates the REST server and fills its route table in two calls that work on the same router. The
 * first settles the port, creates the server, adds the health route and starts it; the second
 * finds the concrete server and caches behind their port interfaces and adds the endpoint families
 * whose conditions hold. The optional families come from a table of installers, so an empty entry
 * ends in a warning and not in a failed start.
 */
#include "ravo/ravo_api/rest/builder.h"

#include "foundation/quillspire/log.h"
#include "ravo/ravo_api/rest/admin/handlers.h"
#include "ravo/ravo_api/rest/debug/handlers.h"
#include "ravo/ravo_api/rest/filter/handlers.h"
#include "ravo/ravo_api/rest/health/handlers.h"
#include "ravo/ravo_api/rest/lightpush/handlers.h"
#include "ravo/ravo_api/rest/relay/handlers.h"
#include "ravo/ravo_api/rest/store/handlers.h"

namespace ravo {

RestEndpointFamilies restEndpointFamilies() {
  RestEndpointFamilies families;
  families.relay = installRelayFamily;
  families.filter = installFilterFamily;
  families.store = rest::installStoreFamily;
  families.lightpush = rest::installLightpushFamily;
  return families;
}

Future<void> RestServerHandle::stop() {
  // The qualification is needed: inside this method a plain `stop` would name the method itself
  // and hide the namespace's function.
  co_await ravo::stop(server);
}

Opt<std::string> allowedOriginSetting(const std::vector<std::string>& allowOrigin) {
  if (allowOrigin.empty()) return none();
  std::string joined;
  for (size_t i = 0; i < allowOrigin.size(); ++i) {
    if (i > 0) joined += ",";
    joined += allowOrigin[i];
  }
  return some(joined);
}

uint16_t restPort(uint16_t port, uint16_t portsShift) {
  // Added in 32 bits, since the sum of two 16-bit numbers can pass 65535: 65000 shifted by 1000 is
  // 66000, which wraps to port 464.
  return static_cast<uint16_t>((uint32_t{port} + portsShift) % 65536);
}

namespace {

Future<HttpResponseRef, Raises<CancelledError, HttpWriteError>> answerRequestError(
    RestRequestError kind, HttpRequestRef request) {
  std::string text = kind == RestRequestError::InvalidContentType ? "Invalid content type"
                                                                  : "Invalid content body";
  auto sending = respond(request, HttpCode::Http400, std::move(text),
                         HttpTable::init({{"Content-Type", "text/plain; charset=utf-8"}}));
  // Waits for the end of the write without taking its value, so that the three outcomes can be
  // told apart below: cancellation goes on to the caller, a write error is logged and becomes the
  // default response for it, and success hands back the response.
  co_await awaitFinished(sending);
  if (sending.cancelled()) throw CancelledError();
  if (!sending.failed()) co_return sending.value();
  RAVO_ERROR("Failed to write response to client", (error, errorMsg(sending.error())));
  co_return defaultResponse(sending.error());
}

}  // namespace

RestRequestErrorHandler requestErrorHandler() {
  return &answerRequestError;
}

Result<Rc<RestServerPort>, std::string> startRestServerEssentials(Rc<HealthMonitorPort> health,
                                                                  RestServerConf conf,
                                                                  uint16_t portsShift) {
  const uint16_t port = restPort(conf.port, portsShift);
  auto made = newRestHttpServer(conf.listenAddress, port, allowedOriginSetting(conf.allowOrigin),
                                RestServerLimits::init(), requestErrorHandler());
  if (made.isErr()) return err(made.error());
  RavoRestServerRef server = made.value();
  // Added before the server starts, so the health route is there for the first request.
  installHealthApiHandler(*server->router, std::move(health));
  start(server);
  RAVO_INFO("Starting REST HTTP server",
            (url, "http://" + toString(conf.listenAddress) + ":" + std::to_string(port) + "/"));
  return ok(Rc<RestServerPort>(makeRc<RestServerHandle>(server)));
}

bool lightpushInstalled(const RavoNode& node, bool lightPushEnabled) {
  return node.ravoLegacyLightpushClient ||
         (lightPushEnabled && node.ravoLegacyLightPush && node.ravoRelay);
}

Result<void, std::string> startRestServerProtocolSupport(
    const RestEndpointFamilies& families, Rc<RestServerPort> restServer, Rc<RestCachesPort>& caches,
    Rc<RavoNode> node, Rc<Discv5Port> discv5, RestServerConf conf, bool relay, bool lightPush,
    uint16_t clusterId, std::vector<uint16_t> shards, std::vector<std::string> contentTopics) {
  // The application holds the server by its port interface, but the router can be reached just
  // through the concrete handle, so another implementation of the port trips the assertion.
  auto* handle = dynamic_cast<RestServerHandle*>(restServer.get());
  RAVO_ASSERT(handle, "REST protocol support needs the server of REST start-up");
  RestRouter& router = *handle->server->router;
  if (!caches) caches = makeRc<RestNodeCaches>();
  auto* kept = dynamic_cast<RestNodeCaches*>(caches.get());
  RAVO_ASSERT(kept, "REST protocol support needs the caches it made itself");
  std::vector<std::string> missing;
  // Each family's installer, when its condition holds; a family this build
  // lacks is named in the warning below instead.
  auto install = [&](bool wanted, const auto& installer, const char* name, auto&&... args) {
    // An unwanted family returns before the installer is looked at, so it is not reported as
    // missing. `args` are passed on as lvalues because the cache parameters are non-const
    // references, through which an installer sets the member of `kept`.
    if (!wanted) return;
    if (installer)
      installer(router, node, args...);
    else
      missing.emplace_back(name);
  };
  if (conf.admin) installAdminApiHandlers(router, node);
  installDebugApiHandlers(router, node);
  install(relay, families.relay, "relay", discv5,
          RelayFamilyArgs{conf.relayCacheCapacity, clusterId, shards, contentTopics}, kept->relay);
  install(bool(node->ravoFilterClient), families.filter, "filter", discv5, kept->filter);
  install(true, families.store, "store", discv5);
  install(lightpushInstalled(*node, lightPush), families.lightpush, "lightpush", discv5);
  if (!missing.empty()) RAVO_WARN("REST endpoints not available in this build", (missing, missing));
  RAVO_INFO("REST services are installed");
  // A family without an installer does not fail the start; it has been named in the warning.
  return ok();
}

}  // namespace ravo
