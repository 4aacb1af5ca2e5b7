/*
 * Serves the filter endpoints: subscribing, unsubscribing, pinging the service peer and polling
 * received messages. The first three pick a service peer, run one filter call under a time limit
 * and turn its outcome into an answer that carries the request id; polling reads the message cache
 * and does not go to the network. The cache joins the two sides: subscribing and unsubscribing
 * change its topics, the push handler registered with the filter client feeds it, and polls read
 * from it.
 */
#include "ravo/ravo_api/rest/filter/handlers.h"

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/ravo_api/rest/filter/types.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_api/rest/rest_serdes.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node rest filter_api_v2");

namespace {

constexpr const char* RouteSubscriptions = "/filter/v2/subscriptions";
constexpr const char* RouteAllSubscriptions = "/filter/v2/subscriptions/all";
constexpr const char* RouteSubscriberPing = "/filter/v2/subscriptions/{requestId}";
constexpr const char* RouteMessages = "/filter/v2/messages/{contentTopic}";

// This and the next error share the status 503 and differ in the text: here no search was
// possible, there a search ran and found nobody.
const FilterSubscribeError NoPeerNoDiscoError =
    serviceUnavailable("No suitable service peer & no discovery method");
const FilterSubscribeError NoPeerNoneFoundError =
    serviceUnavailable("No suitable service peer & none discovered");

// What the routes hold.
struct FilterRoutes {
  Rc<RavoNode> node;
  // Has to be the same object that the push handler feeds, or polls would miss what the client
  // receives.
  Rc<MessageCache> cache;
  // None when there is no way to look for peers; then just the peer manager can supply one.
  std::optional<DiscoveryHandler> discovery;
  // Bounds the filter operation alone; time spent on finding a peer comes on top.
  Duration limit;
};

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later. Until it is handled here, such a kind ends at the 500 below the switch.
HttpCode statusOf(FilterSubscribeErrorKind kind) {
  switch (kind) {
    case FilterSubscribeErrorKind::BAD_REQUEST:
      return HttpCode::Http400;
    case FilterSubscribeErrorKind::NOT_FOUND:
      return HttpCode::Http404;
    case FilterSubscribeErrorKind::TOO_MANY_REQUESTS:
      return HttpCode::Http429;
    case FilterSubscribeErrorKind::SERVICE_UNAVAILABLE:
      return HttpCode::Http503;
    case FilterSubscribeErrorKind::PEER_DIAL_FAILURE:
      return HttpCode::Http504;
    // A failure of unknown kind is still a failure, never a 200.
    case FilterSubscribeErrorKind::UNKNOWN:
    case FilterSubscribeErrorKind::BAD_RESPONSE:
      break;
  }
  return HttpCode::Http500;
}

RestApiResponse answer(std::string requestId, std::string statusDesc, HttpCode status) {
  auto json = rest::jsonResponse(
      rest::FilterSubscriptionResponse{std::move(requestId), std::move(statusDesc)}, status);
  // When the encoding fails, the requested status is dropped and the client gets a 500 with the
  // encoder's error, even if the operation itself went well.
  if (json.isOk()) return std::move(json.value());
  RAVO_ERROR("An error ocurred while building the json respose: ", (error, json.error()));
  return rest::internalServerError("An error ocurred while building the json respose: " +
                                   json.error());
}

// The errors this module makes itself are described with their kind.
RestApiResponse errorAnswer(std::string requestId, const FilterSubscribeError& e) {
  return answer(std::move(requestId), toString(e), statusOf(e.kind));
}

// A filter operation's result is described by its cause alone.
RestApiResponse resultAnswer(std::string requestId, const FilterSubscribeResult& result) {
  if (result.isOk()) return answer(std::move(requestId), "OK", HttpCode::Http200);
  const FilterSubscribeError& e = result.error();
  std::string desc = e.cause;
  // Two kinds do not show their cause: an unknown failure shows the fixed word, and a failed dial
  // shows the address, so a dial failure for address A is answered with 504 and A as the
  // description.
  if (e.kind == FilterSubscribeErrorKind::UNKNOWN) desc = "UNKNOWN";
  if (e.kind == FilterSubscribeErrorKind::PEER_DIAL_FAILURE) desc = e.address;
  return answer(std::move(requestId), std::move(desc), statusOf(e.kind));
}

// The body as `T`, or the 400 answer for the request id "unknown". Only JSON
// is taken; its parameters (a charset) do not matter.
template <class T>
Result<T, RestApiResponse> decodeFilterBody(const Opt<ContentBody>& body) {
  // The content type can be compared just when a body is there, so a missing body goes straight to
  // `decodeRequestBody`, which settles how it is treated.
  Result<T, RestApiResponse> decoded =
      body.isOk() && !(body.value().contentType == MediaType::init(JsonMediaType))
          ? Result<T, RestApiResponse>(
                err(rest::badRequest("Wrong Content-Type, expected application/json")))
          : decodeRequestBody<T>(body);
  if (decoded.isOk()) return decoded;
  // The request id is part of the body that could not be decoded, hence the fixed "unknown". Both
  // kinds of failure end here, with the inner answer turned into text. `ravo::badRequest` makes a
  // `FilterSubscribeError`, whereas `rest::badRequest` above makes a whole answer.
  return err(errorAnswer(
      "unknown", ravo::badRequest("Failed to decode request: " + toString(decoded.error()))));
}

// The peer manager's filter peer, else the discovered one; the answer when
// there is none. A failed lookup fails the request.
Future<Result<Rc<RemotePeerInfo>, RestApiResponse>> servicePeer(const FilterRoutes& routes,
                                                                 std::string requestId) {
  // The peer manager is asked first, as its choice is there at once while discovery suspends the
  // request. `routes` is a reference used across that suspension, so the caller must keep it alive
  // until the result arrives; the handlers below do so by holding their own copy.
  if (auto selected = routes.node->peerManager->selectPeer(std::string(RavoFilterSubscribeCodec)))
    co_return ok(*selected);
  if (!routes.discovery) co_return err(errorAnswer(std::move(requestId), NoPeerNoDiscoError));
  DiscoveryResult found = co_await (*routes.discovery)();
  // Unlike the other two failures, a lookup error is answered without the request id.
  if (found.isErr()) co_return err(rest::internalServerError(found.error()));
  // A lookup can succeed and still hold no peer, so this is a separate test from the error above.
  if (!found.value()) co_return err(errorAnswer(std::move(requestId), NoPeerNoneFoundError));
  co_return ok(*found.value());
}

// The operation's result, or none when the limit passed and cancelled it.
Future<std::optional<FilterSubscribeResult>> within(Future<FilterSubscribeResult> op,
                                                    Duration limit) {
  if (!co_await withTimeout(op, limit)) co_return std::nullopt;
  // The operation has finished by now, so this await does not wait; it fetches the result.
  FilterSubscribeResult result = co_await op;
  co_return result;
}

// Turns the optional of the request types into the `Opt` that the filter calls take.
Opt<PubsubTopic> topicOf(const std::optional<std::string>& topic) {
  if (topic) return some(*topic);
  return none();
}

// The parameters are taken by value because the coroutine goes on after the route handler has
// returned; references to the handler's arguments would dangle after the first suspension. The
// other handlers follow the same rule.
Future<RestApiResponse> subscribeAt(FilterRoutes routes, Opt<ContentBody> body) {
  auto req = decodeFilterBody<rest::FilterSubscribeRequest>(body);
  if (req.isErr()) co_return req.error();
  const rest::FilterSubscribeRequest r = std::move(req.value());
  auto peer = co_await servicePeer(routes, r.requestId);
  if (peer.isErr()) co_return peer.error();
  auto done = co_await within(
      filterSubscribe(routes.node, topicOf(r.pubsubTopic), r.contentFilters, peer.value()),
      routes.limit);
  // `done` has two layers: empty means the limit passed, while a present value may itself be an
  // error of the operation, which `resultAnswer` turns into its status.
  if (!done) {
    RAVO_ERROR("Failed to subscribe to contentFilters do to timeout!");
    co_return errorAnswer(r.requestId, serviceUnavailable("Subscription request timed out"));
  }
  // A timed-out request has returned above, so it adds no topic. Polling depends on this step, as
  // a topic that the cache is not subscribed to is answered with 400.
  for (const auto& topic : r.contentFilters) routes.cache->contentSubscribe(topic);
  co_return resultAnswer(r.requestId, *done);
}

Future<RestApiResponse> unsubscribeAt(FilterRoutes routes, Opt<ContentBody> body) {
  RAVO_DEBUG("delete", (ROUTE_FILTER_SUBSCRIPTIONS, RouteSubscriptions), (contentBody, body));
  auto req = decodeFilterBody<rest::FilterUnsubscribeRequest>(body);
  if (req.isErr()) co_return req.error();
  const rest::FilterUnsubscribeRequest r = std::move(req.value());
  auto peer = co_await servicePeer(routes, r.requestId);
  if (peer.isErr()) co_return peer.error();
  auto done = co_await within(
      filterUnsubscribe(routes.node, topicOf(r.pubsubTopic), r.contentFilters, peer.value()),
      routes.limit);
  if (!done) {
    RAVO_ERROR("Failed to unsubscribe from contentFilters due to timeout!");
    co_return errorAnswer(
        r.requestId, serviceUnavailable("Failed to unsubscribe from contentFilters due to timeout!"));
  }
  // After a timeout this is not reached, and the topics stay in the cache and can still be polled.
  for (const auto& topic : r.contentFilters) routes.cache->contentUnsubscribe(topic);
  co_return resultAnswer(r.requestId, *done);
}

Future<RestApiResponse> unsubscribeAllAt(FilterRoutes routes, Opt<ContentBody> body) {
  RAVO_DEBUG("delete", (ROUTE_FILTER_ALL_SUBSCRIPTIONS, RouteAllSubscriptions),
             (contentBody, body));
  auto req = decodeFilterBody<rest::FilterUnsubscribeAllRequest>(body);
  if (req.isErr()) co_return req.error();
  const std::string requestId = req.value().requestId;
  auto peer = co_await servicePeer(routes, requestId);
  if (peer.isErr()) co_return peer.error();
  auto done = co_await within(filterUnsubscribeAll(routes.node, peer.value()), routes.limit);
  if (!done) {
    RAVO_ERROR("Failed to unsubscribe from all contentFilters due to timeout!");
    co_return errorAnswer(requestId, serviceUnavailable(
                                         "Failed to unsubscribe from all contentFilters due to "
                                         "timeout!"));
  }
  // The request names no topics, so the whole cache is reset. It is shared by all callers of these
  // routes, not kept per client.
  routes.cache->reset();
  co_return resultAnswer(requestId, *done);
}

// The request id comes from the path, so there is no body to decode and the "unknown" id does not
// occur here. A ping leaves the cache untouched.
Future<RestApiResponse> pingService(FilterRoutes routes, std::string requestId) {
  RAVO_DEBUG("get", (ROUTE_FILTER_SUBSCRIBER_PING, RouteSubscriberPing), (requestId, requestId));
  auto peer = co_await servicePeer(routes, requestId);
  if (peer.isErr()) co_return peer.error();
  auto done = co_await within(routes.node->ravoFilterClient->ping(peer.value()), routes.limit);
  if (!done) {
    RAVO_ERROR("Failed to ping filter service peer due to timeout!");
    co_return errorAnswer(requestId, serviceUnavailable("Ping timed out"));
  }
  co_return resultAnswer(requestId, *done);
}

// Collects the topic's messages; a poll and its encoding run whole, so it
// hands out every message pushed before it and none pushed after.
RestApiResponse pollMessages(MessageCache& cache, const std::string& topic) {
  RAVO_DEBUG("get", (ROUTE_FILTER_MESSAGES, RouteMessages), (contentTopic, topic));
  auto messages = cache.getAutoMessages(topic, true);
  // Whatever error the cache gives is reported as a missing subscription. A read that succeeds
  // with no messages is different: it is answered with 200 and an empty array.
  if (messages.isErr()) return rest::badRequest("Not subscribed to topic: " + topic);
  std::vector<rest::FilterRavoMessage> out;
  out.reserve(messages.value().size());
  for (const auto& m : messages.value()) out.push_back(rest::toFilterRavoMessage(m));
  auto json = rest::jsonResponse(out, HttpCode::Http200);
  if (json.isOk()) return std::move(json.value());
  RAVO_ERROR("An error ocurred while building the json respose: ", (error, json.error()));
  return rest::internalServerError("An error ocurred while building the json respose");
}

}  // namespace

void installFilterRestApiHandlers(RestRouter& router, Rc<RavoNode> node, Rc<MessageCache> cache,
                                  std::optional<DiscoveryHandler> discovery, Duration limit,
                                  FilterPushFeed feed) {
  RAVO_ASSERT(node->ravoFilterClient, "the filter endpoints need the node's filter client");
  // Each handler below captures its own copy, but the node and the cache inside are shared
  // pointers, so all of them act on the same two objects.
  const FilterRoutes routes{node, cache, std::move(discovery), limit};
  addRoute(router, HttpMethod::MethodGet, RouteSubscriberPing, {}, {},
           [routes](HttpRequestRef, HttpTable path, HttpTable, Opt<ContentBody>) {
             return pingService(routes, path.getString("requestId"));
           });
  // PUT subscribes as POST does; it replaces nothing.
  addRoute(router, HttpMethod::MethodPost, RouteSubscriptions, {}, {},
           [routes](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             RAVO_DEBUG("post", (ROUTE_FILTER_SUBSCRIPTIONS, RouteSubscriptions),
                        (contentBody, body));
             return subscribeAt(routes, std::move(body));
           });
  addRoute(router, HttpMethod::MethodPut, RouteSubscriptions, {}, {},
           [routes](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             RAVO_DEBUG("put", (ROUTE_FILTER_SUBSCRIPTIONS, RouteSubscriptions),
                        (contentBody, body));
             return subscribeAt(routes, std::move(body));
           });
  addRoute(router, HttpMethod::MethodDelete, RouteSubscriptions, {}, {},
           [routes](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             return unsubscribeAt(routes, std::move(body));
           });
  addRoute(router, HttpMethod::MethodDelete, RouteAllSubscriptions, {}, {},
           [routes](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             return unsubscribeAllAt(routes, std::move(body));
           });
  // With `Registered`, the client already holds a handler feeding this same cache, so adding
  // another is skipped.
  if (feed == FilterPushFeed::Register)
    node->ravoFilterClient->registerPushHandler(messageCacheHandler(cache));
  // Captures the cache alone, since polling needs neither a peer nor the time limit, and completes
  // within the call.
  addRoute(router, HttpMethod::MethodGet, RouteMessages, {}, {},
           [cache](HttpRequestRef, HttpTable path, HttpTable, Opt<ContentBody>) {
             return Future<RestApiResponse>::completedWith(
                 pollMessages(*cache, path.getString("contentTopic")));
           });
}

void installFilterFamily(RestRouter& router, Rc<RavoNode> node, Rc<Discv5Port> discv5,
                         Rc<MessageCache>& cache) {
  // Must be decided before the next line fills `cache`; afterwards it would be set in both cases
  // and the push handler would never be registered. A null cache gives `Register` and a new cache,
  // an existing one gives `Registered` and is used as it is.
  const FilterPushFeed feed = cache ? FilterPushFeed::Registered : FilterPushFeed::Register;
  if (!cache) cache = makeRc<MessageCache>(FilterCacheCapacity);
  installFilterRestApiHandlers(router, std::move(node), cache,
                               discoveryHandlerOf(discv5, Capabilities::Filter),
                               FilterOperationTimeout, feed);
}

}  // namespace ravo
