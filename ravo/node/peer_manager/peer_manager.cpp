/*
 * Builds the peer manager, connects it to the switch and takes it down again. init checks the
 * limits, derives the relay and service budgets, and then registers callbacks that reach the
 * manager through a shared Link instead of owning it. start puts three loops into loops_; stop
 * ends that set, and close goes on to cut the link, unhook the handlers and drain the other two
 * task sets.
 */
#include "ravo/node/peer_manager/peer_manager.h"

#include <chrono>
#include <cmath>

#include "foundation/quillspire/log.h"
#include "ravo/common/utils/parse_size_units.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/peer_manager/peer_manager_shared.h"
#include "ravo/ravo_relay/codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

using namespace peer_manager_detail;

UnixSeconds wallClockNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return UnixSeconds{std::chrono::duration_cast<std::chrono::seconds>(now).count()};
}

// The codec moves into the closure, so the matcher may outlive the caller's string. A prefix is
// enough: "/x/1" also matches "/x/1.0" and "/x/10".
ProtocolMatcher protocolMatcher(std::string codec) {
  return [codec = std::move(codec)](std::string_view proto) { return proto.starts_with(codec); };
}

// ---- construction and lifecycle ----

Result<Rc<PeerManager>, std::string> PeerManager::init(Rc<Switch> sw, PeerManagerParams params) {
  RAVO_LOG_TOPICS("");
  declarePeerManagerMetrics();
  const int64_t capacity = sw->peerStore->capacity;
  const int64_t maxConnections = sw->connManager->inSema->size;
  if (capacity < maxConnections) {
    RAVO_ERROR("Max number of connections can't be greater than PeerManager capacity",
               (capacity, capacity), (maxConnections, maxConnections));
    return err(std::string("Max number of connections can't be greater than PeerManager capacity"));
  }
  auto ratio = parseRelayServiceRatio(params.relayServiceRatio);
  if (ratio.isErr()) return err(ratio.error());
  const auto [relayRatio, serviceRatio] = ratio.value();
  // Relay rounds up and service rounds down, so a fractional slot goes to the relay. With 51
  // connections and shares of 0.6 and 0.4, 30.6 becomes 31 and 20.4 becomes 20, together 51 again.
  const auto maxRelayPeers =
      static_cast<int64_t>(std::ceil(static_cast<double>(maxConnections) * relayRatio));
  const auto maxServicePeers =
      static_cast<int64_t>(std::floor(static_cast<double>(maxConnections) * serviceRatio));
  const int64_t minRelayPeers = getDHigh();
  if (maxRelayPeers < minRelayPeers) {
    std::string why =
        "Doesn't fulfill minimum criteria for relay (which increases the chance of the node "
        "becoming isolated.)\n    relayPeers: " +
        std::to_string(maxRelayPeers) +
        ", should be greater or equal than minRelayPeers: " + std::to_string(minRelayPeers) +
        "\n    relayServiceRatio: " + params.relayServiceRatio +
        "\n    maxConnections: " + std::to_string(maxConnections);
    RAVO_ERROR("Wrong relay peers config", (error, why));
    return err(std::string("Wrong relay peers config"));
  }
  // The longest wait is the one after the last permitted failure. With the default 120 s and
  // factor 4, five attempts give 120 × 256 = 30720 s; seven give 491520 s, still under the 604800
  // s of a week, and eight are refused.
  const Duration maxBackoff =
      calculateBackoff(params.initialBackoffInSec, params.backoffFactor, params.maxFailedAttempts);
  if (maxBackoff > seconds(MaxBackoffSeconds)) {
    RAVO_ERROR("Max backoff time can't be over 1 week", (maxBackoff, toString(maxBackoff)));
    return err(std::string("Max backoff time can't be over 1 week"));
  }
  if (params.colocationLimit < 0) {
    RAVO_ERROR("Colocation limit can't be negative", (colocationLimit, params.colocationLimit));
    return err(std::string("Colocation limit can't be negative"));
  }

  Rc<PeerManager> pm(new PeerManager());
  pm->sw = sw;
  pm->ravoMetadata = params.ravoMetadata;
  pm->storage = params.storage;
  pm->initialBackoffInSec = params.initialBackoffInSec;
  pm->backoffFactor = params.backoffFactor;
  pm->maxFailedAttempts = params.maxFailedAttempts;
  pm->maxRelayPeers = maxRelayPeers;
  pm->maxServicePeers = maxServicePeers;
  // Integer division leaves the remainder to the inbound side: 31 relay places split into 10
  // outbound and 21 inbound.
  pm->outRelayPeersTarget = maxRelayPeers / 3;
  pm->inRelayPeersTarget = maxRelayPeers - pm->outRelayPeersTarget;
  // With 51 connections, 10 outbound and 21 inbound places, this is min(12, 30) = 12. If relay
  // peers claim all of 50 connections, the split is 16 and 34, and min(18, 16) leaves just the
  // outbound target.
  sw->connManager->keepForOwnDials(std::min(pm->outRelayPeersTarget + HostDialRoom,
                                            maxConnections - pm->inRelayPeersTarget));
  pm->colocationLimit = params.colocationLimit;
  pm->shardedPeerManagement = params.shardedPeerManagement;
  pm->wallClock_ = params.wallClock ? params.wallClock : WallClock(&wallClockNow);
  pm->monotonicClock_ = params.monotonicClock ? params.monotonicClock : MonotonicClock(&now);
  pm->rng_ = params.rng;
  if (!pm->rng_) {
    auto seeded = newRng();
    if (seeded.isErr()) return err(std::string("failed to seed the peer manager's generator"));
    pm->rng_ = seeded.value();
  }

  // No error is returned from here on, so a refused configuration leaves no callbacks behind. The
  // callbacks below capture the link, not the manager: a counted reference would keep it alive, a
  // bare pointer would dangle.
  pm->link_ = std::make_shared<Link>(Link{pm.get()});
  pm->onlineObserver_ = makeRc<OnOnlineStateChange>([link = pm->link_](bool online) {
    if (link->pm) link->pm->online = online;
  });
  pm->hook_ = PeerEventHandler([link = pm->link_](PeerId peerId, PeerEvent event) {
    if (!link->pm) return Future<void>::completedVoid();
    return link->pm->peerHook(std::move(peerId), event);
  });
  sw->addPeerEventHandler(pm->hook_, PeerEventKind::Joined);
  sw->addPeerEventHandler(pm->hook_, PeerEventKind::Left);
  sw->addPeerEventHandler(pm->hook_, PeerEventKind::Identified);
  // Every book counts: a peer that only its protocols hold is a peer held. And
  // a peer the store forgets, past its capacity or pruned, leaves the storage
  // too, or the table would grow with every key that ever connected and come
  // back whole at the next start.
  sw->peerStore->addCensusHandler([link = pm->link_](const PeerId& peerId, bool held) {
    if (!link->pm) return;
    setGauge(peerStoreSize(), {}, static_cast<double>(link->pm->peerStore().peerCount()));
    if (!held && link->pm->storage) removeStored(*link->pm->storage, peerId);
    // For a peer still held only the gauge changes. The two per-peer books are cleared once the
    // store forgets the peer, or they would keep growing.
    if (held) return;
    link->pm->broughtBy_.erase(peerId);
    link->pm->hostPeers_.erase(peerId);
  });

  // Loading comes last, when the clocks, generator and census handler are already in place.
  if (pm->storage) {
    RAVO_TRACE("found persistent peer storage");
    pm->loadFromStorage();
  } else {
    RAVO_TRACE("no peer storage found");
  }
  return ok(std::move(pm));
}

PeerManager::~PeerManager() {
  // link_ is still null if init gave up on seeding the generator, hence the check.
  if (link_) link_->pm = nullptr;
}

void PeerManager::addExtPeerEventHandler(PeerEventHandler handler, PeerEventKind kind) {
  // The copy is kept because close needs the same handler and kind to unregister it; only then is
  // the original moved to the switch.
  extHandlers_.emplace_back(handler, kind);
  sw->addPeerEventHandler(std::move(handler), kind);
}

void PeerManager::start() {
  if (started) return;
  started = true;
  loops_.add(logged(relayConnectivityLoop(), "relay connectivity loop"));
  loops_.add(logged(prunePeerStoreLoop(), "prune peer store loop"));
  loops_.add(logged(logAndMetricsLoop(), "log and metrics loop"));
}

Future<void, Raises<>> PeerManager::stop() {
  // Holds a reference across the wait, so the manager survives even if the caller drops its own
  // meanwhile.
  Rc<PeerManager> self(this);
  started = false;
  co_await loops_.cancelAndWaitAll();
}

Future<void, Raises<>> PeerManager::close() {
  Rc<PeerManager> self(this);
  // The order matters. The loops end first so that they start nothing new, and the link is cut
  // before unhooking so that a late event does nothing. Event handling is drained before
  // detached_, because it can still start disconnects that land there.
  co_await stop();
  if (link_) link_->pm = nullptr;
  sw->connManager->removePeerEventHandler(hook_, PeerEventKind::Joined);
  sw->connManager->removePeerEventHandler(hook_, PeerEventKind::Left);
  sw->connManager->removePeerEventHandler(hook_, PeerEventKind::Identified);
  for (const auto& [handler, kind] : extHandlers_)
    sw->connManager->removePeerEventHandler(handler, kind);
  extHandlers_.clear();
  co_await events_.cancelAndWaitAll();
  co_await detached_.cancelAndWaitAll();
}

size_t PeerManager::runningTasks() const {
  return loops_.running() + events_.running() + detached_.running();
}

}  // namespace ravo
