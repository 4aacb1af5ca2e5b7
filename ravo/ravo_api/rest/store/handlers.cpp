/*
 * Answers store v3 queries over REST. The query parameters are turned into a `StoreQueryRequest`,
 * which goes to the node's own store when it has one and no peer was named, and otherwise to a
 * remote peer. Both paths end in `pageAnswer`, which writes the result page as JSON. Bad
 * parameters are answered with 400 before any store or peer is asked.
 */
#include "ravo/ravo_api/rest/store/handlers.h"

#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "httputils/httputils.h"
#include "ravo/common/logging.h"
#include "ravo/node/api/store_api.h"
#include "ravo/ravo_api/rest/legacy_store/handlers.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_api/rest/rest_serdes.h"
#include "ravo/ravo_api/rest/service_peer.h"
#include "ravo/ravo_api/rest/store/types.h"

namespace ravo::rest {

RAVO_LOG_TOPICS("ravo node rest store_api");

namespace {

// Hashes are put in hex form before the REST conversion. A page that cannot be serialized becomes
// a 500 carrying the serializer's fixed text.
RestApiResponse pageAnswer(const StoreQueryResponse& response) {
  auto json = jsonResponse(toStoreQueryResponseRest(toHex(response)), HttpCode::Http200);
  if (json.isErr()) {
    RAVO_ERROR("Error building the json respose", (error, json.error()));
    return internalServerError("Error building the json respose [" + json.error() + "]");
  }
  return std::move(json.value());
}

// No time limit applies here; `limit` bounds only the query to a remote peer.
Future<RestApiResponse> retrieveMsgsFromSelfNode(Rc<RavoNode> node, StoreQueryRequest request) {
  auto answer = co_await node->ravoStore->selfRequest(std::move(request));
  if (answer.isErr()) co_return internalServerError(answer.error());
  co_return pageAnswer(answer.value());
}

Future<RestApiResponse> performStoreQuery(Rc<RavoNode> node, StoreQueryRequest request,
                                          Rc<RemotePeerInfo> peer, Duration limit) {
  // `peer` is passed on as a copy because the rate-limit log below still needs it.
  auto asked = query(node, std::move(request), peer);
  // False means the limit ran out first, and the client gets a 500 instead of waiting on.
  if (!co_await withTimeout(asked, limit)) {
    RAVO_ERROR("No history response received (timeout)");
    co_return internalServerError("No history response received (timeout)");
  }
  // The future has finished by now, so this only takes its result.
  const auto answer = co_await asked;
  if (answer.isErr()) {
    RAVO_ERROR("Error occurred in queryFut.read()", (error, answer.error()));
    co_return internalServerError("Error occurred in queryFut.read() [" + answer.error() + "]");
  }
  // The peer's rate limit is handed on as the client's own 429. Any other status code in a
  // successful answer goes out through `pageAnswer` with HTTP 200.
  if (answer.value().statusCode == 429) {
    RAVO_DEBUG("Request rate limit reached on peer ", (storePeer, toString(peer->peerId)));
    co_return tooManyRequests("Request rate limit reached");
  }
  co_return pageAnswer(answer.value());
}

}  // namespace

Result<bool, std::string> parseIncludeData(const Opt<std::string>& text) {
  // `ravo::ok` is spelled out because inside `ravo::rest` the plain name finds the function that
  // builds the 200 answer.
  if (!text.isOk()) return ravo::ok(false);
  auto word = parseBoolText(text.value());
  if (!word) return err("include data parsing error: cannot interpret as a bool: " + text.value());
  return ravo::ok(*word);
}

// Zero and negative times mean no bound, the same as leaving the parameter out; "0" gives an
// absent timestamp, while "abc" is an error.
Result<Opt<node::Timestamp>, std::string> parseTime(const Opt<std::string>& text) {
  if (!text.isOk()) return ravo::ok(Opt<node::Timestamp>());
  auto value = readQueryInteger(text.value());
  if (value.isErr()) return err("time parsing error: " + value.error());
  if (value.value() <= 0) return ravo::ok(Opt<node::Timestamp>());
  return ravo::ok(some(node::Timestamp(value.value())));
}

// Parameters are checked in a fixed order and the first bad one decides the error text: include
// data, start time, end time, hashes, cursor, page size. The topics cannot fail here; one that is
// empty after decoding leaves its filter unset.
Result<StoreQueryRequest, std::string> createStoreQuery(
    const Opt<std::string>& includeData, const Opt<std::string>& pubsubTopic,
    const Opt<std::string>& contentTopics, const Opt<std::string>& startTime,
    const Opt<std::string>& endTime, const Opt<std::string>& hashes, const Opt<std::string>& cursor,
    const Opt<std::string>& ascending, const Opt<std::string>& pageSize) {
  StoreQueryRequest request;
  auto data = parseIncludeData(includeData);
  if (data.isErr()) return err(data.error());
  request.includeData = data.value();
  if (pubsubTopic.isOk()) {
    std::string topic = decodeUrl(pubsubTopic.value());
    if (!topic.empty()) request.pubsubTopic = some(std::move(topic));
  }
  if (contentTopics.isOk()) {
    const std::string topics = decodeUrl(contentTopics.value());
    // Splitting comes after URL decoding, so an encoded comma separates topics too: "a%2Cb" gives
    // "a" and "b".
    if (!topics.empty()) request.contentTopics = splitAtCommas(topics);
  }
  auto start = parseTime(startTime);
  if (start.isErr()) return err(start.error());
  request.startTime = start.value();
  auto end = parseTime(endTime);
  if (end.isErr()) return err(end.error());
  request.endTime = end.value();
  auto listed = parseHashes(hashes);
  if (listed.isErr()) return err(listed.error());
  request.messageHashes = std::move(listed.value());
  auto from = parseHash(cursor);
  if (from.isErr()) return err(from.error());
  request.paginationCursor = from.value();
  request.paginationForward = PagingDirection::FORWARD;
  // The comparison is exact. Absent or "true" pages forward; every other text, "TRUE" included,
  // pages backward and is not an error.
  if (ascending.isOk() && ascending.value() != "true")
    request.paginationForward = PagingDirection::BACKWARD;
  // An absent page size leaves the limit unset, so the store that answers decides.
  if (pageSize.isOk()) {
    auto size = readQueryInteger(pageSize.value());
    if (size.isErr()) return err("page size parsing error: " + size.error());
    request.paginationLimit = some(static_cast<uint64_t>(size.value()));
  }
  return ravo::ok(std::move(request));
}

// Chooses who answers. The request is parsed first, so a bad query gets its 400 whichever store
// would have served it. A named peer wins over the node's own store; without either,
// `findServicePeer` looks for one.
Future<RestApiResponse> restStoreV3MessagesGetHandler(Rc<RavoNode> node,
                                                      std::optional<DiscoveryHandler> discovery,
                                                      HttpTable queryParams, Duration limit) {
  // The reference is to the coroutine's own copy of the table, so it stays valid across the waits.
  const HttpTable& p = queryParams;
  const Opt<std::string> peerAddr = toOpt(p, "peerAddr");
  RAVO_DEBUG("REST-GET /store/v3/messages ",
             (peer_addr, peerAddr.isOk() ? "some(" + peerAddr.value() + ")" : "none"));
  auto request =
      createStoreQuery(toOpt(p, "includeData"), toOpt(p, "pubsubTopic"), toOpt(p, "contentTopics"),
                       toOpt(p, "startTime"), toOpt(p, "endTime"), toOpt(p, "hashes"),
                       toOpt(p, "cursor"), toOpt(p, "ascending"), toOpt(p, "pageSize"));
  if (request.isErr()) co_return badRequest(request.error());
  if (!peerAddr.isOk() && node->ravoStore)
    co_return co_await retrieveMsgsFromSelfNode(node, std::move(request.value()));

  std::optional<std::string_view> addrText;
  // A view into `peerAddr`, which must outlive the parsing below.
  if (peerAddr.isOk()) addrText = peerAddr.value();
  auto parsed = parseUrlPeerAddr(addrText);
  if (parsed.isErr()) co_return badRequest(parsed.error());
  Rc<RemotePeerInfo> peer;
  // The parse has three outcomes: an error, answered with 400; no address, which leaves `peer`
  // null and leads to the search; or a peer to use directly.
  if (parsed.value()) peer = *parsed.value();
  if (!peer) {
    // 412 is the status for finding no peer; a discovery that fails brings its own 500.
    auto found =
        co_await findServicePeer(node, std::string(RavoStoreCodec), discovery, HttpCode::Http412);
    if (found.isErr())
      co_return RestApiResponse::error(found.error().status, found.error().text, TextMediaType);
    peer = found.value();
  }
  // `limit` starts counting here, so time spent on discovery is not part of it.
  co_return co_await performStoreQuery(node, std::move(request.value()), std::move(peer), limit);
}

void installStoreApiHandlers(RestRouter& router, Rc<RavoNode> node,
                             std::optional<DiscoveryHandler> discovery) {
  // The lambda is not a coroutine itself. It copies `node` and `discovery` into the handler's
  // parameters, so a running request does not depend on the lambda's captures. No limit is passed,
  // so the handler's declared default applies.
  addRoute(router, HttpMethod::MethodGet, "/store/v3/messages", {}, {},
           [node = std::move(node), discovery = std::move(discovery)](
               HttpRequestRef, HttpTable, HttpTable queryParams,
               Opt<ContentBody>) -> Future<RestApiResponse> {
             return restStoreV3MessagesGetHandler(node, discovery, std::move(queryParams));
           });
}

// The v3 and legacy store routes get the same discovery handler, made for peers with the Store
// capability.
void installStoreFamily(RestRouter& router, Rc<RavoNode> node, Rc<Discv5Port> discv5) {
  auto storeDiscovery = discoveryHandlerOf(discv5, Capabilities::Store);
  installStoreApiHandlers(router, node, storeDiscovery);
  legacy_store::installStoreApiHandlers(router, node, storeDiscovery);
}

}  // namespace ravo::rest
