/*
 * Turns a filled builder into one checked node configuration. Control runs top down through
 * `build`: the network preset is written into the builder first, then settings are copied or
 * defaulted into a new record, then the sub-builders run, and validation comes last. The
 * capability bits are derived from finished service settings, so they depend on that order.
 * Failures travel as texts in `Result` and the first one ends the build, so a caller gets either a
 * complete record or one reason.
 */
#include "ravo/factory/conf_builder/conf_builder.h"

#include "foundation/quillspire/log.h"
#include "ravo/common/utils/parse_size_units.h"
#include "ravo/ravo_enr/capabilities.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo conf builder");

std::string toString(const MaxMessageSize& size) {
  switch (size.kind) {
    case MaxMessageSizeKind::mmskStr:
      return "(kind: mmskStr, str: \"" + size.str + "\")";
    case MaxMessageSizeKind::mmskInt:
      return "(kind: mmskInt, bytes: " + std::to_string(size.bytes) + ")";
    // Shares the final return, so a kind outside the three named values also prints as unset.
    case MaxMessageSizeKind::mmskNone:
      break;
  }
  return "(kind: mmskNone)";
}

void logText(OutputStream& out, const MaxMessageSize& size, LogTextMode mode) {
  writeTextValue(out, toString(size), mode);
}

void logJson(LogJsonWriter& w, const MaxMessageSize& size) {
  w.writeValue(toString(size));
}

// The generator is drawn from only when no key is held, so a builder with a key leaves its state
// untouched.
Result<PrivateKey, std::string> nodeKey(const RavoConfBuilder& b, HmacDrbgContext& rng) {
  if (b.nodeKey.isOk()) return ok(b.nodeKey.value());
  RAVO_WARN("missing node key, generating new set");
  auto key = PrivateKey::random(PKScheme::Secp256k1, rng);
  if (key.isErr()) {
    RAVO_ERROR("Failed to generate key", (error, key.error()));
    return err("Failed to generate key: " + std::string(enumName(key.error())));
  }
  return ok(std::move(key.value()));
}

namespace {

// Expects relay to be on and the preset to ask for RLN; `applyNetworkConf` checks both. Each Warn
// comes before its setter, because the setter overwrites the value that the record reports as
// discarded. The test is whether a value was set, not whether it differs, so an equal value is
// reported too.
void applyRlnPreset(RlnRelayConfBuilder& r, const NetworkConf& p) {
  if (r.enabled.isOk())
    RAVO_WARN("RLN Relay was provided alongside a network conf", (used, p.rlnRelay),
              (discarded, logOpt(r.enabled)));
  // Replaces even an explicit false: the preset decides.
  r.withEnabled(true);
  // An empty address counts as not provided and is replaced without a Warn.
  if (r.ethContractAddress.isOk() && !r.ethContractAddress.value().empty())
    RAVO_WARN("RLN Relay ETH Contract Address was provided alongside a network conf",
              (used, p.rlnRelayEthContractAddress), (discarded, r.ethContractAddress.value()));
  r.withEthContractAddress(p.rlnRelayEthContractAddress);
  if (r.chainId.isOk())
    RAVO_WARN("RLN Relay Chain Id was provided alongside a network conf",
              (used, LoggedUInt256{p.rlnRelayChainId}), (discarded, logOpt(r.chainId)));
  r.withChainId(p.rlnRelayChainId);
  if (r.dynamic.isOk())
    RAVO_WARN("RLN Relay Dynamic was provided alongside a network conf", (used, p.rlnRelayDynamic),
              (discarded, logOpt(r.dynamic)));
  r.withDynamic(p.rlnRelayDynamic);
  if (r.epochSizeSec.isOk())
    RAVO_WARN("RLN Epoch Size in Seconds was provided alongside a network conf",
              (used, p.rlnEpochSizeSec), (discarded, logOpt(r.epochSizeSec)));
  r.withEpochSizeSec(p.rlnEpochSizeSec);
  if (r.userMessageLimit.isOk())
    RAVO_WARN("RLN Relay User Message Limit was provided alongside a network conf",
              (used, p.rlnRelayUserMessageLimit), (discarded, logOpt(r.userMessageLimit)));
  r.withUserMessageLimit(p.rlnRelayUserMessageLimit);
}

}  // namespace

void applyNetworkConf(RavoConfBuilder& b) {
  // Without a preset the builder stays exactly as the caller filled it.
  if (b.networkConf.isErr()) return;
  const NetworkConf& p = b.networkConf.value();

  if (b.clusterId.isOk())
    RAVO_WARN("Cluster id was provided alongside a network conf", (used, p.clusterId),
              (discarded, logOpt(b.clusterId)));
  b.clusterId = some(p.clusterId);

  // An unset relay counts as off here, matching the default in `build`; the RLN sub-builder then
  // keeps the caller's own settings.
  if (b.relay.get(false) && p.rlnRelay) applyRlnPreset(b.rlnRelayConf, p);

  if (b.maxMessageSize.kind != MaxMessageSizeKind::mmskNone)
    RAVO_WARN("Max Message Size was provided alongside a network conf", (used, p.maxMessageSize),
              (discarded, b.maxMessageSize));
  // Stored as a byte count, so the switch in `build` takes the `mmskInt` case and does not parse
  // the preset's text again.
  b.withMaxMessageSize(static_cast<uint64_t>(parseCorrectMsgSize(p.maxMessageSize)));

  const bool presetAuto = p.shardingConf.kind() == ShardingConfKind::AutoSharding;
  if (b.shardingConf.isOk())
    RAVO_WARN("Sharding Conf was provided alongside a network conf", (used, p.shardingConf.kind()),
              (discarded, logOpt(b.shardingConf)));
  // A static preset has no shard count to name.
  if (b.numShardsInCluster.isOk())
    RAVO_WARN(
        "Num Shards In Cluster was provided alongside a network conf",
        (used, logOpt(presetAuto ? some(p.shardingConf.numShardsInCluster()) : Opt<uint16_t>())),
        (discarded, logOpt(b.numShardsInCluster)));
  if (presetAuto) {
    b.shardingConf = some(ShardingConfKind::AutoSharding);
    b.numShardsInCluster = some(p.shardingConf.numShardsInCluster());
  } else {
    // An earlier shard count stays in the builder, but `buildShardingConf` does not read it for
    // static sharding.
    b.shardingConf = some(ShardingConfKind::StaticSharding);
  }

  if (p.discv5Discovery) {
    Discv5ConfBuilder& d = b.discv5Conf;
    // Only an unset switch is turned on. An explicit false survives, and the discv5 sub-builder
    // then yields no record, whatever bootstrap nodes are added below.
    if (d.enabled.isErr()) d.withEnabled(true);
    if (!d.bootstrapNodes.empty() && !p.discv5BootstrapNodes.empty())
      RAVO_WARN("Discv5 Bootstrap nodes were provided alongside a network conf",
                (used, p.discv5BootstrapNodes), (discarded, d.bootstrapNodes));
    d.withBootstrapNodes(p.discv5BootstrapNodes);
  }
}

std::pair<ShardingConf, std::vector<uint16_t>> buildShardingConf(
    const Opt<ShardingConfKind>& kind, const Opt<uint16_t>& numShards,
    const Opt<std::vector<uint16_t>>& shards) {
  // Only an explicit static kind comes here; an unset kind is treated as automatic. The shard
  // count is ignored.
  if (kind.isOk() && kind.value() == ShardingConfKind::StaticSharding)
    return {ShardingConf::staticSharding(), shards.get({})};
  uint16_t count = numShards.get(1);
  // A list that was set is kept as it is, even when empty, and is not compared with the count
  // here. Only an unset list is expanded below: a count of 8 gives the ids 0 to 7.
  if (shards.isOk()) return {ShardingConf::autoSharding(count), shards.value()};
  // Counted in 16 bits, as the shard ids are: a count of 0 names all 65,536
  // ids, which validation then refuses.
  std::vector<uint16_t> all(count == 0 ? 65536 : count);
  // The index is wider than the ids: with 65,536 entries a 16-bit index would wrap to 0 after
  // 65,535 and the loop would not end.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  return {ShardingConf::autoSharding(count), std::move(all)};
}

namespace {

// Moves a sub-builder's record into `into`; on a failure keeps its text behind
// the prefix in `failure`.
template <class T, class U>
bool take(Result<T, std::string> built, const char* prefix, U& into, std::string& failure) {
  // On failure `into` keeps its previous value and the false result stops the caller's chain.
  if (built.isErr()) {
    failure = prefix + built.error();
    return false;
  }
  into = std::move(built.value());
  return true;
}

}  // namespace

Result<RavoConfRef, std::string> RavoConfBuilder::build(HmacDrbgContext& rng) {
  // Must come first: the defaults below then fill only what neither the caller nor the preset has
  // set.
  applyNetworkConf(*this);

  // `c` refers to the object owned by `conf`, which is handed out only by the last line; an
  // earlier error return releases the half-filled record.
  auto conf = makeRc<RavoConf>();
  RavoConf& c = *conf;
  if (relay.isErr())
    RAVO_WARN("whether to mount relay is not specified, defaulting to not mounting");
  c.relay = relay.get(false);
  if (lightPush.isErr())
    RAVO_WARN("whether to mount lightPush is not specified, defaulting to not mounting");
  c.lightPush = lightPush.get(false);
  if (peerExchange.isErr())
    RAVO_WARN("whether to mount peerExchange is not specified, defaulting to not mounting");
  c.peerExchangeService = peerExchange.get(false);
  if (rendezvous.isErr())
    RAVO_WARN("whether to mount rendezvous is not specified, defaulting to not mounting");
  c.rendezvous = rendezvous.get(false);
  if (mix.isErr()) RAVO_WARN("whether to mount mix is not specified, defaulting to not mounting");
  // Used only for the capability bits below; the mix settings themselves come from `mixConf`.
  const bool mixSwitch = mix.get(false);
  c.relayPeerExchange = relayPeerExchange.get(false);

  // The qualified name is needed because the member `nodeKey` hides the free function inside this
  // method.
  auto key = ravo::nodeKey(*this, rng);
  if (key.isErr()) return err(key.error());
  c.nodeKey = std::move(key.value());

  if (clusterId.isErr()) RAVO_WARN("Cluster Id was not specified, defaulting to 0");
  c.clusterId = clusterId.get(0);

  std::tie(c.shardingConf, c.subscribeShards) =
      buildShardingConf(shardingConf, numShardsInCluster, subscribeShards);
  c.protectedShards = protectedShards.get({});
  RAVO_INFO("Sharding configuration: ", (shardingConf, c.shardingConf),
            (subscribeShards, c.subscribeShards));

  // A preset has already turned the size into bytes, so text is parsed only when the caller
  // supplied it: "150KiB" becomes 150 × 1024 = 153600.
  switch (maxMessageSize.kind) {
    case MaxMessageSizeKind::mmskStr: {
      auto bytes = parseMsgSize(maxMessageSize.str);
      // The parser's text is passed on without a prefix, unlike the sub-builders' errors below.
      if (bytes.isErr()) return err(bytes.error());
      c.maxMessageSizeBytes = bytes.value();
      break;
    }
    case MaxMessageSizeKind::mmskInt:
      c.maxMessageSizeBytes = maxMessageSize.bytes;
      break;
    case MaxMessageSizeKind::mmskNone:
      RAVO_WARN("Max Message Size not specified, defaulting to 150KiB");
      c.maxMessageSizeBytes = static_cast<uint64_t>(parseCorrectMsgSize("150KiB"));
      break;
  }
  c.contentTopics = contentTopics.get({});

  // Each sub-builder in turn; the first failure ends the build.
  std::string failure;
  // `||` stops at the first true operand, so once one `take` fails the later sub-builders do not
  // run and `failure` holds just that one text. With several bad sections, the order here decides
  // which is reported.
  if (!take(discv5Conf.build(), "Discv5 Conf building failed: ", c.discv5Conf, failure) ||
      !take(dnsDiscoveryConf.build(), "DNS Discovery Conf building failed: ", c.dnsDiscoveryConf,
            failure) ||
      !take(filterServiceConf.build(), "Filter Service Conf building failed: ", c.filterServiceConf,
            failure) ||
      !take(metricsServerConf.build(), "Metrics Server Conf building failed: ", c.metricsServerConf,
            failure) ||
      !take(restServerConf.build(), "REST Server Conf building failed: ", c.restServerConf,
            failure) ||
      !take(rlnRelayConf.build(), "RLN Relay Conf building failed: ", c.rlnRelayConf, failure) ||
      !take(storeServiceConf.build(), "Store Conf building failed: ", c.storeServiceConf,
            failure) ||
      !take(mixConf.build(), "Mix Conf building failed: ", c.mixConf, failure) ||
      !take(webSocketConf.build(), "WebSocket Conf building failed: ", c.webSocketConf, failure) ||
      !take(rateLimitConf.build(), "Rate limits Conf building failed: ", c.rateLimit, failure))
    return err(std::move(failure));

  if (logLevel.isErr()) RAVO_WARN("Log Level not specified, defaulting to INFO");
  c.logLevel = logLevel.get(LogLevel::INFO);
  if (logFormat.isErr()) RAVO_WARN("Log Format not specified, defaulting to TEXT");
  c.logFormat = logFormat.get(LogFormat::TEXT);

  EndpointConf& e = c.endpointConf;
  if (natStrategy.isErr()) RAVO_WARN("Nat Strategy is not specified, defaulting to none");
  e.natStrategy = natStrategy.get("none");
  if (p2pTcpPort.isErr()) RAVO_WARN("P2P Listening TCP Port is not specified, listening on 60000");
  e.p2pTcpPort = p2pTcpPort.get(60000);
  if (p2pListenAddress.isErr())
    RAVO_WARN("P2P listening address not specified, listening on 0.0.0.0");
  e.p2pListenAddress = p2pListenAddress.get(parseIpAddress("0.0.0.0"));
  if (portsShift.isErr()) RAVO_WARN("Ports Shift is not specified, defaulting to 0");
  // Recorded beside the port and not added to it here: port 60000 with a shift of 2 is stored as
  // those two numbers.
  c.portsShift = portsShift.get(0);
  // An empty name is treated as unset, so the endpoint's field keeps its initial value.
  if (dns4DomainName.isOk() && !dns4DomainName.value().empty()) e.dns4DomainName = dns4DomainName;
  // One address that does not parse fails the whole build; addresses are not skipped. Their order
  // is kept.
  for (const auto& text : extMultiAddrs) {
    auto addr = MultiAddress::init(text);
    if (addr.isErr()) return err("Invalid multiaddress provided: " + text);
    e.extMultiAddrs.push_back(std::move(addr.value()));
  }
  if (extMultiAddrsOnly.isErr())
    RAVO_WARN(
        "Whether to only announce external multiaddresses is not specified, defaulting to false");
  e.extMultiAddrsOnly = extMultiAddrsOnly.get(false);

  // An empty list is the only sign of "not set" here. These servers are separate from those of the
  // DNS discovery sub-builder, which has its own list and no default.
  if (dnsAddrsNameServers.empty()) {
    RAVO_WARN("DNS name servers IPs not provided, defaulting to Cloudflare's.");
    c.dnsAddrsNameServers = defaultDnsNameServers();
  } else {
    c.dnsAddrsNameServers = dnsAddrsNameServers;
  }
  if (peerPersistence.isErr()) RAVO_WARN("Peer persistence not specified, defaulting to false");
  c.peerPersistence = peerPersistence.get(false);
  if (maxConnections.isErr()) RAVO_WARN("Max Connections was not specified, defaulting to 300");
  c.maxConnections = maxConnections.get(300);
  c.agentString = agentString.get("velnar");
  c.colocationLimit = colocationLimit.get(5);
  c.relayShardedPeerManagement = relayShardedPeerManagement.get(false);

  // The first test guards `value()`, which needs a store record to be present; without the store
  // service, sync is off.
  const bool sync = c.storeServiceConf.isOk() && c.storeServiceConf.value().storeSyncConf.isOk();
  // Has to follow the sub-builders: filter, store and sync count as offered only if their records
  // were built. With relay and store on but no sync record, the relay and store arguments are true
  // and sync is false.
  c.ravoFlags = CapabilitiesBitfield::init(c.lightPush, c.filterServiceConf.isOk(),
                                           c.storeServiceConf.isOk(), c.relay, sync, mixSwitch)
                    .bits;

  // Fixed, not read from a setting; `peerExchangeService` above is the part the caller switches.
  c.peerExchangeDiscovery = true;
  c.circuitRelayClient = circuitRelayClient.get(false);
  c.p2pReliability = p2pReliability.get(false);
  c.relayServiceRatio = relayServiceRatio.get("60:40");
  // From here on, the optional values are copied as they are: unset stays unset, with no default
  // and no Warn.
  c.peerStoreCapacity = peerStoreCapacity;
  c.maxRelayPeers = maxRelayPeers;
  c.staticNodes = staticNodes;
  c.remoteStoreNode = remoteStoreNode;
  c.remoteLightPushNode = remoteLightPushNode;
  c.remoteFilterNode = remoteFilterNode;
  c.remotePeerExchangeNode = remotePeerExchangeNode;

  // Runs last so that it sees the final values, whether they came from the caller, the preset, a
  // sub-builder or a default.
  if (auto valid = validate(c); valid.isErr()) return err(valid.error());
  return ok(std::move(conf));
}

}  // namespace ravo
