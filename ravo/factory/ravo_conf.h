// `RavoConf`: the one complete, validated configuration of a node. Everything
// the application object, the node factory, the network set-up, the protocol
// mounting and the servers need is read from it, with every default filled
// in, every text parsed into its typed form and every optional feature either
// a filled record or absent. Only the configuration builder
// (conf_builder/conf_builder.h) makes one, after `validate` has passed.
//
// A `RavoConf` is shared: the application object and each part of the node
// factory hold the same `RavoConfRef`, so that the two ports bound after start
// (when port 0 was configured), which the running-network update writes into
// `endpointConf.p2pTcpPort` and `webSocketConf.port`, reach every reader.
// Nothing else writes to it after `build`. It belongs to the node's worker
// thread (its count is not atomic): made, read and released there.
//
// Also here: the records of the optional features, filled by the sub-builders
// of conf_builder/ (which hold their defaults; a record made here is all zero
// and empty); `validate` and `logConf`; and the log forms of the
// configuration's optional values (`logOpt`).
//
// Secrets: the node key, the mix key and the RLN credential password (and the
// user information that URLs may carry) are never logged here, and the records
// that hold them have no text or log form, so none can be logged whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/transports/common.h"
#include "foundation/quillspire/levels.h"
#include "foundation/quillspire/properties.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "foundation/uint256.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/crypto/curve25519.h"
#include "libp2p/multiaddress.h"
#include "ravo/common/logging.h"
#include "ravo/common/rate_limit/setting.h"
#include "ravo/factory/networks_config.h"
#include "ravo/factory/option_values.h"
#include "ravo/ravo_rln_relay/rln_relay.h"

namespace ravo {

// ---- records of the optional features ----

struct StoreSyncConf {
  uint32_t rangeSec = 0;        // how far back one synchronisation reaches
  uint32_t intervalSec = 0;     // between synchronisation attempts
  uint32_t relayJitterSec = 0;  // allowance for message propagation jitter
  friend bool operator==(const StoreSyncConf&, const StoreSyncConf&) = default;
};

struct StoreServiceConf {
  bool dbMigration = false;
  std::string dbURl;  // the archive database's URL; may hold a password
  bool dbVacuum = false;
  bool supportV2 = false;  // also serve the legacy store protocol
  int64_t maxNumDbConnections = 0;
  std::string retentionPolicy;  // in the archive's text form, read there
  bool resume = false;
  Opt<StoreSyncConf> storeSyncConf;
  friend bool operator==(const StoreServiceConf&, const StoreServiceConf&) = default;
};

struct FilterServiceConf {
  uint32_t maxPeersToServe = 0;
  uint16_t subscriptionTimeout = 0;  // seconds without ping or refresh
  uint32_t maxCriteria = 0;          // pubsub/content topic pairs per peer
  friend bool operator==(const FilterServiceConf&, const FilterServiceConf&) = default;
};

struct Discv5Conf {
  std::vector<std::string> bootstrapNodes;  // node records in text form
  uint16_t udpPort = 0;
  uint64_t tableIpLimit = 0;
  uint64_t bucketIpLimit = 0;
  int64_t bitsPerHop = 0;
  bool enrAutoUpdate = false;
  friend bool operator==(const Discv5Conf&, const Discv5Conf&) = default;
};

struct DnsDiscoveryConf {
  std::string enrTreeUrl;              // "enrtree://...", never blank
  std::vector<IpAddress> nameServers;  // never empty
  friend bool operator==(const DnsDiscoveryConf&, const DnsDiscoveryConf&) = default;
};

struct WebSocketSecureConf {
  std::string keyPath;   // never empty
  std::string certPath;  // never empty
  friend bool operator==(const WebSocketSecureConf&, const WebSocketSecureConf&) = default;
};

struct WebSocketConf {
  uint16_t port = 0;
  Opt<WebSocketSecureConf> secureConf;  // present exactly when TLS is on
  friend bool operator==(const WebSocketConf&, const WebSocketConf&) = default;
};

struct RestServerConf {
  std::vector<std::string> allowOrigin;  // origins, with the wildcards * and ?
  IpAddress listenAddress;
  uint16_t port = 0;  // the server adds the ports shift
  bool admin = false;
  uint32_t relayCacheCapacity = 0;
  friend bool operator==(const RestServerConf&, const RestServerConf&) = default;
};

struct MetricsServerConf {
  IpAddress httpAddress;
  uint16_t httpPort = 0;
  bool logging = false;
  friend bool operator==(const MetricsServerConf&, const MetricsServerConf&) = default;
};

// The node's mix identity and its statically known mix nodes; shared by the
// configuration and the node's mix service.
struct MixConf : public RcObject {
  Curve25519Key mixKey{};  // private
  Curve25519Key mixPubKey{};
  std::vector<MixNodePubInfo> mixnodes;
};
using MixConfRef = Rc<MixConf>;

// How the node listens and what it announces.
struct EndpointConf {
  std::string natStrategy;          // "any", "none", "upnp", "pmp", "extip:<address>"
  uint16_t p2pTcpPort = 0;          // before the ports shift
  Opt<std::string> dns4DomainName;  // present only when not empty
  IpAddress p2pListenAddress;
  std::vector<MultiAddress> extMultiAddrs;
  bool extMultiAddrsOnly = false;
};

// ---- the configuration ----

struct RavoConf : public RcObject {
  PrivateKey nodeKey;  // always present, secp256k1
  uint16_t clusterId = 0;
  std::vector<uint16_t> subscribeShards;
  std::vector<ProtectedShard> protectedShards;
  ShardingConf shardingConf = ShardingConf::autoSharding(1);
  std::vector<std::string> contentTopics;

  bool relay = false;
  bool lightPush = false;
  bool peerExchangeService = false;   // the responder side
  bool peerExchangeDiscovery = true;  // the client; always true
  bool relayPeerExchange = false;     // inside the gossipsub router
  bool rendezvous = false;
  bool circuitRelayClient = false;

  Opt<Discv5Conf> discv5Conf;
  Opt<DnsDiscoveryConf> dnsDiscoveryConf;
  Opt<FilterServiceConf> filterServiceConf;
  Opt<StoreServiceConf> storeServiceConf;
  Opt<RlnRelayConf> rlnRelayConf;
  Opt<RestServerConf> restServerConf;
  Opt<MetricsServerConf> metricsServerConf;
  Opt<WebSocketConf> webSocketConf;
  Opt<MixConfRef> mixConf;  // never a null reference when present

  uint16_t portsShift = 0;
  std::vector<IpAddress> dnsAddrsNameServers;  // never empty
  EndpointConf endpointConf;
  uint8_t ravoFlags = 0;  // the node record's capability bits

  std::vector<std::string> staticNodes;
  Opt<std::string> remoteStoreNode;
  Opt<std::string> remoteLightPushNode;
  Opt<std::string> remoteFilterNode;
  Opt<std::string> remotePeerExchangeNode;

  uint64_t maxMessageSizeBytes = 0;
  LogLevel logLevel = LogLevel::INFO;
  LogFormat logFormat = LogFormat::TEXT;
  bool peerPersistence = false;
  Opt<int64_t> peerStoreCapacity;
  int64_t maxConnections = 0;
  std::string agentString;
  int64_t colocationLimit = 0;  // 0: no limit
  ProtocolRateLimitSettings rateLimit;
  Opt<int64_t> maxRelayPeers;
  bool relayShardedPeerManagement = false;
  std::string relayServiceRatio;  // "60:40"
  bool p2pReliability = false;
};
using RavoConfRef = Rc<RavoConf>;

// ---- validation and log ----

// The node key, the subscribed shards (`validateShards`), the texts that must
// not be blank, the shifted ports, the numbers (the connections and how the
// peer manager will divide them among the relay, the services and the peer
// store), then the store sync's window; the first failing rule's text, which
// names the key, its value and its bounds (numbers: ravo_conf.cpp). Changes
// nothing.
Result<void, std::string> validate(const RavoConf& conf);
// Every listening port the configuration gives, plus `portsShift`, must be a
// port: a sum above 65535 would wrap onto a port nobody asked for. The text
// names the option, its value and the shift.
Result<void, std::string> validateShiftedPorts(const RavoConf& conf);
// A store synchronisation of a zero range would compare empty windows and
// prune its whole cache at every interval. (A zero interval is allowed: it
// turns the periodic synchronisation off.)
Result<void, std::string> validateStoreSync(const RavoConf& conf);
// "nodekey param is invalid" when no public key can be derived.
Result<void, std::string> validateNodeKey(const RavoConf& conf);
// The blank-text rules, from the DNS domain name to the RLN credentials.
Result<void, std::string> validateNoEmptyStrings(const RavoConf& conf);

// Info records "ravo conf" for an operator: the enabled protocols, the
// cluster, one per subscribed shard, one per discv5 bootstrap node and, for
// on-chain RLN, its validation settings.
void logConf(const RavoConf& conf);

// ---- log forms of the configuration's optional values ----

// An optional setting as a log property: "some(5)" or "none(uint16)" in text
// lines, {"val":5,"has":true} in JSON lines (an absent value's "val" is the
// type's zero). Types: bool, uint16_t, uint64_t, UInt256 (JSON "val"
// {"limbs":[four words, least significant first]}), ShardingConfKind, and the
// shard-id list, whose JSON is its text.
template <class T>
struct LoggedOpt {
  Opt<T> value;
};
template <class T>
LoggedOpt<T> logOpt(Opt<T> value) {
  return {std::move(value)};
}

namespace conf_log_detail {
template <class T>
constexpr std::string_view typeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<T, UInt256>)
    return "UInt256";
  else if constexpr (std::is_same_v<T, ShardingConfKind>)
    return "ShardingConfKind";
  else if constexpr (std::is_same_v<T, std::vector<uint16_t>>)
    return "seq[uint16]";
  else
    static_assert(sizeof(T) == 0, "no log form for this optional setting");
}
std::string valueText(bool v);
std::string valueText(uint16_t v);
std::string valueText(uint64_t v);
std::string valueText(const UInt256& v);
std::string valueText(ShardingConfKind v);
std::string valueText(const std::vector<uint16_t>& v);
void writeJsonVal(LogJsonWriter& w, const UInt256& v);
template <class T>
void writeJsonVal(LogJsonWriter& w, const T& v) {
  w.writeValue(v);
}
}  // namespace conf_log_detail

template <class T>
std::string toString(const LoggedOpt<T>& o) {
  if (o.value.isErr()) return "none(" + std::string(conf_log_detail::typeName<T>()) + ")";
  return "some(" + conf_log_detail::valueText(o.value.value()) + ")";
}
template <class T>
void logText(OutputStream& out, const LoggedOpt<T>& o, LogTextMode mode) {
  writeTextValue(out, toString(o), mode);
}
template <class T>
void logJson(LogJsonWriter& w, const LoggedOpt<T>& o) {
  if constexpr (std::is_same_v<T, std::vector<uint16_t>>) {
    w.writeValue(toString(o));
  } else {
    w.beginObject();
    w.writeName("val");
    conf_log_detail::writeJsonVal(w, o.value.isOk() ? o.value.value() : T{});
    w.writeName("has");
    w.writeValue(o.value.isOk());
    w.endObject();
  }
}

// A 256-bit value as a log property: decimal text, JSON {"limbs":[...]}.
struct LoggedUInt256 {
  UInt256 value;
};
inline std::string toString(const LoggedUInt256& v) {
  return toString(v.value);
}
void logJson(LogJsonWriter& w, const LoggedUInt256& v);

}  // namespace ravo
