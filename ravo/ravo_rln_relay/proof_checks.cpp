/*
 * Decides whether a proof verification may wait, keeps it in its address's line and hands it to
 * the worker in turn. `admits` only asks `roomFor`; `check` asks again, then claims room by
 * address and by peer in one `Entry`. `topUp` moves entries from the lines to the worker, whose
 * callback ends in `finish` and calls `topUp` for the next one. Cancellation and `close` give room
 * back through the same `release` as a finished check, so each entry's room and its count in the
 * waiting gauge are returned once.
 */
#include "ravo/ravo_rln_relay/proof_checks.h"

#include <algorithm>
#include <chrono>

#include "foundation/quillspire/log.h"
#include "ravo/common/utils/collector.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo rln_relay");

namespace {

// The share of the node's own messages, which no peer sent.
constexpr std::string_view LocalAddress = "local";

// These strings are the counter's `reason` label and also part of the key that limits logging, so
// changing one starts a new series and a new quiet window.
const char* reasonLabel(ProofCheckRefusal why) {
  switch (why) {
    case ProofCheckRefusal::PeerShare: return "peer";
    case ProofCheckRefusal::AddressShare: return "address";
    case ProofCheckRefusal::Full: return "total";
    case ProofCheckRefusal::Graylisted: return "graylisted";
    case ProofCheckRefusal::Closed: return "closed";
    case ProofCheckRefusal::None: break;
  }
  return "none";
}

// Room is claimed and looked up under this key. It has to match the one `own_` was made with in
// the constructor, or `roomFor` would subtract the wrong share.
std::string addressKey(const std::string& address) {
  return address.empty() ? std::string(LocalAddress) : address;
}

const DeclareAtLoad declared{[] { proofCheckMetrics(); }};

}  // namespace

ProofCheckMetrics& proofCheckMetrics() {
  // Collectors live as long as the default registry, which holds them.
  static ProofCheckMetrics m{
      *newCounter("ravo_rln_proof_checks_dropped_total",
                  "messages whose proof was not checked: no room for the check, or a graylisted "
                  "peer",
                  {"reason"}),
      *newGauge("ravo_rln_proof_checks_waiting", "proof checks waiting or running"),
  };
  return m;
}

// Both rooms get the same totals because each check claims its bytes in both. `own_` comes last
// since it is taken from `byAddress_`, which must exist by then.
ProofChecks::ProofChecks(ProofCheckLimits limits)
    : limits_(limits),
      byAddress_(
          RoomLimits{limits.total, limits.bytesTotal, limits.perAddress, limits.bytesPerAddress}),
      byPeer_(RoomLimits{limits.total, limits.bytesTotal, limits.perPeer, limits.bytesPerPeer}),
      own_(byAddress_.shareOf(std::string(LocalAddress))) {}

// The worker's callbacks hold a bare `this`, so the worker has to be closed before the members go.
ProofChecks::~ProofChecks() {
  close();
}

ProofCheckRefusal ProofChecks::roomFor(const std::string& peer, const std::string& address,
                                       int64_t bytes) const {
  // The entry limit is reached at equality: with 16 per peer, the 17th is refused. The byte limit
  // applies only when something is already held: with 1 MiB allowed, 900 KiB held plus 200 KiB is
  // refused, but a single 3 MiB check passes this test for a peer that holds nothing.
  auto over = [bytes](HeldRoom::Held h, int64_t entries, int64_t most) {
    return h.entries >= entries || (h.bytes > 0 && h.bytes + bytes > most);
  };
  // The node's own checks take their share whatever the peers hold; the
  // peers together fill the whole less that share.
  if (address != LocalAddress) {
    // With the default limits the peers together stop at 256 - 16 = 240 checks and 16 - 1 = 15
    // MiB. The node's own checks skip this test and are stopped by the address and peer tests
    // below, at 16 checks.
    HeldRoom::Held peers = byAddress_.total();
    peers.entries -= own_->entries;
    peers.bytes -= own_->bytes;
    if (over(peers, limits_.total - limits_.perPeer, limits_.bytesTotal - limits_.bytesPerPeer))
      return ProofCheckRefusal::Full;
  }
  if (over(byAddress_.of(address), limits_.perAddress, limits_.bytesPerAddress))
    return ProofCheckRefusal::AddressShare;
  if (over(byPeer_.of(peer), limits_.perPeer, limits_.bytesPerPeer))
    return ProofCheckRefusal::PeerShare;
  return ProofCheckRefusal::None;
}

// `Closed` is counted but not logged. The log key joins reason and address, so an address refused
// for two reasons gets one line for each in a window.
void ProofChecks::refused(ProofCheckRefusal why, const std::string& address) {
  incCounter(proofCheckMetrics().dropped, {reasonLabel(why)});
  if (why == ProofCheckRefusal::Closed) return;
  const std::string key = addressKey(address);
  if (!refusalsLogged_.first(std::string(reasonLabel(why)) + " " + key)) return;
  const HeldRoom::Held held = byAddress_.of(key);
  RAVO_WARN("messages of an address dropped before their proof check", (address, key),
            (reason, std::string(reasonLabel(why))), (held, held.entries), (heldBytes, held.bytes),
            (total, byAddress_.total().entries));
}

bool ProofChecks::admits(const std::string& peer, const std::string& address, bool graylisted,
                         int64_t bytes) {
  // After `close` the message is let through here without being counted; `check` then answers it
  // with `Closed`.
  if (closed_) return true;
  if (graylisted) {
    refused(ProofCheckRefusal::Graylisted, address);
    return false;
  }
  const std::string key = addressKey(address);
  // An empty peer falls back to the address key, as in `check`, so both ask about the same shares.
  const ProofCheckRefusal why = roomFor(peer.empty() ? key : peer, key, bytes);
  if (why == ProofCheckRefusal::None) return true;
  refused(why, address);
  return false;
}

Future<ProofChecks::Outcome> ProofChecks::check(ProofCheckSender from, int64_t bytes,
                                                Verification verification) {
  auto done = Future<Outcome>::init("rln proof check");
  auto refuse = [&](ProofCheckRefusal why) {
    refused(why, from.address);
    Outcome o;
    o.refused = why;
    done.complete(std::move(o));
    return done;
  };
  if (closed_) return refuse(ProofCheckRefusal::Closed);
  if (from.graylisted && from.graylisted()) return refuse(ProofCheckRefusal::Graylisted);
  const std::string key = addressKey(from.address);
  if (from.peer.empty()) from.peer = key;
  // Asked again although `admits` may have said yes: that call reserves nothing, and other checks
  // can have taken the room since.
  if (const ProofCheckRefusal why = roomFor(from.peer, key, bytes); why != ProofCheckRefusal::None)
    return refuse(why);
  auto e = makeRc<Entry>();
  e->byAddress = HeldClaim(byAddress_, byAddress_.shareOf(key), bytes);
  e->byPeer = HeldClaim(byPeer_, byPeer_.shareOf(from.peer), bytes);
  e->from = std::move(from);
  e->verification = std::move(verification);
  e->done = done;
  e->address = key;
  e->owner = this;
  incGauge(proofCheckMetrics().waiting, {}, 1);
  done.setCancelCallback(CallbackFunc(&ProofChecks::cancelled, e));
  lines_.push(e->address, e, bytes);
  // Taken before `topUp`, which may already release entries whose peer is graylisted.
  mostHeld_ = std::max(mostHeld_, byAddress_.total().entries);
  topUp();
  return done;
}

// Reached from both `withdraw` and `finish`; `holds` keeps the second call from lowering the gauge
// again.
void ProofChecks::release(Entry& e) {
  if (!e.holds) return;
  e.holds = false;
  e.byAddress.release();
  e.byPeer.release();
  incGauge(proofCheckMetrics().waiting, {}, -1);
}

void ProofChecks::finish(const Rc<Entry>& e, ProofCheckRefusal why, Work* work) {
  // Room is given back before the future completes, and also for a cancelled check, which returns
  // on the next line without being counted as refused.
  release(*e);
  if (e->done.finished()) return;
  Outcome o;
  o.refused = why;
  if (work != nullptr) {
    o.verdict = std::move(work->verdict);
    o.seconds = work->seconds;
  }
  if (why != ProofCheckRefusal::None) refused(why, e->from.address);
  e->done.complete(std::move(o));
}

void ProofChecks::cancelled(RcObject* env, void*) {
  auto* e = static_cast<Entry*>(env);
  if (e->owner != nullptr) e->owner->withdraw(*e);
}

void ProofChecks::withdraw(Entry& e) {
  // A running check keeps its room until the worker is done with it.
  if (lines_.withdraw(e.address, &e)) release(e);
}

void ProofChecks::topUp() {
  while (!closed_ && inFlight_.size() < ProofChecksInFlight) {
    Rc<Entry> e = lines_.next();
    if (!e) break;
    // Asked a second time because the score can have dropped while the check waited. A refusal
    // here takes no place in flight, so the loop goes on to the next entry.
    if (e->from.graylisted && e->from.graylisted()) {
      finish(e, ProofCheckRefusal::Graylisted, nullptr);
      continue;
    }
    // The thread's function captures only `work`, while the entry and its future are left to the
    // loop's callback. The verdict is read there after the thread has finished writing it.
    auto work = std::make_shared<Work>();
    work->verification = std::move(e->verification);
    inFlight_.push_back(e);
    const bool queued = worker_.run(
        [work] {
          const auto started = std::chrono::steady_clock::now();
          try {
            work->verdict = work->verification();
          } catch (...) {
            work->verdict = err(std::string("the verification failed"));
          }
          // Drops what the verification captured as soon as it has run, not when the last holder
          // of `work` goes.
          work->verification = nullptr;
          const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
          work->seconds = took.count();
        },
        [this, e, work](bool ran) {
          std::erase(inFlight_, e);
          // When the check did not run, `work` holds only its initial verdict, so it is not passed
          // on and the outcome says `Closed`.
          finish(e, ran ? ProofCheckRefusal::None : ProofCheckRefusal::Closed,
                 ran ? work.get() : nullptr);
          topUp();
        });
    // The callback is not relied on here: the entry is taken out of flight and answered on the
    // spot, and the loop tries the next one.
    if (!queued) {
      std::erase(inFlight_, e);
      finish(e, ProofCheckRefusal::Closed, nullptr);
    }
  }
}

void ProofChecks::close() {
  if (closed_) return;
  // Set before the worker is closed, so that a callback's `topUp` starts nothing new and a `check`
  // made meanwhile is refused.
  closed_ = true;
  // Lets the running check finish and answers the worker's checks.
  worker_.close();
  for (auto& e : lines_.takeAll()) {
    // Cleared before the entry is answered, so a later cancel does not reach an object that may be
    // gone.
    e->owner = nullptr;
    finish(e, ProofCheckRefusal::Closed, nullptr);
  }
}

}  // namespace ravo
