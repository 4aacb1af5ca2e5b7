#include "ravo/factory/node_factory.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/quillspire/log.h"

#include "libp2p/nameresolving/dnsresolver.h"
#include "ravo/common/databases/db_sqlite.h"
#include "ravo/common/databases/dburl.h"
#include "ravo/factory/internal_config.h"
#include "ravo/factory/validator_signed.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/api/ping_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/peer_manager/peer_store/migrations.h"
#include "ravo/node/peer_manager/peer_store/ravo_peer_storage.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive/factories.h"
#include "ravo/ravo_archive/retention_policy/builder.h"
#include "ravo/ravo_archive_legacy/archive.h"
#include "ravo/ravo_archive_legacy/driver.h"
#include "ravo/ravo_enr/sharding.h"
#include "ravo/ravo_filter_v2/client.h"
#include "ravo/ravo_lightpush/factories.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/group_manager.h"
#include "ravo/ravo_rln_relay/rln_relay.h"
#include "ravo/ravo_metadata/protocol.h"
#include "ravo/ravo_mix/protocol.h"
#include "ravo/ravo_peer_exchange/protocol.h"
#include "ravo/ravo_rendezvous/protocol.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/resume.h"
#include "ravo/ravo_store_legacy/client.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "ravo/ravo_store_sync/factories.h"
#include "ravo_version.h"

namespace ravo {

namespace {

constexpr std::string_view FilterSubscribeCodec = "/jiv/ravo/filter-subscribe/2.0.0-beta1";

// What a guarded step raised, or nothing.
template <class F>
Future<Opt<std::string>> guarded(F&& step) {
  try {
    co_await step();
  } catch (const CatchableError& e) {
    co_return some(std::string(e.what()));
  }
  co_return Opt<std::string>{};
}

// Parses the configured peer text and registers it for each protocol id; the
// parser's refusal follows `failure`.
Result<void, std::string> registerServicePeer(RavoNode& node, const NodeOps& ops,
                                              const Opt<std::string>& text,
                                              std::initializer_list<std::string_view> protos,
                                              std::string_view failure) {
  if (text.isErr()) return ok();
  auto peer = parsePeerInfo(std::string_view(text.value()));
  if (peer.isErr()) return err(std::string(failure) + peer.error());
  for (auto proto : protos) ops.addServicePeer(*node.peerManager, peer.value(), std::string(proto));
  return ok();
}

std::vector<std::string> shardTexts(const std::vector<RelayShard>& shards) {
  std::vector<std::string> out;
  for (const auto& s : shards) out.push_back(toString(s));
  return out;
}

template <class Driver>
Result<Rc<RcObject>, std::string> asObject(Result<Rc<Driver>, std::string> made) {
  if (made.isErr()) return err(made.error());
  return ok(Rc<RcObject>(made.value()));
}

// The driver `build` makes (either archive's builder), as the node's untyped
// handle. The handler is a named local: g++ 12 destroys a temporary of a
// suspending full-expression twice.
template <auto build>
Future<Result<Rc<RcObject>, std::string>> driverObject(std::string url, bool vacuum, bool migrate,
                                                       int64_t maxConn, FatalErrorHook hook) {
  OnFatalErrorHandler onFatal = [hook](std::string m) {
    if (hook) hook(m);
  };
  auto made = co_await build(std::move(url), vacuum, migrate, maxConn, onFatal);
  co_return asObject(std::move(made));
}

}  // namespace

std::string clientId() {
  return "velnar-" + std::string(ravoGitVersion);
}

// ---- the real environment ----

// The configuration's default, "150KiB".
constexpr int64_t ConfDefaultMaxMessageSize = 150 * 1024;

NodeEnv defaultNodeEnv() {
  NodeEnv env;
  NodeOps& o = env.ops;
  o.networkConfiguration =
      [](uint16_t cluster, EndpointConf endpoint, Opt<Discv5Conf> discv5, Opt<WebSocketConf> ws,
         uint8_t flags, std::vector<IpAddress> nameServers, uint16_t shift, std::string client) {
        return networkConfiguration(cluster, std::move(endpoint), std::move(discv5), std::move(ws),
                                    flags, std::move(nameServers), shift, std::move(client));
      };
  o.enrConfiguration = [](const RavoConf& conf, const NetConfig& net) {
    return enrConfiguration(conf, net);
  };
  o.addSignedShardsValidator = [](Rc<RavoRelay> relay, std::vector<ProtectedShard> shards,
                                  uint16_t cluster) {
    addSignedShardsValidator(*relay, std::move(shards), cluster);
  };
  o.setupPeerStorage = [] { return setupPeerStorage(); };
  o.newNameResolver = [](std::vector<TransportAddress> servers, HmacDrbgRef rng) {
    return Rc<NameResolver>(makeRc<DnsResolver>(std::move(servers), std::move(rng)));
  };
  o.mountMetadata = [](RavoNode& n, uint16_t cluster, std::vector<uint16_t>) {
    return mountMetadata(n, cluster);
  };
  o.newArchiveDriver = &driverObject<&newArchiveDriver>;
  o.newLegacyArchiveDriver = &driverObject<&legacy_archive::newArchiveDriver>;
  o.mountLegacyArchive = [](RavoNode& n, Rc<RcObject> d) { return mountLegacyArchive(n, d); };
  o.newRetentionPolicy = [](std::string text) -> Result<Rc<RcObject>, std::string> {
    auto policy = newRetentionPolicy(text);
    if (policy.isErr()) return err(policy.error());
    return ok(policyForMount(policy.value()));
  };
  o.mountArchive = [](RavoNode& n, Rc<RcObject> d, Rc<RcObject> p) {
    return mountArchive(n, d, p);
  };
  o.mountLegacyStore = [](Rc<RavoNode> n, RateLimitSetting s) { return mountLegacyStore(n, s); };
  o.mountStore = [](Rc<RavoNode> n, RateLimitSetting s) { return mountStore(n, s); };
  o.mountStoreSync = [](Rc<RavoNode> n, uint16_t cluster, std::vector<uint16_t> shards,
                        std::vector<std::string> topics, uint32_t range, uint32_t interval,
                        uint32_t jitter, SyncValidate validate) {
    return mountStoreSync(n, cluster, std::move(shards), std::move(topics), range, interval,
                          jitter, std::move(validate));
  };
  o.mountStoreClient = [](RavoNode& n) { (void)mountStoreClient(n); };
  o.mountLegacyStoreClient = [](RavoNode& n) { (void)mountLegacyStoreClient(n); };
  o.setupStoreResume = [](RavoNode& n) { (void)setupStoreResume(n); };
  o.mountAutoSharding = [](RavoNode& n, uint16_t cluster, uint32_t count) {
    return mountAutoSharding(n, cluster, count);
  };
  o.mountRelay = [](Rc<RavoNode> n, Opt<RoutingRecordsHandler> handler, int64_t size) {
    std::optional<RoutingRecordsHandler> h;
    if (handler.isOk()) h = handler.value();
    return mountRelay(n, std::move(h), size);
  };
  // Mounting handles its own failure: the Error record is written there.
  o.mountRendezvous = [](Rc<RavoNode> n, uint16_t cluster) -> Future<void> {
    try {
      co_await mountRendezvous(n, cluster);
    } catch (const CatchableError&) {
    }
  };
  o.mountLibp2pPing = [](Rc<RavoNode> n) { return mountLibp2pPing(n); };
  o.mountRlnRelay = [](Rc<RavoNode> n, RavoRlnConfig c) { return mountRlnRelay(n, c); };
  o.mountLightPush = [](Rc<RavoNode> n, RateLimitSetting s) { return mountLightPush(n, s); };
  o.mountLegacyLightPush = [](Rc<RavoNode> n, RateLimitSetting s) {
    return mountLegacyLightPush(n, s);
  };
  o.mountLightPushClient = [](RavoNode& n) { (void)mountLightPushClient(n); };
  o.mountLegacyLightPushClient = [](RavoNode& n) { (void)mountLegacyLightPushClient(n); };
  o.mountFilter = [](Rc<RavoNode> n, Duration timeout, uint32_t peers, uint32_t criteria,
                     Duration ttl, RateLimitSetting s) {
    return mountFilter(n, timeout, peers, criteria, ttl, s);
  };
  o.mountFilterClient = [](Rc<RavoNode> n) { return mountFilterClient(n); };
  o.mountPeerExchange = [](Rc<RavoNode> n, Opt<uint16_t> cluster, RateLimitSetting s) {
    return mountPeerExchange(n, cluster, s);
  };
  o.mountPeerExchangeClient = [](Rc<RavoNode> n) { return mountPeerExchangeClient(n); };
  o.mountMix = [](Rc<RavoNode> n, uint16_t cluster, std::array<uint8_t, 32> key,
                  std::vector<std::pair<MultiAddress, std::array<uint8_t, 32>>> nodes) {
    return mountMix(n, cluster, key, std::move(nodes));
  };
  o.addServicePeer = [](PeerManager& pm, Rc<RemotePeerInfo> peer, std::string proto) {
    pm.addServicePeer(peer, proto);
  };
  o.startNode = [](Rc<RavoNode> n) { return start(n); };
  o.stopNode = [](Rc<RavoNode> n) { return stop(n); };
  o.connectToNodeTexts = [](Rc<RavoNode> n, std::vector<std::string> peers,
                            std::string source) -> Future<void> {
    co_await connectToNodes(*n, std::move(peers), std::move(source));
  };
  o.connectToPeers = [](Rc<RavoNode> n, std::vector<RemotePeerInfoRef> peers,
                        std::string source) -> Future<void> {
    co_await connectToNodes(*n, std::move(peers), std::move(source));
  };
  o.fetchPeerExchangePeers = [](Rc<RavoNode> n, uint64_t amount) {
    return fetchPeerExchangePeers(n, amount);
  };
  o.startPeerExchangeLoop = [](Rc<RavoNode> n) { startPeerExchangeLoop(n); };
  o.startPeerManager = [](PeerManager& pm) { pm.start(); };
  env.constructors = defaultNodeConstructors();
  env.factories.archive = archiveFactory();
  env.factories.legacyArchive = legacy_archive::legacyArchiveFactory();
  env.factories.storeResume = storeResumeFactory();
  addStoreSyncFactories(env.factories);
  addPeerExchangeFactories(env.factories);
  addMetadataFactory(env.factories);
  addMixFactory(env.factories);
  addRendezvousFactory(env.factories);
  env.factories.rlnRelay = rlnRelayFactory(onchainGroupManagerFactory());
  env.sizedFactories = [](ProtocolFactories& f, int64_t maxMessageSize) {
    f.store = storeFactory(maxMessageSize);
    f.legacyStore = legacy_store::legacyStoreFactory(maxMessageSize);
    f.storeClient = storeClientFactory(maxMessageSize);
    f.legacyStoreClient = legacy_store::legacyStoreClientFactory(maxMessageSize);
    addLightPushFactories(f, maxMessageSize);
    addFilterFactories(f, maxMessageSize);
  };
  // Filled before the configuration is known, so that the availability check
  // sees them; each node gets them again with its own size.
  env.sizedFactories(env.factories, ConfDefaultMaxMessageSize);
  return env;
}

// ---- set-up ----

std::string relayRatioFromPeers(int64_t maxRelayPeers, int64_t maxConnections) {
  auto shortest = [](double v) {
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    std::string text(buf, end);
    if (text.find_first_of(".enai") == std::string::npos) text += ".0";
    return text;
  };
  double x = double(maxRelayPeers) / double(maxConnections) * 100.0;
  return shortest(x) + ":" + shortest(100.0 - x);
}

Result<Rc<PeerStorage>, std::string> setupPeerStorage() {
  auto db = SqliteDatabase::init("peers.db");
  if (db.isErr()) return err(db.error());
  auto migrated = migrate(*db.value());
  if (migrated.isErr()) return err(migrated.error());
  auto storage = RavoPeerStorage::init(db.value());
  if (storage.isErr()) return err("failed to init peer store" + storage.error());
  return ok(Rc<PeerStorage>(storage.value()));
}

Result<Rc<RavoNode>, std::string> initNode(const RavoConf& conf, const NetConfig& netConfig,
                                           HmacDrbgRef rng, const Record& record,
                                           Rc<PeerStorage> peerStorage, Rc<LPProtocol> circuitRelay,
                                           const NodeEnv& env) {
  Opt<std::string> keyPath, certPath;
  if (conf.webSocketConf.isOk() && conf.webSocketConf.value().secureConf.isOk()) {
    keyPath = some(conf.webSocketConf.value().secureConf.value().keyPath);
    certPath = some(conf.webSocketConf.value().secureConf.value().certPath);
  }
  std::vector<TransportAddress> servers;
  for (const auto& ip : conf.dnsAddrsNameServers) servers.push_back(initTAddress(ip, 53));
  Rc<NameResolver> resolver =
      env.ops.newNameResolver ? env.ops.newNameResolver(servers, rng) : Rc<NameResolver>();

  auto builder = RavoNodeBuilder::init();
  builder.constructors = env.constructors;
  builder.withRng(rng);
  builder.withNodeKey(conf.nodeKey);
  builder.withRecord(record);
  builder.withNetworkConfiguration(netConfig);
  builder.withPeerStorage(peerStorage, conf.peerStoreCapacity);
  builder.withSwitchConfiguration(some(conf.maxConnections), resolver, conf.relayPeerExchange,
                                  keyPath, certPath, some(conf.agentString));
  builder.withColocationLimit(conf.colocationLimit);
  if (conf.maxRelayPeers.isOk()) {
    builder.withPeerManagerConfig(
        conf.maxConnections, relayRatioFromPeers(conf.maxRelayPeers.value(), conf.maxConnections),
        conf.relayShardedPeerManagement);
    RAVO_ERROR(
        "maxRelayPeers is deprecated. It is recommended to use relayServiceRatio instead. If "
        "relayServiceRatio is not set, it will be automatically calculated based on "
        "maxConnections and maxRelayPeers.");
  } else {
    builder.withPeerManagerConfig(conf.maxConnections, conf.relayServiceRatio,
                                  conf.relayShardedPeerManagement);
  }
  builder.withRateLimit(conf.rateLimit);
  builder.withCircuitRelay(circuitRelay);
  auto node = builder.build();
  if (node.isErr()) return err("failed to create ravo node instance: " + node.error());
  node.value()->factories = env.factories;
  if (env.sizedFactories)
    env.sizedFactories(
        node.value()->factories,
        int64_t(std::min<uint64_t>(conf.maxMessageSizeBytes, std::numeric_limits<int64_t>::max())));
  if (env.primaryAddressProbe) node.value()->primaryAddressProbe = env.primaryAddressProbe;
  return node;
}

Future<void> releaseNode(Rc<RavoNode> node, bool switchStopped) {
  co_await node->close();
  co_await node->peerManager->close();
  // Stopping a stopped switch again only repeats its "already stopped"
  // warnings, one per service and transport.
  if (!switchStopped) co_await node->sw->stop();
}

Future<Result<Rc<RavoNode>, std::string>> setupNode(RavoConfRef conf, HmacDrbgRef rng,
                                                    Rc<LPProtocol> circuitRelay,
                                                    const NodeEnv& env) {
  auto net = co_await env.ops.networkConfiguration(
      conf->clusterId, conf->endpointConf, conf->discv5Conf, conf->webSocketConf, conf->ravoFlags,
      conf->dnsAddrsNameServers, conf->portsShift, clientId());
  if (net.isErr()) {
    RAVO_ERROR("failed to create internal config", (error, net.error()));
    co_return err("failed to create internal config: " + net.error());
  }
  auto record = env.ops.enrConfiguration(*conf, net.value());
  if (record.isErr()) {
    RAVO_ERROR("failed to create record", (error, record.error()));
    co_return err("failed to create record: " + record.error());
  }
  if (isClusterMismatched(record.value(), conf->clusterId)) {
    RAVO_ERROR("cluster id mismatch configured shards");
    co_return err(std::string("cluster id mismatch configured shards"));
  }

  RAVO_DEBUG("Setting up storage");
  Rc<PeerStorage> storage;
  if (conf->peerPersistence) {
    auto opened = env.ops.setupPeerStorage();
    if (opened.isErr()) {
      RAVO_ERROR("Setting up storage failed",
                 (error, "failed to setup peer store " + opened.error()));
      co_return err("Setting up storage failed: " + opened.error());
    }
    storage = opened.value();
  }

  RAVO_DEBUG("Initializing node");
  auto node = initNode(*conf, net.value(), rng, record.value(), storage, circuitRelay, env);
  if (node.isErr()) {
    RAVO_ERROR("Initializing node failed", (error, node.error()));
    co_return err("Initializing node failed: " + node.error());
  }

  RAVO_DEBUG("Mounting protocols");
  Result<void, std::string> mounted = ok();
  Opt<std::string> raised;
  try {
    mounted = co_await setupProtocols(node.value(), conf, env);
  } catch (const CatchableError& e) {
    raised = some(std::string(e.what()));
  }
  if (raised.isOk()) {
    co_await releaseNode(node.value());
    co_return err("Exception setting up protocols: " + raised.value());
  }
  if (mounted.isErr()) {
    RAVO_ERROR("Mounting protocols failed", (error, mounted.error()));
    co_await releaseNode(node.value());
    co_return err("Mounting protocols failed: " + mounted.error());
  }
  co_return ok(node.value());
}

Result<ArchiveConnectionBudgets, std::string> archiveConnectionBudgets(int64_t maxNumDbConnections,
                                                                      bool legacyToo,
                                                                      bool postgres) {
  if (!(legacyToo && postgres))
    return ok(ArchiveConnectionBudgets{maxNumDbConnections, maxNumDbConnections});
  // Each PostgreSQL driver needs two connections at least (one read, one write).
  if (maxNumDbConnections < 4)
    return err("maxNumDbConnections is " + std::to_string(maxNumDbConnections) +
               ": both PostgreSQL archives need at least 4 between them");
  const int64_t legacy = maxNumDbConnections / 2;
  return ok(ArchiveConnectionBudgets{legacy, maxNumDbConnections - legacy});
}

// ---- mounting ----

Result<std::vector<RelayShard>, std::string> getAutoshards(
    const RavoNode& node, const std::vector<std::string>& contentTopics) {
  if (node.ravoAutoSharding.isErr())
    return err(std::string("Static sharding used, cannot get shards from content topics"));
  std::vector<RelayShard> shards;
  for (const auto& topic : contentTopics) {
    auto shard = getShard(node.ravoAutoSharding.value(), std::string_view(topic));
    if (shard.isErr()) return err("Could not parse content topic: " + shard.error());
    shards.push_back(shard.value());
  }
  return ok(std::move(shards));
}

void handlePeerExchange(RavoNode& node, const PeerId& peer, const std::string& topic,
                        const std::vector<RoutingRecord>& peers) {
  std::vector<RemotePeerInfoRef> kept;
  for (const auto& entry : peers)
    if (entry.record) kept.push_back(toRemotePeerInfo(*entry.record));
  RAVO_DEBUG("adding exchanged peers", (src, shortLog(peer)), (topic, topic),
             (numPeers, int64_t(kept.size())));
  // Charged to the address of the peer that pruned us, as its records were
  // taken from that address's budget.
  const std::string teller = node.sw->connManager->sourceOf(peer);
  for (const auto& p : kept) node.peerManager->addPeer(*p, PeerOrigin::PeerExchange, some(teller));
}

void onFatalErrorAction(const FatalErrorHook& hook, const std::string& msg) {
  RAVO_ERROR("Unrecoverable error occurred", (error, msg));
  if (hook) hook(msg);
}

// On a protected shard the signature is checked with the message's own time as
// the clock: what a session wanted is archived whatever its age.
SyncValidate transferValidation(const RavoConf& conf) {
  const int64_t maxSize = static_cast<int64_t>(
      std::min<uint64_t>(conf.maxMessageSizeBytes, std::numeric_limits<int64_t>::max()));
  std::vector<ProtectedShard> protectedShards;
  if (conf.relay)
    for (const auto& entry : conf.protectedShards)
      if (std::find(conf.subscribeShards.begin(), conf.subscribeShards.end(), entry.shard) !=
          conf.subscribeShards.end())
        protectedShards.push_back(entry);
  const uint16_t cluster = conf.clusterId;
  return [maxSize, protectedShards, cluster](PubsubTopic topic,
                                             RavoMessage msg) -> Future<Result<void, std::string>> {
    if (static_cast<int64_t>(encode(msg).buffer.size()) > maxSize)
      co_return err("Message size exceeded maximum of " + std::to_string(maxSize) + " bytes");
    if (!protectedShards.empty()) {
      const int64_t at = msg.timestamp;
      auto check = signedShardsValidator(protectedShards, cluster, [at] { return at; });
      if (co_await check(std::move(topic), std::move(msg)) != ValidationResult::Accept)
        co_return err(std::string("signed shard validation failed"));
    }
    co_return ok();
  };
}

Future<Result<void, std::string>> setupProtocols(Rc<RavoNode> node, RavoConfRef confRef,
                                                 const NodeEnv& env) {
  const RavoConf& conf = *confRef;
  const NodeOps& ops = env.ops;
  auto limit = [&](RateLimitedProtocol p) { return getSetting(node->rateLimitSettings, p); };

  if (node->factories.metadata) {
    auto r = ops.mountMetadata(*node, conf.clusterId, conf.subscribeShards);
    if (r.isErr()) co_return err("failed to mount ravo metadata protocol: " + r.error());
  }

  FatalErrorHook hook = env.fatalErrorHook;
  FatalErrorHook fatal = [hook](const std::string& msg) { onFatalErrorAction(hook, msg); };

  if (conf.storeServiceConf.isOk()) {
    const StoreServiceConf& store = conf.storeServiceConf.value();
    auto engine = getDbEngine(store.dbURl);
    if (engine.isErr())
      co_return err("error getting db engine in setupProtocols: " + engine.error());
    auto budgets = archiveConnectionBudgets(store.maxNumDbConnections, store.supportV2,
                                            engine.value() == "postgres");
    if (budgets.isErr()) co_return err(budgets.error());
    const bool sqlite = engine.value() == "sqlite";
    // Both archives on SQLite keep one database, which each opens by the URL:
    // "sqlite://:memory:" would give each a private one, and the store would
    // answer nothing of what only the legacy archive stores (relayed
    // messages). In memory they share one of this node's instead.
    std::string dbUrl = store.dbURl;
    if (sqlite && store.supportV2 && getDbPath(dbUrl).value() == ":memory:")
      dbUrl = "sqlite://" + sharedMemoryPath();
    if (store.supportV2) {
      if (!ops.newLegacyArchiveDriver)
        co_return err("failed to setup legacy archive driver: " + unavailableText("legacy store"));
      auto driver = co_await ops.newLegacyArchiveDriver(dbUrl, store.dbVacuum, store.dbMigration,
                                                        budgets.value().legacy, fatal);
      if (driver.isErr()) co_return err("failed to setup legacy archive driver: " + driver.error());
      auto m = ops.mountLegacyArchive(*node, driver.value());
      if (m.isErr()) co_return err("failed to mount ravo legacy archive protocol: " + m.error());
    }
    // On SQLite both archives keep one database, which the legacy driver has
    // just brought to its layout: the archive runs on it as it is.
    const bool migrate = store.dbMigration && !(sqlite && store.supportV2);
    // With both archives on one store, the legacy one stores each relayed
    // message for both; the queue drivers of any other engine each keep their
    // own.
    node->archivesShareStore = store.supportV2 && (sqlite || engine.value() == "postgres");
    auto driver = co_await ops.newArchiveDriver(dbUrl, store.dbVacuum, migrate,
                                                budgets.value().current, fatal);
    if (driver.isErr()) co_return err("failed to setup archive driver: " + driver.error());
    auto policy = ops.newRetentionPolicy(store.retentionPolicy);
    if (policy.isErr()) co_return err("failed to create retention policy: " + policy.error());
    auto m = ops.mountArchive(*node, driver.value(), policy.value());
    if (m.isErr()) co_return err("failed to mount ravo archive protocol: " + m.error());
    if (store.supportV2) {
      auto e = co_await guarded(
          [&] { return ops.mountLegacyStore(node, limit(RateLimitedProtocol::STOREV2)); });
      if (e.isOk()) co_return err("failed to mount ravo legacy store protocol: " + e.value());
    }
    auto e =
        co_await guarded([&] { return ops.mountStore(node, limit(RateLimitedProtocol::STOREV3)); });
    if (e.isOk()) co_return err("failed to mount ravo store protocol: " + e.value());
    if (store.storeSyncConf.isOk()) {
      const StoreSyncConf& sync = store.storeSyncConf.value();
      auto s = co_await ops.mountStoreSync(node, conf.clusterId, conf.subscribeShards,
                                           conf.contentTopics, sync.rangeSec, sync.intervalSec,
                                           sync.relayJitterSec, transferValidation(conf));
      if (s.isErr()) co_return err("failed to mount ravo store sync protocol: " + s.error());
      auto r = registerServicePeer(*node, ops, conf.remoteStoreNode,
                                   {"/jiv/ravo/reconciliation/1.0.0", "/jiv/ravo/transfer/1.0.0"},
                                   "failed to set node ravo store-sync peer: ");
      if (r.isErr()) co_return r;
    }
  }

  if (node->factories.storeClient) ops.mountStoreClient(*node);
  auto r = registerServicePeer(*node, ops, conf.remoteStoreNode, {"/jiv/ravo/store-query/3.0.0"},
                               "failed to set node ravo store peer: ");
  if (r.isErr()) co_return r;
  if (node->factories.legacyStoreClient) ops.mountLegacyStoreClient(*node);
  r = registerServicePeer(*node, ops, conf.remoteStoreNode, {"/jiv/ravo/store/2.0.0-beta4"},
                          "failed to set node ravo legacy store peer: ");
  if (r.isErr()) co_return r;

  if (conf.storeServiceConf.isOk() && conf.storeServiceConf.value().resume)
    ops.setupStoreResume(*node);

  if (conf.shardingConf.kind() == ShardingConfKind::AutoSharding) {
    auto a = ops.mountAutoSharding(*node, conf.clusterId, conf.shardingConf.numShardsInCluster());
    if (a.isErr()) co_return err("failed to mount ravo auto sharding: " + a.error());
  } else {
    RAVO_WARN("Auto sharding is disabled");
  }

  Opt<RoutingRecordsHandler> peerExchangeHandler;
  if (conf.relayPeerExchange) {
    // The relay that holds the handler is the node's and stops before it goes.
    RavoNode* self = node.get();
    peerExchangeHandler =
        some(RoutingRecordsHandler([self](const PeerId& peer, const std::string& topic,
                                          const std::vector<RoutingRecord>& records) {
          handlePeerExchange(*self, peer, topic, records);
        }));
  }

  std::vector<RelayShard> autoShards;
  if (node->ravoAutoSharding.isOk()) {
    auto got = getAutoshards(*node, conf.contentTopics);
    if (got.isErr()) co_return err("Could not get autoshards: " + got.error());
    autoShards = got.value();
  }
  RAVO_DEBUG("Shards created from content topics", (contentTopics, conf.contentTopics),
             (shards, shardTexts(autoShards)));
  std::vector<RelayShard> shards;
  for (auto id : conf.subscribeShards) shards.push_back(RelayShard{conf.clusterId, id});
  shards.insert(shards.end(), autoShards.begin(), autoShards.end());

  if (conf.relay) {
    RAVO_DEBUG("Setting max message size", (num_bytes, conf.maxMessageSizeBytes));
    if (conf.maxMessageSizeBytes > uint64_t(std::numeric_limits<int64_t>::max()))
      co_return err(
          std::string("failed to mount ravo relay protocol: max message size out of range"));
    auto m = co_await ops.mountRelay(node, peerExchangeHandler, int64_t(conf.maxMessageSizeBytes));
    if (m.isErr()) co_return err("failed to mount ravo relay protocol: " + m.error());
    std::vector<ProtectedShard> subscribedProtected;
    for (const auto& entry : conf.protectedShards) {
      bool subscribed = std::find(conf.subscribeShards.begin(), conf.subscribeShards.end(),
                                  entry.shard) != conf.subscribeShards.end();
      if (subscribed) {
        subscribedProtected.push_back(entry);
        RAVO_NOTICE("routing only signed traffic", (protectedShard, entry.shard),
                    (publicKey, toString(entry.key)));
      } else {
        RAVO_WARN("protected shard not in subscribed shards, skipping adding validator",
                  (protectedShard, entry.shard), (subscribedShards, shardTexts(shards)));
      }
    }
    ops.addSignedShardsValidator(node->ravoRelay, subscribedProtected, conf.clusterId);
    if (conf.rendezvous) co_await ops.mountRendezvous(node, conf.clusterId);
  }

  auto e = co_await guarded([&] { return ops.mountLibp2pPing(node); });
  if (e.isOk()) co_return err("failed to mount libp2p ping protocol: " + e.value());

  if (conf.rlnRelayConf.isOk()) {
    RavoRlnConfig rln;
    static_cast<RlnRelayConf&>(rln) = conf.rlnRelayConf.value();
    rln.onFatalErrorAction = [fatal](std::string msg) { fatal(msg); };
    e = co_await guarded([&] { return ops.mountRlnRelay(node, rln); });
    if (e.isOk()) co_return err("failed to mount ravo RLN relay protocol: " + e.value());
  }

  if (conf.lightPush) {
    e = co_await guarded([&]() -> Future<void> {
      co_await ops.mountLightPush(node, limit(RateLimitedProtocol::LIGHTPUSH));
      co_await ops.mountLegacyLightPush(node, limit(RateLimitedProtocol::LIGHTPUSH));
    });
    if (e.isOk()) co_return err("failed to mount ravo lightpush protocol: " + e.value());
  }
  if (node->factories.lightpushClient) ops.mountLightPushClient(*node);
  if (node->factories.legacyLightpushClient) ops.mountLegacyLightPushClient(*node);
  r = registerServicePeer(*node, ops, conf.remoteLightPushNode,
                          {"/jiv/ravo/lightpush/3.0.0", "/jiv/ravo/lightpush/2.0.0-beta1"},
                          "failed to set node ravo lightpush peer: ");
  if (r.isErr()) co_return r;

  if (conf.filterServiceConf.isOk()) {
    const FilterServiceConf& filter = conf.filterServiceConf.value();
    e = co_await guarded([&] {
      return ops.mountFilter(node, seconds(filter.subscriptionTimeout), filter.maxPeersToServe,
                             filter.maxCriteria, seconds(120), limit(RateLimitedProtocol::FILTER));
    });
    if (e.isOk()) co_return err("failed to mount ravo filter protocol: " + e.value());
  }
  if (node->factories.filterClient) co_await ops.mountFilterClient(node);
  if (conf.remoteFilterNode.isOk()) {
    auto peer = parsePeerInfo(std::string_view(conf.remoteFilterNode.value()));
    if (peer.isErr()) co_return err("failed to set node ravo filter peer: " + peer.error());
    try {
      ops.addServicePeer(*node->peerManager, peer.value(), std::string(FilterSubscribeCodec));
    } catch (const CatchableError& ex) {
      co_return err("failed to mount ravo filter client protocol: " + std::string(ex.what()));
    }
  }

  if (conf.peerExchangeService) {
    e = co_await guarded([&] {
      return ops.mountPeerExchange(node, some(conf.clusterId),
                                   limit(RateLimitedProtocol::PEEREXCHG));
    });
    if (e.isOk()) co_return err("failed to mount ravo peer-exchange protocol: " + e.value());
  }
  r = registerServicePeer(*node, ops, conf.remotePeerExchangeNode,
                          {"/jiv/ravo/peer-exchange/2.0.0-alpha1"},
                          "failed to set node ravo peer-exchange peer: ");
  if (r.isErr()) co_return r;
  if (conf.peerExchangeDiscovery && node->factories.peerExchangeClient)
    co_await ops.mountPeerExchangeClient(node);

  if (conf.mixConf.isOk()) {
    const MixConf& mix = *conf.mixConf.value();
    std::vector<std::pair<MultiAddress, std::array<uint8_t, 32>>> nodes;
    for (const auto& m : mix.mixnodes) {
      auto addr = MultiAddress::init(m.multiAddr);
      if (addr.isErr()) co_return err("failed to mount ravo mix protocol: " + addr.error());
      nodes.emplace_back(addr.value(), m.pubKey);
    }
    auto m = co_await ops.mountMix(node, conf.clusterId, mix.mixKey, std::move(nodes));
    if (m.isErr()) co_return err("failed to mount ravo mix protocol: " + m.error());
  }
  co_return ok();
}

// ---- start ----

Future<Result<void, std::string>> startNode(Rc<RavoNode> node, RavoConfRef confRef,
                                            std::vector<RemotePeerInfoRef> dynamicBootstrapNodes,
                                            const NodeEnv& env) {
  const RavoConf& conf = *confRef;
  const NodeOps& ops = env.ops;
  RAVO_INFO("Running velnar node", (version, std::string(ravoGitVersion)));
  auto e = co_await guarded([&] { return ops.startNode(node); });
  if (e.isOk()) co_return err("failed to start ravo node: " + e.value());
  if (!conf.staticNodes.empty()) {
    e = co_await guarded([&] { return ops.connectToNodeTexts(node, conf.staticNodes, "static"); });
    if (e.isOk()) co_return err("failed to connect to static nodes: " + e.value());
  }
  if (!dynamicBootstrapNodes.empty()) {
    RAVO_INFO("Connecting to dynamic bootstrap peers");
    e = co_await guarded(
        [&] { return ops.connectToPeers(node, dynamicBootstrapNodes, "dynamic bootstrap"); });
    if (e.isOk()) co_return err("failed to connect to dynamic bootstrap nodes: " + e.value());
  }
  if (conf.remotePeerExchangeNode.isOk()) {
    uint64_t desiredOutDegree = 5;
    if (node->ravoRelay && node->ravoRelay->parameters.d != 0)
      desiredOutDegree = uint64_t(node->ravoRelay->parameters.d);
    auto fetched = co_await ops.fetchPeerExchangePeers(node, desiredOutDegree);
    if (fetched.isErr())
      RAVO_ERROR("error while fetching peers from peer exchange",
                 (error, toString(fetched.error())));
  }
  if (conf.peerExchangeDiscovery && conf.discv5Conf.isErr()) ops.startPeerExchangeLoop(node);
  if (conf.relay) ops.startPeerManager(*node->peerManager);
  co_return ok();
}

}  // namespace ravo
