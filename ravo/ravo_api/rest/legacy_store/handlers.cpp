/*
 * Answers history queries over REST from the node's own legacy store or from a remote peer. The
 * route handler first turns the query parameters into a `HistoryQuery`, so a malformed one is
 * answered 400 before an archive or peer is asked. It then picks the source: the own archive, the
 * peer named in the request, or one that `findServicePeer` returns. Both paths end in
 * `pageAnswer`, so a page has the same JSON form wherever it came from.
 */
#include "ravo/ravo_api/rest/legacy_store/handlers.h"

#include <algorithm>
#include <utility>

#include "foundation/base64.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "httputils/httputils.h"
#include "ravo/node/api/store_api.h"
#include "ravo/ravo_api/rest/legacy_store/types.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_api/rest/rest_serdes.h"
#include "ravo/ravo_api/rest/service_peer.h"

namespace ravo::legacy_store {

RAVO_LOG_TOPICS("ravo node rest legacy store_api");

namespace {

// The second URL decoding of a base64 text: "+" stays, and a blank (what the
// HTTP layer made of a "+") is one.
std::string decodeDigestText(std::string_view text) {
  // Both characters are escaped first so that `decodeUrl` yields a plus for them. "ab+/", "ab /"
  // and "ab%2B/" all come out as "ab+/".
  std::string escaped;
  for (char c : text) {
    if (c == '+' || c == ' ')
      escaped += "%2B";
    else
      escaped += c;
  }
  return decodeUrl(escaped);
}

RestApiResponse pageAnswer(const HistoryResponse& response) {
  auto json = rest::jsonResponse(toStoreResponseRest(response), HttpCode::Http200);
  if (json.isErr()) {
    RAVO_ERROR("Error building the json respose", (error, json.error()));
    return rest::internalServerError("Error building the json respose [" + json.error() + "]");
  }
  return std::move(json.value());
}

// The caller must have checked that the node has a legacy store, as it is dereferenced here at
// once.
Future<RestApiResponse> retrieveMsgsFromSelfNode(Rc<RavoNode> node, HistoryQuery query) {
  auto self = node->ravoLegacyStore->selfRequest(std::move(query));
  auto answer = co_await self;
  if (answer.isErr()) co_return rest::internalServerError(answer.error());
  co_return pageAnswer(answer.value());
}

Future<RestApiResponse> performHistoryQuery(Rc<RavoNode> node, HistoryQuery query,
                                            Rc<RemotePeerInfo> peer) {
  // Qualified because the parameter `query` hides the function of that name.
  auto asked = ravo::query(node, std::move(query), std::move(peer));
  const bool inTime = co_await withTimeout(asked, RestHistoryQueryTimeout);
  if (!inTime) {
    RAVO_ERROR("No history response received (timeout)");
    co_return rest::internalServerError("No history response received (timeout)");
  }
  // Refers into the future's own result, so `asked` has to stay in scope until the page is built.
  const auto& answer = asked.read();
  if (answer.isErr()) {
    RAVO_ERROR("Error occurred in queryFut.read()", (error, answer.error()));
    co_return rest::internalServerError("Error occurred in queryFut.read() [" + answer.error() +
                                        "]");
  }
  co_return pageAnswer(answer.value());
}

}  // namespace

// Gives three outcomes: an error for text that is no integer, none for a missing, zero or negative
// time, and the value otherwise. "1_000" gives 1000 and "-5" gives none, so a negative start or
// end time simply leaves that bound off.
Result<Opt<node::Timestamp>, std::string> parseTime(const Opt<std::string>& text) {
  if (!text.isOk()) return ok(Opt<node::Timestamp>());
  auto value = readQueryInteger(text.value());
  if (value.isErr()) return err("Problem parsing time [" + value.error() + "]");
  if (value.value() <= 0) return ok(Opt<node::Timestamp>());
  return ok(some(node::Timestamp(value.value())));
}

Result<Opt<MessageDigest>, std::string> parseMsgDigest(const Opt<std::string>& text) {
  if (!text.isOk()) return ok(Opt<MessageDigest>());
  auto bytes = base64::decode(decodeDigestText(text.value()));
  if (bytes.isErr()) return err(bytes.error());
  // Zeroed first because the copy may cover just part of it: "AQI=" decodes to the bytes 1 and 2,
  // and the other 30 stay zero. The smaller of both sizes bounds the copy, so a longer value
  // cannot run past the array.
  MessageDigest digest{};
  std::copy_n(bytes.value().begin(), std::min(bytes.value().size(), digest.size()),
              digest.begin());
  return ok(some(digest));
}

// All three texts are parsed before presence is looked at. A malformed digest is therefore an
// error even when no topic was given, while a well-formed but incomplete set gives no cursor and
// no error.
Result<Opt<HistoryCursor>, std::string> parseCursor(const Opt<std::string>& pubsubTopic,
                                                    const Opt<std::string>& senderTime,
                                                    const Opt<std::string>& storeTime,
                                                    const Opt<std::string>& digest) {
  auto sender = parseTime(senderTime);
  if (sender.isErr()) return err(sender.error());
  auto store = parseTime(storeTime);
  if (store.isErr()) return err(store.error());
  auto hash = parseMsgDigest(digest);
  if (hash.isErr()) return err(hash.error());
  // `parseTime` reports a time of 0 as none, so it counts as missing here too.
  if (!pubsubTopic.isOk() || !sender.value().isOk() || !store.value().isOk() ||
      !hash.value().isOk())
    return ok(Opt<HistoryCursor>());
  return ok(some(HistoryCursor{pubsubTopic.value(), sender.value().value(),
                               store.value().value(), hash.value().value()}));
}

// Checks the cursor parts, the page size, the start time and the end time in that order, and the
// first failure is the one reported. Topics are not validated here.
Result<HistoryQuery, std::string> createHistoryQuery(
    const Opt<std::string>& pubsubTopic, const Opt<std::string>& contentTopics,
    const Opt<std::string>& senderTime, const Opt<std::string>& storeTime,
    const Opt<std::string>& digest, const Opt<std::string>& startTime,
    const Opt<std::string>& endTime, const Opt<std::string>& pageSize,
    const Opt<std::string>& ascending) {
  HistoryQuery query;
  if (pubsubTopic.isOk()) {
    std::string topic = decodeUrl(pubsubTopic.value());
    // A topic that is empty after decoding sets no filter, as if the parameter had not been sent.
    if (!topic.empty()) query.pubsubTopic = some(std::move(topic));
  }
  if (contentTopics.isOk()) {
    std::string topics = decodeUrl(contentTopics.value());
    // Splitting follows the decoding, so an encoded comma separates topics as well: "x%2Cy" gives
    // "x" and "y".
    if (!topics.empty()) query.contentTopics = splitAtCommas(topics);
  }
  // The cursor takes the decoded topic, the same text the query filters by. Without a pubsub topic
  // there is no cursor, whatever the other cursor parameters hold.
  const Opt<std::string> cursorTopic =
      query.pubsubTopic.isOk() ? some(query.pubsubTopic.value()) : Opt<std::string>();
  auto cursor = parseCursor(cursorTopic, senderTime, storeTime, digest);
  if (cursor.isErr()) return err(cursor.error());
  query.cursor = cursor.value();
  query.pageSize = 20;
  if (pageSize.isOk()) {
    auto size = readQueryInteger(pageSize.value());
    if (size.isErr()) return err("Problem parsing page size [" + size.error() + "]");
    query.pageSize = static_cast<uint64_t>(size.value());
  }
  auto start = parseTime(startTime);
  if (start.isErr()) return err(start.error());
  query.startTime = start.value();
  auto end = parseTime(endTime);
  if (end.isErr()) return err(end.error());
  query.endTime = end.value();
  query.direction = PagingDirection::FORWARD;
  // The comparison is exact and case-sensitive, so "TRUE" or "1" pages backward just as "false"
  // does.
  if (ascending.isOk() && ascending.value() != "true") query.direction = PagingDirection::BACKWARD;
  return ok(std::move(query));
}

Future<RestApiResponse> restStoreV1MessagesGetHandler(Rc<RavoNode> node,
                                                      std::optional<DiscoveryHandler> discovery,
                                                      HttpTable queryParams) {
  // The table is a by-value parameter and lives in the coroutine frame, so this reference stays
  // valid across the awaits below.
  const HttpTable& p = queryParams;
  const bool peerAddrGiven = p.contains("peerAddr");
  RAVO_DEBUG("REST-GET /store/v1/messages ",
             (peer_addr, peerAddrGiven ? "some(" + p.getString("peerAddr") + ")" : "none"));
  auto query = createHistoryQuery(toOpt(p, "pubsubTopic"), toOpt(p, "contentTopics"),
                                  toOpt(p, "senderTime"), toOpt(p, "storeTime"),
                                  toOpt(p, "digest"), toOpt(p, "startTime"), toOpt(p, "endTime"),
                                  toOpt(p, "pageSize"), toOpt(p, "ascending"));
  if (query.isErr()) co_return rest::badRequest(query.error());
  // Presence alone decides: a request that carries "peerAddr", even with an empty value, does not
  // take this path to the own archive.
  if (!peerAddrGiven && node->ravoLegacyStore)
    co_return co_await retrieveMsgsFromSelfNode(node, std::move(query.value()));

  const Opt<std::string> peerAddr = toOpt(p, "peerAddr");
  // A view into `peerAddr`, which therefore has to outlive the parsing.
  std::optional<std::string_view> addrText;
  if (peerAddr.isOk()) addrText = peerAddr.value();
  auto parsed = parseUrlPeerAddr(addrText);
  if (parsed.isErr()) co_return rest::badRequest(parsed.error());
  Rc<RemotePeerInfo> peer;
  if (parsed.value()) peer = *parsed.value();
  // Reached with no peer when the parser found no address to use; an address that fails to parse
  // has already been answered 400.
  if (!peer) {
    auto found = co_await findServicePeer(node, std::string(RavoLegacyStoreCodec), discovery,
                                          HttpCode::Http412);
    // The status comes from the lookup's error, so a failure there can be answered differently
    // from a missing peer.
    if (found.isErr())
      co_return RestApiResponse::error(found.error().status, found.error().text, TextMediaType);
    peer = found.value();
  }
  co_return co_await performHistoryQuery(node, std::move(query.value()), std::move(peer));
}

void installStoreApiHandlers(RestRouter& router, Rc<RavoNode> node,
                             std::optional<DiscoveryHandler> discovery) {
  // `node` and `discovery` are copied into each request's coroutine, which can then outlast the
  // call of this closure.
  addRoute(router, HttpMethod::MethodGet, "/store/v1/messages", {}, {},
           [node = std::move(node), discovery = std::move(discovery)](
               HttpRequestRef, HttpTable, HttpTable queryParams,
               Opt<ContentBody>) -> Future<RestApiResponse> {
             return restStoreV1MessagesGetHandler(node, discovery, std::move(queryParams));
           });
}

}  // namespace ravo::legacy_store
