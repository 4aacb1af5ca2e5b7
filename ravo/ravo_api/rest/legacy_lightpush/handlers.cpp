/*
 * Publishes a REST client's message through the legacy lightpush protocol. A request is decoded,
 * its message converted, a peer chosen and the push awaited under a time limit; the first step
 * that fails decides the answer. Choosing the peer starts from the node itself and replaces it
 * when a lookup finds another, so a failed lookup is an error just for a node without the service.
 */
#include "ravo/ravo_api/rest/legacy_lightpush/handlers.h"

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/ravo_api/rest/lightpush/types.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_api/rest/service_peer.h"

namespace ravo::rest::legacy_lightpush {

RAVO_LOG_TOPICS("ravo node rest legacy lightpush api");

bool useSelfHostedLightPush(const RavoNode& node) {
  return node.ravoLegacyLightPush && !node.ravoLegacyLightpushClient;
}

Future<RestApiResponse> restLightpushV1MessagePostHandler(Rc<RavoNode> node,
                                                          std::optional<DiscoveryHandler> discovery,
                                                          Opt<ContentBody> body, Duration limit) {
  RAVO_DEBUG("post", (ROUTE_LIGHTPUSH, RouteLightpush), (contentBody, bodyText(body)));
  // The error side is already a complete answer and is returned as it is.
  auto request = decodePushRequest(body);
  if (request.isErr()) co_return request.error();
  auto message = toRavoMessage(request.value().message);
  if (message.isErr()) co_return badRequest("Invalid message: " + message.error());

  // The node itself is served by its own legacy service, also when it has a
  // legacy client but knows no other service peer, before any discovery.
  Rc<RemotePeerInfo> peer = RemotePeerInfo::init(peerId(*node));
  // Example: a node with both service and client that knows no other peer gets past this test, has
  // `service` true and passes no discovery. The lookup fails, neither branch below applies, and
  // `peer` is still the node itself.
  if (!useSelfHostedLightPush(*node)) {
    const bool service = static_cast<bool>(node->ravoLegacyLightPush);
    // Named, not a conditional's temporary inside the awaited call: g++ 12
    // got that temporary's lifetime wrong (the sanitizer saw it freed twice).
    std::optional<DiscoveryHandler> asked;
    // Left empty for a node with its own service, so the lookup cannot start a discovery when the
    // node can serve the push itself.
    if (!service) asked = discovery;
    auto found = co_await findServicePeer(node, std::string(RavoLegacyLightPushCodec), std::move(asked),
                                          HttpCode::Http503);
    if (found.isOk()) {
      peer = found.value();
    } else if (!service) {
      const MissingServicePeer& missing = found.error();
      // A discovery that failed is answered 500, while having no peer to offer is answered 503.
      if (missing.discoveryFailed)
        co_return internalServerError("No value in peerOp: " + missing.text);
      co_return serviceUnavailable(missing.text);
    }
  }

  Opt<PubsubTopic> topic;
  if (request.value().pubsubTopic) topic = some(*request.value().pubsubTopic);
  auto pushed = legacyLightpushPublish(node, topic, std::move(message.value()), peer);
  if (!co_await withTimeout(pushed, limit)) {
    RAVO_ERROR("Failed to request a message push due to timeout!");
    co_return serviceUnavailable("Push request timed out");
  }
  // The push has already finished here, so this await just takes its result.
  auto outcome = co_await pushed;
  if (outcome.isErr()) {
    // The exact text is what marks a rate limit refusal and earns 429; an error with other wording
    // is answered 503 with its text.
    if (outcome.error() == "TOO_MANY_REQUESTS")
      co_return tooManyRequests("Request rate limmit reached");
    co_return serviceUnavailable("Failed to request a message push: " + outcome.error());
  }
  co_return ok();
}

void installLightPushRequestHandler(RestRouter& router, Rc<RavoNode> node,
                                    std::optional<DiscoveryHandler> discovery) {
  // The closure serves many requests, so each call copies the node and the discovery callable and
  // moves just its own body.
  addRoute(router, HttpMethod::MethodPost, RouteLightpush, {}, {},
           [node = std::move(node), discovery = std::move(discovery)](
               HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             return restLightpushV1MessagePostHandler(node, discovery, std::move(body));
           });
}

}  // namespace ravo::rest::legacy_lightpush
