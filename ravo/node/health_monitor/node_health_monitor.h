// `NodeHealthMonitor`: the node's health book-keeper and the keeper of its
// connections. It holds the overall status the application sets at the
// milestones of the node's life, and on request assembles a `HealthReport`:
// that status and one record for each of fifteen protocols and protocol
// clients, judged afresh from the node's fields at the moment of asking. It
// owns the online monitor and the keep-alive loop, which start and stop with
// it.
//
// The keep-alive sleeps 10 s, then pings the relay's mesh peers topped up to
// ten with random outbound peers (every twelfth iteration all outbound
// peers). It drops every connection of the node when three iterations in a
// row failed, or when the loop itself did not run for more than three
// intervals: the gap is measured from the end of one iteration to the start
// of the next, on the boot-time clock too, so that the time a suspended host
// slept counts while the loop's own ping waits do not.
//
// Which iterations fail. Whom the mesh holds is up to remote hosts, and so is
// whom the node dials: any peer that grafts while the mesh has room is in it,
// and a remote host's peers that connect, tell where they listen and hang up
// are dialled back by the relay connectivity until they hold every outbound
// connection. A peer that never answers a ping costs nothing to run. Were
// their silence a sign that the node is offline, one remote host would make
// the node drop every honest connection every 40 s. So beside the mesh and
// the outbound peers, an iteration pings the connected peers the
// application gave the node (static and bootstrap peers, `givenByHost`), and
// peers of further addresses the node is connected from, one each, in random
// order, until its pings reach `VerdictAddresses` addresses (one more than a
// remote host has) or every address the node is connected from. One answer
// keeps the node online; an iteration fails only when no ping was answered
// and the silent peers were at more than one address, or one of them was a
// peer the application gave. Every failed ping is counted in the metric.
//
// Belongs to the node's loop; nothing locks. The loop is a task of the
// monitor's own task set; a failing iteration is logged and the next one
// follows; `stopHealthMonitor` cancels and awaits it and the online loop. The
// monitor holds the node it is given (the node never holds the monitor); the
// application owns both and stops the monitor before it lets them go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dravent/taskset.h"
#include "ravo/factory/ports/services.h"
#include "ravo/node/health_monitor/online_monitor.h"
#include "ravo/node/health_monitor/protocol_health.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ravo_node.h"

namespace ravo {

inline constexpr Duration RandomPeersKeepalive = seconds(10);
inline constexpr Duration AllPeersKeepalive = minutes(2);
inline constexpr int64_t NumRandomPeers = 10;
inline constexpr int64_t MaxAllowedConsecutiveFailures = 2;
inline constexpr int64_t SleepDetectionFactor = 3;
// The addresses an iteration's pings reach when the node is connected from
// that many: one remote host's four, and one more.
inline constexpr size_t VerdictAddresses = 5;
// Below the REST endpoint's 5 s for the whole report, so that a slow RLN
// relay gives its record instead of failing the report.
inline constexpr Duration RlnReadyTimeout = seconds(2);

// The fifteen records of a report, in its order.
enum class HealthCheck : uint8_t {
  Relay,
  RlnRelay,
  Lightpush,
  LegacyLightpush,
  Filter,
  Store,
  LegacyStore,
  PeerExchange,
  Rendezvous,
  Mix,
  LightpushClient,
  LegacyLightpushClient,
  StoreClient,
  LegacyStoreClient,
  FilterClient,
};
inline constexpr size_t HealthCheckCount = 15;

// The clock reading of `CLOCK_BOOTTIME`, which also counts suspended time.
Moment bootTimeNow();

// What the loops wait on, read and do; tests replace them. An empty entry is
// the real one.
struct HealthMonitorEnv {
  HealthSleep sleep;               // sleepAsync: the keep-alive's sleeps and the RLN limit
  MonotonicClock monotonicClock;   // now
  MonotonicClock bootClock;        // bootTimeNow
  // Whether each ping answered, in the order asked.
  std::function<Future<std::vector<bool>, CancelOnly>(Rc<RavoNode>, std::vector<PeerId>)>
      parallelPings;                                               // the node's
  std::function<Future<void>(Rc<RavoNode>)> disconnectAllPeers;    // the peer manager's
  OnlineMonitorEnv online;
};

class NodeHealthMonitor : public HealthMonitorPort {
 public:
  // `dnsNameServers` and `rng` go to the online monitor's probe.
  static Rc<NodeHealthMonitor> init(std::vector<IpAddress> dnsNameServers, HmacDrbgRef rng,
                                    HealthMonitorEnv env = {});

  HealthStatus nodeHealth = HealthStatus::INITIALIZING;
  Rc<RavoNode> node;
  const Rc<OnlineMonitor> online;

  // ---- the ports ----
  void setNode(Rc<RavoNode> n) override { node = std::move(n); }
  Rc<OnlineMonitorPort> onlineMonitor() override { return online; }
  void setOverallHealth(HealthStatus status) override { nodeHealth = status; }
  // The overall status, then (with a node) the fifteen records in their order;
  // record 1 is read before the RLN wait, the others after it. Cancelling it
  // cancels that wait.
  Future<HealthReport, CancelOnly> getNodeHealthReport() override;
  // `startHealthMonitor`: the online monitor, then the keep-alive at 10 s and
  // 2 min; "startHealthMonitor: node not set" without a node (nothing
  // started), or "startHealthMonitor: failed starting keep alive: " and the
  // keep-alive's refusal (the online monitor stays started).
  Result<void, std::string> start() override;
  // `stopHealthMonitor`: stops the online monitor, then cancels and awaits the
  // keep-alive. Never fails.
  Future<void> stop() override;

  // ---- the checks ----

  // The record of one synchronous check: every one but the RLN relay's, which
  // waits (asking for it here is a defect). `relayHealth` is what rows 3, 4,
  // 5, 11 and 12 read: the status of the report's relay record.
  ProtocolHealth checkHealth(HealthCheck check,
                             HealthStatus relayHealth = HealthStatus::NOT_MOUNTED);
  // Waits at most `RlnReadyTimeout` for the relay's readiness.
  Future<ProtocolHealth, CancelOnly> getRlnRelayHealth();

  // ---- the keep-alive ----

  // Refuses intervals of zero ("startKeepalive: allPeersKeepAlive and
  // randomPeersKeepalive must be greater than 0"), below one second
  // ("startKeepalive: intervals must be at least 1 s"), and an all-peers
  // interval below the random one ("startKeepalive: allPeersKeepAlive can't be
  // less than randomPeersKeepalive"), each with an Error record; otherwise
  // launches the loop on the monitor's node. Without a node it is a defect.
  Result<void, std::string> startKeepalive(Duration randomPeersKeepalive,
                                           Duration allPeersKeepalive);
  // The mesh peers (all of them, wherever they are), then shuffled outbound
  // peers outside the mesh up to `numRandomPeers` in all; a plain shuffle of
  // `outPeers` cut to that many without a relay or a readable mesh.
  std::vector<PeerId> selectRandomPeersForKeepalive(const Rc<RavoNode>& n,
                                                    std::vector<PeerId> outPeers,
                                                    int64_t numRandomPeers);
  // Adds to an iteration's selection the connected peers the application
  // gave the node, then one peer of each further address the node is
  // connected from, in random order, until the selection reaches
  // `VerdictAddresses` addresses.
  void widenSelection(const Rc<RavoNode>& n, std::vector<PeerId>& selection);

  // Keep-alive loops still running (tests, teardown checks).
  size_t runningTasks() const { return tasks_.running(); }

 private:
  NodeHealthMonitor(Rc<OnlineMonitor> online, HealthMonitorEnv env)
      : online(std::move(online)), env_(std::move(env)) {}

  // Both clocks: the gap rule takes the larger difference.
  struct Readings {
    Moment monotonic, boot;
  };
  struct LoopState {
    int64_t randomToAllRatio = 0;
    int64_t countdownToPingAll = 0;
    Duration sleepDetectionInterval;
    Readings lastTimeExecuted;
    int64_t consecutiveIterationFailures = 0;
  };

  Future<void> keepAliveLoop(Rc<RavoNode> n, Duration randomPeersKeepalive,
                             Duration allPeersKeepAlive, int64_t numRandomPeers);
  // One iteration after the sleep; `state` is the loop's, which awaits it.
  Future<void> keepAliveIteration(Rc<RavoNode> n, LoopState* state, int64_t numRandomPeers);
  Future<void, CancelOnly> sleep(Duration d);
  Readings readClocks() const;

  HealthMonitorEnv env_;
  TaskSet tasks_;
};

}  // namespace ravo
