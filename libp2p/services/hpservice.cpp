/*
 * Tries to replace incoming relayed connections with direct ones, and starts or stops the auto
 * relay service as the node's reachability changes. A joining peer gets a place from `places_` at
 * once or waits in `line_`; with a place, `attempt` runs `upgrade`, which dials the peer's public
 * addresses and, failing that, runs the hole-punch exchange. An attempt that ends of itself gives
 * its place back and calls `offerPlaces`, which starts the next waiters. `running_` mirrors the
 * attempts that hold places, so that the choice among waiters can weigh what each source already
 * has.
 */
#include "libp2p/services/hpservice.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "libp2p/multicodec.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/connectivity/dcutr/server.h"
#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/source_address.h"
#include "libp2p/wire.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p hpservice");

Counter& holePunchAttemptsRefused() {
  static std::shared_ptr<Counter> counter = newCounter(
      "libp2p_hole_punch_attempts_refused",
      "hole-punch attempts not started because the peer, its source address or all peers held "
      "their attempts",
      {"reason"});
  return *counter;
}

Counter& holePunchAttemptsCut() {
  static std::shared_ptr<Counter> counter = newCounter(
      "libp2p_hole_punch_attempts_cut",
      "hole-punch attempts ended before they finished: their relayed connection closed (left) or "
      "their time ran out (deadline)",
      {"reason"});
  return *counter;
}

Counter& holePunchAttemptsWaited() {
  static std::shared_ptr<Counter> counter = newCounter(
      "libp2p_hole_punch_attempts_waited",
      "relayed peers that found no hole-punch place and waited for one, because their relay "
      "address (address_share) or all peers (full) held the places",
      {"reason"});
  return *counter;
}

namespace {
// Calling each accessor at load creates its counter, so that it exists before the first event is
// counted.
const DeclareAtLoad declared{[] {
  holePunchAttemptsRefused();
  holePunchAttemptsCut();
  holePunchAttemptsWaited();
}};

// The incoming relayed connection an attempt would upgrade, or null when the
// peer has a direct connection, none, or only relayed ones we dialled.
Rc<Connection> upgradable(const Switch& sw, const PeerId& peerId) {
  auto conns = sw.connManager->getConnections();
  auto it = conns.find(peerId);
  if (it == conns.end()) return nullptr;
  Rc<Connection> relayedConn;
  for (const auto& m : it->second) {
    // One direct connection settles the answer even when a relayed one was found earlier, so the
    // loop does not stop at its first match.
    if (!relay::isRelayed(m->connection)) return nullptr;
    if (!relayedConn && m->connection->transportDir == Direction::In && !m->connection->closed())
      relayedConn = m->connection;
  }
  return relayedConn;
}
}  // namespace

// Returns null when the peer is in line, or else the reason it was turned away, which `refused`
// uses as the counter's label. A peer already waiting keeps its position and is not counted twice.
const char* HolePunchLine::add(const PeerId& peer, const std::string& relay) {
  if (byPeer_.contains(peer)) return nullptr;
  if (waiting_.size() >= total_) return "line";
  size_t& here = perRelayCount_[relay];
  if (here >= perRelay_) {
    // The lookup above creates a zero count for a new relay. With a per-relay limit of zero that
    // entry must go again, because `perRelayCount_` keeps only relays with somebody waiting.
    if (here == 0) perRelayCount_.erase(relay);
    return "address_line";
  }
  ++here;
  // The map remembers the entry's position, so that `remove` needs no search. This relies on
  // positions staying valid while other entries come and go.
  byPeer_.emplace(peer, waiting_.insert(waiting_.end(), Entry{peer, relay}));
  return nullptr;
}

void HolePunchLine::remove(const PeerId& peer) {
  auto it = byPeer_.find(peer);
  // The leave handler calls this for peers that may never have waited, so an unknown peer is
  // simply ignored.
  if (it == byPeer_.end()) return;
  auto count = perRelayCount_.find(it->second->relay);
  if (--count->second == 0) perRelayCount_.erase(count);
  // The entry goes only after its relay has been read for the count, and the map item that holds
  // its position goes last.
  waiting_.erase(it->second);
  byPeer_.erase(it);
}

size_t HolePunchLine::waitingAt(const std::string& relay) const {
  auto it = perRelayCount_.find(relay);
  return it == perRelayCount_.end() ? 0 : it->second;
}

// Takes out the waiter with the smallest pair of places held at its relay and places held there by
// its own source. Say A waits at relay X with 2 held, then B and C at relay Y with 1 held, by B's
// source. A leads with (2, 0), B beats it with (1, 1), and C wins with (1, 0). Relays without room
// are passed over, so the oldest waiter may stay in line.
std::optional<HolePunchLine::Waiter> HolePunchLine::take(
    const std::function<bool(const std::string& relay)>& hasRoom, const Held& held,
    const SourceOf& sourceOf) {
  // The line is oldest first, so the first of equals is the earliest come.
  auto best = waiting_.end();
  std::string bestSource;
  std::pair<size_t, size_t> bestHeld;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (!hasRoom(it->relay)) continue;
    const size_t atRelay = held(it->relay, "");
    // A busier relay cannot win whatever its source holds, so the source lookup is spared. Equal
    // relays go on, because the second number decides between them.
    if (best != waiting_.end() && atRelay > bestHeld.first) continue;
    std::string source = sourceOf(it->peer);
    const std::pair<size_t, size_t> weight{atRelay, held(it->relay, source)};
    // The strict comparison leaves a tie with the earlier waiter. `bestHeld` means nothing until a
    // first candidate has been set, hence the separate test.
    if (best == waiting_.end() || weight < bestHeld) {
      best = it;
      bestHeld = weight;
      bestSource = std::move(source);
    }
  }
  if (best == waiting_.end()) return std::nullopt;
  // Copied before the removal, which erases the entry `best` points at.
  Waiter out{best->peer, best->relay, std::move(bestSource)};
  remove(out.peer);
  return out;
}

bool hasDirectConnection(const Switch& sw, const PeerId& peerId) {
  auto conns = sw.connManager->getConnections();
  auto it = conns.find(peerId);
  if (it == conns.end()) return false;
  for (const auto& m : it->second)
    if (!relay::isRelayed(m->connection)) return true;
  return false;
}

Rc<HPService> HPService::make(Rc<ReachabilityService> autonatService,
                              Rc<AutoRelayService> autoRelayService, LoopClock clock) {
  auto s = makeRc<HPService>();
  s->autonatService = std::move(autonatService);
  s->autoRelayService = std::move(autoRelayService);
  s->clock = clock;
  // The exchange is held as a replaceable function; by default each call makes its own DCUtR
  // client.
  s->holePunch = [clock](Rc<Switch> sw, PeerId peerId, std::vector<MultiAddress> addrs) {
    auto client = dcutr::DcutrClient::make(dcutr::DefaultConnectTimeout,
                                           dcutr::DefaultMaxDialableAddrs, clock);
    return client->startSync(std::move(sw), std::move(peerId), std::move(addrs));
  };
  return s;
}

Future<bool, Raises<CancelledError, LPError>> HPService::setup(Rc<Switch> sw) {
  Rc<HPService> self(this);
  const bool hasBeenSetup = co_await Service::setup(sw);
  if (!hasBeenSetup) co_return false;
  const bool autonatSetup = co_await autonatService->setup(sw);
  if (!autonatSetup) co_return false;
  // A failed mount is logged and setup goes on: the handlers registered below do not depend on it.
  try {
    sw->mount(dcutr::Dcutr::make(sw, dcutr::DefaultConnectTimeout, dcutr::DefaultMaxDialableAddrs,
                                 clock));
  } catch (const LPError& e) {
    RAVO_ERROR("Failed to mount Dcutr", (description, std::string(e.what())));
  }
  // Both handlers go at `stop`, so plain pointers to the switch do.
  Switch* s = sw.get();
  newConnectedPeerHandler_ = PeerEventHandler([self, s](PeerId peerId, PeerEvent) {
    self->newConnectedPeer(Rc<Switch>(s), peerId);
    return Future<void>::completedVoid();
  });
  sw->connManager->addPeerEventHandler(newConnectedPeerHandler_, PeerEventKind::Joined);
  // A peer that leaves gives up its position at once, so that it does not use up the line's
  // limits.
  leftHandler_ = PeerEventHandler([self](PeerId peerId, PeerEvent) {
    self->line_.remove(peerId);
    return Future<void>::completedVoid();
  });
  sw->connManager->addPeerEventHandler(leftHandler_, PeerEventKind::Left);
  HPService* me = this;
  autonatService->statusAndConfidenceHandler(
      [me, s](NetworkReachability r, Opt<double>) -> Future<void> {
        return me->onNewStatus(Rc<Switch>(s), r);
      });
  co_return true;
}

Future<void, Raises<CancelledError, LPError>> HPService::run(Rc<Switch> sw) {
  return autonatService->run(std::move(sw));
}

Future<bool, CancelOnly> HPService::stop(Rc<Switch> sw) {
  Rc<HPService> self(this);
  const bool hasBeenStopped = co_await Service::stop(sw);
  if (!hasBeenStopped) co_return false;
  // Setup may have returned before it registered the handlers, and then there is nothing to
  // remove. Both are registered together, so one test covers the two.
  if (newConnectedPeerHandler_) {
    sw->connManager->removePeerEventHandler(newConnectedPeerHandler_, PeerEventKind::Joined);
    newConnectedPeerHandler_ = {};
    sw->connManager->removePeerEventHandler(leftHandler_, PeerEventKind::Left);
    leftHandler_ = {};
  }
  // Emptied before the attempts are cancelled, so that one finishing meanwhile finds nobody to
  // start.
  line_ = HolePunchLine(HolePunchWaitingPerRelayAddress, MaxHolePunchWaiting);
  // The callback holds plain pointers to the switch and this service, so it is detached before the
  // waits below; no later status can start the auto relay service again.
  autonatService->statusAndConfidenceHandler({});
  co_await attempts_.cancelAndWaitAll();
  co_await autonatService->stop(sw);
  // The auto relay service is set up only after a not-reachable status, so it may never have been
  // in use.
  if (autoRelayService->inUse) co_await autoRelayService->stop(sw);
  co_return true;
}

Future<void, CancelOnly> HPService::onNewStatus(Rc<Switch> sw, NetworkReachability r) {
  Rc<HPService> self(this);
  if (r == NetworkReachability::NotReachable && !autoRelayService->isRunning()) {
    auto started = autoRelayService->setup(sw);
    // Waiting without rethrowing lets the transports below learn the new status even when the
    // setup failed; only a cancellation is passed on.
    co_await awaitFinished(started);
    if (started.cancelled()) throw CancelledError();
  } else if (r == NetworkReachability::Reachable && autoRelayService->isRunning()) {
    co_await autoRelayService->stop(sw);
  }
  for (const auto& t : sw->transports) t->networkReachability = r;
}

void HPService::newConnectedPeer(const Rc<Switch>& sw, const PeerId& peerId) {
  if (!inUse) return;
  if (!sw->connManager->getConnections().contains(peerId)) {
    RAVO_DEBUG("Hole punching failed during dcutr",
               (description, "no connection to " + shortLog(peerId)));
    return;
  }
  // Nothing to upgrade: a direct connection, or only relayed ones we dialled.
  Rc<Connection> relayedConn = upgradable(*sw, peerId);
  if (!relayedConn) return;
  const std::string source = sourceAddressOf(*relayedConn);
  // With nobody waiting, the place is the newcomer's if there is one;
  // otherwise it joins the line, whose order says who is next.
  if (line_.size() == 0) {
    // Tried directly only when nobody waits; otherwise a newcomer could overtake the line.
    auto place = places_->acquire(peerId, source);
    if (place.slot) {
      start(sw, peerId, relayedConn, std::move(*place.slot));
      return;
    }
    // The peer's own share is used up, so waiting for others to finish would not help it. Any
    // other refusal may pass, and the peer goes on to the line.
    if (std::string_view(place.refused) == "peer_share") {
      refused(place.refused, source, peerId);
      return;
    }
  }
  if (const char* full = line_.add(peerId, source)) {
    refused(full, source, peerId);
    return;
  }
  // A newcomer can start at once even behind others. If the earlier waiters' relay is at its limit
  // while the newcomer's has room and the total is not reached, `take` skips them and picks the
  // newcomer.
  offerPlaces(sw);
  if (line_.contains(peerId))
    waits(places_->heldFrom(source) >= HolePunchAttemptsPerRelayAddress ? "address_share" : "full",
          source, peerId);
}

void HPService::start(const Rc<Switch>& sw, const PeerId& peerId, Rc<Connection> relayedConn,
                      InboundSlots::Slot place) {
  // The entry is made first because the attempt is given its position and erases it at the end.
  // List iterators stay valid while other attempts come and go.
  running_.push_front(Running{peerId, sourceAddressOf(*relayedConn)});
  attempts_.add(attempt(sw, peerId, std::move(relayedConn), std::move(place), running_.begin()));
}

// Starts waiters until none can be given a place. Each round takes one peer out of the line,
// whether or not it starts, so the loop ends.
void HPService::offerPlaces(const Rc<Switch>& sw) {
  if (!inUse) return;
  auto hasRoom = [this](const std::string& relay) {
    return places_->inUse() < MaxHolePunchAttempts &&
           places_->heldFrom(relay) < HolePunchAttemptsPerRelayAddress;
  };
  auto sourceOf = [this, &sw](const PeerId& peer) { return ownSourceOf(*sw, peer); };
  while (true) {
    // Counted afresh each round, because `start` adds to `running_` and the next choice has to see
    // it.
    std::map<std::pair<std::string, std::string>, size_t> bySource;
    for (const auto& r : running_) ++bySource[{r.relay, ownSourceOf(*sw, r.peer)}];
    auto held = [&](const std::string& relay, const std::string& source) -> size_t {
      // An empty source asks for all places held at the relay address, whoever holds them.
      if (source.empty()) return places_->heldFrom(relay);
      auto it = bySource.find({relay, source});
      return it == bySource.end() ? 0 : it->second;
    };
    auto next = line_.take(hasRoom, held, sourceOf);
    if (!next) return;
    // It may have left, or got a direct connection, while it waited.
    Rc<Connection> relayedConn = upgradable(*sw, next->peer);
    // The peer may also have come back through another relay. Its waiting was counted against the
    // old address, so it is dropped rather than started under the new one.
    if (!relayedConn || sourceAddressOf(*relayedConn) != next->relay) continue;
    auto place = places_->acquire(next->peer, next->relay);
    // `take` has already removed the peer, so a refusal here drops it from the line.
    if (!place.slot) continue;
    start(sw, next->peer, relayedConn, std::move(*place.slot));
  }
}

bool HPService::isAttempting(const PeerId& peerId) const {
  return std::any_of(running_.begin(), running_.end(),
                     [&](const Running& r) { return r.peer == peerId; });
}

// The first public address in the peer's book that is not a relayed one stands for its source.
// Peers without such an address share `NoIpSource`, so their attempts are weighed together.
std::string HPService::ownSourceOf(const Switch& sw, const PeerId& peerId) const {
  for (const auto& a : sw.peerStore->book<AddressBook>()[peerId]) {
    auto circuit = a.contains(codec("p2p-circuit"));
    if ((circuit.isOk() && circuit.value()) || !isPublicMA(a)) continue;
    return sourceAddressOf(some(a));
  }
  return std::string(NoIpSource);
}

// `place` and the entry in `running_` are given back however the attempt
// ends; the line is offered the place only when it ends of itself, not when
// the service stops.
Future<void, Raises<>> HPService::attempt(Rc<Switch> sw, PeerId peerId, Rc<Connection> relayedConn,
                                          InboundSlots::Slot place,
                                          std::list<Running>::iterator running) {
  Rc<HPService> self(this);
  // Returns the place and the list entry on every way out, exceptions included. `place` also
  // serves as the flag: once it is reset, the destructor's second call does nothing, so the entry
  // is erased exactly once. It refers to the service's own list, which `self`, declared earlier
  // and so destroyed later, keeps alive.
  struct Held {
    std::list<Running>& all;
    std::list<Running>::iterator mine;
    std::optional<InboundSlots::Slot> place;
    ~Held() { giveBack(); }
    void giveBack() {
      if (!place) return;
      place.reset();
      all.erase(mine);
    }
  } held{running_, running, std::move(place)};
  auto upgrading = upgrade(sw, peerId);
  // Nothing is left to upgrade once the relayed connection has closed.
  auto gone = relayedConn->join();
  auto ended = race(FutureBaseRef(upgrading), FutureBaseRef(gone));
  auto inTime = finishedWithin(clock, FutureBaseRef(ended), HolePunchAttemptTimeout);
  co_await awaitFinished(inTime);
  // Read before `gone` is cancelled on the next line, since a cancelled future may count as
  // finished too and would make a deadline look like a departure.
  const char* reason = gone.finished() ? "left" : "deadline";
  if (!gone.finished()) cancelSoon(baseOf(gone));
  if (!upgrading.finished()) {
    // The upgrade has to end before the place is given back, or a new attempt could run beside it
    // and exceed the limit. If this attempt was itself cancelled, it throws without counting a cut
    // or offering the place.
    co_await cancelAndWait(FutureBaseRef(upgrading));
    if (inTime.cancelled()) throw CancelledError();
    incCounter(holePunchAttemptsCut(), {reason});
    RAVO_DEBUG("Hole-punch attempt ended before it finished", (peerId, shortLog(peerId)),
               (reason, std::string(reason)));
    held.giveBack();
    offerPlaces(sw);
    co_return;
  }
  if (inTime.cancelled() || upgrading.cancelled()) throw CancelledError();
  // Given back before the relayed connection is closed: that step sleeps first, and the next
  // waiter need not wait for it.
  held.giveBack();
  offerPlaces(sw);
  if (upgrading.value()) co_await closeRelayConn(sw, peerId, relayedConn);
}

// True means that a direct dial worked or the exchange finished without error. The second does not
// prove a direct connection, which is why `closeRelayConn` checks for one itself.
Future<bool, CancelOnly> HPService::upgrade(Rc<Switch> sw, PeerId peerId) {
  Rc<HPService> self(this);
  if (co_await tryStartingDirectConn(sw, peerId)) co_return true;
  std::vector<MultiAddress> natAddrs = dcutr::ourAddrsOf(*sw);
  auto synced = holePunch(sw, peerId, std::move(natAddrs));
  co_await awaitFinished(synced);
  if (synced.cancelled()) throw CancelledError();
  if (synced.failed()) {
    RAVO_DEBUG("Hole punching failed during dcutr", (description, errorMsg(synced.error())));
    co_return false;
  }
  co_return true;
}

void HPService::refused(const char* reason, const std::string& source, const PeerId& peer) {
  incCounter(holePunchAttemptsRefused(), {reason});
  // The counter above takes in each refusal, while the log line is filtered by reason and address
  // together.
  if (!refusalsLogged_.first(std::string(reason) + " " + source)) return;
  RAVO_INFO("Refusing hole-punch attempts", (reason, std::string(reason)), (address, source),
            (peerId, shortLog(peer)), (perAddress, HolePunchAttemptsPerRelayAddress),
            (total, MaxHolePunchAttempts));
}

void HPService::waits(const char* reason, const std::string& source, const PeerId& peer) {
  incCounter(holePunchAttemptsWaited(), {reason});
  if (!waitsLogged_.first(std::string(reason) + " " + source)) return;
  RAVO_INFO("Hole-punch attempts wait for a place", (reason, std::string(reason)),
            (address, source), (peerId, shortLog(peer)), (waiting, line_.size()),
            (perAddress, HolePunchAttemptsPerRelayAddress), (total, MaxHolePunchAttempts));
}

Future<bool, CancelOnly> HPService::tryStartingDirectConn(Rc<Switch> sw, PeerId peerId) {
  Rc<HPService> self(this);
  co_await clock.sleep(DirectDialDelay);
  // Read after the delay, so that addresses recorded in the meantime are included.
  const auto addrs = sw->peerStore->book<AddressBook>()[peerId];
  // The relayed connection holds the peer's place under the per-peer limit;
  // the direct one is let in beside it, not traded against it.
  auto beside = sw->connManager->expectConnection(peerId, Direction::Out);
  auto dialling = dialPublic(sw, peerId, addrs);
  auto inTime = finishedWithin(clock, FutureBaseRef(dialling), DirectDialTimeout);
  co_await awaitFinished(inTime);
  // The expectation is withdrawn however the dial ended, before a cancellation is passed on, so
  // that it does not outlast the dial.
  co_await cancelAndWait(FutureBaseRef(beside));
  if (inTime.cancelled()) throw CancelledError();
  // Past the time the dials were cancelled: no direct connection.
  co_return inTime.value() && dialling.completed() && dialling.value();
}

Future<bool, CancelOnly> HPService::dialPublic(Rc<Switch> sw, PeerId peerId,
                                               std::vector<MultiAddress> addrs) {
  Rc<HPService> self(this);
  size_t tried = 0;
  for (const auto& a : addrs) {
    // Only addresses really dialled count towards the limit. If it were 2, a list of one relayed,
    // one private and three public addresses would have its first two public ones tried.
    if (tried == MaxDirectDialAddrs) break;
    auto circuit = a.contains(codec("p2p-circuit"));
    if (circuit.isOk() && circuit.value()) continue;
    if (!isPublicMA(a)) continue;
    ++tried;
    RAVO_DEBUG("Trying to create direct connection", (peerId, shortLog(peerId)),
               (address, toString(a)));
    // Dialled one at a time, so the first success leaves the remaining addresses untouched; a
    // failure just moves on to the next.
    auto dialled = sw->connectForHolePunch(peerId, {a}, Direction::Out);
    co_await awaitFinished(dialled);
    if (dialled.cancelled()) throw CancelledError();
    if (dialled.completed()) {
      RAVO_DEBUG("Direct connection created.");
      co_return true;
    }
    RAVO_DEBUG("Failed to create direct connection.", (description, errorMsg(dialled.error())));
  }
  co_return false;
}

Future<void, CancelOnly> HPService::closeRelayConn(Rc<Switch> sw, PeerId peerId,
                                                   Rc<Connection> relayedConn) {
  Rc<HPService> self(this);
  // An attempt that ended without a direct connection (none dialled, or the
  // exchange abandoned) leaves the relayed one: it is all the peer has.
  if (!hasDirectConnection(*sw, peerId)) co_return;
  co_await clock.sleep(RelayCloseDelay);
  // Checked again because the direct connection may have closed during the delay, and closing the
  // relayed one would then cut the peer off.
  if (!hasDirectConnection(*sw, peerId)) co_return;
  co_await relayedConn->close();
}

}  // namespace ravo
