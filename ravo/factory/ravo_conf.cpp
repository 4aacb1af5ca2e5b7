#include "ravo/factory/ravo_conf.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/blanks.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/utils/parse_size_units.h"
#include "ravo/ravo_relay/codec.h"

namespace ravo {

Result<void, std::string> validateNodeKey(const RavoConf& conf) {
  if (!hasPublicKey(conf.nodeKey)) return err(std::string("nodekey param is invalid"));
  return ok();
}

namespace {

bool presentAndBlank(const Opt<std::string>& text) {
  return text.isOk() && isBlank(text.value());
}

}  // namespace

Result<void, std::string> validateNoEmptyStrings(const RavoConf& conf) {
  auto fail = [](const char* text) -> Result<void, std::string> { return err(std::string(text)); };
  if (presentAndBlank(conf.endpointConf.dns4DomainName))
    return fail("dns4-domain-name is an empty string, set it to none(string) instead");
  if (isBlank(conf.relayServiceRatio)) return fail("relay-service-ratio is an empty string");
  for (const auto& node : conf.staticNodes)
    if (isBlank(node)) return fail("staticnode contain an empty string");
  if (presentAndBlank(conf.remoteStoreNode))
    return fail("storenode is an empty string, set it to none(string) instead");
  if (presentAndBlank(conf.remoteLightPushNode))
    return fail("lightpushnode is an empty string, set it to none(string) instead");
  if (presentAndBlank(conf.remotePeerExchangeNode))
    return fail("peer-exchange-node is an empty string, set it to none(string) instead");
  if (presentAndBlank(conf.remoteFilterNode))
    return fail("filternode is an empty string, set it to none(string) instead");
  if (conf.dnsDiscoveryConf.isOk() && isBlank(conf.dnsDiscoveryConf.value().enrTreeUrl))
    return fail("dns-discovery-url is an empty string");
  if (conf.rlnRelayConf.isOk()) {
    const RlnRelayConf& rln = conf.rlnRelayConf.value();
    if (rln.ethClientUrls.empty()) return fail("rln-relay-eth-client-address is empty");
    if (isBlank(rln.ethContractAddress))
      return fail("rln-relay-eth-contract-address is an empty string");
    if (rln.creds.isOk()) {
      if (isBlank(rln.creds.value().path)) return fail("rln-relay-cred-path is an empty string");
      if (isBlank(rln.creds.value().password))
        return fail("rln-relay-cred-password is an empty string");
    }
  }
  return ok();
}

Result<void, std::string> validateShiftedPorts(const RavoConf& conf) {
  std::vector<std::pair<std::string_view, uint16_t>> ports = {
      {"tcpPort", conf.endpointConf.p2pTcpPort}};
  if (conf.webSocketConf.isOk())
    ports.emplace_back("websocketPort", conf.webSocketConf.value().port);
  if (conf.discv5Conf.isOk()) ports.emplace_back("discv5UdpPort", conf.discv5Conf.value().udpPort);
  if (conf.restServerConf.isOk()) ports.emplace_back("restPort", conf.restServerConf.value().port);
  if (conf.metricsServerConf.isOk())
    ports.emplace_back("metricsServerPort", conf.metricsServerConf.value().httpPort);
  for (auto [option, port] : ports) {
    const uint32_t shifted = uint32_t{port} + conf.portsShift;
    if (shifted > 65535)
      return err(std::string(option) + " " + std::to_string(port) + " plus portsShift " +
                 std::to_string(conf.portsShift) + " is " + std::to_string(shifted) +
                 ", above the highest port 65535");
  }
  return ok();
}

Result<void, std::string> validateStoreSync(const RavoConf& conf) {
  if (conf.storeServiceConf.isErr() || conf.storeServiceConf.value().storeSyncConf.isErr())
    return ok();
  if (conf.storeServiceConf.value().storeSyncConf.value().rangeSec == 0)
    return err(std::string(
        "storeSyncRange is 0: store synchronisation needs a window of at least one second"));
  return ok();
}

namespace {

Result<void, std::string> within(std::string_view key, int64_t value, int64_t low, uint64_t high) {
  if (value >= low && (value < 0 || uint64_t(value) <= high)) return ok();
  return err(std::string(key) + " is " + std::to_string(value) + ": it must be between " +
             std::to_string(low) + " and " + std::to_string(high));
}

// The relay peers the peer manager derives from `relayShare` of `connections`.
int64_t relayPeersOf(int64_t connections, double relayShare) {
  return static_cast<int64_t>(std::ceil(static_cast<double>(connections) * relayShare));
}

// How the peer manager divides the connections, checked as it will be, but
// with the keys, their values and their bounds in the texts (the manager's
// own texts come first where it has one): the peer store holds at least
// every connection, the ratio parses, and the relay gets at least its high
// mesh degree of peers, from `maxRelayPeers` when given (which then sets the
// ratio) or from the ratio. Run once `maxConnections` is known to be at least 1.
Result<void, std::string> validateConnectionBudget(const RavoConf& conf) {
  const int64_t connections = conf.maxConnections;
  const std::string connectionsText = std::to_string(connections);
  if (conf.peerStoreCapacity.isOk() && conf.peerStoreCapacity.value() < connections)
    return err(
        "Max number of connections can't be greater than PeerManager capacity: "
        "peerStoreCapacity is " +
        std::to_string(conf.peerStoreCapacity.value()) + ": it must be at least maxConnections (" +
        connectionsText + ")");
  auto ratio = parseRelayServiceRatio(conf.relayServiceRatio);
  if (ratio.isErr())
    return err("relayServiceRatio is \"" + conf.relayServiceRatio + "\": " + ratio.error() +
               "; it must be two percentages X:Y, neither negative, that add up to 100");
  const int64_t least = getDHigh();
  const std::string wrong = "Wrong relay peers config: ";
  if (conf.maxRelayPeers.isOk()) {
    const int64_t relayPeers = conf.maxRelayPeers.value();
    if (relayPeers < least || relayPeers > connections)
      return err(wrong + "maxRelayPeers is " + std::to_string(relayPeers) +
                 ": it must be between " + std::to_string(least) +
                 " (the relay's high mesh degree) and maxConnections (" + connectionsText + ")");
    return ok();
  }
  const double share = ratio.value().first;
  const int64_t relayPeers = relayPeersOf(connections, share);
  if (relayPeers >= least) return ok();
  const std::string gives = "with relayServiceRatio " + conf.relayServiceRatio + " it gives " +
                            std::to_string(relayPeers) + " relay peers, below the relay's " +
                            std::to_string(least);
  // The fewest connections that give the relay its peers at this share
  // (more than `least` - 1 of them, before the ceiling), found as the
  // manager will compute them.
  const double needed = static_cast<double>(least - 1) / share;
  if (share <= 0 || needed > 1e18)
    return err(wrong + "relayServiceRatio is \"" + conf.relayServiceRatio +
               "\": its relay part is too small to give the relay " + std::to_string(least) +
               " peers at any maxConnections");
  int64_t fewest = std::max<int64_t>(1, static_cast<int64_t>(needed) - 1);
  while (relayPeersOf(fewest, share) < least) ++fewest;
  return err(wrong + "maxConnections is " + connectionsText + ": " + gives +
             "; it must be at least " + std::to_string(fewest));
}

// Numbers that no part of the node could be built from, refused before any
// is: `maxConnections` below 1 (the connection manager has no pool to make,
// and stopped the host program) or, without `peerStoreCapacity`, above a
// fifth of the largest 64-bit count (the capacity is five times it); an RLN
// user message limit of 0 (no message could be proved) or above 32 bits
// (what the membership contract takes). The text names the key, its value
// and its bounds: "maxConnections is 0: it must be between 1 and
// 1844674407370955161".
Result<void, std::string> validateNumbers(const RavoConf& conf) {
  // Five times the connections are the peer store's capacity unless one is given.
  const int64_t mostConnections = conf.peerStoreCapacity.isOk()
                                      ? std::numeric_limits<int64_t>::max()
                                      : std::numeric_limits<int64_t>::max() / 5;
  if (auto r = within("maxConnections", conf.maxConnections, 1, uint64_t(mostConnections));
      r.isErr())
    return r;
  if (auto r = validateConnectionBudget(conf); r.isErr()) return r;
  if (conf.rlnRelayConf.isOk()) {
    const uint64_t limit = conf.rlnRelayConf.value().userMessageLimit;
    if (limit == 0 || limit > std::numeric_limits<uint32_t>::max())
      return err("rlnRelayUserMessageLimit is " + std::to_string(limit) +
                 ": it must be between 1 and " +
                 std::to_string(std::numeric_limits<uint32_t>::max()));
  }
  return ok();
}

}  // namespace

Result<void, std::string> validate(const RavoConf& conf) {
  if (auto r = validateNodeKey(conf); r.isErr()) return r;
  if (auto r = validateShards(conf.shardingConf, conf.subscribeShards); r.isErr()) return r;
  if (auto r = validateNoEmptyStrings(conf); r.isErr()) return r;
  if (auto r = validateShiftedPorts(conf); r.isErr()) return r;
  if (auto r = validateNumbers(conf); r.isErr()) return r;
  return validateStoreSync(conf);
}

void logConf(const RavoConf& conf) {
  RAVO_LOG_TOPICS("ravo conf");
  RAVO_INFO("Configuration: Enabled protocols", (relay, conf.relay),
            (rlnRelay, conf.rlnRelayConf.isOk()), (store, conf.storeServiceConf.isOk()),
            (filter, conf.filterServiceConf.isOk()), (lightPush, conf.lightPush),
            (peerExchange, conf.peerExchangeService));
  RAVO_INFO("Configuration. Network", (cluster, conf.clusterId));
  for (uint16_t shard : conf.subscribeShards)
    RAVO_INFO("Configuration. Active Relay Shards", (shard, shard));
  if (conf.discv5Conf.isOk())
    for (const auto& node : conf.discv5Conf.value().bootstrapNodes)
      RAVO_INFO("Configuration. Bootstrap nodes", (node, node));
  if (conf.rlnRelayConf.isOk() && conf.rlnRelayConf.value().dynamic) {
    const RlnRelayConf& rln = conf.rlnRelayConf.value();
    RAVO_INFO("Configuration. Validation", (mechanism, "onchain rln"),
              (contract, rln.ethContractAddress), (maxMessageSize, conf.maxMessageSizeBytes),
              (rlnEpochSizeSec, rln.epochSizeSec),
              (rlnRelayUserMessageLimit, rln.userMessageLimit));
  }
}

namespace conf_log_detail {

std::string valueText(bool v) {
  return v ? "true" : "false";
}
std::string valueText(uint16_t v) {
  return std::to_string(v);
}
std::string valueText(uint64_t v) {
  return std::to_string(v);
}
std::string valueText(const UInt256& v) {
  return toString(v);
}
std::string valueText(ShardingConfKind v) {
  return std::string(enumName(v));
}
std::string valueText(const std::vector<uint16_t>& v) {
  std::string text = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(v[i]);
  }
  return text + "]";
}

void writeJsonVal(LogJsonWriter& w, const UInt256& v) {
  w.beginObject();
  w.writeName("limbs");
  w.writeValue(v.words);
  w.endObject();
}

}  // namespace conf_log_detail

void logJson(LogJsonWriter& w, const LoggedUInt256& v) {
  conf_log_detail::writeJsonVal(w, v.value);
}

}  // namespace ravo
