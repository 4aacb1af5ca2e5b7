/*
 * Hands out places in the connection pools as slots, ties a slot to the life of its connection,
 * and keeps the muxers stored per peer. An incoming slot is counted against its source address,
 * waited for or taken over from another address, then tracked until the connection ends and
 * `release` decides from the slot's id who gives the pool units back. Muxers take a separate path:
 * `storeMuxer` applies the per-peer limit, fills `muxed` and starts a watcher, whose `cleanup`
 * removes the entry and raises the closing events. The tables are changed between suspension
 * points, without locks, so code that resumes after a `co_await` must look its entries up again.
 */
#include "libp2p/connmanager.h"

#include <algorithm>
#include <iterator>

#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "libp2p/peerstore.h"
#include "libp2p/source_address.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p connmanager");

namespace {

// The static is made on the first call and lives as long as the process, so later calls return the
// same gauge.
Gauge& peersGauge() {
  static std::shared_ptr<Gauge> gauge = newGauge("libp2p_peers", "total connected peers");
  return *gauge;
}

Counter& slotsRefusedPerAddress() {
  static std::shared_ptr<Counter> counter = newCounter(
      "libp2p_incoming_slots_refused",
      "incoming connections refused because their address holds its share of the incoming slots");
  return *counter;
}

Counter& incomingSlotsDisplaced() {
  static std::shared_ptr<Counter> counter = newCounter(
      "libp2p_incoming_slots_displaced",
      "incoming connections closed, while every incoming slot was held, for a newcomer from an "
      "address holding at least two fewer");
  return *counter;
}

// The part of a pool of `size` kept apart: one in `OutgoingReserveDivisor`,
// and at least one of a pool of two or more.
int64_t reserveOf(int64_t size) {
  // With a divisor of 5, a pool of 50 keeps 10 and a pool of 4 keeps 1, as 4 / 5 rounds down to 0.
  // A pool of one keeps nothing, since a reserve there would leave incoming connections no place.
  return size >= 2 ? std::max<int64_t>(1, size / OutgoingReserveDivisor) : 0;
}

bool usable(const Rc<Muxer>& m) {
  // An ended connection stays in `muxed` until its watcher has run, so code that wants a working
  // muxer has to test for this itself.
  return m->connection && !m->connection->closed() && !m->connection->atEof();
}

// Calls each handler (a copy of the set: handlers may change it meanwhile),
// waits for all of them and logs the failures.
template <class Event>
Future<void, CancelOnly> runHandlers(std::vector<EventHandler<Event>> handlers, PeerId peerId,
                                     Event event) {
  std::vector<Future<void>> futs;
  futs.reserve(handlers.size());
  // Every handler is started before the first is awaited, so a slow one does not delay the start
  // of the others.
  for (const auto& h : handlers) {
    // A handler may throw before it returns a future. Turning that into a failed future lets the
    // loop go on and the failure be logged with the rest.
    try {
      futs.push_back(h(peerId, event));
    } catch (const CatchableError&) {
      auto failed = Future<void>::init("ConnManager.handler");
      failed.fail(std::current_exception());
      futs.push_back(failed);
    }
  }
  co_await allFinished(futs);
  for (const auto& f : futs) {
    if (!f.failed()) continue;
    RAVO_DEBUG("A future has failed, enable trace logging for details",
               (error, errorName(f.error())));
    RAVO_TRACE("Exception message", (description, errorMsg(f.error())), (stack, stackTraceText()));
  }
}

}  // namespace

Counter& holePunchSlotsRefused() {
  static std::shared_ptr<Counter> counter = newCounter(
      "libp2p_hole_punch_slots_refused",
      "hole-punch dials refused an outgoing slot: their share was held (share), or only the slots "
      "kept for the node's own dials were free (reserve)",
      {"bound"});
  return *counter;
}

std::string toString(const ConnEvent& event) {
  if (event.kind == ConnEventKind::Connected)
    return std::string("(kind: Connected, incoming: ") + (event.incoming ? "true" : "false") + ")";
  return "(kind: " + enumName(event.kind) + ")";
}

std::string toString(const PeerEvent& event) {
  if (event.kind == PeerEventKind::Left) return "(kind: Left)";
  return "(kind: " + enumName(event.kind) + ", initiator: " + (event.initiator ? "true" : "false") +
         ")";
}

// ---- slots ----

void ConnectionSlot::release() const {
  connManager->release(*this);
}

void ConnectionSlot::trackConnection(Rc<Connection> conn) const {
  // Without a connection there is no end to wait for, so the slot would stay taken if it were not
  // given back here.
  if (!conn) {
    release();
    return;
  }
  connManager->track(*this, std::move(conn));
}

void ConnectionSlot::trackMuxer(const Rc<Muxer>& muxer) const {
  if (!muxer) {
    release();
    return;
  }
  // A muxer without a connection passes null on and so gives the slot back as well.
  trackConnection(muxer->connection);
}

ConnManager::ConnManager(int64_t maxConnsPerPeer, int64_t maxConnections, int64_t maxIn,
                         int64_t maxOut)
    : maxConnsPerPeer(maxConnsPerPeer) {
  // One positive limit is enough to choose separate pools; `maxConnections` is then not read,
  // `outgoingReserve_` stays 0 and `inShare_` stays null.
  if (maxIn > 0 || maxOut > 0) {
    inSema = newAsyncSemaphore(maxIn);
    outSema = newAsyncSemaphore(maxOut);
  } else {
    RAVO_ASSERT(maxConnections > 0, "Invalid connection counts!");
    inSema = newAsyncSemaphore(maxConnections);
    // Both names now refer to one semaphore, so a unit taken for either direction lowers the free
    // count of both.
    outSema = inSema;
    outgoingReserve_ = reserveOf(maxConnections);
    // A pool of 50 has a reserve of 10 and an `inShare_` of 40. An incoming slot takes one unit of
    // each semaphore, so 10 units of the pool stay out of reach for incoming connections.
    if (outgoingReserve_ > 0) inShare_ = newAsyncSemaphore(maxConnections - outgoingReserve_);
  }
  // With separate pools the value comes from the outgoing pool alone: 20 outgoing slots keep 4 for
  // the node's own dials.
  ownDialReserve_ = outgoingReserve_ > 0 ? outgoingReserve_ : reserveOf(outSema->size);
  maxHolePunchDials = std::max<int64_t>(1, outSema->size / HolePunchDialDivisor);
}

std::string ConnManager::shareKeyOf(const Connection& conn) const {
  // An empty key means "not counted": the share check, the counters and displacement are all
  // skipped for it.
  if (maxIncomingPerAddress <= 0) return "";
  std::string source = sourceAddressOf(conn);
  if (source == NoIpSource) return "";
  if (conn.viaRelay.isOk()) source += RelayedShareSuffix;
  return source;
}

int64_t ConnManager::shareOf(const std::string& source) const {
  // The limit follows from the key alone, so code that holds just a slot's source need not know
  // whether the connection was relayed.
  return source.ends_with(RelayedShareSuffix) ? maxIncomingPerRelayAddress : maxIncomingPerAddress;
}

int64_t ConnManager::incomingFrom(const std::string& source) const {
  auto it = incomingFrom_.find(source);
  return it == incomingFrom_.end() ? 0 : it->second;
}

void ConnManager::checkIncomingShare(const Connection& conn) {
  std::string source = shareKeyOf(conn);
  // This tests and reserves nothing; the count rises later, in `waitIncoming` or `displaceFor`.
  // With a share of 8, an address at 7 passes and one at 8 is refused.
  if (source.empty() || incomingFrom(source) < shareOf(source)) return;
  incCounter(slotsRefusedPerAddress());
  if (shareRefusalsLogged_.first(source))
    RAVO_INFO("Refusing incoming connections from an address that holds its share of the slots",
              (address, source), (max, shareOf(source)));
  throw TooManyConnectionsError("Too many incoming connections from " + source);
}

void ConnManager::forgetIncoming(const std::string& source) {
  auto it = incomingFrom_.find(source);
  // The entry goes when its count reaches zero, so the map does not grow with addresses that have
  // left.
  if (it != incomingFrom_.end() && --it->second <= 0) incomingFrom_.erase(it);
}

Future<ConnectionSlot, CancelOnly> ConnManager::getIncomingSlot() {
  // The empty source leaves this wait out of the per-address counts and out of displacement.
  return waitIncoming("");
}

Future<ConnectionSlot, Raises<CancelledError, TooManyConnectionsError>>
ConnManager::getIncomingSlot(const Connection& conn) {
  // The coroutine holds its own reference, so the manager outlives the wait even if its owner lets
  // go meanwhile.
  Rc<ConnManager> self(this);
  // `conn` is read before the first wait only: the caller need not keep it.
  checkIncomingShare(conn);
  std::string source = shareKeyOf(conn);
  // Displacement is tried only when no incoming place is free. If it yields nothing, the newcomer
  // queues below.
  if (!source.empty() && slotsAvailable(Direction::In) <= 0)
    if (auto slot = displaceFor(source)) co_return *slot;
  co_return co_await waitIncoming(std::move(source));
}

std::optional<ConnectionSlot> ConnManager::displaceFor(const std::string& source) {
  // Ids grow with every slot, so the last of an address is its newest.
  auto most = heldIncoming_.end();
  for (auto it = heldIncoming_.begin(); it != heldIncoming_.end(); ++it)
    if (most == heldIncoming_.end() || it->second.size() > most->second.size() ||
        (it->second.size() == most->second.size() && it->second.back().id > most->second.back().id))
      most = it;
  // If the fullest address holds 4, a newcomer from one with 2 goes ahead (2 + 1 < 4), while one
  // from an address with 3 does not. The newcomer's side counts waiting claims too; the other side
  // counts tracked connections.
  if (most == heldIncoming_.end() ||
      incomingFrom(source) + 1 >= static_cast<int64_t>(most->second.size()))
    return std::nullopt;
  auto& held = most->second;
  auto newest = std::find_if(held.rbegin(), held.rend(),
                             [&](const HeldIncoming& h) { return !shared_.contains(h.id); });
  // When all of that address's slots are shared with hole punches, no other address is tried and
  // the newcomer waits.
  if (newest == held.rend()) return std::nullopt;
  // The key and the entry are copied because the erasures below invalidate `newest` and possibly
  // `most`.
  const std::string victimSource = most->first;
  HeldIncoming victim = *newest;
  // A reverse iterator's `base()` points one element further on, so `next` comes first: in a list
  // of three, `newest` at index 2 gives a forward iterator to index 2.
  held.erase(std::next(newest).base());
  if (held.empty()) heldIncoming_.erase(most);
  forgetIncoming(victimSource);
  // The semaphores are not touched: the victim's units pass to the newcomer as they are. This mark
  // makes the victim's later `release` return early; without it the units would be given back
  // twice and its address counted down twice.
  handedOver_.insert(victim.id);
  incCounter(incomingSlotsDisplaced());
  if (displacementsLogged_.first(victimSource))
    RAVO_INFO(
        "Closing the newest incoming connections of the address holding the most slots for "
        "newcomers from addresses holding fewer",
        (address, victimSource), (newcomer, source));
  // The close runs on its own, so the newcomer has its slot before the displaced connection has
  // finished closing.
  asyncSpawn(victim.conn->abort());
  // Counts the newcomer here, as it does not go through `waitIncoming`, which otherwise does it.
  ++incomingFrom_[source];
  return ConnectionSlot{Rc<ConnManager>(this), Direction::In, source, false, false, ++lastSlotId_};
}

void ConnManager::track(const ConnectionSlot& slot, Rc<Connection> conn) {
  // A sharing slot is not noted, so the relayed connection's own entry remains the one record of
  // the slot both use.
  if (slot.shares == 0) {
    if (slot.direction == Direction::In && !slot.source.empty())
      heldIncoming_[slot.source].push_back(HeldIncoming{slot.id, conn});
    // Kept without its manager: the manager holding itself would never go.
    ConnectionSlot held = slot;
    held.connManager = nullptr;
    tracked_[conn.get()] = std::move(held);
  }
  // The dial is over once its connection is tracked. The watcher gets the settled copy, whose
  // cleared `holePunch` flag keeps `release` from counting the dial down a second time.
  asyncSpawn(watchSlot(settle(slot), std::move(conn)));
}

Future<void, Raises<>> ConnManager::watchSlot(ConnectionSlot slot, Rc<Connection> conn) {
  auto ended = conn->join();
  // The outcome of the join does not matter: a failed or cancelled one must give the slot back
  // too.
  co_await awaitFinished(ended);
  if (!ended.completed())
    RAVO_TRACE("Exception in semaphore monitor, ignoring",
               (description, ended.failed() ? errorMsg(ended.error()) : "cancelled"));
  auto it = tracked_.find(conn.get());
  // The id is compared because the same connection may have been tracked again under another slot,
  // whose entry must stay. Holding `conn` until here also keeps its address, the key, from being
  // reused.
  if (it != tracked_.end() && it->second.id == slot.id) tracked_.erase(it);
  slot.release();
}

std::optional<ConnectionSlot> ConnManager::relayedSlotOf(const PeerId& peerId) const {
  auto it = muxed.find(peerId);
  if (it == muxed.end()) return std::nullopt;
  for (const auto& m : it->second) {
    if (!usable(m) || !m->connection->viaRelay.isOk()) continue;
    // The dialer tracks the muxer's connection; the switch, the one it
    // accepted, under the secure channel.
    for (Rc<Connection> c : {m->connection, m->connection->getWrapped()}) {
      auto held = c ? tracked_.find(c.get()) : tracked_.end();
      if (held == tracked_.end()) continue;
      const uint64_t id = held->second.id;
      // A slot with id 0 cannot be told from others, a shared one already has its sharer, and a
      // handed-over one belongs to a newcomer. The `break` leaves only the inner loop, so the
      // peer's next muxer is still tried.
      if (id == 0 || shared_.contains(id) || handedOver_.contains(id)) break;
      return held->second;
    }
  }
  return std::nullopt;
}

void ConnManager::forgetHeld(const ConnectionSlot& slot) {
  auto it = heldIncoming_.find(slot.source);
  if (it == heldIncoming_.end()) return;
  // A slot released before it was tracked has no entry in the list, and the erase then removes
  // nothing.
  std::erase_if(it->second, [&](const HeldIncoming& h) { return h.id == slot.id; });
  if (it->second.empty()) heldIncoming_.erase(it);
}

Future<ConnectionSlot, CancelOnly> ConnManager::waitIncoming(std::string source) {
  Rc<ConnManager> self(this);
  // Counted before the wait, so queued connections use up their address's share as well and one
  // address cannot fill the queue.
  if (!source.empty()) ++incomingFrom_[source];
  // Until the slot is the caller's, a cancelled wait gives back what it took.
  struct Claim {
    ConnManager* cm;
    const std::string& source;
    Rc<AsyncSemaphore> share;
    bool done = false;
    // Cancelled while waiting for `inShare_`, this takes back just the address count; cancelled
    // while waiting for `inSema`, it returns the `inShare_` place too, as `share` is set by then.
    ~Claim() {
      if (done) return;
      if (share) share->release();
      if (!source.empty()) cm->forgetIncoming(source);
    }
  } claim{this, source, nullptr};
  // The narrower part comes first. In the other order a connection queueing for `inShare_` would
  // already hold a unit of the pool and so eat into the outgoing reserve.
  if (inShare_) {
    co_await inShare_->acquire();
    claim.share = inShare_;
  }
  co_await inSema->acquire();
  claim.done = true;
  co_return ConnectionSlot{self, Direction::In, source, false, false, ++lastSlotId_};
}

ConnectionSlot ConnManager::getOutgoingSlot(bool forceDial) {
  if (forceDial) {
    // Takes a unit even when none is free, so the count may drop below zero.
    outSema->forceAcquire();
  } else if (!outSema->tryAcquire()) {
    RAVO_TRACE("Too many outgoing connections!", (available, outSema->count), (max, outSema->size));
    throw TooManyConnectionsError();
  }
  // `inShare_` is left alone, which is what lets the node's own dials use the reserved units.
  return ConnectionSlot{Rc<ConnManager>(this), Direction::Out, {}, false, false, ++lastSlotId_};
}

ConnectionSlot ConnManager::getHolePunchSlot(const PeerId& peerId) {
  const char* bound = nullptr;
  if (holePunchDials_ >= maxHolePunchDials) {
    bound = "share";
  } else if (auto relayed = relayedSlotOf(peerId)) {
    // Keyed by the id of the relayed connection's slot. No semaphore moves: that slot's units now
    // stand for both connections.
    shared_.emplace(relayed->id, Shared{*relayed});
    ++holePunchDials_;
    // The source stays empty because the relayed connection's slot still carries the address
    // count.
    ConnectionSlot slot{Rc<ConnManager>(this), relayed->direction, {}, true, false, ++lastSlotId_};
    slot.shares = relayed->id;
    return slot;
  } else if (outSema->count <= ownDialReserve_ || (inShare_ && inShare_->count <= 0) ||
             !outSema->tryAcquire()) {
    // `tryAcquire` is the last of the tests, so a refusal here has taken no unit. With 10 slots
    // reserved, a dial needs at least 11 free.
    bound = "reserve";
  }
  if (bound) {
    incCounter(holePunchSlotsRefused(), {bound});
    const std::string source = sourceOf(peerId);
    if (holePunchRefusalsLogged_.first(source))
      RAVO_INFO("Refusing hole-punch dials beyond their share of the outgoing slots",
                (bound, std::string(bound)), (address, source), (peerId, shortLog(peerId)),
                (dialling, holePunchDials_), (max, maxHolePunchDials), (reserve, ownDialReserve_));
    throw TooManyConnectionsError(std::string("Too many connections: no outgoing slot for a "
                                              "hole punch (") +
                                  bound + ")");
  }
  // Of a shared pool, also a place of the part incoming connections take, for
  // as long as the slot is held: a dial's connection made is no more the
  // node's own than the dial was.
  const bool outside = inShare_ && inShare_->tryAcquire();
  // The free count was tested above and nothing suspends in between, so the place is still there.
  RAVO_ASSERT(!inShare_ || outside, "the incoming part has a free place");
  ++holePunchDials_;
  // `outside` travels with the slot so that `releaseUnits` knows whether a place in `inShare_` has
  // to go back.
  return ConnectionSlot{Rc<ConnManager>(this), Direction::Out, {}, true, outside, ++lastSlotId_};
}

ConnectionSlot ConnManager::settle(const ConnectionSlot& slot) {
  if (!slot.holePunch) return slot;
  // The count and the flag change together, so settling a settled slot again changes nothing. The
  // id, `shares` and `outsideReserve` are kept for the later release.
  if (holePunchDials_ > 0) --holePunchDials_;
  ConnectionSlot settled = slot;
  settled.holePunch = false;
  return settled;
}

void ConnManager::releaseUnits(const ConnectionSlot& slot) {
  if (slot.direction == Direction::Out) {
    outSema->release();
    // Only a hole punch's outgoing slot took this place; returning it for an ordinary dial would
    // widen the part open to incoming connections.
    if (slot.outsideReserve) inShare_->release();
    return;
  }
  inSema->release();
  if (inShare_) inShare_->release();
}

void ConnManager::release(const ConnectionSlot& slot) {
  // Still set only when the dial ended before its connection was tracked.
  if (slot.holePunch && holePunchDials_ > 0) --holePunchDials_;
  if (slot.shares != 0) {
    auto it = shared_.find(slot.shares);
    RAVO_ASSERT(it != shared_.end(), "a shared slot is given back once by its sharer");
    const Shared owner = it->second;
    shared_.erase(it);
    // If the relayed connection ended first, it left its units for the sharer to return. Otherwise
    // they stay taken, and with the entry gone the relayed connection's own release returns them.
    if (owner.ownerEnded) releaseUnits(owner.slot);
    return;
  }
  // A slot handed to a newcomer is the newcomer's to give back.
  if (slot.direction == Direction::In && handedOver_.erase(slot.id)) return;
  // The address gets its share back as soon as its connection ends, even when a hole punch goes on
  // using the units.
  if (slot.direction == Direction::In && !slot.source.empty()) {
    forgetHeld(slot);
    forgetIncoming(slot.source);
  }
  // A slot a hole punch shares goes back with the sharer, once both ended.
  if (auto it = shared_.find(slot.id); it != shared_.end()) {
    it->second.ownerEnded = true;
    return;
  }
  releaseUnits(slot);
}

ConnManager::~ConnManager() = default;

bool ConnManager::keepForOwnDials(int64_t slots) {
  // The semaphore is replaced below, so nobody may hold or await a place in it: a later release
  // would go to the new one.
  if (!inShare_ || inShare_->count != inShare_->size || !inShare_->queue.empty()) return false;
  // At least one slot is left for incoming connections: asking for 60 of a pool of 50 gives 49.
  slots = std::min(slots, inSema->size - 1);
  // A request within the present reserve is already met, and the reserve is not made smaller.
  if (slots <= outgoingReserve_) return true;
  outgoingReserve_ = ownDialReserve_ = slots;
  inShare_ = newAsyncSemaphore(inSema->size - slots);
  return true;
}

int64_t ConnManager::slotsAvailable(Direction dir) const {
  if (dir == Direction::Out) return outSema->count;
  // Outgoing dials may have used up the pool: with 5 places free in `inShare_` but 2 in `inSema`,
  // an incoming connection can count on 2.
  return inShare_ ? std::min(inShare_->count, inSema->count) : inSema->count;
}

// ---- the muxer table ----

void ConnManager::storeMuxer(Rc<Muxer> muxer) {
  if (!muxer) throw LPError("muxer cannot be nil");
  if (!muxer->connection) throw LPError("muxer's connection cannot be nil");
  if (muxer->connection->closed() || muxer->connection->atEof())
    throw LPError("Connection closed or EOF");

  PeerId peerId = muxer->connection->peerId;
  Direction dir = muxer->connection->dir;
  auto it = muxed.find(peerId);
  // A connection already closing (its watcher not run yet) is no longer the
  // peer's: a peer that reconnects as soon as its old connection ended would
  // otherwise be refused for the one on its way out.
  std::vector<Rc<Muxer>> live;
  if (it != muxed.end())
    std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(live), usable);
  const auto held = static_cast<int64_t>(live.size());
  // Stored connections that lose to this one, and whether this one is stored
  // as a loser.
  std::vector<Rc<Muxer>> losers;
  bool lost = false;
  if (held >= maxConnsPerPeer) {
    // A finished expectation may still be in the table until its waiter resumes, so it must not
    // admit a second connection.
    auto expected = expectedConnectionsOverLimit.find({peerId, dir});
    if (expected != expectedConnectionsOverLimit.end() && !expected->second.finished()) {
      expected->second.complete(muxer);
    } else {
      if (crossingRuleFor(peerId)) {
        // A newcomer in the kept direction wins only if every live connection runs the other way.
        // If one already runs this way, the newcomer is a plain duplicate and is refused.
        if (dir == keptDirection(peerId)) {
          if (std::all_of(live.begin(), live.end(),
                          [&](const auto& m) { return m->connection->dir != dir; }))
            losers = live;
        } else {
          // A loser that comes after the winner: the higher peer stores it,
          // marked, for the lower one to close; the lower one refuses it.
          lost = localPeerId > peerId && keptOver(muxer);
        }
      }
      // Thrown before `muxed` is touched, so a refused muxer leaves no trace in the table.
      if (losers.empty() && !lost) {
        RAVO_DEBUG("Too many connections for peer", (conns, held), (peerId, shortLog(peerId)),
                   (dir, dir));
        throw TooManyConnectionsError();
      }
      RAVO_DEBUG("Keeping the crossing connection the lower peer id dialled",
                 (peerId, shortLog(peerId)), (kept, keptDirection(peerId)));
    }
  }

  // Judged by the table, not by `live`: a peer whose old connection is still closing counts as
  // present. It gets no second `Joined`, and the old muxer's cleanup finds the new one and raises
  // no `Left`.
  bool newPeer = it == muxed.end();
  if (newPeer) {
    muxed.emplace(peerId, std::vector<Rc<Muxer>>{muxer});
  } else {
    RAVO_ASSERT(std::find(it->second.begin(), it->second.end(), muxer) == it->second.end(),
                "a muxer is stored once");
    it->second.push_back(muxer);
  }
  setGauge(peersGauge(), {}, static_cast<double>(muxed.size()));

  asyncSpawn(triggerConnEvent(peerId, ConnEvent{ConnEventKind::Connected, dir == Direction::In}));
  if (newPeer)
    asyncSpawn(triggerPeerEvents(peerId, PeerEvent{PeerEventKind::Joined, dir == Direction::Out}));
  auto watcher = watchMuxer(muxer);
  // A watcher that finished during the call has already run its own erase, so storing it now would
  // leave an entry nobody removes.
  if (!watcher.finished()) watchers_[muxer.get()] = watcher;
  // The lower peer closes a loser at once: the higher peer stored the winner
  // as it answered the upgrade step that let ours finish.
  const Duration grace = localPeerId < peerId ? Duration() : crossingGrace;
  // Started after the muxer is in the table, since `retire` looks the winner up there before it
  // closes the loser.
  if (lost) retiring_.add(retire(muxer, grace));
  for (const auto& loser : losers)
    if (!losing_.contains(loser.get())) retiring_.add(retire(loser, grace));

  RAVO_TRACE("Stored muxer", (muxer, shortLog(muxer)), (direction, dir), (peers, muxed.size()));
}

bool ConnManager::crossingRuleFor(const PeerId& peerId) const {
  // Without our own id, or with the peer's equal to it, there is no lower side to decide by.
  return maxConnsPerPeer == 1 && !localPeerId.data.empty() && peerId != localPeerId;
}

Direction ConnManager::keptDirection(const PeerId& peerId) const {
  // For ids A < B, A keeps its outgoing connection and B its incoming one, which is the same
  // connection: the one A dialled.
  return localPeerId < peerId ? Direction::Out : Direction::In;
}

Rc<Muxer> ConnManager::keptOver(const PeerId& peerId, Direction dir) const {
  if (!crossingRuleFor(peerId)) return nullptr;
  const Direction kept = keptDirection(peerId);
  if (dir == kept) return nullptr;
  // `selectMuxer` skips ended and losing muxers, so a winner reported here is still working.
  return selectMuxer(peerId, kept);
}

Future<void, Raises<>> ConnManager::retire(Rc<Muxer> loser, Duration grace) {
  Rc<ConnManager> self(this);
  // Marked before the first wait, so no new stream is put on the loser during the grace period.
  losing_.insert(loser.get());
  // If the connection ends within the grace period, nothing is left to close; its watcher's
  // `cleanup` removes the mark.
  if (grace > Duration() && co_await withTimeout(loser->connection->join(), grace)) co_return;
  // The winner may have ended during the wait. Closing the loser then would cut off the peer's
  // remaining connection, so it is unmarked and can be chosen again.
  if (!keptOver(loser)) {
    RAVO_DEBUG("Keeping a crossing connection whose winner has gone", (mux, shortLog(loser)));
    losing_.erase(loser.get());
    co_return;
  }
  RAVO_DEBUG("Closing a crossing connection that lost", (mux, shortLog(loser)));
  co_await closeMuxer(loser);
}

Rc<Muxer> ConnManager::selectMuxer(const PeerId& peerId, Direction dir) const {
  auto it = muxed.find(peerId);
  if (it == muxed.end()) return nullptr;
  for (const auto& m : it->second)
    if (m->connection->dir == dir && usable(m) && !losing_.contains(m.get())) return m;
  return nullptr;
}

Rc<Muxer> ConnManager::selectMuxer(const PeerId& peerId) const {
  if (auto m = selectMuxer(peerId, Direction::Out)) return m;
  if (auto m = selectMuxer(peerId, Direction::In)) return m;
  RAVO_TRACE("connection not found", (peerId, shortLog(peerId)));
  return nullptr;
}

std::string ConnManager::sourceOf(const PeerId& peerId) const {
  Rc<Muxer> muxer = selectMuxer(peerId);
  return muxer && muxer->connection ? sourceAddressOf(*muxer->connection) : std::string(NoIpSource);
}

Future<Rc<Connection>, NewStreamErrors> ConnManager::getStream(Rc<Muxer> muxer) {
  if (!muxer) co_return nullptr;
  auto stream = co_await muxer->newStream("", false);
  co_return stream;
}

Future<Rc<Connection>, NewStreamErrors> ConnManager::getStream(PeerId peerId) {
  Rc<ConnManager> self(this);
  auto stream = co_await getStream(selectMuxer(peerId));
  co_return stream;
}

int64_t ConnManager::connCount(const PeerId& peerId) const {
  auto it = muxed.find(peerId);
  // Counts closing and losing muxers as well, so the result can exceed the number `storeMuxer`
  // holds against the limit.
  return it == muxed.end() ? 0 : static_cast<int64_t>(it->second.size());
}

std::vector<PeerId> ConnManager::connectedPeers(Direction dir) const {
  std::vector<PeerId> peers;
  for (const auto& [peerId, muxers] : muxed)
    if (std::any_of(muxers.begin(), muxers.end(),
                    [&](const auto& m) { return m->connection->dir == dir; }))
      peers.push_back(peerId);
  return peers;
}

Future<Rc<Muxer>, Raises<CancelledError, AlreadyExpectingConnectionError>>
ConnManager::expectConnection(PeerId peerId, Direction dir) {
  Rc<ConnManager> self(this);
  auto key = std::make_pair(peerId, dir);
  if (expectedConnectionsOverLimit.contains(key))
    throw AlreadyExpectingConnectionError(
        "Already expecting an incoming connection from that peer: " + shortLog(peerId));
  auto expected = Future<Rc<Muxer>, CancelOnly>::init("ConnManager.expectConnection");
  expectedConnectionsOverLimit.emplace(key, expected);
  co_await awaitFinished(expected);
  // `close` may have emptied the table, and a new expectation taken the key.
  auto it = expectedConnectionsOverLimit.find(key);
  if (it != expectedConnectionsOverLimit.end() && it->second == expected)
    expectedConnectionsOverLimit.erase(it);
  // Ended without a muxer, as when `close` cancels the expectation.
  if (!expected.completed()) throw CancelledError();
  co_return expected.value();
}

// ---- closing ----

Future<void, Raises<>> ConnManager::watchMuxer(Rc<Muxer> muxer) {
  Rc<ConnManager> self(this);
  auto ended = muxer->connection->join();
  co_await awaitFinished(ended);
  if (ended.completed())
    RAVO_TRACE("Connection closed, cleaning up", (mux, shortLog(muxer)));
  else
    RAVO_DEBUG("Unexpected exception in connection manager's cleanup",
               (description, ended.failed() ? errorMsg(ended.error()) : "cancelled"),
               (mux, shortLog(muxer)));
  co_await cleanup(muxer);
  // Erased after the events were raised: `closeMuxers` awaits this future to know that the muxer
  // is forgotten and its handlers have run.
  watchers_.erase(muxer.get());
}

Future<void, Raises<>> ConnManager::cleanup(Rc<Muxer> muxer) {
  try {
    RAVO_TRACE("Triggering disconnect events", (mux, shortLog(muxer)));
    PeerId peerId = muxer->connection->peerId;
    // The set is keyed by address, so a mark left behind could apply to a later muxer allocated at
    // the same place.
    losing_.erase(muxer.get());
    auto it = muxed.find(peerId);
    bool last = true;
    if (it != muxed.end()) {
      std::erase(it->second, muxer);
      last = it->second.empty();
      // Empty lists are not kept, because `contains` and the peer gauge take an entry to mean a
      // connected peer.
      if (last) muxed.erase(it);
    }
    if (last) {
      setGauge(peersGauge(), {}, static_cast<double>(muxed.size()));
      co_await triggerPeerEvents(peerId, PeerEvent{PeerEventKind::Left});
      // Runs after the `Left` handlers have finished, so they can still use what the peer store
      // knows.
      if (peerStore) peerStore->cleanup(peerId);
    }
    co_await triggerConnEvent(peerId, ConnEvent{ConnEventKind::Disconnected});
  } catch (const CatchableError& e) {
    RAVO_WARN("Unexpected exception peer cleanup handler", (mux, shortLog(muxer)),
              (description, e.msg()));
  }
}

Future<void, CancelOnly> ConnManager::closeMuxer(Rc<Muxer> muxer) {
  RAVO_TRACE("Cleaning up muxer", (m, shortLog(muxer)));
  co_await muxer->close();
  if (muxer->handler) {
    // The copied future stays valid through the wait, whatever happens to the muxer's own field.
    auto handler = muxer->handler;
    co_await awaitFinished(handler);
    if (!handler.completed())
      RAVO_TRACE("Exception in close muxer handler",
                 (description, handler.failed() ? errorMsg(handler.error()) : "cancelled"));
  }
  RAVO_TRACE("Cleaned up muxer", (m, shortLog(muxer)));
}

Future<void, CancelOnly> ConnManager::closeMuxers(std::vector<Rc<Muxer>> muxers) {
  Rc<ConnManager> self(this);
  for (const auto& m : muxers) co_await closeMuxer(m);
  for (const auto& m : muxers) {
    // Looked up afresh on each turn, since watchers finish and erase themselves while earlier ones
    // are awaited.
    auto it = watchers_.find(m.get());
    if (it == watchers_.end()) continue;
    auto watcher = it->second;
    co_await watcher;
  }
}

Future<void, CancelOnly> ConnManager::dropPeer(PeerId peerId) {
  Rc<ConnManager> self(this);
  RAVO_TRACE("Dropping peer", (peerId, shortLog(peerId)));
  auto it = muxed.find(peerId);
  // `closeMuxers` takes its list by value: `cleanup` removes muxers from the stored one while they
  // are being closed.
  if (it != muxed.end()) co_await closeMuxers(it->second);
  RAVO_TRACE("Peer dropped", (peerId, shortLog(peerId)));
}

Future<void, CancelOnly> ConnManager::close() {
  Rc<ConnManager> self(this);
  RAVO_TRACE("Closing ConnManager");
  // The muxers stay in the table while they close, so that each peer leaves
  // once, with its last connection; connections stored meanwhile are not ours
  // to close.
  std::vector<Rc<Muxer>> muxers;
  for (const auto& [peerId, list] : muxed) muxers.insert(muxers.end(), list.begin(), list.end());
  // Moved out before anything is cancelled, so a resumed waiter finds the table empty and a new
  // expectation can use the same key.
  auto expected = std::move(expectedConnectionsOverLimit);
  expectedConnectionsOverLimit.clear();
  for (const auto& [key, fut] : expected) co_await cancelAndWait(fut);
  // Pending retirements are stopped first, as their muxers are in the list closed next and would
  // otherwise be closed from two places.
  co_await retiring_.cancelAndWaitAll();
  co_await closeMuxers(std::move(muxers));
  RAVO_TRACE("Closed ConnManager");
}

// ---- events ----

void ConnManager::addPeerEventHandler(PeerEventHandler handler, PeerEventKind kind) {
  if (!handler) return;
  auto& set = peerEvents[static_cast<size_t>(kind)];
  // Handlers compare by identity, so registering a copy of one already present has no effect.
  if (std::find(set.begin(), set.end(), handler) == set.end()) set.push_back(std::move(handler));
}

void ConnManager::removePeerEventHandler(const PeerEventHandler& handler, PeerEventKind kind) {
  std::erase(peerEvents[static_cast<size_t>(kind)], handler);
}

Future<void, CancelOnly> ConnManager::triggerConnEvent(PeerId peerId, ConnEvent event) {
  Rc<ConnManager> self(this);
  RAVO_TRACE("About to trigger connection events", (peer, shortLog(peerId)));
  const auto& handlers = connEvents[static_cast<size_t>(event.kind)];
  if (handlers.empty()) co_return;
  RAVO_TRACE("triggering connection events", (peer, shortLog(peerId)), (event, event.kind));
  co_await runHandlers(handlers, peerId, event);
}

Future<void, CancelOnly> ConnManager::triggerPeerEvents(PeerId peerId, PeerEvent event) {
  Rc<ConnManager> self(this);
  RAVO_TRACE("About to trigger peer events", (peer, shortLog(peerId)));
  const auto& handlers = peerEvents[static_cast<size_t>(event.kind)];
  if (handlers.empty()) co_return;
  RAVO_TRACE("triggering peer events", (peer, shortLog(peerId)), (event, toString(event)));
  co_await runHandlers(handlers, peerId, event);
}

namespace {
// Calling the accessors at load creates the metrics then, rather than when the first connection or
// refusal touches them.
const DeclareAtLoad declared{[] {
  peersGauge();
  slotsRefusedPerAddress();
  incomingSlotsDisplaced();
  holePunchSlotsRefused();
}};
}  // namespace

}  // namespace ravo
