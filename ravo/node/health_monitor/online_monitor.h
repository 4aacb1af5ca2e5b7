// `OnlineMonitor`: decides every 5 s whether the node is online and tells each
// registered observer. The cheap answer comes first: a node with a connected
// peer is online; only a node without one asks DNS, and counts as online when
// the probe host resolves through its configured name servers (each asked in
// turn, at most 5 s each, so a dead server stretches the cycle). No query is
// sent while a peer is connected, nor while nobody listens: without observers
// a cycle does nothing, and `online` keeps its value.
//
// Observers hear the flag on every cycle, changed or not, in the order they
// were added; the same object added twice is one observer.
//
// Belongs to the node's loop; nothing locks. Its one task, the loop, runs in a
// task set of its own: a failing cycle is logged and the next one follows,
// `stopOnlineMonitor` cancels and awaits it (a probe under way is abandoned
// and changes nothing). It holds the peer store it is given and its
// observers; an observer must not hold the monitor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/taskset.h"
#include "dravent/transports/common.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/peerstore.h"
#include "ravo/factory/ports/services.h"
#include "ravo/node/health_monitor/online_state_observer.h"

namespace ravo {

// A well-known public name that every public resolver answers.
inline constexpr std::string_view DefaultProbeHost = "google.com";
inline constexpr Duration OnlineCheckInterval = seconds(5);
inline constexpr uint16_t ProbeNameServerPort = 53;

using HealthSleep = std::function<Future<void, CancelOnly>(Duration)>;
// Whether the probe host resolves through these name servers.
using ConnectivityProbe = std::function<Future<bool>(std::vector<IpAddress> nameServers)>;

// What the loop waits on and how it probes; tests replace them. An empty
// entry is the real one.
struct OnlineMonitorEnv {
  std::string probeHost = std::string(DefaultProbeHost);
  HealthSleep sleep;        // sleepAsync
  ConnectivityProbe probe;  // checkInternetConnectivity
};

// Runs a loop of a monitor to its end: a failure is logged at Error with its
// text, never raised into the runtime; cancellation passes.
Future<void, Raises<>> monitorTask(Future<void> loop, std::string what);

class OnlineMonitor : public OnlineMonitorPort {
 public:
  // `rng` draws the query ids of the probe's resolver.
  static Rc<OnlineMonitor> init(std::vector<IpAddress> dnsNameServers, HmacDrbgRef rng,
                                OnlineMonitorEnv env = {});

  void setPeerStore(Rc<PeerStore> store) override { peerStore = std::move(store); }
  void addOnlineStateObserver(Rc<OnOnlineStateChange> observer) override;
  bool amIOnline() const override { return online; }

  // Launches the loop, whose first cycle runs at once.
  void startOnlineMonitor();
  // Cancels the loop and waits until it has ended; nothing when not started.
  Future<void, Raises<>> stopOnlineMonitor();

  // One cycle.
  Future<void> updateOnlineState();
  // The probe: a fresh resolver over the servers (port 53) asked for the probe
  // host, any address family; true when an address came back.
  Future<bool> checkInternetConnectivity(std::vector<IpAddress> nameServerIps);

  // Loops still running (tests, teardown checks).
  size_t runningTasks() const { return tasks_.running(); }

  const std::vector<IpAddress> dnsNameServers;
  std::vector<Rc<OnOnlineStateChange>> onlineStateObservers;
  Rc<PeerStore> peerStore;
  bool online = false;

 private:
  OnlineMonitor(std::vector<IpAddress> servers, HmacDrbgRef rng, OnlineMonitorEnv env)
      : dnsNameServers(std::move(servers)), rng_(std::move(rng)), env_(std::move(env)) {}
  Future<void> networkConnectivityLoop();

  HmacDrbgRef rng_;
  OnlineMonitorEnv env_;
  TaskSet tasks_;
};

}  // namespace ravo
