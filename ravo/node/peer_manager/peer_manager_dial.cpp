/*
 * Brings peers into the peer store and turns them into connections or protocol streams, keeping
 * the record that decides when a failed peer may be tried again. Dialing for a protocol goes
 * through the dialPeer overloads, which end in one switch dial bounded by a timeout. Connecting
 * goes through connectPeer, which books success or failure in the store; canBeConnected reads
 * those books through calculateBackoff. The list functions start one connectPeer per peer and
 * count the successes, and the reconnect path runs them in the background after each peer's
 * remaining wait. Coroutines here hold a counted reference to the manager, so it outlives their
 * suspensions.
 */
#include "ravo/node/peer_manager/peer_manager.h"

#include <algorithm>
#include <limits>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "libp2p/source_address.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/peer_manager/peer_manager_shared.h"
#include "ravo/ravo_relay/codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

using namespace peer_manager_detail;

namespace {

// Walks an error and the errors it wraps.
template <class Error>
bool wraps(std::exception_ptr e) {
  // An exception_ptr can only be inspected by rethrowing it, so each round throws the current
  // error and lets the handlers sort it. The wanted class is tested before the general one,
  // otherwise a match deriving from CatchableError would be unwrapped and missed. The walk ends
  // with false at an error without a parent or at one that is not a CatchableError.
  while (e) {
    try {
      std::rethrow_exception(e);
    } catch (const Error&) {
      return true;
    } catch (const CatchableError& c) {
      e = c.parent();
    } catch (...) {
      return false;
    }
  }
  return false;
}

// A bounded label for a dial failure: the error's class, never its text (which
// carries addresses).
std::string outcomeOf(const std::exception_ptr& e) {
  // Looks through wrapped errors too, since the switch may report the full connection table inside
  // another error. connectPeer compares against this exact text, so the two must change together.
  if (wraps<TooManyConnectionsError>(e)) return "no free slot";
  return errorName(e);
}

}  // namespace

// ---- dialing, connecting and backoff ----

void PeerManager::addPeer(const RemotePeerInfo& peer, PeerOrigin origin, Opt<std::string> teller) {
  if (peer.peerId == sw->peerInfo->peerId) {
    RAVO_TRACE("skipping to manage our unmanageable self");
    return;
  }
  auto& store = peerStore();
  // Has to be read before the add below, after which a new peer would be held as well and could
  // not be told from an old one.
  const bool known = store.held.contains(peer.peerId);
  const auto dropped = ravo::addPeer(store, peer, origin);
  if (dropped.total() > 0) {
    countDropped(dropped);
    if (droppedLogged_.first(toString(peer.peerId)))
      RAVO_INFO("Dropping what a peer's record holds beyond what is kept of a peer",
                (peerId, shortLog(peer.peerId)), (origin, origin), (addresses, dropped.addrs),
                (protocols, dropped.protos));
  }
  RAVO_TRACE("Adding peer to manager", (peerId, shortLog(peer.peerId)),
             (addresses, addrTexts(peer.addrs)), (origin, origin));
  incGauge(totalUniquePeers());
  // Only a peer new to the store: one already held keeps its place (connected,
  // queued under its own address, or the host's), so that a teller cannot
  // charge the peers others told of, or the host's, to itself and then
  // forget them with its own fresh keys.
  if (teller.isOk() && !known && !sw->connManager->contains(peer.peerId)) {
    // Copied because the teller's string is moved away on the next line.
    const std::string source = teller.value();
    store.cleanupHeardOf(peer.peerId, std::move(teller.value()));
    // Checked again because the cleanup may have forgotten this very peer; an entry is written
    // only for a peer still held and a source that names someone.
    if (store.held.contains(peer.peerId) && !source.empty() && source != NoIpSource)
      broughtBy_[peer.peerId] = source;
  }
  // A store of capacity 0 forgets it at once, and keeps no row of it.
  if (!storage || !store.held.contains(peer.peerId)) return;
  // What the books now hold, not the caller's record: an already managed peer
  // keeps its stored key and state.
  auto merged = ravo::getPeer(store, peer.peerId);
  // The stored row says NotConnected whatever the books hold now, because a live connection does
  // not survive a restart.
  merged->connectedness = Connectedness::NotConnected;
  insertOrReplace(*storage, *merged);
}

// The other dialPeer overloads end here. Self, the relay protocol, a time-out and a failed dial
// all give nullopt, with the cause only in the log. The last argument is accepted but unused, so a
// caller's source has no effect on this path. Neither failure counts nor backoff are touched,
// unlike in connectPeer.
Future<std::optional<Rc<Connection>>, CancelOnly> PeerManager::dialPeer(
    PeerId peerId, std::vector<MultiAddress> addrs, std::string proto, Duration dialTimeout,
    std::string) {
  Rc<PeerManager> self(this);
  if (peerId == sw->peerInfo->peerId) {
    RAVO_ERROR("could not dial self");
    co_return std::nullopt;
  }
  if (proto == RavoRelayCodec) {
    RAVO_ERROR("dial shall not be used to connect to relays");
    co_return std::nullopt;
  }
  RAVO_TRACE("Dialing peer", (wireAddr, addrTexts(addrs)), (peerId, shortLog(peerId)),
             (proto, proto));
  auto dial = sw->dial(peerId, std::move(addrs), proto);
  // On time-out the dial is cancelled and awaited before the answer comes.
  const bool inTime = co_await withTimeout(dial, dialTimeout);
  std::string reason = "timed out";
  // The value may be read only from a completed future; a dial that timed out or failed falls
  // through to the log line.
  if (inTime && dial.completed()) co_return std::optional<Rc<Connection>>(dial.value());
  if (inTime && dial.failed()) reason = errorMsg(dial.error());
  RAVO_TRACE("Dialing peer failed", (peerId, shortLog(peerId)), (reason, reason), (proto, proto));
  co_return std::nullopt;
}

Future<std::optional<Rc<Connection>>, CancelOnly> PeerManager::dialPeer(Rc<RemotePeerInfo> peer,
                                                                        std::string proto,
                                                                        Duration dialTimeout,
                                                                        std::string source) {
  // The test includes the protocol, so a peer already held but not known for this protocol is
  // added again, which merges the given record into the store.
  if (!hasPeer(peerStore(), peer->peerId, proto)) {
    RAVO_TRACE("Adding newly dialed peer to manager", (peerId, fullId(peer->peerId)),
               (address, firstAddr(*peer)), (proto, proto));
    addPeer(*peer, PeerOrigin::UnknownOrigin);
  }
  return dialPeer(peer->peerId, peer->addrs, std::move(proto), dialTimeout, std::move(source));
}

Future<std::optional<Rc<Connection>>, CancelOnly> PeerManager::dialPeer(PeerId peerId,
                                                                        std::string proto,
                                                                        Duration dialTimeout,
                                                                        std::string source) {
  // Dials with the addresses the store has at this moment, for callers that know only the id.
  auto addrs = peerStore().book<AddressBook>()[peerId];
  return dialPeer(std::move(peerId), std::move(addrs), std::move(proto), dialTimeout,
                  std::move(source));
}

// Connects without opening a stream for a protocol, and books the result. True means connected
// within the timeout; self, a time-out and a failure all give false.
Future<bool, CancelOnly> PeerManager::connectPeer(Rc<RemotePeerInfo> peer, Duration dialTimeout,
                                                  std::string source) {
  Rc<PeerManager> self(this);
  const PeerId id = peer->peerId;
  if (id == sw->peerInfo->peerId) co_return false;
  auto& store = peerStore();
  if (!peerExists(store, id)) addPeer(*peer, PeerOrigin::UnknownOrigin);
  // A source other than the default marks the peer as the host's. Only a held peer is marked, so
  // one the store forgot at once leaves no entry behind.
  if (source != DefaultDialSource && store.held.contains(id)) hostPeers_.insert(id);
  auto& failures = store.book<NumberFailedConnBook>();
  RAVO_TRACE("Connecting to peer", (wireAddr, addrTexts(peer->addrs)), (peerId, shortLog(id)),
             (failedAttempts, failures[id]));
  auto connect = sw->connect(id, peer->addrs, false, true, Direction::Out);
  const bool inTime = co_await withTimeout(connect, dialTimeout);
  if (inTime && connect.completed()) {
    incCounter(peersDials(), {"successful"});
    incCounter(nodeConnsInitiated(), {source});
    // Clearing the count is enough to lift the backoff: canBeConnected returns true on zero before
    // it looks at the time of the last failure.
    failures.set(id, 0);
    co_return true;
  }
  // Two strings on purpose: the reason carries the full error text for the log, the outcome is the
  // bounded label for the metric.
  std::string reason = "timed out", outcome = "timed out";
  if (inTime) {
    reason = errorMsg(connect.error());
    outcome = outcomeOf(connect.error());
  }
  // No free outgoing slot says nothing about the peer: no failure is booked.
  // Nor for a peer the store forgot while the dial ran (past its capacity, or
  // pruned): its failure books would hold it again, outside the queue of
  // disconnected peers that the capacity bounds.
  if (outcome != "no free slot" && store.held.contains(id)) {
    // The count is read after the wait, not before, so a failure booked meanwhile by another
    // attempt on the same peer is not overwritten.
    failures.set(id, failures[id] + 1);
    store.book<LastFailedConnBook>().set(id, wallNow());
    // This state also makes reconnectPeers pass the peer over.
    store.book<ConnectionBook>().set(id, Connectedness::CannotConnect);
  }
  RAVO_TRACE("Connecting peer failed", (peerId, shortLog(id)), (reason, reason),
             (failedAttempts, failures[id]));
  incCounter(peersDials(), {outcome});
  co_return false;
}

// The wait is the initial value multiplied by the factor once for each failure after the first.
// With initial 120, factor 4 and 3 failures: 120, then 480, then 1920 seconds. No failures means
// no wait.
Duration PeerManager::calculateBackoff(int64_t initialBackoffInSec, int64_t backoffFactor,
                                       int64_t failedAttempts) {
  if (failedAttempts <= 0) return seconds(0);
  // Saturates long before seconds() would leave 64 bits of nanoseconds.
  constexpr int64_t kCap = std::numeric_limits<int64_t>::max() / 1000000000;
  int64_t secs = initialBackoffInSec;
  // Reaching the cap ends the loop, so a huge failure count costs few rounds when the factor is
  // above one. A product too big for 64 bits is replaced by the cap.
  for (int64_t i = 1; i < failedAttempts && secs < kCap; ++i)
    if (__builtin_mul_overflow(secs, backoffFactor, &secs)) secs = kCap;
  // The last product can pass the cap without overflowing, so it is clamped before the conversion
  // to nanoseconds.
  return seconds(std::clamp<int64_t>(secs, -kCap, kCap));
}

// Empty both for a peer given by the host and for one with no recorded teller; callers cannot tell
// the two apart.
std::string PeerManager::broughtBy(const PeerId& peerId) const {
  if (givenByHost(peerId)) return {};
  auto it = broughtBy_.find(peerId);
  return it == broughtBy_.end() ? std::string() : it->second;
}

bool PeerManager::canBeConnected(const PeerId& peerId) {
  auto& store = peerStore();
  const int64_t failed = store.book<NumberFailedConnBook>()[peerId];
  if (failed == 0) return true;
  // At the limit the elapsed time no longer matters: the peer stays refused until its failure
  // count is lowered, as a successful connectPeer does.
  if (failed >= maxFailedAttempts) return false;
  const int64_t backoff = seconds(calculateBackoff(initialBackoffInSec, backoffFactor, failed));
  // Both sides are whole seconds and the boundary counts as ready: a failure at 1000 with a
  // backoff of 480 allows a new try from 1480 on.
  return wallNow().value >= store.book<LastFailedConnBook>()[peerId].value + backoff;
}

// ---- node lists, reconnecting, disconnecting ----

Future<size_t, CancelOnly> PeerManager::connectAll(std::vector<Rc<RemotePeerInfo>> peers,
                                                   Duration dialTimeout, std::string source) {
  Rc<PeerManager> self(this);
  std::vector<Future<bool, CancelOnly>> attempts;
  attempts.reserve(peers.size());
  // Every attempt is started before the first wait, so they overlap and a slow peer does not hold
  // back the others.
  for (const auto& p : peers) attempts.push_back(connectPeer(p, dialTimeout, source));
  std::vector<FutureBaseRef> all(attempts.begin(), attempts.end());
  co_await allFutures(all);
  size_t connected = 0;
  for (const auto& a : attempts) {
    // A cancelled attempt is passed on as cancellation instead of being counted as a peer that did
    // not connect.
    if (a.cancelled()) throw CancelledError();
    if (a.completed() && a.value()) ++connected;
  }
  co_return connected;
}

Future<void, CancelOnly> PeerManager::connectToNodes(std::vector<Rc<RemotePeerInfo>> nodes,
                                                     Duration dialTimeout, std::string source) {
  Rc<PeerManager> self(this);
  if (nodes.empty()) co_return;
  RAVO_INFO("Dialing multiple peers", (numOfPeers, nodes.size()), (nodes, idTexts(nodes)));
  // Taken before the list is moved into connectAll, as the closing log line still needs it.
  const size_t attempted = nodes.size();
  auto attempts = connectAll(std::move(nodes), dialTimeout, std::move(source));
  const size_t connected = co_await attempts;
  RAVO_INFO("Finished dialing multiple peers", (successfulConns, connected),
            (attempted, attempted));
}

Future<void, CancelOnly> PeerManager::connectToNodes(std::vector<std::string> nodes,
                                                     Duration dialTimeout, std::string source) {
  RAVO_LOG_TOPICS("");
  Rc<PeerManager> self(this);
  if (nodes.empty()) co_return;
  RAVO_INFO("Dialing multiple peers", (numOfPeers, nodes.size()), (nodes, nodes));
  std::vector<Rc<RemotePeerInfo>> parsed;
  for (const auto& text : nodes) {
    auto peer = parsePeerInfo(std::string_view(text));
    // A bad entry is skipped and the rest are still dialed. It stays in the attempted figure:
    // three texts with one unreadable dial two peers and report three attempted.
    if (peer.isErr()) {
      RAVO_ERROR("Couldn't parse node info", (error, peer.error()));
      continue;
    }
    parsed.push_back(peer.value());
  }
  auto attempts = connectAll(std::move(parsed), dialTimeout, std::move(source));
  const size_t connected = co_await attempts;
  RAVO_INFO("Finished dialing multiple peers", (successfulConns, connected),
            (attempted, nodes.size()));
}

// Only plans the redials. The returned future is already complete, while the waiting and dialing
// go on in a task handed to loops_.
Future<void, CancelOnly> PeerManager::reconnectPeers(std::string proto, Duration backoffTime) {
  RAVO_DEBUG("Reconnecting peers", (proto, proto));
  std::vector<Rc<RemotePeerInfo>> due;
  std::vector<Duration> waits;
  const int64_t nowSecs = wallNow().value;
  for (auto& peer : peers(peerStore(), protocolMatcher(proto))) {
    if (peer->connectedness == Connectedness::CannotConnect) {
      RAVO_ERROR("Not reconnecting to unreachable or non-existing peer",
                 (peerId, shortLog(peer->peerId)));
      continue;
    }
    // Only what is left of the backoff since the peer's stored disconnection.
    Duration wait = backoffTime - seconds(std::max<int64_t>(0, nowSecs - peer->disconnectTime));
    // With a backoff of 300 seconds, a peer gone for 100 waits 200 more; one gone for 400 gets a
    // negative wait and is dialed at once. The lower bound of zero above keeps a disconnect time
    // ahead of the clock from stretching the wait past the backoff.
    if (wait > seconds(0))
      RAVO_DEBUG("Backing off before reconnect", (peerId, shortLog(peer->peerId)),
                 (backoffTime, toString(wait)));
    // The two lists are matched by index in reconnectAll, so they must grow together. The peer is
    // moved out here and may not be used later in the round.
    due.push_back(std::move(peer));
    waits.push_back(wait);
  }
  if (!due.empty()) loops_.add(logged(reconnectAll(std::move(due), std::move(waits)), "reconnect"));
  return Future<void, CancelOnly>::completedVoid();
}

Future<void, CancelOnly> PeerManager::reconnectAll(std::vector<Rc<RemotePeerInfo>> peers,
                                                   std::vector<Duration> waits) {
  Rc<PeerManager> self(this);
  std::vector<Future<void, CancelOnly>> redials;
  for (size_t i = 0; i < peers.size(); ++i) redials.push_back(reconnectOne(peers[i], waits[i]));
  std::vector<FutureBaseRef> all(redials.begin(), redials.end());
  auto done = allFutures(all);
  co_await awaitFinished(done);
  // Cancelling the group has to reach the redials themselves: each is cancelled and awaited before
  // the cancellation is passed on, so none goes on sleeping or dialing afterwards.
  if (done.cancelled()) {
    for (auto& r : redials) co_await cancelAndWait(r);
    throw CancelledError();
  }
}

Future<void, CancelOnly> PeerManager::reconnectOne(Rc<RemotePeerInfo> peer, Duration wait) {
  Rc<PeerManager> self(this);
  // The sleep sits in each peer's own coroutine, so one long backoff does not delay peers that are
  // due sooner.
  if (wait > seconds(0)) co_await sleepAsync(wait);
  std::vector<Rc<RemotePeerInfo>> one{peer};
  // The default source keeps connectPeer from marking a redialed peer as one of the host's.
  auto dialed = connectToNodes(std::move(one), DefaultDialTimeout, std::string(DefaultDialSource));
  co_await dialed;
}

Future<void, CancelOnly> PeerManager::disconnectNode(PeerId peerId) {
  return sw->disconnect(std::move(peerId));
}

Future<void, CancelOnly> PeerManager::disconnectAllPeers() {
  Rc<PeerManager> self(this);
  auto [in, out] = connectedPeers();
  in.insert(in.end(), out.begin(), out.end());
  std::vector<Future<void, CancelOnly>> drops;
  // Works on the merged list of inbound and outbound ids and starts all the disconnects before
  // waiting for them together.
  for (const auto& id : in) drops.push_back(disconnectNode(id));
  std::vector<FutureBaseRef> all(drops.begin(), drops.end());
  co_await allFutures(all);
}

// ---- protocol streams ----

Future<Result<Rc<Connection>, std::string>, CancelOnly> PeerManager::getStreamByPeerIdAndProtocol(
    PeerId peerId, std::string proto) {
  Rc<PeerManager> self(this);
  const auto& muxed = sw->connManager->muxed;
  // The iterator is used only up to the first suspension; connections may come and go after that,
  // so it must not be used past the dial below.
  auto it = muxed.find(peerId);
  if (it == muxed.end())
    co_return Result<Rc<Connection>, std::string>(
        err("peerId not found in connManager: " + fullId(peerId)));
  for (const auto& muxer : it->second)
    for (const auto& stream : muxer->getStreams())
      if (stream->protocol == proto && !stream->isClosed && !stream->isClosedRemotely)
        co_return Result<Rc<Connection>, std::string>(ok(stream));
  // A new stream on a connection the peer has, never a new connection: a
  // peer whose connections went while this waited has left, and is not
  // dialled for a stream it did not ask for.
  const auto noStream = [&] {
    return Result<Rc<Connection>, std::string>(
        err("getStreamByPeerIdProto no connection to peer: " + fullId(peerId)));
  };
  // Tested after the search, so an open relay stream is still handed out and only opening a new
  // one is refused.
  if (proto == RavoRelayCodec) {
    RAVO_ERROR("dial shall not be used to connect to relays");
    co_return noStream();
  }
  // Dials by id without addresses, which is what confines it to a connection the peer already has.
  auto opening = sw->dial(peerId, proto);
  const bool inTime = co_await withTimeout(opening, DefaultDialTimeout);
  // A time-out and a failed dial give the same error text; the underlying reason is dropped.
  if (!inTime || !opening.completed()) co_return noStream();
  co_return Result<Rc<Connection>, std::string>(ok(opening.value()));
}

}  // namespace ravo
