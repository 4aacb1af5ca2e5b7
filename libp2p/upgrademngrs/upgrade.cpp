/*
 * Limits how many inbound upgrades work at once and runs their common first step, the secure
 * channel. A gated connection passes each issued read or write to its `UpgradeGate`, which returns
 * the permit while the peer is awaited and claims one again before received bytes are handed on.
 * All claims go through `state_`, so a gate never holds more than one permit. `Upgrade::secure`
 * negotiates a codec and runs the matching manager.
 */
#include "libp2p/upgrademngrs/upgrade.h"

#include <utility>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p upgrade");

Counter& failedUpgradesIncoming() {
  // Created once, on the first call, and shared by all later ones.
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_failed_upgrades_incoming", "incoming connections failed upgrades");
  return *counter;
}

Counter& failedUpgradesOutgoing() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_failed_upgrades_outgoing", "outgoing connections failed upgrades");
  return *counter;
}

// ---- the gate ----

UpgradeGate::~UpgradeGate() {
  // Only reachable without a pending acquisition, whose callback keeps the gate.
  if (state_ == State::Holding) permits_->release();
}

Future<void, CancelOnly> UpgradeGate::enter() {
  if (state_ == State::Holding || state_ == State::Closed)
    return Future<void, CancelOnly>::completedVoid();
  if (state_ == State::Idle) {
    acquiring_ = permits_->acquire();
    // A free permit is granted on the spot, so no callback or waiting entry is needed.
    if (acquiring_.completed()) {
      acquiring_ = {};
      state_ = State::Holding;
      return Future<void, CancelOnly>::completedVoid();
    }
    state_ = State::Acquiring;
    // The callback holds a reference to the gate, which keeps it alive until the semaphore
    // answers.
    acquiring_.addCallback(CallbackFunc(&onAcquired, Rc<RcObject>(this)));
  }
  // Calls made while `Acquiring` join the same acquisition, each with a future of its own.
  // Cancelling one of them therefore leaves the acquisition and the other waiters alone.
  auto waiting = Future<void, CancelOnly>::init("UpgradeGate.enter");
  entering_.push_back(waiting);
  return waiting;
}

void UpgradeGate::onAcquired(RcObject* env, void*) {
  auto* self = static_cast<UpgradeGate*>(env);
  // A closed gate has already given this permit back.
  if (self->state_ != State::Acquiring) return;
  self->acquiring_ = {};
  self->state_ = State::Holding;
  self->admitAll();
}

void UpgradeGate::admitAll() {
  // The list is emptied first, so an `enter` made while these futures complete goes to a new list
  // and not into the one being walked. Waits that were cancelled are already finished and are
  // skipped.
  auto waiting = std::exchange(entering_, {});
  for (const auto& w : waiting)
    if (!w.finished()) w.complete();
}

void UpgradeGate::leave() {
  if (state_ != State::Holding) return;
  state_ = State::Idle;
  permits_->release();
}

void UpgradeGate::close() {
  if (state_ == State::Holding) {
    permits_->release();
  } else if (state_ == State::Acquiring) {
    // Served but not yet told: the permit is ours to give back.
    if (acquiring_.completed())
      permits_->release();
    else
      tryCancel(baseOf(acquiring_));
    acquiring_ = {};
  }
  // Set before the waiters are let in, so that an `enter` they make at once returns without a
  // permit. Closing twice is harmless, since a closed gate has nothing left to release.
  state_ = State::Closed;
  admitAll();
}

Future<int64_t, LPStreamErrors> UpgradeGate::read(Future<int64_t, LPStreamErrors> read) {
  // Only a read that brought bytes to an open gate without a permit has to wait further. For
  // example, 5 bytes arriving while the gate is `Idle` go to `admit`, which holds them back until
  // `enter` completes.
  if (read.finished() && (!read.completed() || holding() || closed())) return read;
  if (!read.finished()) leave();
  return admit(Rc<UpgradeGate>(this), std::move(read));
}

Future<int64_t, LPStreamErrors> UpgradeGate::admit(Rc<UpgradeGate> gate,
                                                   Future<int64_t, LPStreamErrors> read) {
  co_await awaitFinished(read);
  // A failed or cancelled read asks for no permit; the last line raises its error.
  if (read.completed()) co_await gate->enter();
  co_return co_await read;
}

Future<void, LPStreamErrors> UpgradeGate::write(Future<void, LPStreamErrors> write) {
  if (!write.finished()) leave();
  return write;
}

// ---- the upgrade ----

Future<Rc<Muxer>, UpgradeErrors> Upgrade::upgrade(Rc<Connection>, Opt<PeerId>) {
  raiseAssert("[Upgrade.upgrade] abstract method not implemented!");
}

Future<Rc<Connection>, UpgradeErrors> Upgrade::secure(Rc<Connection> conn, Opt<PeerId> peerId) {
  Rc<Upgrade> self(this);
  if (secureManagers.empty()) throw UpgradeFailedError("No secure managers registered!");
  // The offer follows the order of `secureManagers`, which makes that order the preference.
  std::vector<std::string> protos;
  for (const auto& s : secureManagers) protos.push_back(s->codec());

  std::string agreed;
  if (conn->dir == Direction::Out)
    agreed = co_await MultistreamSelect::select(conn, protos);
  else
    agreed = co_await MultistreamSelect::handle(conn, protos);
  if (agreed.empty()) throw UpgradeFailedError("Unable to negotiate a secure channel!");

  RAVO_TRACE("Securing connection", (conn, shortLog(conn)), (codec, agreed));
  for (const auto& s : secureManagers) {
    if (s->codec() != agreed) continue;
    auto secured = co_await s->secure(conn, peerId);
    co_return secured;
  }
  // Reached only if the negotiation returned a name that was not in `protos`.
  raiseAssert("upgrade: the agreed secure channel is not on offer");
}

namespace {
// Calls both functions at load time, so the two counters exist before the first upgrade fails.
const DeclareAtLoad declared{[] {
  failedUpgradesIncoming();
  failedUpgradesOutgoing();
}};
}  // namespace

}  // namespace ravo
