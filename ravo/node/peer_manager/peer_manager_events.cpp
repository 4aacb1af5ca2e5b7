#include "ravo/node/peer_manager/peer_manager.h"

#include <algorithm>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "libp2p/nameresolving/nameresolver.h"
#include "libp2p/source_address.h"
#include "ravo/node/peer_manager/metrics.h"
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

Future<void> PeerManager::weighRelayPlace(PeerId peerId) {
  Rc<PeerManager> self(this);
  auto pending = joins_.find(peerId);
  if (pending == joins_.end() || !pending->second.inbound || pending->second.left ||
      pending->second.relayPlaceWeighed || !hasPeer(peerStore(), peerId, RavoRelayCodec))
    co_return;
  pending->second.relayPlaceWeighed = true;
  const size_t inRelay = connectedPeers(RavoRelayCodec).first.size();
  if (static_cast<int64_t>(inRelay) > inRelayPeersTarget)
    co_await admitToFullRelayPlaces(peerId, inRelay);
}

Future<void> PeerManager::onPeerEvent(PeerId peerId, PeerEvent event) {
  Rc<PeerManager> self(this);
  // A join whose relay place could not be weighed yet is weighed now.
  if (event.kind == PeerEventKind::Identified) {
    co_await weighRelayPlace(peerId);
    co_return;
  }
  auto& store = peerStore();
  const bool joined = event.kind == PeerEventKind::Joined;
  uint64_t seq = 0;
  if (joined) {
    seq = ++nextSeq_;
    joins_[peerId] = PendingJoin{seq};
    joins_[peerId].inbound = !event.initiator;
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
    // Only an inbound peer counts against the inbound cap: an outbound relay
    // peer is one the node's own connectivity has just dialled.
    if (auto mine = joins_.find(peerId); mine != joins_.end() && mine->second.seq == seq)
      co_await weighRelayPlace(peerId);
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
    noteHowReached(peerId);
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
    leavingRelayPlaces_.erase(peerId);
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

const PeerManager::RelayPlaces::value_type* PeerManager::holdingTheMost(
    const RelayPlaces& places) const {
  auto newest = [this](const std::vector<PeerId>& list) {
    auto j = joins_.find(list.back());
    return j == joins_.end() ? uint64_t(0) : j->second.seq;
  };
  const RelayPlaces::value_type* most = nullptr;
  for (const auto& entry : places) {
    if (entry.second.empty()) continue;
    if (!most || entry.second.size() > most->second.size() ||
        (entry.second.size() == most->second.size() && newest(entry.second) > newest(most->second)))
      most = &entry;
  }
  return most;
}

std::string PeerManager::inboundSourceOf(const PeerId& peerId) const {
  const auto& muxed = sw->connManager->muxed;
  auto it = muxed.find(peerId);
  if (it == muxed.end() || it->second.empty()) return std::string(NoIpSource);
  for (const auto& muxer : it->second)
    if (muxer->connection && muxer->connection->transportDir == Direction::In)
      return sourceAddressOf(*muxer->connection);
  const auto& first = it->second.front()->connection;
  return first ? sourceAddressOf(*first) : std::string(NoIpSource);
}

PeerManager::RelayPlaces PeerManager::inRelayPlaces(const PeerId* except) const {
  std::vector<std::pair<uint64_t, PeerId>> joined;
  std::unordered_set<PeerId> counted;
  for (const auto& [id, muxers] : sw->connManager->muxed) {
    if ((except && id == *except) || leavingRelayPlaces_.contains(id)) continue;
    for (const auto& muxer : muxers) {
      if (muxer->connection->transportDir != Direction::In) continue;
      auto streams = muxer->getStreams();
      if (std::none_of(streams.begin(), streams.end(),
                       [](const Rc<Connection>& s) { return s->protocol == RavoRelayCodec; }))
        continue;
      if (counted.insert(id).second) {
        auto j = joins_.find(id);
        joined.emplace_back(j == joins_.end() ? 0 : j->second.seq, id);
      }
    }
  }
  std::sort(joined.begin(), joined.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  RelayPlaces places;
  for (const auto& [seq, id] : joined) places[inboundSourceOf(id)].push_back(id);
  return places;
}

void PeerManager::noteHowReached(const PeerId& peerId) {
  const auto& muxed = sw->connManager->muxed;
  auto it = muxed.find(peerId);
  if (it == muxed.end() || it->second.empty() || !it->second.front()->connection) return;
  const std::string source = sourceAddressOf(*it->second.front()->connection);
  if (source != NoIpSource) broughtBy_[peerId] = source;
}

void PeerManager::leaveRelayPlace(const PeerId& peerId) {
  leavingRelayPlaces_.insert(peerId);
  disconnectDetached(peerId);
}

Future<void> PeerManager::admitToFullRelayPlaces(PeerId peerId, size_t inRelay) {
  Rc<PeerManager> self(this);
  const RelayPlaces places = inRelayPlaces(&peerId);
  const std::string source = inboundSourceOf(peerId);
  auto own = places.find(source);
  const size_t held = own == places.end() ? 0 : own->second.size();
  const auto* most = holdingTheMost(places);
  if (most && held + 1 < most->second.size()) {
    const PeerId& victim = most->second.back();
    incCounter(inRelayPeersDisplaced());
    if (displacementsLogged_.first(most->first))
      RAVO_INFO(
          "Disconnecting the newest inbound relay peers of the address holding the most relay "
          "places for newcomers from addresses holding fewer",
          (address, most->first), (held, most->second.size()), (newcomer, source),
          (inRelayPeersTarget, inRelayPeersTarget));
    RAVO_DEBUG("displacing relay peer for a newcomer", (peerId, shortLog(victim)),
               (newcomer, shortLog(peerId)));
    leaveRelayPlace(victim);
    co_return;
  }
  RAVO_DEBUG("disconnecting relay peer because reached max num in-relay peers",
             (peerId, shortLog(peerId)), (inRelayPeers, inRelay),
             (inRelayPeersTarget, inRelayPeersTarget));
  co_await sw->disconnect(peerId);
}

Future<void, CancelOnly> PeerManager::pruneInRelayConns(int64_t amount) {
  if (amount <= 0) return Future<void, CancelOnly>::completedVoid();
  RelayPlaces places = inRelayPlaces(nullptr);
  for (int64_t i = 0; i < amount; ++i) {
    const auto* most = holdingTheMost(places);
    if (!most) break;
    auto& list = places[most->first];
    const PeerId victim = list.back();
    list.pop_back();
    RAVO_TRACE("Pruning Peer", (Peer, fullId(victim)));
    leaveRelayPlace(victim);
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
