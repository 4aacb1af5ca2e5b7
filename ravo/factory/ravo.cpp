/*
 * Assembles the application object from a configuration and takes it through start, stop and
 * close. `Ravo::create` refuses what the build cannot serve, then makes the health monitor, the
 * essential REST server and the node, and hands them to the object. `startRavo` starts the node,
 * rebuilds its record from the ports really bound, and then brings up discv5, the monitors and the
 * servers. Services are made through the constructors in `AppEnv`, some of which may be empty. The
 * flags `nodeStopped` and `restServerStopped` tell a later start or `close` what `stop` has
 * already ended.
 */
#include "ravo/factory/ravo.h"

#include <algorithm>

#include "dravent/asyncfutures.h"
#include "foundation/bytes.h"
#include "foundation/quillspire/log.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/services/autorelayservice.h"
#include "libp2p/services/hpservice.h"
#include "libp2p/wire.h"
#include "ravo/common/logging.h"
#include "ravo/discovery/autonat_service.h"
#include "ravo/discovery/ravo_dnsdisc.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/delivery_monitor/delivery_monitor.h"
#include "ravo/node/health_monitor/node_health_monitor.h"
#include "ravo/node/ravo_metrics.h"
#include "ravo/ravo_api/rest/builder.h"
#include "ravo/ravo_enr/multiaddr.h"
#include "ravo/ravo_enr/sharding.h"
#include "ravo_version.h"

namespace ravo {

// `newRng` is not bound here; `Ravo::create` seeds a generator of its own when that entry is
// empty.
AppEnv defaultAppEnv() {
  AppEnv env;
  env.node = defaultNodeEnv();
  env.setupLog = [](LogLevel level, LogFormat format) { ravo::setupLog(level, format); };
  env.sleep = [](Duration d) { return sleepAsync(d); };
  env.services.setupDiscoveryV5 = newDiscoveryV5;
  env.services.retrieveDynamicBootstrapNodes = retrieveDynamicBootstrapNodes;
  env.services.newHealthMonitor = [](std::vector<IpAddress> nameServers, HmacDrbgRef rng) {
    return Rc<HealthMonitorPort>(NodeHealthMonitor::init(std::move(nameServers), std::move(rng)));
  };
  env.services.startMetricsServerAndLogging = [](MetricsServerConf conf, uint16_t portsShift) {
    return startMetricsServerAndLogging(conf, portsShift);
  };
  env.services.newDeliveryMonitor = deliveryMonitorFactory();
  env.services.startRestServerEssentials = startRestServerEssentials;
  // The endpoint families are gathered once, when the environment is made, and reused at each
  // start. `caches` must stay a reference down to the inner call, because the first start fills
  // the object's own pointer through it.
  env.services.startRestServerProtocolSupport =
      [families = restEndpointFamilies()](
          Rc<RestServerPort> server, Rc<RestCachesPort>& caches, Rc<RavoNode> node,
          Rc<Discv5Port> discv5, RestServerConf conf, bool relay, bool lightPush,
          uint16_t clusterId, std::vector<uint16_t> shards,
          std::vector<std::string> contentTopics) {
        return startRestServerProtocolSupport(families, std::move(server), caches,
                                              std::move(node), std::move(discv5), std::move(conf),
                                              relay, lightPush, clusterId, std::move(shards),
                                              std::move(contentTopics));
      };
  env.services.newCircuitRelay = relay::newCircuitRelay;
  env.services.getAutonatService = [](HmacDrbgRef rng) {
    return getAutonatService(std::move(rng), newAutonatService);
  };
  env.services.newAutoRelayService = [](int maxRelays, Rc<relay::Relay> client,
                                        ReservationHandler onReservation, HmacDrbgRef rng) {
    // The cast yields null for a null pointer as well as for a plain relay. Both are programming
    // errors, since only a configuration with `circuitRelayClient` leads here, so they raise
    // instead of returning a result.
    Rc<relay::RelayClient> relayClient(dynamic_cast<relay::RelayClient*>(client.get()));
    if (!relayClient) raiseAssert("auto-relay needs the node's relay client");
    return Rc<Service>(
        AutoRelayService::make(maxRelays, relayClient, std::move(onReservation), std::move(rng)));
  };
  env.services.newHolePunchService = [](Rc<ReachabilityService> autonat, Rc<Service> autoRelay) {
    // Accepts only what `newAutoRelayService` made; the port passes it as a plain `Service`, so
    // its real type has to be recovered here.
    Rc<AutoRelayService> service(dynamic_cast<AutoRelayService*>(autoRelay.get()));
    if (!service) raiseAssert("hole punching needs the auto-relay service");
    return Rc<Service>(HPService::make(std::move(autonat), std::move(service)));
  };
  return env;
}

// ---- availability ----

Result<void, std::string> checkAvailability(const RavoConf& conf, const AppEnv& env) {
  // Compares what the configuration asks for with the constructors that are present. It makes
  // nothing, so `create` can call it before there is anything to release.
  const AppServices& s = env.services;
  const ProtocolFactories& f = env.node.factories;
  const bool store = conf.storeServiceConf.isOk();
  struct Row {
    bool lacking;
    std::string_view feature;
  };
  // The whole table is evaluated, even with the store off, so each row that reads
  // `storeServiceConf.value()` must have `store &&` in front of it. With the store and `supportV2`
  // on and only `legacyStore` empty, the "store" row passes and the "legacy store" row refuses.
  const Row rows[] = {
      {conf.circuitRelayClient && !s.newCircuitRelay, "circuit relay"},
      {conf.p2pReliability && !s.newDeliveryMonitor, "delivery monitor (reliability mode)"},
      {store && !(f.archive && f.store && env.node.ops.newArchiveDriver), "store"},
      {store && conf.storeServiceConf.value().supportV2 &&
           !(f.legacyArchive && f.legacyStore && env.node.ops.newLegacyArchiveDriver),
       "legacy store"},
      {store && conf.storeServiceConf.value().storeSyncConf.isOk() &&
           !(f.syncReconciliation && f.syncTransfer),
       "store synchronisation"},
      {store && conf.storeServiceConf.value().resume && !f.storeResume, "store resume"},
      {conf.relay && conf.rendezvous && !f.rendezvous, "rendezvous"},
      {conf.rlnRelayConf.isOk() && !f.rlnRelay, "RLN relay"},
      {conf.lightPush && !(f.lightpush && f.legacyLightpush), "lightpush"},
      {conf.filterServiceConf.isOk() && !f.filter, "filter"},
      {conf.peerExchangeService && !f.peerExchange, "peer exchange"},
  };
  // The first lacking row in table order decides the text, so a build without both store and
  // filter reports the store alone.
  for (const auto& row : rows)
    if (row.lacking) return err(unavailableText(row.feature));
  return ok();
}

// Unlike `checkAvailability`, this ignores the configuration and refuses nothing: `create` logs
// the names and carries on. Code that uses one of these parts must therefore cope with its
// absence.
std::vector<std::string> missingParts(const AppEnv& env) {
  const AppServices& s = env.services;
  const ProtocolFactories& f = env.node.factories;
  std::vector<std::string> missing;
  auto lacks = [&](bool has, const char* name) {
    if (!has) missing.emplace_back(name);
  };
  lacks(bool(s.getAutonatService), "AutoNAT");
  lacks(bool(s.newHealthMonitor), "health and online monitors with the keep-alive");
  lacks(bool(f.metadata), "metadata");
  lacks(bool(f.storeClient), "store client");
  lacks(bool(f.legacyStoreClient), "legacy store client");
  lacks(bool(f.lightpushClient), "lightpush client");
  lacks(bool(f.legacyLightpushClient), "legacy lightpush client");
  lacks(bool(f.filterClient), "filter client");
  lacks(bool(f.peerExchangeClient), "peer exchange client");
  return missing;
}

// ---- construction ----

namespace {

// What a failed construction made and must give back.
Future<void> releaseBuilt(Rc<RavoNode> node, Rc<RestServerPort> rest) {
  // Either argument may be null. After a failed `setupNode` there is no node to pass, because that
  // call has closed what it built.
  if (node) co_await releaseNode(node);
  if (rest) co_await rest->stop();
}

}  // namespace

// Every step that returns an error comes before the object is made, so a failure has at most the
// node and the REST server to give back. `env` is taken by value because the object keeps it.
Future<Result<Rc<Ravo>, std::string>> Ravo::create(RavoConfRef conf, Rc<AppCallbacks> appCallbacks,
                                                   AppEnv env) {
  HmacDrbgRef rng;
  if (env.newRng) {
    rng = env.newRng();
  } else {
    auto made = newRng();
    if (made.isErr()) co_return err(std::string("failed to seed the random generator"));
    rng = made.value();
  }
  // Logging is set up before validation, so that records from there on follow the configured level
  // and format.
  if (env.setupLog) env.setupLog(conf->logLevel, conf->logFormat);
  auto valid = validate(*conf);
  if (valid.isErr()) co_return err(valid.error());
  logConf(*conf);
  // Nothing has been opened up to this point, so these early errors return without releasing
  // anything.
  auto available = checkAvailability(*conf, env);
  if (available.isErr()) co_return err(available.error());
  auto missing = missingParts(env);
  if (!missing.empty())
    RAVO_INFO("running without parts this build does not have", (missing, missing));

  const AppServices& s = env.services;
  // Stays null when the build has no health monitor; the REST constructor is handed that null, and
  // later uses in this file test for it.
  Rc<HealthMonitorPort> health;
  if (s.newHealthMonitor) health = s.newHealthMonitor(conf->dnsAddrsNameServers, rng);

  Rc<RestServerPort> rest;
  // This server runs before the node exists, so each error return from here on has to stop it
  // again through `releaseBuilt`.
  if (conf->restServerConf.isOk()) {
    auto started =
        s.startRestServerEssentials(health, conf->restServerConf.value(), conf->portsShift);
    if (started.isErr()) {
      RAVO_ERROR("Starting essential REST server failed", (error, started.error()));
      co_return err("Failed to start essential REST server in Ravo.new: " + started.error());
    }
    rest = started.value();
  }

  // The same relay object goes to `setupNode` and, further down, to `setupSwitchServices`. Making
  // a second one would have auto-relay work with a relay the node does not have.
  Rc<relay::Relay> circuitRelay = newCircuitRelay(s, conf->circuitRelayClient);
  auto set = co_await setupNode(conf, rng, circuitRelay, env.node);
  if (set.isErr()) {
    RAVO_ERROR("Failed setting up node", (error, set.error()));
    co_await releaseBuilt(nullptr, rest);
    co_return err("Failed setting up node: " + set.error());
  }
  Rc<RavoNode> node = set.value();

  // The peer store and the peer manager's observer exist only once the node is built. They are
  // connected here, before `startRavo` starts the monitor, so its first check already finds them.
  if (health) {
    health->setNode(node);
    auto online = health->onlineMonitor();
    online->setPeerStore(node->sw->peerStore);
    online->addOnlineStateObserver(node->peerManager->getOnlineStateObserver());
  }

  auto callbacks = setupAppCallbacks(*node, *conf, appCallbacks);
  if (callbacks.isErr()) {
    RAVO_ERROR("Failed setting up app callbacks", (error, callbacks.error()));
    co_await releaseBuilt(node, rest);
    co_return err("Failed setting up app callbacks: " + callbacks.error());
  }

  Rc<DeliveryMonitorPort> delivery;
  if (conf->p2pReliability) {
    // Reliability mode depends on a remote store node. By now the node is built, so the refusal
    // has to release it as well as the REST server.
    if (conf->remoteStoreNode.isErr()) {
      co_await releaseBuilt(node, rest);
      co_return err(std::string("A storenode should be set when reliability mode is on"));
    }
    // The clients are read from the node after `setupNode` has mounted them, so this cannot move
    // ahead of it.
    auto made = s.newDeliveryMonitor(node->ravoStoreClient, node->ravoRelay,
                                     node->ravoLightpushClient, node->ravoFilterClient);
    if (made.isErr()) {
      co_await releaseBuilt(node, rest);
      co_return err("could not create delivery monitor: " + made.error());
    }
    delivery = made.value();
  }

  auto ravo = makeRc<Ravo>();
  ravo->version = std::string(ravoGitVersion);
  ravo->conf = conf;
  ravo->rng = rng;
  ravo->key = conf->nodeKey;
  ravo->node = node;
  ravo->healthMonitor = health;
  ravo->deliveryMonitor = delivery;
  ravo->appCallbacks = appCallbacks;
  ravo->restServer = rest;
  // `s` refers into `env` and must not be used after this move. `setupSwitchServices` reads the
  // constructors from the object instead, which is why it follows.
  ravo->env = std::move(env);
  setupSwitchServices(*ravo, *conf, circuitRelay, rng);
  co_return ok(ravo);
}

// ---- callbacks and switch services ----

Result<void, std::string> setupAppCallbacks(RavoNode& node, const RavoConf& conf,
                                            const Rc<AppCallbacks>& appCallbacks) {
  // A handler whose protocol is not mounted is an error rather than being ignored. Handlers set
  // before the error stay on the node; `create` then releases that node.
  RAVO_LOG_TOPICS("ravonode ravo");
  if (!appCallbacks) {
    RAVO_INFO("No external callbacks to be set");
    return ok();
  }
  if (appCallbacks->relayHandler) {
    if (!node.ravoRelay)
      return err(std::string("Cannot configure relayHandler callback without Relay mounted"));
    // Without auto-sharding this stays empty, and the handler is subscribed on the configured
    // shards alone.
    std::vector<RelayShard> autoShards;
    if (node.ravoAutoSharding.isOk()) {
      auto got = getAutoshards(node, conf.contentTopics);
      if (got.isErr()) return err("Could not get autoshards: " + got.error());
      autoShards = got.value();
    }
    // Configured and derived shards may overlap, and each topic must be subscribed once.
    // Configured shards 0 and 1 with content topics on shards 1 and 3 of the same cluster give 0,
    // 1, 3, in that order.
    std::vector<RelayShard> shards;
    auto addOnce = [&](RelayShard shard) {
      if (std::find(shards.begin(), shards.end(), shard) == shards.end()) shards.push_back(shard);
    };
    for (auto id : conf.subscribeShards) addOnce(RelayShard{conf.clusterId, id});
    for (auto shard : autoShards) addOnce(shard);
    for (const auto& shard : shards) {
      std::string topic = toString(shard);
      auto subscribed = subscribe(node, SubscriptionEvent{SubscriptionKind::PubsubSub, topic},
                                  appCallbacks->relayHandler);
      if (subscribed.isErr())
        return err("Could not subscribe " + topic + ": " + subscribed.error());
    }
  }
  if (appCallbacks->topicHealthChangeHandler) {
    if (!node.ravoRelay)
      return err(
          std::string("Cannot configure topicHealthChangeHandler callback without Relay mounted"));
    node.ravoRelay->onTopicHealthChange = appCallbacks->topicHealthChangeHandler;
  }
  if (appCallbacks->connectionChangeHandler) {
    if (!node.peerManager)
      return err(
          std::string("Cannot configure connectionChangeHandler callback with empty peer manager"));
    node.peerManager->onConnectionChange = appCallbacks->connectionChangeHandler;
  }
  return ok();
}

// Returns null when the build has no circuit relay. For a relay client that cannot happen in
// `create`, because `checkAvailability` has already refused the configuration.
Rc<relay::Relay> newCircuitRelay(const AppServices& services, bool isRelayClient) {
  if (!services.newCircuitRelay) return nullptr;
  return services.newCircuitRelay(isRelayClient, CircuitRelayParams{});
}

void setupSwitchServices(Ravo& ravo, const RavoConf& conf, Rc<relay::Relay> circuitRelay,
                         HmacDrbgRef rng) {
  const AppServices& s = ravo.env.services;
  auto& services = ravo.node->sw->services;
  // The list is rebuilt from empty. Without AutoNAT it stays empty even for a relay client, since
  // hole punching is built on the AutoNAT service.
  services.clear();
  if (!s.getAutonatService) return;
  Rc<ReachabilityService> autonat = s.getAutonatService(rng);
  // A relay client gets one entry, the hole-punch service, which is handed both AutoNAT and
  // auto-relay. Any other node lists AutoNAT itself.
  if (conf.circuitRelayClient) {
    // The relay reservation handler lives as long as the switch, which the
    // object's node owns.
    Ravo* self = &ravo;
    // The handler holds a plain pointer because a counted one could close a cycle through the
    // node, its switch and the service, and keep the object alive.
    auto autoRelay = s.newAutoRelayService(
        AutoRelayMaxRelays, circuitRelay,
        [self](std::vector<MultiAddress> addrs) { onReservation(*self, std::move(addrs)); }, rng);
    services.push_back(s.newHolePunchService(autonat, autoRelay));
  } else {
    services.push_back(autonat);
  }
}

void onReservation(Ravo& ravo, std::vector<MultiAddress> addresses) {
  RAVO_LOG_TOPICS("ravonode ravo");
  RAVO_DEBUG("circuit relay handler new reserve event",
             (addrs_before, addressTexts(ravo.node->announcedAddresses)),
             (addrs, addressTexts(addresses)));
  // The relayed addresses go ahead of the node's own, which stay: AutoNAT
  // servers dial back only those, so without them the node could never be
  // found reachable again, and once its reservations ended it would announce
  // nothing.
  const MultiCodec circuit = codec("p2p-circuit");
  // Earlier relayed addresses are dropped, so only those of the latest event remain: with relayed
  // R1 and own A announced, an event with R2 gives R2, A. An address whose check fails counts as
  // the node's own and is kept.
  for (const auto& a : ravo.node->announcedAddresses)
    if (!a.contains(circuit).get(false)) addresses.push_back(a);
  ravo.node->announcedAddresses = addresses;
  RAVO_DEBUG("ravo node announced addresses updated",
             (announcedAddresses, addressTexts(ravo.node->announcedAddresses)));
  // The service writes the list into its record, and the hook set in `startRavo` carries the new
  // record back to `node->enr`. An error is only logged; the node's own list has changed by then.
  if (ravo.ravoDiscv5) {
    auto updated = ravo.ravoDiscv5->updateAnnouncedMultiAddress(std::move(addresses));
    if (updated.isErr())
      RAVO_ERROR("failed to update announced multiaddress", (error, updated.error()));
  }
}

// ---- start and stop ----

namespace {
RAVO_LOG_TOPICS("ravonode ravo");
}  // namespace

// Repeats the DNS read that failed in `startRavo`, sleeping first because that attempt has just
// been made. Only a failed read leads to another round; the first good one updates discv5,
// connects to the peers and ends the task. `stop` and `close` cancel it through
// `dnsRetryLoopHandle`.
Future<void, CancelOnly> startDnsDiscoveryRetryLoop(Rc<Ravo> ravo) {
  // These references stay valid across the waits because the coroutine's own `ravo` parameter
  // keeps the object alive.
  const RavoConf& conf = *ravo->conf;
  const AppServices& s = ravo->env.services;
  for (;;) {
    co_await ravo->env.sleep(DnsRetryInterval);
    if (conf.dnsDiscoveryConf.isOk()) {
      const auto& dns = conf.dnsDiscoveryConf.value();
      auto read = s.retrieveDynamicBootstrapNodes(dns.enrTreeUrl, dns.nameServers, ravo->rng);
      co_await awaitFinished(read);
      // Cancellation has to leave the loop. Taken for a failed read, it would lead to another
      // sleep and another try.
      if (read.cancelled()) throw CancelledError();
      // An error result is a failed read, also when its text is empty.
      if (read.failed() || read.value().isErr()) {
        const std::string failure = read.failed() ? errorMsg(read.error()) : read.value().error();
        RAVO_ERROR("Retrieving dynamic bootstrap nodes failed", (error, failure));
        continue;
      }
      ravo->dynamicBootstrapNodes = read.value().value();
    }
    // A running service was set up before this list was read, so it must be told now. If
    // `startRavo` has not made it yet, the list is copied into its `Discv5Setup` instead.
    if (ravo->ravoDiscv5) {
      std::vector<Record> fresh;
      for (const auto& peer : ravo->dynamicBootstrapNodes) {
        // Discv5 runs over UDP, so a peer without a UDP port is no use to it. Such a peer stays in
        // the list and is still passed to `connectToPeers` below.
        if (!hasUdpPort(*peer)) continue;
        Record record;
        if (fromURI(record, toURI(*peer->enr)))
          fresh.push_back(record);
        else
          RAVO_WARN("ignoring invalid bootstrap address");
      }
      // `updateBootstrapRecords` replaces the whole set, so the present records are fetched first
      // and sent along. Three present records and two fresh ones make five; passing `fresh` alone
      // would lose the three.
      auto records = ravo->ravoDiscv5->bootstrapRecords();
      records.insert(records.end(), fresh.begin(), fresh.end());
      ravo->ravoDiscv5->updateBootstrapRecords(std::move(records));
    }
    RAVO_INFO("Connecting to dynamic bootstrap peers");
    // A failed connection is logged and not tried again, since the loop exists to obtain the list,
    // which is stored by now.
    auto connected = ravo->env.node.ops.connectToPeers(ravo->node, ravo->dynamicBootstrapNodes,
                                                       "dynamic bootstrap");
    co_await awaitFinished(connected);
    if (connected.failed() || connected.cancelled())
      RAVO_ERROR("failed to connect to dynamic bootstrap nodes: ");
    co_return;
  }
}

Future<Result<void, std::string>> startRavo(Rc<Ravo> ravo) {
  const RavoConf& conf = *ravo->conf;
  const AppServices& s = ravo->env.services;
  // A second call on a running node changes nothing and succeeds. Past this check, an error return
  // leaves the earlier steps running, for `stop` to end.
  if (ravo->node->started) {
    RAVO_WARN("startRavo: ravo node already started");
    co_return ok();
  }
  // From here the switch may be listening again, so `close` must not rely on an earlier `stop`.
  ravo->nodeStopped = false;
  RAVO_DEBUG("Retrieve dynamic bootstrap nodes");
  if (conf.dnsDiscoveryConf.isOk()) {
    const auto& dns = conf.dnsDiscoveryConf.value();
    auto read =
        co_await s.retrieveDynamicBootstrapNodes(dns.enrTreeUrl, dns.nameServers, ravo->rng);
    // A failed read does not stop the start: the node goes on with the list it has, and the retry
    // loop takes over.
    if (read.isOk()) {
      ravo->dynamicBootstrapNodes = read.value();
    } else {
      RAVO_ERROR("Retrieving dynamic bootstrap nodes failed", (error, read.error()));
      // At most one loop runs at a time. One still active from an earlier start is kept, and a
      // finished one is replaced.
      if (!ravo->dnsRetryLoopHandle || ravo->dnsRetryLoopHandle->finished())
        ravo->dnsRetryLoopHandle = startDnsDiscoveryRetryLoop(ravo);
    }
  }
  auto started =
      co_await startNode(ravo->node, ravo->conf, ravo->dynamicBootstrapNodes, ravo->env.node);
  if (started.isErr()) co_return err("error while calling startNode: " + started.error());
  // Must come after `startNode`, because ports chosen by the system are known only once the switch
  // listens, and before discv5, which is set up with the record this call completes.
  auto updated = co_await updateRavo(ravo);
  if (updated.isErr()) co_return err("Error in updateApp: " + updated.error());
  if (conf.discv5Conf.isOk()) {
    Discv5Setup setup{ravo->node->enr,
                      ravo->node->peerManager,
                      ravo->node->topicSubscriptionQueue,
                      conf.discv5Conf.value(),
                      ravo->dynamicBootstrapNodes,
                      ravo->rng,
                      conf.nodeKey,
                      conf.endpointConf.p2pListenAddress,
                      conf.portsShift};
    // Each start makes a new service, replacing the one that an earlier `stop` left stopped.
    auto made = s.setupDiscoveryV5(std::move(setup));
    if (made.isErr()) co_return err("failed to start ravo discovery v5: " + made.error());
    ravo->ravoDiscv5 = made.value();
    // The node's record is the one discv5 publishes, sequence number included.
    Rc<RavoNode> node = ravo->node;
    // The hook captures the node and not `ravo`, which owns the service and would then be kept
    // alive by it. It is set before `start`, so changes made during the start reach the node too.
    ravo->ravoDiscv5->setRecordHook([node](const Record& record) { node->enr = record; });
    auto discv5 = co_await ravo->ravoDiscv5->start();
    if (discv5.isErr()) co_return err("failed to start ravo discovery v5: " + discv5.error());
  }
  if (ravo->deliveryMonitor) ravo->deliveryMonitor->start();
  if (ravo->healthMonitor) {
    auto health = ravo->healthMonitor->start();
    if (health.isErr()) co_return err("failed to start health monitor: " + health.error());
  }
  if (conf.restServerConf.isOk()) {
    // On a first start the server from `create` is still running and only gains the protocol
    // routes. After a `stop` it is gone, so a new one is made and the flag cleared, which tells
    // `close` that there is a socket to release again.
    if (ravo->restServerStopped) {
      auto essentials = s.startRestServerEssentials(ravo->healthMonitor, conf.restServerConf.value(),
                                                    conf.portsShift);
      if (essentials.isErr())
        co_return err("Starting protocols support REST server failed: " + essentials.error());
      ravo->restServer = essentials.value();
      ravo->restServerStopped = false;
    }
    auto rest = s.startRestServerProtocolSupport(
        ravo->restServer, ravo->restCaches, ravo->node, ravo->ravoDiscv5,
        conf.restServerConf.value(), conf.relay, conf.lightPush, conf.clusterId,
        conf.subscribeShards, conf.contentTopics);
    if (rest.isErr())
      co_return err("Starting protocols support REST server failed: " + rest.error());
  }
  if (conf.metricsServerConf.isOk()) {
    auto metrics =
        co_await s.startMetricsServerAndLogging(conf.metricsServerConf.value(), conf.portsShift);
    if (metrics.isErr())
      co_return err("Starting monitoring and external interfaces failed: " + metrics.error());
    ravo->metricsServer = metrics.value();
  }
  // Reported last, so that a health query made during the start does not see READY while a
  // configured part is still coming up.
  if (ravo->healthMonitor) ravo->healthMonitor->setOverallHealth(HealthStatus::READY);
  co_return ok();
}

Future<void> stop(Rc<Ravo> ravo) {
  // Only a warning: the remaining steps run all the same, which also ends the parts of a start
  // that failed halfway.
  if (!ravo->node->started) RAVO_WARN("stop: attempting to stop node that isn't running");
  if (ravo->healthMonitor) ravo->healthMonitor->setOverallHealth(HealthStatus::SHUTTING_DOWN);
  if (ravo->metricsServer) co_await ravo->metricsServer->stop();
  // Discovery goes before the node because it works with the node's peer manager and subscription
  // queue.
  if (ravo->ravoDiscv5) co_await ravo->ravoDiscv5->stop();
  // Its loops query and publish through the node's clients.
  if (ravo->deliveryMonitor) co_await ravo->deliveryMonitor->stop();
  co_await ravo->env.node.ops.stopNode(ravo->node);
  // Lets `close` tell `releaseNode` that the switch needs no second stop.
  ravo->nodeStopped = true;
  // The handle is kept after the wait; `startRavo` sees that it has finished and may start a new
  // loop.
  if (ravo->dnsRetryLoopHandle) co_await cancelAndWait(*ravo->dnsRetryLoopHandle);
  if (ravo->healthMonitor) co_await ravo->healthMonitor->stop();
  // Stopped last, so the server can go on answering while the other parts shut down. The pointer
  // stays set, and the flag alone records that the server has stopped.
  if (ravo->restServer) {
    co_await ravo->restServer->stop();
    ravo->restServerStopped = true;
  }
}

// Usable with or without a preceding `stop`. The retry loop is ended first because it works on the
// node that is released at the end.
Future<void> close(Rc<Ravo> ravo) {
  if (ravo->dnsRetryLoopHandle) co_await cancelAndWait(*ravo->dnsRetryLoopHandle);
  // A node closed without `stop` still holds its REST server's socket.
  if (ravo->restServer && !ravo->restServerStopped) {
    co_await ravo->restServer->stop();
    ravo->restServerStopped = true;
  }
  // `nodeStopped` is true only when `stop` has run since the last `startRavo`; otherwise the
  // switch is still to be closed here.
  co_await releaseNode(ravo->node, ravo->nodeStopped);
}

// ---- the running update ----

Result<BoundPorts, std::string> getPorts(const std::vector<MultiAddress>& listenAddrs) {
  // Takes the first address of each kind. Listening on TCP 60000, WebSocket 8000 and TCP 60001
  // gives `tcpPort` 60000 and `wsPort` 8000; a kind with no address leaves its slot empty.
  BoundPorts ports;
  for (const auto& address : listenAddrs) {
    bool ws = isWsAddress(address);
    Opt<uint16_t>& slot = ws ? ports.wsPort : ports.tcpPort;
    // Skipping before the address is parsed means that a later address of a kind already found
    // cannot make the call fail.
    if (slot.isOk()) continue;
    auto socket = initTAddress(address);
    if (socket.isErr())
      return err((ws ? "getPorts wsAddr error:" : "getPorts tcpAddr error:") + socket.error());
    slot = some(socket.value().port);
  }
  return ok(ports);
}

Future<Result<NetConfig, std::string>> getRunningNetConfig(Rc<Ravo> ravo) {
  // Deliberately not const: the bound ports are written into the configuration shared with the
  // object. A later `updateRavo` then finds them nonzero and skips the rebuild.
  RavoConf& conf = *ravo->conf;
  auto ports = getPorts(ravo->node->sw->peerInfo->listenAddrs);
  if (ports.isErr()) co_return err("Could not retrieve ports: " + ports.error());
  if (ports.value().tcpPort.isOk()) conf.endpointConf.p2pTcpPort = ports.value().tcpPort.value();
  if (ports.value().wsPort.isOk() && conf.webSocketConf.isOk())
    conf.webSocketConf.value().port = ports.value().wsPort.value();
  // The bound ports already carry the shift; only the discv5 port, which is
  // not written back, still needs it.
  Opt<Discv5Conf> discv5 = conf.discv5Conf;
  // Works on a copy, so the configured port stays unshifted. With a shift of 2, a TCP port 60000
  // was bound and written back as 60002, while discv5's 9000 becomes 9002 here. The shift passed
  // below is therefore 0; passing 2 would turn 60002 into 60004.
  if (discv5.isOk()) discv5.value().udpPort = uint16_t(discv5.value().udpPort + conf.portsShift);
  auto net = co_await ravo->env.node.ops.networkConfiguration(
      conf.clusterId, conf.endpointConf, discv5, conf.webSocketConf, conf.ravoFlags,
      conf.dnsAddrsNameServers, 0, clientId());
  if (net.isErr()) co_return err("Could not update NetConfig: " + net.error());
  co_return ok(net.value());
}

Future<Result<void, std::string>> updateEnr(Rc<Ravo> ravo) {
  auto net = co_await getRunningNetConfig(ravo);
  if (net.isErr()) co_return err("error calling updateNetConfig: " + net.error());
  auto record = ravo->env.node.ops.enrConfiguration(*ravo->conf, net.value());
  if (record.isErr()) co_return err("ENR setup failed: " + record.error());
  // The record is checked before anything is assigned, so a failed rebuild leaves the node's
  // record and announced addresses as they were.
  if (isClusterMismatched(record.value(), ravo->conf->clusterId))
    co_return err(std::string("cluster-id mismatch configured shards"));
  ravo->node->enr = record.value();
  // The addresses announced at set-up carry the configured port 0, where
  // nothing listens; the rebuilt ones carry the bound ports.
  ravo->node->announcedAddresses = net.value().announcedAddresses;
  co_return ok();
}

Result<void, std::string> updateAddressInENR(Ravo& ravo) {
  // Encodes the announced list as it stands now, so changes to the list must be finished before
  // this call.
  Bytes encoded = encodeMultiaddrs(ravo.node->announcedAddresses);
  auto raw = getRawBytes(ravo.key);
  if (raw.isErr())
    return err("failed to retrieve raw bytes from ravo key: " + std::string(toString(raw.error())));
  // The node key and the record's signing key are different types; the raw bytes pass from one to
  // the other as hexadecimal text.
  auto key = EthPrivateKey::fromHex(toHex(raw.value()));
  if (key.isErr()) return err("failed to parse the private key: " + key.error());
  // A node record is signed over its content, so changing "multiaddrs" needs the private key to
  // sign it again.
  auto updated = update(ravo.node->enr, key.value(), std::nullopt, std::nullopt, std::nullopt,
                        {FieldPair{"multiaddrs", Field::ofBytes(encoded)}});
  if (updated.isErr())
    return err("failed to update multiaddress in ENR updateAddressInENR: " + updated.error());
  RAVO_DEBUG("Ravo node ENR updated successfully with new multiaddress",
             (enr, toURI(ravo.node->enr)), (record, toString(ravo.node->enr)));
  // On a first start the service does not exist yet and receives this record through `Discv5Setup`
  // instead.
  if (ravo.ravoDiscv5) {
    ravo.ravoDiscv5->setLocalRecord(ravo.node->enr);
    RAVO_DEBUG("Ravo discv5 ENR updated successfully with new multiaddress",
               (enr, toURI(ravo.node->enr)), (record, toString(ravo.node->enr)));
  }
  return ok();
}

Future<Result<void, std::string>> updateRavo(Rc<Ravo> ravo) {
  const RavoConf& conf = *ravo->conf;
  // Port 0 leaves the choice to the system, so the record made at set-up cannot hold the real
  // port.
  bool wsZero = conf.webSocketConf.isOk() && conf.webSocketConf.value().port == 0;
  // With TCP port 60000 and no WebSocket the rebuild is skipped, but the steps after it still run.
  if (conf.endpointConf.p2pTcpPort == 0 || wsZero) {
    auto rebuilt = co_await updateEnr(ravo);
    if (rebuilt.isErr()) co_return err("error calling updateEnr: " + rebuilt.error());
  }
  auto primary = updateAnnouncedAddrWithPrimaryIpAddr(*ravo->node);
  if (primary.isErr()) co_return err(primary.error());
  updateMixAddress(*ravo->node);
  // Has to be last: `updateEnr` replaces both the record and the announced list, and the address
  // steps above may still alter that list, which is encoded into the record here.
  co_return updateAddressInENR(*ravo);
}

}  // namespace ravo
