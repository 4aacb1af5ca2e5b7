// `Ravo`: one node instance of the application. `Ravo::create` turns a
// validated configuration into a node that is set up but not started (logging,
// validation, the configuration log, what this build lacks, the monitors, the
// essential REST server, the circuit relay object, node set-up, the host's
// callbacks, the delivery monitor and the switch services); `startRavo` and
// `stop` then run the start and shutdown sequences, and `updateRavo` brings
// the node record and the announced addresses in line with the ports the
// switch really bound.
//
// Services of later subsystems come in through the `AppServices` ports: an
// empty constructor means this build lacks that part. A configuration that
// needs a missing part is refused before anything is built ("<feature> is not
// available in this build"); the parts every node has and this build lacks are
// left out and named in one Info record.
//
// Belongs to the node's loop; nothing locks. The DNS retry loop holds an
// `Rc<Ravo>` and runs in `tasks`; `stop` cancels and awaits it, so the owner
// must `stop` (or `close`) the object before dropping it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dravent/taskset.h"
#include "ravo/factory/node_factory.h"
#include "ravo/factory/ports/services.h"
#include "ravo/factory/ravo_conf.h"
#include "ravo/ravo_relay/topic_health.h"

namespace ravo {

// The host's callbacks; each may be empty.
struct AppCallbacks : public RcObject {
  RavoRelayHandler relayHandler;
  TopicHealthChangeHandler topicHealthChangeHandler;
  ConnectionChangeHandler connectionChangeHandler;
};

using RetrySleep = std::function<Future<void, CancelOnly>(Duration)>;

// Everything the application object calls outside itself.
struct AppEnv {
  NodeEnv node;
  AppServices services;
  // The real logging set-up unless a test records it.
  std::function<void(LogLevel, LogFormat)> setupLog;
  // The DNS retry loop's 30 s wait.
  RetrySleep sleep;
  // A fresh seeded generator unless a test gives one.
  std::function<HmacDrbgRef()> newRng;
};

// The node core and everything else this build has.
AppEnv defaultAppEnv();

inline constexpr Duration DnsRetryInterval = seconds(30);
inline constexpr int AutoRelayMaxRelays = 2;

class Ravo : public RcObject {
 public:
  // `new`: the object, or the first failing step's text. A failure releases
  // what the earlier steps built.
  static Future<Result<Rc<Ravo>, std::string>> create(RavoConfRef conf,
                                                      Rc<AppCallbacks> appCallbacks,
                                                      AppEnv env = defaultAppEnv());

  std::string version;
  RavoConfRef conf;
  HmacDrbgRef rng;
  PrivateKey key;
  Rc<Discv5Port> ravoDiscv5;
  std::vector<RemotePeerInfoRef> dynamicBootstrapNodes;
  // Set when the first DNS node-list read of a start failed.
  std::optional<Future<void, CancelOnly>> dnsRetryLoopHandle;
  Rc<RavoNode> node;
  // Null while this build has no health monitor.
  Rc<HealthMonitorPort> healthMonitor;
  Rc<DeliveryMonitorPort> deliveryMonitor;
  Rc<RestServerPort> restServer;
  // Made by the first start's REST protocol support, for every later server.
  Rc<RestCachesPort> restCaches;
  Rc<MetricsServerPort> metricsServer;
  Rc<AppCallbacks> appCallbacks;
  AppEnv env;
  // From a `stop` that stopped the node (its switch first) to the next start:
  // the teardown then leaves the switch alone.
  bool nodeStopped = false;
  // A `stop` closed the REST server: the next start makes a new one first.
  bool restServerStopped = false;
};

// ---- availability ----

// "<feature> is not available in this build" for the first configured
// feature whose part this build lacks.
Result<void, std::string> checkAvailability(const RavoConf& conf, const AppEnv& env);
// The parts every node has that this build lacks, in a fixed order.
std::vector<std::string> missingParts(const AppEnv& env);

// ---- start and stop ----

Future<Result<void, std::string>> startRavo(Rc<Ravo> ravo);
// Runs every step, also on an object never started.
Future<void> stop(Rc<Ravo> ravo);
// Sleeps, reads the DNS node list until a read succeeds, then connects its
// peers; ends only then or when cancelled.
Future<void, CancelOnly> startDnsDiscoveryRetryLoop(Rc<Ravo> ravo);
// Teardown after `stop`: the node's tasks, its peer manager and its switch
// (unless the stop stopped it).
Future<void> close(Rc<Ravo> ravo);

// ---- callbacks and switch services ----

Result<void, std::string> setupAppCallbacks(RavoNode& node, const RavoConf& conf,
                                            const Rc<AppCallbacks>& appCallbacks);
// Null while this build has no circuit relay.
Rc<relay::Relay> newCircuitRelay(const AppServices& services, bool isRelayClient);
void setupSwitchServices(Ravo& ravo, const RavoConf& conf, Rc<relay::Relay> circuitRelay,
                         HmacDrbgRef rng);
void onReservation(Ravo& ravo, std::vector<MultiAddress> addresses);

// ---- the running update ----

Future<Result<void, std::string>> updateRavo(Rc<Ravo> ravo);
Future<Result<void, std::string>> updateEnr(Rc<Ravo> ravo);
Future<Result<NetConfig, std::string>> getRunningNetConfig(Rc<Ravo> ravo);
struct BoundPorts {
  Opt<uint16_t> tcpPort;
  Opt<uint16_t> wsPort;
};
Result<BoundPorts, std::string> getPorts(const std::vector<MultiAddress>& listenAddrs);
Result<void, std::string> updateAddressInENR(Ravo& ravo);

}  // namespace ravo
