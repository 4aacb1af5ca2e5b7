/*
 * Answers the admin REST routes by reading the node's peer store, relay, metadata and filter state
 * and encoding the result as JSON. Routes that need no waiting go through `answering`, which
 * passes one path parameter to a plain function and wraps its answer in a completed future; those
 * functions can thus be called without a router. Connecting to peers is the exception: it is a
 * coroutine that awaits each dial. Bad input gives a 400 answer, and a relay or metadata protocol
 * that is not mounted gives 503. The install functions at the end bind paths to these functions,
 * and each route that needs the node holds its own reference to it.
 */
#include "ravo/ravo_api/rest/admin/handlers.h"

#include <algorithm>

#include "dravent/transports/common.h"
#include "foundation/quillspire/levels.h"
#include "foundation/quillspire/log.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_api/rest/rest_serdes.h"
#include "ravo/ravo_core/topics/pubsub_topic.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node rest admin api");

const std::vector<std::string> AdminServiceCodecs = {
    "/jiv/ravo/relay/2.0.0",
    "/jiv/ravo/filter-subscribe/2.0.0-beta1",
    "/jiv/ravo/store-query/3.0.0",
    "/jiv/ravo/store/2.0.0-beta4",
    "/jiv/ravo/lightpush/2.0.0-beta1",
    "/jiv/ravo/lightpush/3.0.0",
    "/jiv/ravo/peer-exchange/2.0.0-alpha1",
    "/jiv/ravo/reconciliation/1.0.0",
    "/jiv/ravo/transfer/1.0.0",
};

// Not the same set as AdminServiceCodecs: filter-push is counted here but not listed there,
// transfer is the reverse, and the two lightpush versions are in the other order. The lists cannot
// be merged without changing an answer.
const std::vector<std::string> AdminStatsCodecs = {
    "/jiv/ravo/relay/2.0.0",
    "/jiv/ravo/filter-subscribe/2.0.0-beta1",
    "/jiv/ravo/filter-push/2.0.0-beta1",
    "/jiv/ravo/store-query/3.0.0",
    "/jiv/ravo/store/2.0.0-beta4",
    "/jiv/ravo/lightpush/3.0.0",
    "/jiv/ravo/lightpush/2.0.0-beta1",
    "/jiv/ravo/peer-exchange/2.0.0-alpha1",
    "/jiv/ravo/reconciliation/1.0.0",
};

namespace {

constexpr const char* JsonBuildFailed = "An error occurred while building the json response: ";
constexpr const char* RelayNotMounted = "Error: Relay Protocol is not mounted to the node";
constexpr const char* MetadataNotMounted = "Error: Metadata Protocol is not mounted to the node";

// Encoding can fail, in which case the error is logged and sent as a 500 answer, so callers can
// return the result directly.
template <class T>
RestApiResponse jsonAnswer(const T& value) {
  auto json = rest::jsonResponse(value, HttpCode::Http200);
  if (json.isOk()) return std::move(json.value());
  RAVO_ERROR("An error occurred while building the json response: ", (error, json.error()));
  return rest::internalServerError(JsonBuildFailed + json.error());
}

// The error side is a finished 400 answer, which callers return unchanged.
Result<uint16_t, RestApiResponse> shardIdOf(std::string_view text) {
  auto id = Base10::decode(text);
  if (id.isErr()) return err(rest::badRequest("Invalid shardId: " + id.error()));
  return ok(id.value());
}

// Keeps only peers whose state is exactly Connected; CanConnect and the other states are dropped.
std::vector<RavoPeer> connectedPeers(RavoNode& node) {
  auto all = populateAdminPeerInfoForAll(node);
  std::erase_if(all, [](const RavoPeer& p) { return p.connected != Connectedness::Connected; });
  return all;
}

// A route whose answer is ready at once, from the path parameter `param`.
template <class F>
RestApiCallback answering(F fn, std::string param = "") {
  // The function runs to its end inside the callback, so it must not block the loop. Routes
  // without a path parameter leave `param` empty and their functions ignore the text they get.
  return [fn = std::move(fn), param = std::move(param)](HttpRequestRef, HttpTable pathParams,
                                                        HttpTable, Opt<ContentBody>) {
    return Future<RestApiResponse>::completedWith(fn(pathParams.getString(param)));
  };
}

// Dials the addresses in order and stops at the first failure, without undoing earlier
// connections. If the second of three fails, the answer names index 1, the first peer is left
// connected and the third is never tried. An empty list answers OK without dialling. Parameters
// are taken by value because the coroutine goes on after the route callback has returned.
Future<RestApiResponse> connectPeers(Rc<RavoNode> node, Opt<ContentBody> body) {
  auto decoded = decodeRequestBody<std::vector<std::string>>(body);
  if (decoded.isErr())
    co_return rest::badRequest("Failed to decode request: " + toString(decoded.error()));
  const std::vector<std::string> addresses = std::move(decoded.value());
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Each address is parsed just before its own dial, so a malformed third address is reported
    // only after the first two have been connected.
    auto peer = parsePeerInfo(std::string_view(addresses[i]));
    if (peer.isErr())
      co_return rest::badRequest("Couldn't parse remote peer info: " + peer.error());
    // The limit applies to each dial, not to the request: three addresses can take up to 30
    // seconds.
    const bool connected =
        co_await node->peerManager->connectPeer(peer.value(), AdminConnectTimeout, "rest");
    if (!connected)
      co_return rest::badRequest("Failed to connect to peer at index: " + std::to_string(i) +
                                 " - " + addresses[i]);
  }
  co_return rest::ok();
}

}  // namespace

RestApiResponse adminPeerAnswer(RavoNode& node, std::string_view peerIdText) {
  auto id = PeerId::init(peerIdText);
  if (id.isErr()) return rest::badRequest("Invalid argument:" + id.error());
  PeerStore& store = node.peerManager->peerStore();
  // getPeer's result is dereferenced below without a test, so this check must come first, with no
  // wait between the two.
  if (!peerExists(store, id.value()))
    return rest::notFound("Peer with ID " + std::string(peerIdText) + " not found");
  return jsonAnswer(RavoPeer::init(*getPeer(store, id.value())));
}

RestApiResponse adminConnectedOnShardAnswer(RavoNode& node, std::string_view shardIdText) {
  auto shard = shardIdOf(shardIdText);
  if (shard.isErr()) return shard.error();
  auto peers = connectedPeers(node);
  // A peer with no known shards matches none and is dropped.
  std::erase_if(peers, [&](const RavoPeer& p) {
    return std::find(p.shards.begin(), p.shards.end(), shard.value()) == p.shards.end();
  });
  return jsonAnswer(peers);
}

RestApiResponse adminShardsAnswer(RavoNode& node, bool mesh) {
  // Tells a node without a relay apart from one whose relay has no peers: the first gets 503, the
  // second a normal answer.
  if (!node.ravoRelay) return rest::serviceUnavailable(RelayNotMounted);
  return jsonAnswer(mesh ? getMeshPeers(node) : getRelayPeers(node));
}

RestApiResponse adminOnShardAnswer(RavoNode& node, std::string_view shardIdText, bool mesh) {
  // The checks run in a fixed order, so a malformed shard id gives 400 even when neither protocol
  // is mounted. The metadata check must precede the read of clusterId through its port.
  auto shard = shardIdOf(shardIdText);
  if (shard.isErr()) return shard.error();
  if (!node.ravoMetadata.port) return rest::serviceUnavailable(MetadataNotMounted);
  if (!node.ravoRelay) return rest::serviceUnavailable(RelayNotMounted);
  // The topic takes a 16-bit cluster, so only the low 16 bits are kept: 1 stays 1, and 65537 would
  // also give 1.
  const auto cluster = static_cast<uint16_t>(node.ravoMetadata.port->clusterId & 0xffff);
  const PubsubTopic topic = toPubsubTopic(RelayShard{cluster, shard.value()});
  return jsonAnswer(
      PeersOfShard{shard.value(), mesh ? meshPeersOf(node, topic) : relayPeersOf(node, topic)});
}

// The connectedness and protocol counts come from one snapshot of the peer records, while the
// relay and mesh counts are read from the node separately, so their totals need not match "Total
// peers".
CountMaps peerStatistics(RavoNode& node) {
  const auto records = populateAdminPeerInfoForAll(node);
  CountMaps doc;
  CountMap sum;
  sum.set("Total peers", static_cast<int64_t>(records.size()));
  doc.set("Sum", sum);
  CountMap byState;
  // The four states are listed by hand, so a state without peers still appears, with count 0. A
  // state added to Connectedness would have to be added here to be reported.
  for (auto state : {Connectedness::Connected, Connectedness::NotConnected,
                     Connectedness::CannotConnect, Connectedness::CanConnect})
    byState.set(enumName(state), std::count_if(records.begin(), records.end(), [&](const auto& r) {
                  return r.connected == state;
                }));
  doc.set("By Connectedness", byState);
  // The total adds up list sizes, not distinct peers: 3 peers on shard 0 and 2 on shard 1 give 5,
  // even when one peer is in both.
  auto perShard = [&](const PeersOfShards& shards, const std::string& totalName) {
    CountMap counts;
    int64_t total = 0;
    for (const auto& entry : shards) {
      counts.set(std::to_string(entry.shard), static_cast<int64_t>(entry.peers.size()));
      total += static_cast<int64_t>(entry.peers.size());
    }
    counts.set(totalName, total);
    return counts;
  };
  doc.set("Relay peers", perShard(getRelayPeers(node), "Total relay peers"));
  doc.set("Mesh peers", perShard(getMeshPeers(node), "Total mesh peers"));
  // A peer counts once for each listed codec it supports, so one that speaks relay and store adds
  // to two rows, and the rows can sum to more than the number of peers.
  CountMap byProtocol;
  for (const auto& codec : AdminStatsCodecs)
    byProtocol.set(codec, std::count_if(records.begin(), records.end(), [&](const auto& r) {
                     return std::find(r.protocols.begin(), r.protocols.end(), codec) !=
                            r.protocols.end();
                   }));
  doc.set("By Protocols", byProtocol);
  return doc;
}

// A filter that is not mounted gives 400 here, unlike the 503 for relay and metadata.
RestApiResponse adminFilterSubscriptionsAnswer(RavoNode& node) {
  if (!node.ravoFilter)
    return rest::badRequest("Error: Filter Protocol is not mounted to the node");
  // The failure text differs from jsonAnswer's, so using that helper here would change what
  // clients receive.
  auto json = rest::jsonResponse(filterSubscriptions(*node.ravoFilter), HttpCode::Http200);
  if (json.isOk()) return std::move(json.value());
  RAVO_ERROR("An error ocurred while building the json respose: ", (error, json.error()));
  return rest::internalServerError("An error ocurred while building the json respose: " +
                                   json.error());
}

RestApiResponse logLevelAnswer(std::string_view logLevel) {
  // Holds for an empty text as well as a blank one, so name[0] below always exists.
  if (logLevel.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos)
    return rest::badRequest("Invalid log-level, it can’t be empty");
  // The first character in upper case must match; after it, letter case is
  // ignored and underscores are skipped.
  std::string name(logLevel);
  // Raises only an ASCII lower-case first letter: "debug" becomes "Debug", which the parser
  // accepts as DEBUG.
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  LogLevel level;
  try {
    level = parseEnum<LogLevel>(name);
  } catch (const ValueError&) {
    // parseEnum reports an unknown name by throwing; catching it here turns that into a 400
    // answer.
    return rest::badRequest(
        "Invalid log-level: " + std::string(logLevel) +
        ". Please specify one of TRACE, DEBUG, INFO, NOTICE, WARN, ERROR or FATAL");
  }
  // A name can parse and still lie below TRACE, so it is refused separately.
  if (level < LogLevel::TRACE)
    return rest::badRequest("Log level " + enumName(level) +
                            " is lower than the lowest log level - " + enumName(LogLevel::TRACE) +
                            " - the binary is compiled with.");
  // Reached only after all checks, so a refused request leaves the level as it was.
  setLogLevel(level);
  return rest::ok();
}

void installAdminV1GetPeersHandler(RestRouter& router, Rc<RavoNode> node) {
  // Captures the router by reference, which is fine because it is called only within this
  // function. The handlers outlive it and therefore capture the node by value.
  auto get = [&](std::string_view path, RestApiCallback handler) {
    addRoute(router, HttpMethod::MethodGet, path, {}, {}, std::move(handler));
  };
  get("/admin/v1/peers", answering([node](const std::string&) {
        return jsonAnswer(populateAdminPeerInfoForAll(*node));
      }));
  get("/admin/v1/peer/{peerId}",
      answering([node](const std::string& id) { return adminPeerAnswer(*node, id); }, "peerId"));
  get("/admin/v1/peers/service", answering([node](const std::string&) {
        return jsonAnswer(populateAdminPeerInfoForCodecs(*node, AdminServiceCodecs));
      }));
  get("/admin/v1/peers/connected",
      answering([node](const std::string&) { return jsonAnswer(connectedPeers(*node)); }));
  get("/admin/v1/peers/connected/on/{shardId}",
      answering(
          [node](const std::string& shard) { return adminConnectedOnShardAnswer(*node, shard); },
          "shardId"));
  // Registers four routes: the relay and mesh listings, each also with "/on/{shardId}". `mesh` is
  // captured by value because the routes are called long after the loop has ended.
  for (const bool mesh : {false, true}) {
    const std::string base = mesh ? "/admin/v1/peers/mesh" : "/admin/v1/peers/relay";
    get(base,
        answering([node, mesh](const std::string&) { return adminShardsAnswer(*node, mesh); }));
    get(base + "/on/{shardId}",
        answering([node, mesh](
                      const std::string& shard) { return adminOnShardAnswer(*node, shard, mesh); },
                  "shardId"));
  }
  get("/admin/v1/peers/stats",
      answering([node](const std::string&) { return jsonAnswer(peerStatistics(*node)); }));
}

// Shares its path with the GET listing; the HTTP method tells them apart. It does not use
// `answering`, since its answer is not ready when the callback returns and it needs the request
// body.
void installAdminV1PostPeersHandler(RestRouter& router, Rc<RavoNode> node) {
  addRoute(router, HttpMethod::MethodPost, "/admin/v1/peers", {}, {},
           [node](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             return connectPeers(node, std::move(body));
           });
}

void installAdminV1GetFilterSubsHandler(RestRouter& router, Rc<RavoNode> node) {
  addRoute(router, HttpMethod::MethodGet, "/admin/v1/filter/subscriptions", {}, {},
           answering([node](const std::string&) { return adminFilterSubscriptionsAnswer(*node); }));
}

// Takes no node, because the level is not a setting of one node.
void installAdminV1PostLogLevelHandler(RestRouter& router) {
  addRoute(router, HttpMethod::MethodPost, "/admin/v1/log-level/{logLevel}", {}, {},
           answering([](const std::string& level) { return logLevelAnswer(level); }, "logLevel"));
}

void installAdminApiHandlers(RestRouter& router, Rc<RavoNode> node) {
  installAdminV1GetPeersHandler(router, node);
  installAdminV1PostPeersHandler(router, node);
  installAdminV1GetFilterSubsHandler(router, node);
  installAdminV1PostLogLevelHandler(router);
}

}  // namespace ravo
