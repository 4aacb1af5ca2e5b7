/*
 * Turns the node's fields into a health report and keeps its connections under watch with one
 * background loop. The synchronous checks are driven by a table indexed by `HealthCheck`; the RLN
 * relay's is a coroutine of its own, and the relay's status, judged first, feeds the rows that
 * depend on relaying. The keep-alive loop owns a `LoopState` and hands it to one iteration at a
 * time, which either drops all connections or picks peers, widens the choice, pings and updates
 * the failure count. `start` needs `node` set beforehand. Waits and clock readings go through
 * `env_`, whose empty entries fall back to the real functions.
 */
#include "ravo/node/health_monitor/node_health_monitor.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "ravo/node/api/ping_api.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "ravo/ravo_filter_v2/common.h"
#include "ravo/ravo_lightpush/common.h"
#include "ravo/ravo_store/common.h"
#include "ravo/ravo_store_legacy/common.h"

namespace ravo {

namespace {

constexpr std::string_view RendezvousCodec = "/rendezvous/1.0.0";

// What a row's rule makes of the node; `NotMounted` for a relay whose peers
// cannot be read.
enum class Verdict : uint8_t { Ready, NotReady, NotMounted };

Verdict verdict(bool ready) {
  return ready ? Verdict::Ready : Verdict::NotReady;
}

// Asks the peer manager for a peer to use for the codec and keeps only whether there was one; the
// peer itself is dropped.
bool servicePeer(RavoNode& n, std::string_view codec) {
  return n.peerManager->selectPeer(std::string(codec)).has_value();
}

// One row of the report: the display name, the node field whose absence
// means "not mounted", the READY rule and the description otherwise.
struct CheckRow {
  std::string_view name;
  // Plain function pointers, so the lambdas in the table cannot capture; whatever a rule needs
  // must come through its arguments.
  bool (*mounted)(const RavoNode&);
  Verdict (*rule)(RavoNode&, HealthStatus relayHealth);
  std::string_view notReadyText;
};

// For services that need nothing beyond being mounted. Their rows leave the description empty
// because this rule cannot yield `NotReady`.
Verdict always(RavoNode&, HealthStatus) {
  return Verdict::Ready;
}

// Judges by the status passed in instead of asking the relay again, so the dependent rows of one
// report agree with its relay record. With `checkHealth`'s default argument, NOT_MOUNTED, a
// mounted service comes out as not ready.
Verdict relayReady(RavoNode&, HealthStatus relayHealth) {
  return verdict(relayHealth == HealthStatus::READY);
}

constexpr std::string_view NoPushPeers = "Node has no relay peers to fullfill push requests";
constexpr std::string_view NoLightpushPeer = "No Lightpush service peer available yet";

// The order must match `HealthCheck`, since `row` uses the enum value as the index: `Filter` is 4
// and its row is the fifth. The fixed size rejects a surplus row at compile time, but a forgotten
// one would leave null pointers at the end, which `checkHealth` would meet at run time.
const CheckRow kChecks[HealthCheckCount] = {
    {"Relay", [](const RavoNode& n) { return bool(n.ravoRelay); },
     [](RavoNode& n, HealthStatus) {
       auto peers = n.ravoRelay->getConnectedPubSubPeers("");
       // A mounted relay whose peers cannot be read is thus reported as NOT_MOUNTED, and the rows
       // that use `relayReady` then become not ready.
       if (peers.isErr()) return Verdict::NotMounted;
       return verdict(!peers.value().empty());
     },
     "No connected peers"},
    // Its rule waits, and is `getRlnRelayHealth`'s.
    {"Rln Relay", [](const RavoNode& n) { return bool(n.ravoRlnRelay); }, nullptr, ""},
    {"Lightpush", [](const RavoNode& n) { return bool(n.ravoLightPush); }, relayReady,
     NoPushPeers},
    {"Legacy Lightpush", [](const RavoNode& n) { return bool(n.ravoLegacyLightPush); },
     relayReady, NoPushPeers},
    {"Filter", [](const RavoNode& n) { return bool(n.ravoFilter); }, relayReady,
     "Relay is not ready, filter will not be able to sort out messages"},
    {"Store", [](const RavoNode& n) { return bool(n.ravoStore); }, always, ""},
    {"Legacy Store", [](const RavoNode& n) { return bool(n.ravoLegacyStore); }, always, ""},
    {"Peer Exchange", [](const RavoNode& n) { return bool(n.ravoPeerExchange); }, always, ""},
    {"Rendezvous", [](const RavoNode& n) { return bool(n.ravoRendezvous); },
     [](RavoNode& n, HealthStatus) {
       // Known peers count, connected or not.
       return verdict(!peers(n.peerManager->peerStore(), RendezvousCodec).empty());
     },
     "No Rendezvous peers are available yet"},
    {"Mix", [](const RavoNode& n) { return bool(n.ravoMix); }, always, ""},
    {"Lightpush Client", [](const RavoNode& n) { return bool(n.ravoLightpushClient); },
     [](RavoNode& n, HealthStatus relayHealth) {
       // Two ways to be ready: the node's own service with a ready relay behind it, or a remote
       // service peer. With the relay not ready, a mounted own service does not help, and the
       // answer hangs on the peer.
       return verdict((relayHealth == HealthStatus::READY && n.ravoLightPush) ||
                      servicePeer(n, RavoLightPushCodec));
     },
     NoLightpushPeer},
    {"Legacy Lightpush Client",
     [](const RavoNode& n) { return bool(n.ravoLegacyLightpushClient); },
     [](RavoNode& n, HealthStatus relayHealth) {
       return verdict((n.ravoLegacyLightPush && relayHealth == HealthStatus::READY) ||
                      servicePeer(n, RavoLegacyLightPushCodec));
     },
     NoLightpushPeer},
    {"Store Client", [](const RavoNode& n) { return bool(n.ravoStoreClient); },
     [](RavoNode& n, HealthStatus) {
       // Unlike the lightpush clients, the node's own store suffices whatever the relay's state.
       return verdict(servicePeer(n, RavoStoreCodec) || n.ravoStore);
     },
     "No Store service peer available yet, neither Store service set up for the node"},
    {"Legacy Store Client", [](const RavoNode& n) { return bool(n.ravoLegacyStoreClient); },
     [](RavoNode& n, HealthStatus) {
       return verdict(servicePeer(n, legacy_store::RavoLegacyStoreCodec) || n.ravoLegacyStore);
     },
     "No Legacy Store service peers are available yet, neither Store service set up for the "
     "node"},
    {"Filter Client", [](const RavoNode& n) { return bool(n.ravoFilterClient); },
     [](RavoNode& n, HealthStatus) { return verdict(servicePeer(n, RavoFilterSubscribeCodec)); },
     "No Filter service peer available yet"},
};

const CheckRow& row(HealthCheck check) {
  return kChecks[static_cast<size_t>(check)];
}

std::vector<std::string> shortLogs(const std::vector<PeerId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(shortLog(id));
  return out;
}

void warnNoNode(const ProtocolHealth& record) {
  RAVO_WARN("RavoNode is not set, cannot check health",
            (protocol_health_instance, toString(record)));
}

}  // namespace

// The seconds are widened to 64 bits before the multiplication, so a narrower `time_t` cannot
// overflow: 5 s and 250 ns give 5,000,000,250.
Moment bootTimeNow() {
  timespec t{};
  clock_gettime(CLOCK_BOOTTIME, &t);
  return Moment::fromNanos(int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
}

Rc<NodeHealthMonitor> NodeHealthMonitor::init(std::vector<IpAddress> dnsNameServers,
                                              HmacDrbgRef rng, HealthMonitorEnv env) {
  // `env.online` is copied here, in a statement of its own, before the whole `env` is moved into
  // the monitor on the next line.
  auto online = OnlineMonitor::init(std::move(dnsNameServers), std::move(rng), env.online);
  return Rc<NodeHealthMonitor>(new NodeHealthMonitor(std::move(online), std::move(env)));
}

// ---- the report ----

ProtocolHealth NodeHealthMonitor::checkHealth(HealthCheck check, HealthStatus relayHealth) {
  const CheckRow& r = row(check);
  // The RLN row is the one with a null rule. This stops before the null pointer could be called,
  // and does so with or without a node.
  if (!r.rule) raiseAssert("checkHealth: the RLN relay's check is getRlnRelayHealth");
  auto record = ProtocolHealth::init(std::string(r.name));
  if (!node) {
    warnNoNode(record);
    return record.notMounted();
  }
  if (!r.mounted(*node)) return record.notMounted();
  switch (r.rule(*node, relayHealth)) {
    case Verdict::Ready:
      return record.ready();
    case Verdict::NotReady:
      return record.notReady(std::string(r.notReadyText));
    case Verdict::NotMounted:
      break;
  }
  return record.notMounted();
}

// Races the relay's readiness query against a timer and maps the outcome: true is READY, false is
// SYNCHRONIZING, and anything without an answer is NOT_READY with a text.
Future<ProtocolHealth, CancelOnly> NodeHealthMonitor::getRlnRelayHealth() {
  // Holds a reference to the monitor while the coroutine is suspended, so that the members used
  // after an await still exist. The other coroutines here do the same.
  Rc<NodeHealthMonitor> self(this);
  auto record = ProtocolHealth::init(std::string(row(HealthCheck::RlnRelay).name));
  if (!node) {
    warnNoNode(record);
    co_return record.notMounted();
  }
  if (!node->ravoRlnRelay) co_return record.notMounted();
  Future<bool> query;
  // Covers an exception thrown by the call itself, before there is a future to race. A failure
  // inside the returned future shows up further down, as a query that did not complete.
  try {
    query = node->ravoRlnRelay->isReady();
  } catch (const CatchableError&) {
    RAVO_ERROR("exception reading state: ");
    co_return record.notReady("State cannot be determined");
  }
  auto limit = sleep(RlnReadyTimeout);
  auto first = race(query, limit);
  co_await awaitFinished(first);
  // Whichever ended first, and a cancelled report too, leaves nothing behind.
  if (!query.finished()) co_await cancelAndWait(query);
  if (!limit.finished()) co_await cancelAndWait(limit);
  // Checked after both futures have been dealt with, so a cancelled report first ends its query
  // and its timer and then passes the cancellation on.
  if (first.cancelled()) throw CancelledError();
  // Tests the query and not which future won the race, so a query that ended in failure is
  // answered here too, with the same text.
  if (!query.completed()) co_return record.notReady("Ready state check timed out");
  co_return query.value() ? record.ready() : record.synchronizing();
}

Future<HealthReport, CancelOnly> NodeHealthMonitor::getNodeHealthReport() {
  Rc<NodeHealthMonitor> self(this);
  HealthReport report;
  report.nodeHealth = nodeHealth;
  if (!node) co_return report;
  report.protocolsHealth.reserve(HealthCheckCount);
  report.protocolsHealth.push_back(checkHealth(HealthCheck::Relay));
  // A copy of the status, taken before the wait, so the later rows use the value shown in the
  // report's first record.
  const HealthStatus relayHealth = report.protocolsHealth.front().health;
  auto rln = co_await getRlnRelayHealth();
  report.protocolsHealth.push_back(std::move(rln));
  // `Lightpush` is 2, so the loop adds records 2 to 14 after the two already there, fifteen in
  // all. `checkHealth` looks at `node` anew at each call; were it unset during the wait, these
  // records would say NOT_MOUNTED.
  for (size_t i = static_cast<size_t>(HealthCheck::Lightpush); i < HealthCheckCount; ++i)
    report.protocolsHealth.push_back(checkHealth(static_cast<HealthCheck>(i), relayHealth));
  co_return report;
}

// ---- start and stop ----

Result<void, std::string> NodeHealthMonitor::start() {
  if (!node) return err(std::string("startHealthMonitor: node not set"));
  online->startOnlineMonitor();
  auto started = startKeepalive(RandomPeersKeepalive, AllPeersKeepalive);
  if (started.isErr())
    return err("startHealthMonitor: failed starting keep alive: " + started.error());
  return ok();
}

Future<void> NodeHealthMonitor::stop() {
  Rc<NodeHealthMonitor> self(this);
  co_await online->stopOnlineMonitor();
  co_await tasks_.cancelAndWaitAll();
}

// ---- the keep-alive ----

Result<void, std::string> NodeHealthMonitor::startKeepalive(Duration randomPeersKeepalive,
                                                            Duration allPeersKeepalive) {
  // Without it the loop would fail at its first iteration, far from the cause.
  if (!node) raiseAssert("startKeepalive: node not set");
  // The checks run from the narrowest to the widest, which decides the text the caller sees: 0 s
  // gets this one, 500 ms the next. Both must pass before the ratio is computed, as a random
  // interval of no whole seconds would be a zero divisor.
  if (randomPeersKeepalive.isZero() || allPeersKeepalive.isZero()) {
    RAVO_ERROR("startKeepalive: allPeersKeepAlive and randomPeersKeepalive must be greater than 0",
               (randomPeersKeepalive, toString(randomPeersKeepalive)),
               (allPeersKeepAlive, toString(allPeersKeepalive)));
    return err(std::string(
        "startKeepalive: allPeersKeepAlive and randomPeersKeepalive must be greater than 0"));
  }
  // The ratio of the two is taken in whole seconds.
  if (randomPeersKeepalive < seconds(1) || allPeersKeepalive < seconds(1)) {
    RAVO_ERROR("startKeepalive: intervals must be at least 1 s",
               (randomPeersKeepalive, toString(randomPeersKeepalive)),
               (allPeersKeepAlive, toString(allPeersKeepalive)));
    return err(std::string("startKeepalive: intervals must be at least 1 s"));
  }
  // Equal intervals are accepted and make the ratio 1, so every iteration pings all outbound
  // peers. This check keeps the ratio from falling below 1.
  if (allPeersKeepalive < randomPeersKeepalive) {
    RAVO_ERROR("startKeepalive: allPeersKeepAlive can't be less than randomPeersKeepalive",
               (allPeersKeepAlive, toString(allPeersKeepalive)),
               (randomPeersKeepalive, toString(randomPeersKeepalive)));
    return err(
        std::string("startKeepalive: allPeersKeepAlive can't be less than randomPeersKeepalive"));
  }
  RAVO_INFO("starting keepalive", (randomPeersKeepalive, toString(randomPeersKeepalive)),
            (allPeersKeepalive, toString(allPeersKeepalive)));
  // The loop gets its own reference to the node as it is now; a later `setNode` does not redirect
  // a loop already running. The wrapper logs a failure that ends the loop.
  tasks_.add(monitorTask(keepAliveLoop(node, randomPeersKeepalive, allPeersKeepalive,
                                       NumRandomPeers),
                         "keep-alive loop"));
  return ok();
}

Future<void, CancelOnly> NodeHealthMonitor::sleep(Duration d) {
  return env_.sleep ? env_.sleep(d) : sleepAsync(d);
}

NodeHealthMonitor::Readings NodeHealthMonitor::readClocks() const {
  return {env_.monotonicClock ? env_.monotonicClock() : now(),
          env_.bootClock ? env_.bootClock() : bootTimeNow()};
}

Future<void> NodeHealthMonitor::keepAliveLoop(Rc<RavoNode> n, Duration randomPeersKeepalive,
                                              Duration allPeersKeepAlive,
                                              int64_t numRandomPeers) {
  Rc<NodeHealthMonitor> self(this);
  LoopState state;
  // The fraction is cut off: 120 s over 10 s gives 12, while 25 s over 10 s gives 2, so all peers
  // are then pinged every 20 s or so.
  state.randomToAllRatio = static_cast<int64_t>(double(seconds(allPeersKeepAlive)) /
                                                double(seconds(randomPeersKeepalive)));
  // The countdown holds the random rounds before the next full one. A ratio of 12 starts it at 11:
  // eleven random rounds, then all peers in the twelfth.
  state.countdownToPingAll = std::max<int64_t>(0, state.randomToAllRatio - 1);
  state.sleepDetectionInterval =
      Duration::fromNanos(randomPeersKeepalive.nanos() * SleepDetectionFactor);
  // Read before the first sleep, so that the first gap covers about one interval. A default
  // reading would bear no relation to when the loop began.
  state.lastTimeExecuted = readClocks();
  for (;;) {
    RAVO_TRACE("Running keepalive loop");
    co_await sleep(randomPeersKeepalive);
    // The iteration works on `state` through a pointer into this coroutine's frame, so the loop
    // must see it finished before going on.
    auto iteration = keepAliveIteration(n, &state, numRandomPeers);
    co_await awaitFinished(iteration);
    // Cancellation ends the loop, while a failure is just logged. Such a failure does not itself
    // raise `consecutiveIterationFailures`, which counts rounds of silent pings.
    if (iteration.cancelled()) throw CancelledError();
    if (iteration.failed())
      RAVO_ERROR("Keepalive iteration failed", (error, errorMsg(iteration.error())));
    // The loop ran, whatever the iteration did: the gap rule looks for time
    // in which it did not.
    state.lastTimeExecuted = readClocks();
  }
}

Future<void> NodeHealthMonitor::keepAliveIteration(Rc<RavoNode> n, LoopState* state,
                                                   int64_t numRandomPeers) {
  Rc<NodeHealthMonitor> self(this);
  // The countdown and the failure count stay as they are while the node is not started. The loop
  // still refreshes its clock readings, so the wait for the start does not look like a gap later.
  if (!n->started) co_return;
  const Readings current = readClocks();
  // With a 10 s interval the limit is 30 s. If the host slept for 60 s, the monotonic difference
  // may show 10 s but the boot-time one 70 s; the larger is taken and the connections are dropped.
  const Duration gap = std::max(current.monotonic - state->lastTimeExecuted.monotonic,
                                current.boot - state->lastTimeExecuted.boot);
  // Not a coroutine: it just returns the future of whichever function it picks, so its captures
  // are not needed once the call has returned.
  auto disconnectAll = [this, n]() -> Future<void> {
    if (env_.disconnectAllPeers) return env_.disconnectAllPeers(n);
    return n->peerManager->disconnectAllPeers();
  };
  if (gap > state->sleepDetectionInterval) {
    RAVO_WARN("Keep alive hasn't been executed recently. Killing all connections");
    co_await disconnectAll();
    // The count described connections that are gone, so it starts again from zero. No ping is sent
    // in this round.
    state->consecutiveIterationFailures = 0;
    co_return;
  }
  // Failures 1, 2 and 3 pass through the pings; the iteration after the third sees 3 > 2 and
  // disconnects instead of pinging.
  if (state->consecutiveIterationFailures > MaxAllowedConsecutiveFailures) {
    RAVO_WARN("Too many consecutive ping failures, node likely disconnected. Killing all connections",
              (consecutiveIterationFailures, state->consecutiveIterationFailures),
              (maxAllowedConsecutiveFailures, MaxAllowedConsecutiveFailures));
    co_await disconnectAll();
    // Reset after the await: if disconnecting throws, the count stays above the limit and the next
    // iteration tries again.
    state->consecutiveIterationFailures = 0;
    co_return;
  }
  PeerManager& pm = *n->peerManager;
  // The second list holds the outbound peers, the first the inbound ones.
  std::vector<PeerId> outPeers = pm.connectedPeers().second;
  std::vector<PeerId> peersToPing = state->countdownToPingAll > 0
                                        ? selectRandomPeersForKeepalive(n, std::move(outPeers),
                                                                        numRandomPeers)
                                        : std::move(outPeers);
  // Must follow the selection, since it counts the addresses already covered, and precede the loop
  // below, which records an address for each peer to be pinged. It applies to full rounds as well,
  // which would otherwise hold outbound peers alone.
  widenSelection(n, peersToPing);
  // Read before the pings, which a peer may leave meanwhile.
  std::vector<std::string> addresses;
  bool hostPeerPinged = false;
  for (const auto& id : peersToPing) {
    addresses.push_back(pm.inboundSourceOf(id));
    hostPeerPinged = hostPeerPinged || pm.givenByHost(id);
  }
  const size_t reached = std::unordered_set<std::string>(addresses.begin(), addresses.end()).size();
  const auto numPeersToPing = static_cast<int64_t>(peersToPing.size());
  if (state->countdownToPingAll > 0) {
    RAVO_TRACE("Pinging random peers", (count, numPeersToPing),
               (countdownToPingAll, state->countdownToPingAll));
    // Moved on before the pings are sent, so a round whose pings throw still counts as taken and
    // the next one follows in turn.
    --state->countdownToPingAll;
  } else {
    RAVO_TRACE("Pinging all peers", (count, numPeersToPing));
    state->countdownToPingAll = std::max<int64_t>(0, state->randomToAllRatio - 1);
  }
  std::vector<bool> answered;
  if (env_.parallelPings)
    answered = co_await env_.parallelPings(n, peersToPing);
  else
    answered = co_await parallelPingOutcomes(n, peersToPing);
  // Brings the answers to one per peer, as the loop below indexes both lists together; a missing
  // answer counts as silence.
  answered.resize(peersToPing.size(), false);
  int64_t successfulPings = 0;
  std::unordered_set<std::string> silentAddresses;
  for (size_t i = 0; i < peersToPing.size(); ++i) {
    successfulPings += answered[i];
    if (!answered[i]) silentAddresses.insert(addresses[i]);
  }
  if (successfulPings != numPeersToPing)
    incCounter(ravoNodeErrors(), {"keep_alive_failure"},
               static_cast<double>(numPeersToPing - successfulPings));
  RAVO_TRACE("Keepalive results", (attemptedPings, numPeersToPing),
             (successfulPings, successfulPings), (addresses, reached));
  // The silence of one address's peers is that address's, unless the
  // application gave one of them.
  if (successfulPings == 0 && (hostPeerPinged || silentAddresses.size() > 1)) {
    // Ten silent peers at a single address do not get here, but two at different addresses do, and
    // so does a lone silent peer given by the application. An empty selection does not either: it
    // has no silent address and so clears the count.
    ++state->consecutiveIterationFailures;
    RAVO_ERROR("All pings failed", (consecutiveFailures, state->consecutiveIterationFailures));
  } else {
    state->consecutiveIterationFailures = 0;
  }
}

std::vector<PeerId> NodeHealthMonitor::selectRandomPeersForKeepalive(const Rc<RavoNode>& n,
                                                                     std::vector<PeerId> outPeers,
                                                                     int64_t numRandomPeers) {
  // Both fallbacks return at most `numRandomPeers` outbound peers and leave the mesh out of
  // account.
  if (!n->ravoRelay) return selectRandomPeers(std::move(outPeers), numRandomPeers);
  auto mesh = n->ravoRelay->getPeersInMesh("");
  if (mesh.isErr()) {
    RAVO_ERROR("Failed getting peers in mesh for ping", (error, mesh.error()));
    return selectRandomPeers(std::move(outPeers), numRandomPeers);
  }
  std::vector<PeerId> selection = std::move(mesh.value());
  RAVO_TRACE("Mesh peers for keepalive", (meshPeers, shortLogs(selection)));
  const std::unordered_set<PeerId> inMesh(selection.begin(), selection.end());
  // Keeps a mesh peer that is also outbound from being pinged and counted twice.
  std::erase_if(outPeers, [&](const PeerId& p) { return inMesh.contains(p); });
  const auto nonMesh = static_cast<int64_t>(outPeers.size());
  // With ten wanted, a mesh of 6 and 5 outbound peers outside it, min(4, 5) adds 4. A mesh of 12
  // gives max(0, -2) = 0: nothing is added, and the mesh is not cut down.
  const int64_t wanted = std::min(
      std::max<int64_t>(0, numRandomPeers - static_cast<int64_t>(selection.size())), nonMesh);
  auto shuffled = selectRandomPeers(std::move(outPeers), wanted);
  selection.insert(selection.end(), shuffled.begin(), shuffled.end());
  RAVO_TRACE("Selected peers for keepalive", (selected, shortLogs(selection)));
  return selection;
}

// Works in two steps: a pass over all connected peers adds those the application gave and groups
// the peers by address, then one random peer is drawn for each address not yet covered, up to the
// limit.
void NodeHealthMonitor::widenSelection(const Rc<RavoNode>& n, std::vector<PeerId>& selection) {
  PeerManager& pm = *n->peerManager;
  std::unordered_set<PeerId> chosen(selection.begin(), selection.end());
  auto [connected, out] = pm.connectedPeers();
  connected.insert(connected.end(), out.begin(), out.end());
  std::map<std::string, std::vector<PeerId>> byAddress;
  std::unordered_set<PeerId> seen;
  for (const auto& id : connected) {
    // A peer connected in both directions stands in both lists; it is handled once.
    if (!seen.insert(id).second) continue;
    // The order of the test matters: `chosen` takes in a peer only if the application gave it, and
    // the insertion fails for one already selected.
    if (pm.givenByHost(id) && chosen.insert(id).second) selection.push_back(id);
    byAddress[pm.inboundSourceOf(id)].push_back(id);
  }
  std::unordered_set<std::string> covered;
  // Done after the pass above, so that the addresses of the peers just added count as covered.
  for (const auto& id : selection) covered.insert(pm.inboundSourceOf(id));
  std::vector<PeerId> others;
  for (auto& [address, ids] : byAddress)
    if (!covered.contains(address)) others.push_back(selectRandomPeers(std::move(ids), 1).front());
  // The inner minimum keeps the unsigned subtraction from wrapping. With 2 addresses covered and 7
  // others, min(7, 5 - 2) = 3 are added; with 8 covered, 5 - 5 = 0. Computed before `others` is
  // moved from.
  const auto wanted = static_cast<int64_t>(
      std::min(others.size(), VerdictAddresses - std::min(VerdictAddresses, covered.size())));
  for (auto& id : selectRandomPeers(std::move(others), wanted)) selection.push_back(std::move(id));
}

}  // namespace ravo
