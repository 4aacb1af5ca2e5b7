// REST start-up in two stages, which the application calls at two moments.
// Stage one, while the application object is built and before the node
// exists, creates the REST server from the configuration, installs "/health"
// and starts it. Stage two, in the node's start sequence, installs the
// endpoint families that the configuration and the mounted protocols allow:
// admin (when enabled), debug, then relay, filter, store and lightpush through
// `RestEndpointFamilies`, then logs "REST services are installed". Requests
// are served throughout: a family answers from the moment its routes are
// added, and until then its paths get the empty 404.
//
// A node started again after a stop gets a new server from stage one, and
// stage two runs again on it. The relay and filter caches are the node's, not
// the server's: the first stage two makes them, and each later one hands the
// same caches to the new routes, so the node's relay subscriptions and its
// filter push handler (registered once) feed what the routes poll.
//
// Runs on the node's loop. The application keeps the returned server (as its
// `RestServerPort`) and awaits its `stop`, and keeps the caches (as its
// `RestCachesPort`) for the node's life.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ravo/factory/ports/services.h"
#include "ravo/ravo_api/message_cache.h"
#include "ravo/ravo_api/rest/server.h"

namespace ravo {

// What the relay family's installer reads of the configuration.
struct RelayFamilyArgs {
  uint32_t cacheCapacity = 0;
  uint16_t clusterId = 0;
  std::vector<uint16_t> shards;
  std::vector<std::string> contentTopics;
};

// The installers of the families that live beside this stage; an empty one
// is a family this build lacks. Each adds its routes to the table and may
// subscribe the node; the discv5 service may be null. The relay and filter
// installers take the node's cache of their family: a null one they make, with
// what feeds it, and set; an existing one their routes read as it is.
struct RestEndpointFamilies {
  // Installed when relay is enabled.
  std::function<void(RestRouter&, Rc<RavoNode>, Rc<Discv5Port>, RelayFamilyArgs,
                     Rc<MessageCache>& cache)>
      relay;
  // Installed when the node has a filter client.
  std::function<void(RestRouter&, Rc<RavoNode>, Rc<Discv5Port>, Rc<MessageCache>& cache)> filter;
  // Always installed, the current endpoints and then the legacy ones.
  std::function<void(RestRouter&, Rc<RavoNode>, Rc<Discv5Port>)> store;
  // Installed under `lightpushInstalled`.
  std::function<void(RestRouter&, Rc<RavoNode>, Rc<Discv5Port>)> lightpush;
};

// The families of this build.
RestEndpointFamilies restEndpointFamilies();

// The node's caches behind the application's `RestCachesPort`; a null one
// belongs to a family not installed yet.
class RestNodeCaches : public RestCachesPort {
 public:
  Rc<MessageCache> relay;
  Rc<MessageCache> filter;
};

// The application's handle of the server; `stop` closes it.
class RestServerHandle : public RestServerPort {
 public:
  explicit RestServerHandle(RavoRestServerRef server) : server(std::move(server)) {}
  Future<void> stop() override;
  RavoRestServerRef server;
};

// The allowed origins joined with ",", none for an empty list.
Opt<std::string> allowedOriginSetting(const std::vector<std::string>& allowOrigin);
// The configured port plus the shift, modulo 65536.
uint16_t restPort(uint16_t port, uint16_t portsShift);

// Answers 400 "Invalid content body" or "Invalid content type" as plain text.
RestRequestErrorHandler requestErrorHandler();

Result<Rc<RestServerPort>, std::string> startRestServerEssentials(Rc<HealthMonitorPort> health,
                                                                  RestServerConf conf,
                                                                  uint16_t portsShift);

// The legacy lightpush client, or lightpush enabled with the legacy service
// and the relay mounted.
bool lightpushInstalled(const RavoNode& node, bool lightPushEnabled);

// `caches`: null on the node's first start, which sets it; later starts hand
// it back.
Result<void, std::string> startRestServerProtocolSupport(
    const RestEndpointFamilies& families, Rc<RestServerPort> restServer, Rc<RestCachesPort>& caches,
    Rc<RavoNode> node, Rc<Discv5Port> discv5, RestServerConf conf, bool relay, bool lightPush,
    uint16_t clusterId, std::vector<uint16_t> shards, std::vector<std::string> contentTopics);

}  // namespace ravo
