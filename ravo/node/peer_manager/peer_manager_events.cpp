#include "ravo/node/peer_manager/peer_manager.h"

#include <algorithm>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "libp2p/nameresolving/nameresolver.h"
#include "ravo/node/peer_manager/peer_manager_shared.h"
#include "ravo/ravo_relay/codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

using namespace peer_manager_detail;

// ---- peer events ----

Future<void> PeerManager::peerHook(PeerId peerId, PeerEvent event) {
  RAVO_LOG_TOPICS("");
  Rc<PeerManager> self(this);
  auto handling = onPeerEvent(peerId, event);
  // Kept in the manager's set, so teardown can end it.
  auto task = [](Future<void> handling) -> Future<void, Raises<>> {
    RAVO_LOG_TOPICS("");
    co_await awaitFinished(handling);
    if (!handling.completed())
      RAVO_ERROR(
          "exception in onPeerEvent",
          (error, handling.cancelled() ? std::string("cancelled") : errorMsg(handling.error())));
  }(handling);
  events_.add(task);
  co_await awaitFinished(task);
}

Future<void> PeerManager::onPeerMetadata(PeerId peerId) {
  Rc<PeerManager> self(this);
  auto port = ravoMetadata;
  // One limit for the whole check, the stream's opening included: the
  // stream's negotiation has no limit of its own, and a peer that never
  // answers it would keep its join pending, and its connection slot, for as
  // long as it keeps the connection open.
  const Moment deadline = now() + port->requestTimeout();
  std::string reason;
  for (int attempt = 1;; ++attempt) {
    // The connection the stream goes on.
    Rc<Muxer> over = sw->connManager->selectMuxer(peerId);
    bool answered = false;
    // At the limit the dial is cancelled, which resets the stream. Never a
    // zero limit, which would leave the dial running unwatched.
    auto stream = wait(sw->dial(peerId, std::string(RavoMetadataCodec)),
                       std::max(deadline - now(), nanos(1)));
    co_await awaitFinished(stream);
    if (stream.cancelled()) throw CancelledError();
    if (stream.failed()) {
      reason = "dial failed: " + errorMsg(stream.error());
    } else {
      auto answer = co_await port->request(stream.value(), deadline);
      answered = answer.isOk();
      if (answer.isErr())
        reason = "ravo metatdata request failed: " + answer.error();
      else if (!answer.value().clusterId)
        reason = "empty cluster-id reported";
      else if (*answer.value().clusterId != port->clusterId)
        reason = "different clusterId reported: " + std::to_string(port->clusterId) + " vs " +
                 std::to_string(*answer.value().clusterId);
    }
    // A peer that dialled us as we dialled it keeps one of the two
    // connections; a check that went out on the other one, and ended with
    // it, is asked again on the one kept.
    if (reason.empty() || answered || attempt == 2 || !over || !sw->connManager->keptOver(over))
      break;
    reason.clear();
  }
  if (reason.empty()) co_return;
  RAVO_INFO("disconnecting from peer", (peerId, shortLog(peerId)), (reason, reason));
  disconnectDetached(peerId);
  dropPeer(peerId);
}

Future<void> PeerManager::onPeerEvent(PeerId peerId, PeerEvent event) {
  Rc<PeerManager> self(this);
  auto& store = peerStore();
  const bool joined = event.kind == PeerEventKind::Joined;
  uint64_t seq = 0;
  if (joined) {
    seq = ++nextSeq_;
    joins_[peerId] = PendingJoin{seq};
  }
  // A join that fails before it told the handler leaves no pending entry: the
  // handler then hears of neither the join nor its leave.
  struct Pending {
    PeerManager* pm;
    const PeerId& id;
    uint64_t seq;
    ~Pending() {
      auto it = pm->joins_.find(id);
      if (seq != 0 && it != pm->joins_.end() && it->second.seq == seq && !it->second.told)
        pm->joins_.erase(it);
    }
  } pendingGuard{this, peerId, seq};

  if (joined && ravoMetadata) co_await onPeerMetadata(peerId);

  Connectedness state = Connectedness::NotConnected;
  PeerDirection direction = PeerDirection::UnknownDirection;
  if (joined) {
    state = Connectedness::Connected;
    direction = event.initiator ? PeerDirection::Outbound : PeerDirection::Inbound;
    const size_t inRelay = connectedPeers(RavoRelayCodec).first.size();
    // Only an inbound peer counts against the inbound cap: an outbound relay
    // peer is one the node's own connectivity has just dialled.
    if (!event.initiator && static_cast<int64_t>(inRelay) > inRelayPeersTarget &&
        hasPeer(store, peerId, RavoRelayCodec)) {
      RAVO_DEBUG("disconnecting relay peer because reached max num in-relay peers",
                 (peerId, shortLog(peerId)), (inRelayPeers, inRelay),
                 (inRelayPeersTarget, inRelayPeersTarget));
      co_await sw->disconnect(peerId);
    }
    // A `Left` that arrived while this join waited wins: the peer is gone, so
    // it is neither counted behind its IP nor written to the books. The handler
    // still hears of the join, then of the leave it held back.
    auto pending = joins_.find(peerId);
    if (pending == joins_.end() || pending->second.seq != seq) co_return;  // a newer join's
    if (pending->second.left) {
      joins_.erase(pending);
      tellConnectionChange(peerId, PeerEventKind::Joined);
      tellConnectionChange(peerId, PeerEventKind::Left);
      co_return;
    }
    pending->second.told = true;
    if (auto ip = getPeerIp(peerId)) {
      auto& list = ipTable[*ip];
      list.push_back(peerId);
      if (colocationLimit != 0 && static_cast<int64_t>(list.size()) > colocationLimit) {
        std::vector<PeerId> oldest(list.begin(), list.end() - colocationLimit);
        for (const auto& old : oldest) {
          RAVO_DEBUG("Pruning connection due to ip colocation", (peerId, shortLog(old)), (ip, *ip));
          disconnectDetached(old);
          dropPeer(old);
        }
      }
    }
    tellConnectionChange(peerId, PeerEventKind::Joined);
  } else {
    state = Connectedness::CanConnect;
    for (auto it = ipTable.begin(); it != ipTable.end(); ++it) {
      if (std::find(it->second.begin(), it->second.end(), peerId) == it->second.end()) continue;
      std::erase(it->second, peerId);
      if (it->second.empty()) ipTable.erase(it);
      break;
    }
    // A join still waiting has not told the handler yet; it tells both, in order.
    auto pending = joins_.find(peerId);
    if (pending != joins_.end() && !pending->second.told) {
      pending->second.left = true;
    } else {
      if (pending != joins_.end()) joins_.erase(pending);
      tellConnectionChange(peerId, PeerEventKind::Left);
    }
  }

  // A peer the node dropped stays out of the books and the storage until it
  // has left.
  if (dropped_.contains(peerId)) {
    if (!joined) dropped_.erase(peerId);
    co_return;
  }
  store.book<ConnectionBook>().set(peerId, state);
  store.book<DirectionBook>().set(peerId, direction);
  if (storage) {
    auto record = ravo::getPeer(store, peerId);
    if (!joined) record->disconnectTime = wallNow().value;
    insertOrReplace(*storage, *record);
  }
}

std::optional<std::string> PeerManager::getPeerIp(const PeerId& peerId) const {
  const auto& muxed = sw->connManager->muxed;
  auto it = muxed.find(peerId);
  if (it == muxed.end() || it->second.empty()) return std::nullopt;
  const auto& conn = it->second.front()->connection;
  if (!conn || conn->observedAddr.isErr()) return std::nullopt;
  return getHostname(conn->observedAddr.value());
}

Future<void, CancelOnly> PeerManager::pruneInRelayConns(int64_t amount) {
  if (amount <= 0) return Future<void, CancelOnly>::completedVoid();
  auto in = connectedPeers(RavoRelayCodec).first;
  const size_t n = std::min<size_t>(static_cast<size_t>(amount), in.size());
  for (size_t i = 0; i < n; ++i) {
    RAVO_TRACE("Pruning Peer", (Peer, fullId(in[i])));
    disconnectDetached(in[i]);
  }
  return Future<void, CancelOnly>::completedVoid();
}

void PeerManager::disconnectDetached(const PeerId& peerId) {
  detached_.add(logged(sw->disconnect(peerId), "disconnect"));
}

void PeerManager::dropPeer(const PeerId& peerId) {
  deletePeer(peerStore(), peerId);
  // Marked only while the peer is connected: its `Left` clears the mark.
  if (sw->connManager->contains(peerId)) dropped_.insert(peerId);
}

void PeerManager::tellConnectionChange(const PeerId& peerId, PeerEventKind kind) {
  if (!onConnectionChange) return;
  try {
    detached_.add(logged(onConnectionChange(peerId, kind), "connection change handler"));
  } catch (const CatchableError& e) {
    RAVO_ERROR("connection change handler failed", (error, e.msg()));
  }
}

}  // namespace ravo
