/*
 * Runs one selection loop and one reservation task for each chosen relay. The loop picks connected
 * relays, starts their tasks and sleeps until a task ends or `peerAvailable_` fires, as it does
 * when a peer is identified while there is room or a back-off runs out. Ending its task is how a
 * relay is given up: the loop then drops its addresses and starts its back-off. The tasks fill
 * `relayAddresses_`, which the address mapper and `onReservation` get through `relayedAddresses`,
 * in the order of `relayPeers_`.
 */
#include "libp2p/services/autorelayservice.h"

#include <algorithm>
#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "libp2p/services/servicemapper.h"
#include "libp2p/crypto/shuffle.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/connectivity/relay/messages.h"
#include "libp2p/transports/transport.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p autorelay");

namespace {

using AutoRelayMapper = ServiceAddressMapper<AutoRelayService, &AutoRelayService::addressMapper>;

// The relayed form of each address a relay listed for itself (its addresses,
// each followed by its /p2p id): "/p2p-circuit" appended.
Result<std::vector<MultiAddress>, std::string> relayedForms(const std::vector<MultiAddress>& addrs) {
  std::vector<MultiAddress> out;
  for (const auto& a : addrs) {
    auto relayed = MultiAddress::init(toString(a) + "/p2p-circuit");
    // One address that does not parse fails the whole list, so a relay contributes all its
    // addresses or none.
    if (relayed.isErr()) return err(relayed.error());
    out.push_back(std::move(relayed.value()));
  }
  return ok(std::move(out));
}

}  // namespace

Rc<AutoRelayService> AutoRelayService::make(int64_t maxNumRelays, Rc<relay::RelayClient> client,
                                            OnReservationHandler onReservation, HmacDrbgRef rng,
                                            LoopClock clock, relay::WallClock wallClock) {
  auto s = makeRc<AutoRelayService>();
  s->maxNumRelays = maxNumRelays;
  s->client = std::move(client);
  s->onReservation = std::move(onReservation);
  s->rng = std::move(rng);
  s->clock = std::move(clock);
  s->wallClock = std::move(wallClock);
  return s;
}

Future<bool, Raises<CancelledError, LPError>> AutoRelayService::setup(Rc<Switch> sw) {
  Rc<AutoRelayService> self(this);
  const bool hasBeenSetup = co_await Service::setup(sw);
  if (!hasBeenSetup) co_return false;
  identified_ = PeerEventHandler([self](PeerId peerId, PeerEvent) {
    RAVO_TRACE("Peer Identified", (peerId, shortLog(peerId)));
    // With the table full the loop has nothing to choose and is left asleep; an ended task wakes
    // it without this event.
    if (static_cast<int64_t>(self->relayPeers_.size()) < self->maxNumRelays)
      self->peerAvailable_->fire();
    return Future<void>::completedVoid();
  });
  left_ = PeerEventHandler([self](PeerId peerId, PeerEvent) {
    RAVO_TRACE("Peer Left", (peerId, shortLog(peerId)));
    // Only the task is cancelled here. The entry stays until the loop, woken by the ended task,
    // removes the relay and starts its back-off.
    for (auto& [relayPid, task] : self->relayPeers_)
      if (relayPid == peerId && !task.finished()) cancelSoon(baseOf(task));
    return Future<void>::completedVoid();
  });
  sw->addPeerEventHandler(identified_, PeerEventKind::Identified);
  sw->addPeerEventHandler(left_, PeerEventKind::Left);
  sw->peerInfo->addressMappers.push_back(AutoRelayMapper{self});
  co_await run(sw);
  co_return true;
}

Future<void, Raises<CancelledError, LPError>> AutoRelayService::run(Rc<Switch> sw) {
  if (running_) {
    RAVO_TRACE("Autorelay is already running");
    return Future<void, Raises<CancelledError, LPError>>::completedVoid();
  }
  // Set before the loop starts, because `reserveAndUpdate` goes on only while this is true.
  running_ = true;
  runner_ = innerRun(std::move(sw));
  return Future<void, Raises<CancelledError, LPError>>::completedVoid();
}

Future<bool, CancelOnly> AutoRelayService::stop(Rc<Switch> sw) {
  Rc<AutoRelayService> self(this);
  const bool hasBeenStopped = co_await Service::stop(sw);
  if (!hasBeenStopped) co_return false;
  running_ = false;
  // Nothing of ours may outlive the stop: the loop first, so that no new
  // task starts, then the reservations and the back-offs.
  if (runner_) co_await cancelAndWait(FutureBaseRef(runner_));
  // The wait suspends in the middle of the iteration. That works because the ended loop can no
  // longer insert into or erase from `relayPeers_`.
  for (auto& entry : relayPeers_) co_await cancelAndWait(FutureBaseRef(entry.second));
  co_await backoffs_.cancelAndWaitAll();
  sw->connManager->removePeerEventHandler(identified_, PeerEventKind::Identified);
  sw->connManager->removePeerEventHandler(left_, PeerEventKind::Left);
  // Both handlers hold a counted reference to the service that stores them; emptying them breaks
  // that ring.
  identified_ = {};
  left_ = {};
  relayPeers_.clear();
  relayAddresses_.clear();
  backingOff_.clear();
  peerAvailable_->clear();
  // Removed before the refresh, so that the refresh no longer runs this mapper.
  AutoRelayMapper::removeFrom(*sw->peerInfo, this);
  auto refreshed = update(sw->peerInfo);
  co_await awaitFinished(refreshed);
  // The node announces what it was last told: tell it the relays are gone.
  if (onReservation) onReservation({});
  // A cancelled refresh is reported only here, after the callback has had its empty list.
  if (refreshed.cancelled()) throw CancelledError();
  co_return true;
}

std::vector<MultiAddress> AutoRelayService::relayedAddresses() const {
  std::vector<MultiAddress> out;
  // `relayAddresses_` has no order of its own, so the walk follows `relayPeers_`. A relay still
  // waiting for its first reservation adds nothing: with A holding two addresses, B none yet and C
  // one, the result is A1, A2, C1.
  for (const auto& entry : relayPeers_) {
    auto it = relayAddresses_.find(entry.first);
    if (it != relayAddresses_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::vector<MultiAddress> AutoRelayService::addressMapper(
    std::vector<MultiAddress> listenAddrs) const {
  auto out = relayedAddresses();
  out.insert(out.end(), std::make_move_iterator(listenAddrs.begin()),
             std::make_move_iterator(listenAddrs.end()));
  return out;
}

std::vector<PeerId> AutoRelayService::relays() const {
  std::vector<PeerId> out;
  for (const auto& entry : relayPeers_) out.push_back(entry.first);
  return out;
}

size_t AutoRelayService::tasksRunning() const {
  size_t n = backoffs_.running();
  if (runner_ && !runner_.finished()) ++n;
  for (const auto& entry : relayPeers_)
    if (!entry.second.finished()) ++n;
  return n;
}

void AutoRelayService::tellReservation() const {
  if (onReservation) onReservation(relayedAddresses());
}

Future<void, Raises<>> AutoRelayService::innerRun(Rc<Switch> sw) {
  Rc<AutoRelayService> self(this);
  for (;;) {
    // Relays whose task ended leave both tables and back off.
    std::vector<PeerId> ended;
    for (const auto& entry : relayPeers_)
      if (entry.second.finished()) ended.push_back(entry.first);
    for (const auto& k : ended) {
      // The entry has to go before `tellReservation`, which builds its list from this table.
      std::erase_if(relayPeers_, [&k](const auto& entry) { return entry.first == k; });
      relayAddresses_.erase(k);
      tellReservation();
      backingOff_.push_back(k);
      backoffs_.add(manageBackedOff(k));
    }
    // Cleared before the scan: a peer identified after it sets the event again, and the wait below
    // ends at once. Clearing after the scan could lose that wake-up.
    peerAvailable_->clear();

    std::vector<PeerId> candidates;
    auto& protos = sw->peerStore->book<ProtoBook>();
    for (const auto& peerId : sw->connectedPeers(Direction::Out)) {
      const auto known = protos[peerId];
      if (std::find(known.begin(), known.end(), relay::RelayV2HopCodec) == known.end()) continue;
      if (std::any_of(relayPeers_.begin(), relayPeers_.end(),
                      [&peerId](const auto& entry) { return entry.first == peerId; }))
        continue;
      if (std::find(backingOff_.begin(), backingOff_.end(), peerId) != backingOff_.end()) continue;
      candidates.push_back(peerId);
    }
    shuffle(*rng, candidates);
    for (const auto& c : candidates) {
      // A limit of zero or less picks nobody. With a limit of 2, one relay in use and three
      // candidates, the first of the shuffled list is taken and the loop breaks at the second.
      if (static_cast<int64_t>(relayPeers_.size()) >= maxNumRelays) break;
      relayPeers_.emplace_back(c, reserveAndUpdate(c, sw));
    }

    std::vector<FutureBaseRef> waits;
    for (const auto& entry : relayPeers_) waits.push_back(FutureBaseRef(entry.second));
    auto available = peerAvailable_->wait();
    waits.push_back(FutureBaseRef(available));
    auto woken = race(waits);
    co_await awaitFinished(woken);
    // Each pass makes a new wait, so one that lost the race to a task is withdrawn rather than
    // left behind on the event.
    if (!available.finished()) cancelSoon(baseOf(available));
    if (woken.cancelled()) throw CancelledError();
  }
}

Future<void, Raises<>> AutoRelayService::reserveAndUpdate(PeerId relayPid, Rc<Switch> sw) {
  Rc<AutoRelayService> self(this);
  while (running_) {
    auto asked = client->reserve(relayPid, {});
    // A timeout, a failed request, a malformed address and a short expiry all end the task in the
    // same way, and the loop turns that end into a back-off.
    auto inTime = finishedWithin(clock, FutureBaseRef(asked), ReserveTimeout);
    co_await awaitFinished(inTime);
    if (inTime.cancelled()) throw CancelledError();
    if (!inTime.value()) {
      RAVO_DEBUG("Reservation failed", (relayPid, shortLog(relayPid)),
                 (description, std::string(AsyncTimeoutError().what())));
      co_return;
    }
    co_await awaitFinished(asked);
    if (asked.cancelled()) throw CancelledError();
    if (asked.failed()) {
      RAVO_DEBUG("Reservation failed", (relayPid, shortLog(relayPid)),
                 (description, errorMsg(asked.error())));
      co_return;
    }
    const relay::Rsvp rsvp = asked.value();
    auto relayed = relayedForms(rsvp.addrs);
    if (relayed.isErr()) {
      RAVO_DEBUG("Reservation failed", (relayPid, shortLog(relayPid)),
                 (description, relayed.error()));
      co_return;
    }
    // The wall clock counts nanoseconds and the expiry seconds. At 1,400,900,000,000 ns the
    // division gives 1,400, so an expiry of 5,000 leaves a ttl of 3,600.
    const int64_t nowSeconds = wallClock() / 1'000'000'000;
    const int64_t ttl = static_cast<int64_t>(rsvp.expire) - nowSeconds;
    // The shortest ttl kept is 61 s, so the renewal wait below is at least 31 s.
    if (ttl <= MinReservationTtl.nanos() / 1'000'000'000) co_return;

    auto known = relayAddresses_.find(relayPid);
    if (known == relayAddresses_.end() || known->second != relayed.value()) {
      // Stored before `update` and `tellReservation`, since both the mapper and the callback's
      // list are built from this table. A renewal with the same addresses skips all three.
      relayAddresses_.insert_or_assign(relayPid, relayed.value());
      co_await update(sw->peerInfo);
      RAVO_DEBUG("Updated relay addresses", (relayPid, shortLog(relayPid)),
                 (relayedAddr, addressTexts(relayed.value())));
      tellReservation();
    }
    // An expiry far ahead is renewed early all the same: the wait never
    // overflows, and a relay that forgot us is noticed within the hour.
    const int64_t renewSeconds = std::min<int64_t>(ttl - RenewAhead.nanos() / 1'000'000'000,
                                                   MaxRenewalDelay.nanos() / 1'000'000'000);
    // A ttl of 3,600 s sleeps 3,570 s; one of 7,200 s is capped at 3,600 s.
    co_await clock.sleep(seconds(renewSeconds));
  }
}

Future<void, Raises<>> AutoRelayService::manageBackedOff(PeerId peerId) {
  Rc<AutoRelayService> self(this);
  co_await clock.sleep(RelayBackoff);
  // Off the list before the event fires, or the woken loop would skip the peer again.
  std::erase(backingOff_, peerId);
  peerAvailable_->fire();
}

}  // namespace ravo
