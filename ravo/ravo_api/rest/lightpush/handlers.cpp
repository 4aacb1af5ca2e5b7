/*
 * Serves the v3 lightpush route in three stages: the body is decoded and converted to a message,
 * the party to push to is chosen, and the push is awaited under a time limit. A failure at any
 * stage is first made a lightpush result and then goes through `makeRestResponse`, so clients get
 * one answer shape whatever went wrong. The peer lookup and the push suspend the coroutine, which
 * is why it holds the node by counted reference and takes the body by value.
 */
#include "ravo/ravo_api/rest/lightpush/handlers.h"

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/ravo_api/rest/legacy_lightpush/handlers.h"
#include "ravo/ravo_api/rest/lightpush/types.h"
#include "ravo/ravo_api/rest/service_peer.h"

namespace ravo::rest {

RAVO_LOG_TOPICS("ravo node rest lightpush api");

bool useSelfHostedLightPush(const RavoNode& node) {
  return node.ravoLightPush && !node.ravoLightpushClient;
}

Future<RestApiResponse> restLightpushV3MessagePostHandler(Rc<RavoNode> node,
                                                          std::optional<DiscoveryHandler> discovery,
                                                          Opt<ContentBody> body, Duration limit) {
  RAVO_DEBUG("post received", (ROUTE_LIGHTPUSH, RouteLightpush));
  RAVO_TRACE("content body", (contentBody, bodyText(body)));
  // The decoder's error is a whole HTTP answer. Its text is wrapped in a lightpush bad request
  // below instead of being returned as it stands.
  auto request = decodePushRequest(body);
  if (request.isErr())
    co_return makeRestResponse(
        lightpushResultBadRequest("Invalid push request! " + toString(request.error())));
  auto message = toRavoMessage(request.value().message);
  if (message.isErr())
    co_return makeRestResponse(lightpushResultBadRequest("Invalid message! " + message.error()));

  // None: the node's own service. A node with both the service and the
  // client serves itself when it knows no other service peer, before any
  // discovery, since its client cannot dial the node.
  Rc<RemotePeerInfo> peer;
  if (!useSelfHostedLightPush(*node)) {
    const bool service = static_cast<bool>(node->ravoLightPush);
    // Named, not a conditional's temporary inside the awaited call: g++ 12
    // got that temporary's lifetime wrong (the sanitizer saw it freed twice).
    std::optional<DiscoveryHandler> asked;
    // Left empty for a node with the service: with service and client both present, a failed
    // lookup leaves `peer` null and the node serves the push itself. A node without the service
    // passes its discovery on and must get a peer or answer with an error.
    if (!service) asked = discovery;
    auto found = co_await findServicePeer(node, std::string(RavoLightPushCodec), std::move(asked),
                                          HttpCode::Http503);
    if (found.isOk()) {
      peer = found.value();
    } else if (!service) {
      // A discovery that itself failed is answered as an internal error, while a plain lack of
      // peers is answered as service unavailable.
      const MissingServicePeer& missing = found.error();
      co_return makeRestResponse(
          missing.discoveryFailed
              ? lightpushResultInternalError("No value in peerOp: " + missing.text)
              : lightpushResultServiceUnavailable(missing.text));
    }
  }

  Opt<PubsubTopic> topic;
  if (request.value().pubsubTopic) topic = some(*request.value().pubsubTopic);
  // Kept in a variable because it is awaited twice: once against the limit, then for its outcome.
  // `message` is moved from here on.
  auto pushed = lightpushPublish(node, topic, std::move(message.value()), peer, false);
  if (!co_await withTimeout(pushed, limit)) {
    RAVO_ERROR("Failed to request a message push due to timeout!");
    co_return makeRestResponse(lightpushResultServiceUnavailable("Push request timed out"));
  }
  co_return makeRestResponse(co_await pushed);
}

void installLightPushRequestHandler(RestRouter& router, Rc<RavoNode> node,
                                    std::optional<DiscoveryHandler> discovery) {
  // The closure keeps its own node and discovery and hands copies to each request, so it can be
  // called again. The limit is left at its default.
  addRoute(router, HttpMethod::MethodPost, RouteLightpush, {}, {},
           [node = std::move(node), discovery = std::move(discovery)](
               HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             return restLightpushV3MessagePostHandler(node, discovery, std::move(body));
           });
}

void installLightpushFamily(RestRouter& router, Rc<RavoNode> node, Rc<Discv5Port> discv5) {
  auto discovery = discoveryHandlerOf(discv5, Capabilities::Lightpush);
  // Gets copies and so has to come before the next call, which moves both arguments away.
  legacy_lightpush::installLightPushRequestHandler(router, node, discovery);
  installLightPushRequestHandler(router, std::move(node), std::move(discovery));
}

}  // namespace ravo::rest
