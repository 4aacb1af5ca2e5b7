// `ProofRequests`: the RLN proofs the node makes for the messages it
// publishes on behalf of its lightpush clients and for its own, run off the
// loop and shared fairly between the source addresses of the clients that
// asked for them.
//
// A proof takes most of a second of a core. Queued one after another as they
// were asked for, a few clients of one host with requests in flight held an
// honest client's push for tens of seconds, and made the node spend far more
// CPU than they spent sending. Here a proof waits in the queue of its
// client's source address (`sourceAddressOf`), the worker takes the next one
// in turn from each address with one waiting (round robin), and the node's
// own proofs wait as one more address ("local"): a proof waits for at most
// one proof of each address with proofs waiting, plus the one that runs.
//
// What waits is bounded per client peer, per source address and in all, in
// proofs and in bytes (`ProofRequestLimits`); the node's own proofs have a
// room of their own that no client fills. A request that finds no room is
// refused at once. A request is started when its turn comes (`ProofStart`,
// on the loop, right before the proof runs): that is where its caller takes
// the message id and may still decline it (its client gone, its message too
// old by then), so that a request that never runs spends no id. Refusals are
// counted in "ravo_rln_proof_requests_refused_total" and those for room or
// ids logged once per address and reason in a window.
//
// Belongs to the loop of the RLN relay that holds it. A proof runs on the
// worker's thread and reads only what its job holds and the prover object,
// which the relay's group manager keeps alive until `close` has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dravent/asyncfutures.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "foundation/results.h"
#include "foundation/turn_lines.h"
#include "libp2p/protocols/pubsub/held_room.h"
#include "ravo/node/ports/aux_ports.h"
#include "ravo/ravo_rln_relay/group_manager/group_manager_base.h"
#include "dravent/worker_thread.h"

namespace ravo {

// Client proofs waiting (or running) for one peer, one source address and in
// all. At up to a second a proof, an address's share is a few seconds of one
// core; four addresses, one host, hold at most half of the whole.
inline constexpr int64_t ProofRequestsPerPeer = 4;
inline constexpr int64_t ProofRequestsPerAddress = 8;
inline constexpr int64_t ProofRequestsWaiting = 64;
// Their bytes: a request holds its message and `ProofRequestOverhead` for
// the prover's witness and its record.
inline constexpr int64_t ProofRequestBytesPerPeer = int64_t{1} << 20;
inline constexpr int64_t ProofRequestBytesPerAddress = int64_t{2} << 20;
inline constexpr int64_t ProofRequestBytesWaiting = int64_t{16} << 20;
inline constexpr int64_t ProofRequestOverhead = 2048;
// The node's own proofs waiting, apart from the clients'.
inline constexpr int64_t OwnProofRequestsWaiting = 32;
// How long an address that had a refusal logged stays quiet.
inline constexpr std::chrono::seconds ProofRequestLogWindow{60};

struct ProofRequestLimits {
  int64_t perPeer = ProofRequestsPerPeer;
  int64_t perAddress = ProofRequestsPerAddress;
  int64_t total = ProofRequestsWaiting;
  int64_t bytesPerPeer = ProofRequestBytesPerPeer;
  int64_t bytesPerAddress = ProofRequestBytesPerAddress;
  int64_t bytesTotal = ProofRequestBytesWaiting;
  int64_t own = OwnProofRequestsWaiting;
};

// What a request needs once its turn comes, asked on the loop right before
// its proof runs: the proof to make off the loop, or why it is not made,
// which is then its outcome.
using ProofStart = std::function<Result<OffLoopProof, ProofFailure>()>;

// Why a proof was not made.
enum class ProofRequestRefusal : uint8_t { None, PeerShare, AddressShare, Full, Closed };

// The metric label of a refusal: "peer", "address", "total", "closed".
const char* refusalLabel(ProofRequestRefusal why);

class ProofRequests : public RcObject {
 public:
  struct Outcome {
    ProofRequestRefusal refused = ProofRequestRefusal::None;  // None: it was started
    // Why its start declined it; none when the proof ran.
    std::optional<ProofFailure> declined;
    Result<RateLimitProof, std::string> proof = err(std::string("Failed to generate proof"));
  };

  explicit ProofRequests(ProofRequestLimits limits = {});
  ~ProofRequests() override;

  // Whether a request of a client's `peer` from `address`, or the node's own
  // (an empty address), for a message of `bytes` (see
  // `ProofRequestOverhead`) finds room now. Not counted: the caller counts
  // the refusal it answers (`refused`).
  ProofRequestRefusal roomFor(const std::string& peer, const std::string& address,
                              int64_t bytes) const;
  // Counts and, once per address and reason in a window, logs a refusal:
  // one of room (`ProofRequestRefusal`), or of message ids under `reason`.
  void refused(ProofRequestRefusal why, const std::string& address);
  void refused(const std::string& reason, const std::string& address);
  // Queues the request; the outcome comes on this loop. Refused at once (and
  // counted) when it finds no room. Cancelling the future gives its room
  // back; a proof that already runs is let finish. `start` must not queue
  // another request.
  Future<Outcome> prove(std::string peer, std::string address, int64_t bytes, ProofStart start);
  // The same for a proof made ready to run.
  Future<Outcome> prove(std::string peer, std::string address, int64_t bytes,
                        OffLoopProof proving);
  // Ends every request: what runs finishes first, and every waiting request
  // is refused (`Closed`). Later requests are refused too.
  void close();

  // What waits (or runs) of the clients' requests, in all and for one address
  // or peer; and of the node's own.
  HeldRoom::Held held() const { return byAddress_.total(); }
  HeldRoom::Held heldBy(const std::string& address) const { return byAddress_.of(address); }
  HeldRoom::Held heldByPeer(const std::string& peer) const { return byPeer_.of(peer); }
  int64_t ownHeld() const { return ownHeld_; }
  const ProofRequestLimits& limits() const { return limits_; }

 private:
  struct Entry : RcObject {
    std::string address;  // empty for the node's own
    ProofStart start;
    Future<Outcome> done;
    HeldClaim byAddress, byPeer;
    bool holds = true;    // its room is still taken
    std::string key;      // the key of its queue
    ProofRequests* owner = nullptr;  // cleared by `close`
  };
  struct Work {
    OffLoopProof proving;
    Result<RateLimitProof, std::string> proof = err(std::string("Failed to generate proof"));
  };

  // Hands the next proof in turn to the worker when it runs none.
  void topUp();
  void release(Entry& e);
  void finish(const Rc<Entry>& e, ProofRequestRefusal why, Work* work);
  static void cancelled(RcObject* entry, void* future);
  void withdraw(Entry& e);

  ProofRequestLimits limits_;
  HeldRoom byAddress_, byPeer_;
  int64_t ownHeld_ = 0;
  // The waiting requests, in their addresses' lines.
  TurnLines<Rc<Entry>> lines_;
  Rc<Entry> running_;
  bool closed_ = false;
  WorkerThread worker_{"own proofs"};
  OncePerPeerInWindow refusalsLogged_{ProofRequestLogWindow};
};

// "ravo_rln_proof_requests_refused_total{reason}": proofs the node did not
// make for a client or itself: "peer", "address", "total", "closed", and
// "ids_address", "ids_clients" for message ids past a share of the epoch's;
// "ravo_rln_proof_requests_waiting": proofs waiting or running.
struct ProofRequestMetrics {
  Counter& refused;
  Gauge& waiting;
};
ProofRequestMetrics& proofRequestMetrics();

}  // namespace ravo
