// The services of later subsystems that the application object and its start
// and stop sequences call: the REST and metrics servers, the health and
// online monitors, the delivery monitor, the DNS node list and discv5 of the
// discovery glue, AutoNAT, circuit relay, auto-relay and hole punching. Each
// is a small abstract port with exactly the operations the application uses;
// `AppServices` gathers their constructors. An empty constructor means the
// build lacks the service: the application refuses the configuration that
// needs it, or leaves the part out and says so.
//
// The ports and what they make belong to the node's loop; nothing locks. The
// application object keeps each object it makes for its own lifetime.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "dravent/asyncsync.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/multiaddress.h"
#include "libp2p/protocols/connectivity/autonat/service.h"
#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/switch.h"
#include "ravo/factory/ports/discv5_port.h"
#include "ravo/factory/ravo_conf.h"
#include "ravo/node/delivery_monitor/delivery_callback.h"
#include "ravo/node/health_monitor/health_status.h"
#include "ravo/node/health_monitor/online_state_observer.h"
#include "ravo/node/health_monitor/protocol_health.h"
#include "ravo/node/ravo_node.h"
#include "ravo/ravo_core/peers.h"

namespace ravo {

// ---- servers ----

class RestServerPort : public RcObject {
 public:
  virtual Future<void> stop() = 0;
};

// What REST protocol support keeps of one node across its servers: the caches
// that the node's relay and filter client go on feeding after a stop. A node
// started again gets a new server, whose routes must read those caches; the
// relay keeps its topic handlers and the filter client its push handlers, so
// new caches would never be fed.
class RestCachesPort : public RcObject {};

class MetricsServerPort : public RcObject {
 public:
  virtual Future<void> stop() = 0;
};

// ---- monitors ----

class OnlineMonitorPort : public RcObject {
 public:
  virtual void setPeerStore(Rc<PeerStore> peerStore) = 0;
  // Appended unless the same observer is registered already.
  virtual void addOnlineStateObserver(Rc<OnOnlineStateChange> observer) = 0;
  // The result of the last completed check; false before the first.
  virtual bool amIOnline() const = 0;
};

class HealthMonitorPort : public RcObject {
 public:
  virtual void setNode(Rc<RavoNode> node) = 0;
  virtual Rc<OnlineMonitorPort> onlineMonitor() = 0;
  // The online monitor and the keep-alive.
  virtual Result<void, std::string> start() = 0;
  virtual Future<void> stop() = 0;
  virtual void setOverallHealth(HealthStatus status) = 0;
  // The overall status and one record per protocol the node may run.
  virtual Future<HealthReport, CancelOnly> getNodeHealthReport() = 0;
};

class DeliveryMonitorPort : public RcObject {
 public:
  // Starts the send and receive loops; a second start does nothing.
  virtual void start() = 0;
  // Cancels the loops and waits for them; from then on nothing is recorded.
  virtual Future<void> stop() = 0;
  // One callback for both monitors' outcomes; without one they are Debug records.
  virtual void setDeliveryFeedback(DeliveryFeedbackCallback cb) = 0;
};

// ---- discovery ----

// `Discv5Port` and `Discv5Setup`: ravo/factory/ports/discv5_port.h.

// ---- connectivity ----

// The circuit relay object the switch mounts (`relay::Relay`; a
// `relay::RelayClient` also reserves slots and dials through relays), and the
// settings both take.
using relay::CircuitRelayParams;

using ReservationHandler = std::function<void(std::vector<MultiAddress>)>;

// ---- the constructors ----

struct AppServices {
  std::function<Result<Rc<RestServerPort>, std::string>(Rc<HealthMonitorPort>, RestServerConf,
                                                        uint16_t portsShift)>
      startRestServerEssentials;
  // `caches` is null on the node's first start, which fills it; every later
  // start is handed it back.
  std::function<Result<void, std::string>(
      Rc<RestServerPort>, Rc<RestCachesPort>& caches, Rc<RavoNode>, Rc<Discv5Port>, RestServerConf,
      bool relay, bool lightPush, uint16_t clusterId, std::vector<uint16_t> shards,
      std::vector<std::string> contentTopics)>
      startRestServerProtocolSupport;
  std::function<Future<Result<Rc<MetricsServerPort>, std::string>>(MetricsServerConf,
                                                                   uint16_t portsShift)>
      startMetricsServerAndLogging;
  // `rng` draws the DNS probe's query ids.
  std::function<Rc<HealthMonitorPort>(std::vector<IpAddress> nameServers, HmacDrbgRef rng)>
      newHealthMonitor;
  std::function<Result<Rc<DeliveryMonitorPort>, std::string>(Rc<RavoStoreClientPort>, Rc<RavoRelay>,
                                                             Rc<RavoLightPushClientPort>,
                                                             Rc<RavoFilterClientPort>)>
      newDeliveryMonitor;
  std::function<Future<Result<std::vector<RemotePeerInfoRef>, std::string>>(
      std::string enrTreeUrl, std::vector<IpAddress> nameServers, HmacDrbgRef rng)>
      retrieveDynamicBootstrapNodes;
  std::function<Result<Rc<Discv5Port>, std::string>(Discv5Setup)> setupDiscoveryV5;
  // The AutoNAT service, with a status callback that hole punching replaces.
  std::function<Rc<ReachabilityService>(HmacDrbgRef)> getAutonatService;
  std::function<Rc<relay::Relay>(bool isClient, CircuitRelayParams)> newCircuitRelay;
  std::function<Rc<Service>(int maxRelays, Rc<relay::Relay> client, ReservationHandler,
                            HmacDrbgRef)>
      newAutoRelayService;
  // `autoRelay` is what `newAutoRelayService` made.
  std::function<Rc<Service>(Rc<ReachabilityService> autonat, Rc<Service> autoRelay)>
      newHolePunchService;
};

}  // namespace ravo
