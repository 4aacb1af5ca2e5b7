/*
 * Queues the making of proofs for messages the node publishes and runs them one at a time on a
 * worker. `prove` takes room and puts an entry in its address's line; `topUp` takes the next
 * entry, calls its `start` on the loop to get the actual proving work, and gives that to the
 * worker. The worker's callback completes the future through `finish` and calls `topUp` again.
 * Clients' requests are held in the address and peer rooms, the node's own only in the counter
 * `ownHeld_`.
 */
#include "ravo/ravo_rln_relay/proof_requests.h"


#include "foundation/quillspire/log.h"
#include "ravo/common/utils/collector.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo rln_relay");

namespace {

// The queue of the node's own proofs, which no client asked for.
constexpr std::string_view LocalAddress = "local";

const DeclareAtLoad declared{[] { proofRequestMetrics(); }};

}  // namespace

const char* refusalLabel(ProofRequestRefusal why) {
  switch (why) {
    case ProofRequestRefusal::PeerShare: return "peer";
    case ProofRequestRefusal::AddressShare: return "address";
    case ProofRequestRefusal::Full: return "total";
    case ProofRequestRefusal::Closed: return "closed";
    case ProofRequestRefusal::None: break;
  }
  return "none";
}

// Built on first use, so a static initializer can call it whatever the order in which files are
// initialized.
ProofRequestMetrics& proofRequestMetrics() {
  // Collectors live as long as the default registry, which holds them.
  static ProofRequestMetrics m{
      *newCounter("ravo_rln_proof_requests_refused_total",
                  "proofs not made for a message the node publishes: no room for the proof, or "
                  "no message id left in the share of its address",
                  {"reason"}),
      *newGauge("ravo_rln_proof_requests_waiting", "proofs of the node's messages waiting or running"),
  };
  return m;
}

ProofRequests::ProofRequests(ProofRequestLimits limits)
    : limits_(limits),
      byAddress_(RoomLimits{limits.total, limits.bytesTotal, limits.perAddress,
                            limits.bytesPerAddress}),
      byPeer_(RoomLimits{limits.total, limits.bytesTotal, limits.perPeer, limits.bytesPerPeer}) {}

// Pending worker callbacks use `this` without holding a reference, so they have to be over before
// the members are destroyed.
ProofRequests::~ProofRequests() {
  close();
}

ProofRequestRefusal ProofRequests::roomFor(const std::string& peer, const std::string& address,
                                           int64_t bytes) const {
  if (closed_) return ProofRequestRefusal::Closed;
  // An empty address means the node itself. Its proofs are limited by number alone, without regard
  // to `bytes`, and clients that fill the rooms below cannot take their places.
  if (address.empty()) return ownHeld_ >= limits_.own ? ProofRequestRefusal::Full : ProofRequestRefusal::None;
  // A limit of n entries refuses the request that finds n held. Bytes are compared only when some
  // are held already, so one request larger than the whole byte limit can still pass when it is
  // alone.
  auto over = [bytes](HeldRoom::Held h, int64_t entries, int64_t most) {
    return h.entries >= entries || (h.bytes > 0 && h.bytes + bytes > most);
  };
  // The widest limit is tested first, so a request that is past several is reported under the
  // widest: total, then address, then peer.
  if (over(byAddress_.total(), limits_.total, limits_.bytesTotal)) return ProofRequestRefusal::Full;
  if (over(byAddress_.of(address), limits_.perAddress, limits_.bytesPerAddress))
    return ProofRequestRefusal::AddressShare;
  if (over(byPeer_.of(peer), limits_.perPeer, limits_.bytesPerPeer))
    return ProofRequestRefusal::PeerShare;
  return ProofRequestRefusal::None;
}

// Shutdown refusals are only counted; the others go on to the overload below, which also logs.
void ProofRequests::refused(ProofRequestRefusal why, const std::string& address) {
  if (why == ProofRequestRefusal::Closed) {
    incCounter(proofRequestMetrics().refused, {refusalLabel(why)});
    return;
  }
  refused(std::string(refusalLabel(why)), address);
}

// Takes the reason as text, so a refusal without an enumerator can be counted and logged in the
// same way.
void ProofRequests::refused(const std::string& reason, const std::string& address) {
  incCounter(proofRequestMetrics().refused, {reason});
  const std::string key = address.empty() ? std::string(LocalAddress) : address;
  if (!refusalsLogged_.first(reason + " " + key)) return;
  // The node's own proofs claim nothing in `byAddress_`, so for them the number that matters in
  // this line is `own`.
  const HeldRoom::Held held = byAddress_.of(key);
  RAVO_WARN("proofs asked from an address refused: past its share", (address, key),
            (reason, reason), (held, held.entries),
            (heldBytes, held.bytes), (total, byAddress_.total().entries), (own, ownHeld_));
}

Future<ProofRequests::Outcome> ProofRequests::prove(std::string peer, std::string address,
                                                    int64_t bytes, OffLoopProof proving) {
  // Wraps work that is ready into a `start` that never declines. The lambda is mutable because it
  // moves the work out, so it can be called only once, which is what `topUp` does.
  return prove(std::move(peer), std::move(address), bytes,
               [proving = std::move(proving)]() mutable -> Result<OffLoopProof, ProofFailure> {
                 return ok(std::move(proving));
               });
}

// `start` is stored, not called: a request that is refused here, or cancelled while it waits,
// never runs it.
Future<ProofRequests::Outcome> ProofRequests::prove(std::string peer, std::string address,
                                                    int64_t bytes, ProofStart start) {
  auto done = Future<Outcome>::init("rln own proof");
  if (const ProofRequestRefusal why = roomFor(peer, address, bytes);
      why != ProofRequestRefusal::None) {
    refused(why, address);
    Outcome o;
    o.refused = why;
    done.complete(std::move(o));
    return done;
  }
  auto e = makeRc<Entry>();
  // Either the counter goes up or both claims are made. `release` tells the two cases apart by the
  // entry's `address`, which stays empty for the node, while `key` holds "local".
  if (address.empty()) {
    e->key = std::string(LocalAddress);
    ++ownHeld_;
  } else {
    e->key = address;
    e->byAddress = HeldClaim(byAddress_, byAddress_.shareOf(address), bytes);
    e->byPeer = HeldClaim(byPeer_, byPeer_.shareOf(peer), bytes);
  }
  e->address = std::move(address);
  e->start = std::move(start);
  e->done = done;
  e->owner = this;
  incGauge(proofRequestMetrics().waiting, {}, 1);
  // Set before `topUp`, which may start the proof or complete the future before this function
  // returns.
  done.setCancelCallback(CallbackFunc(&ProofRequests::cancelled, e));
  lines_.push(e->key, e, bytes);
  topUp();
  return done;
}

// Runs its body once per entry, whether the request was withdrawn, declined or finished; a second
// pass would lower `ownHeld_` and the gauge too far.
void ProofRequests::release(Entry& e) {
  if (!e.holds) return;
  e.holds = false;
  if (e.address.empty()) --ownHeld_;
  e.byAddress.release();
  e.byPeer.release();
  incGauge(proofRequestMetrics().waiting, {}, -1);
}

// Gives the room back even when the future was cancelled, in which case the proof is dropped and
// no refusal is counted.
void ProofRequests::finish(const Rc<Entry>& e, ProofRequestRefusal why, Work* work) {
  release(*e);
  if (e->done.finished()) return;
  Outcome o;
  o.refused = why;
  if (work != nullptr) o.proof = std::move(work->proof);
  if (why != ProofRequestRefusal::None) refused(why, e->address);
  e->done.complete(std::move(o));
}

void ProofRequests::cancelled(RcObject* env, void*) {
  auto* e = static_cast<Entry*>(env);
  // Entries that `close` took from the lines have no owner any more, so cancelling them does
  // nothing here.
  if (e->owner != nullptr) e->owner->withdraw(*e);
}

void ProofRequests::withdraw(Entry& e) {
  // A running proof keeps its room until the worker is done with it.
  if (lines_.withdraw(e.key, &e)) release(e);
}

void ProofRequests::topUp() {
  // One at a time: a proof queued behind another in the worker would keep
  // its place however many addresses come after it.
  while (!closed_ && !running_) {
    Rc<Entry> e = lines_.next();
    if (!e) break;
    // Moved out of the entry first, so what `start` captured is freed at the end of this pass,
    // even if the entry lives on.
    ProofStart start = std::move(e->start);
    auto started = start();
    // The request is declined by its own `start`. The error goes to the caller in `declined`, with
    // no refusal counted or logged here, and the worker stays free for the next entry.
    if (started.isErr()) {
      release(*e);
      if (!e->done.finished()) {
        Outcome o;
        o.declined = std::move(started.error());
        e->done.complete(std::move(o));
      }
      continue;
    }
    auto work = std::make_shared<Work>();
    work->proving = std::move(started.value());
    // Set before the work is handed over, as it is what ends this loop and keeps a `prove` made
    // meanwhile from starting a second proof.
    running_ = e;
    const bool queued = worker_.run(
        [work] {
          try {
            work->proof = work->proving();
          } catch (...) {
            // An exception becomes an error result, so it does not leave the worker's function and
            // the caller still gets an answer.
            work->proof = err(std::string("Failed to generate proof"));
          }
          work->proving = nullptr;
        },
        [this, e, work](bool ran) {
          // Cleared before `finish` and `topUp`; with `running_` still set, `topUp` would start
          // nothing and the waiting requests would stay in their lines.
          if (running_ == e) running_ = Rc<Entry>();
          finish(e, ran ? ProofRequestRefusal::None : ProofRequestRefusal::Closed,
                 ran ? work.get() : nullptr);
          topUp();
        });
    // Without this reset the loop would end with `running_` set and no proof under way.
    if (!queued) {
      running_ = Rc<Entry>();
      finish(e, ProofRequestRefusal::Closed, nullptr);
    }
  }
}

void ProofRequests::close() {
  if (closed_) return;
  // Comes first, so that callbacks answered during the worker's close do not start another proof
  // through `topUp`.
  closed_ = true;
  // Lets the running proof finish and answers it.
  worker_.close();
  // These requests never reached the worker and their `start` was not called; each is answered
  // `Closed` and gives back its room.
  for (auto& e : lines_.takeAll()) {
    e->owner = nullptr;
    finish(e, ProofRequestRefusal::Closed, nullptr);
  }
}

}  // namespace ravo
