// `ProofChecks`: the zero-knowledge verifications of received relay messages,
// run off the loop and shared fairly between the source addresses of the
// peers that sent them.
//
// One verification takes milliseconds of a core. Made on the loop for every
// message of a frame, a peer's flood held everything else the node does
// (pings, the metrics endpoint, other peers' messages) for seconds. Here the
// loop queues a check and is told its verdict; a `WorkerThread` runs the
// checks, and takes the next one in turn from each address that has one
// waiting (round robin): a flood from one address delays another address's
// message by at most one check for each address with checks waiting, plus the
// `ProofChecksInFlight` the worker holds.
//
// What waits is bounded per peer, per source address (`sourceAddressOf`) and
// in all, in checks and in bytes (`ProofCheckLimits`). The node's own messages
// (those it publishes, also for a light client whose message it proved) have
// the share of one peer, which the peers cannot fill: together they hold at
// most the whole less that share. A light client's message that comes with
// its proof is checked in its client's shares. The relay's router asks
// `admits` before it takes a received message for validation: one that finds
// no room is dropped before the router sees it, as one that finds the router's
// validation full is, so a copy from another peer is still taken. A check is
// not run when its peer's score fell below the graylist threshold while it
// waited, nor queued when it already had. Refusals are counted in
// "ravo_rln_proof_checks_dropped_total" and logged once per address in a
// window.
//
// Belongs to the loop of the relay that holds it. A verification runs on the
// worker's thread and reads only what it holds and the prover object, which
// the relay's group manager keeps alive until `close` has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "foundation/results.h"
#include "foundation/turn_lines.h"
#include "libp2p/protocols/pubsub/held_room.h"
#include "dravent/worker_thread.h"

namespace ravo {

// Checks waiting (or running) for one peer, one source address and in all.
// At about 3 ms a check, an address's share is about 100 ms of one core, and
// the whole under a second.
inline constexpr int64_t ProofChecksPerPeer = 16;
inline constexpr int64_t ProofChecksPerAddress = 32;
inline constexpr int64_t ProofChecksWaiting = 256;
// Their bytes: a check holds the message, its signal (payload, content topic
// and timestamp) and the verification's copy of the signal, and
// `ProofCheckOverhead` for its proof, its roots and its record.
inline constexpr int64_t ProofCheckBytesPerPeer = int64_t{1} << 20;
inline constexpr int64_t ProofCheckBytesPerAddress = int64_t{2} << 20;
inline constexpr int64_t ProofCheckBytesWaiting = int64_t{16} << 20;
inline constexpr int64_t ProofCheckOverhead = 2048;
// Checks handed to the worker at once. Its one thread runs one at a time: a
// flood of checks costs the node one core at most; the second waits there so
// that the thread goes on without waiting for the loop.
inline constexpr size_t ProofChecksInFlight = 2;
// How long an address that had a refusal logged stays quiet.
inline constexpr std::chrono::seconds ProofCheckLogWindow{60};

// The most the check of a message whose encoding is `encodedBytes` long
// holds: three copies of its bytes at most (the message, its signal and the
// verification's copy of the signal) and the overhead. Room for this is asked
// before the message is seen.
inline int64_t proofCheckBytesAtMost(int64_t encodedBytes) {
  return 3 * encodedBytes + ProofCheckOverhead;
}

struct ProofCheckLimits {
  int64_t perPeer = ProofChecksPerPeer;
  int64_t perAddress = ProofChecksPerAddress;
  int64_t total = ProofChecksWaiting;
  int64_t bytesPerPeer = ProofCheckBytesPerPeer;
  int64_t bytesPerAddress = ProofCheckBytesPerAddress;
  int64_t bytesTotal = ProofCheckBytesWaiting;
};

// Whose message a check is for. The node's own messages (no peer) count as
// the address "local".
struct ProofCheckSender {
  std::string peer;
  std::string address;
  // True once the peer's score is below the graylist threshold; unset for
  // the node's own messages.
  std::function<bool()> graylisted;
};

// Why a check was not run.
enum class ProofCheckRefusal : uint8_t { None, PeerShare, AddressShare, Full, Graylisted, Closed };

class ProofChecks : public RcObject {
 public:
  // Runs on the worker's thread (see dravent/worker_thread.h for what it may hold):
  // true when the proof verifies, false when it does not, an error when the
  // verification cannot run.
  using Verification = std::function<Result<bool, std::string>()>;
  struct Outcome {
    ProofCheckRefusal refused = ProofCheckRefusal::None;  // None: it ran
    Result<bool, std::string> verdict = ok(false);
    double seconds = 0;  // the verification's own time
  };

  explicit ProofChecks(ProofCheckLimits limits = {});
  ~ProofChecks() override;

  // Whether a message of `from` whose check would hold `bytes` finds room for
  // it now; counted and logged when it does not.
  bool admits(const std::string& peer, const std::string& address, bool graylisted, int64_t bytes);
  // Queues the check of a message of `bytes` (see `ProofCheckOverhead`); the
  // outcome comes on this loop. Refused at once when it finds no room or the
  // peer is graylisted. Cancelling the future gives its room back; a check
  // that already runs is let finish.
  Future<Outcome> check(ProofCheckSender from, int64_t bytes, Verification verification);
  // Ends every check: what runs finishes first, and every waiting check is
  // refused (`Closed`). Later checks are refused too.
  void close();

  // What waits (or runs), in all and for one address or peer.
  HeldRoom::Held held() const { return byAddress_.total(); }
  HeldRoom::Held heldBy(const std::string& address) const { return byAddress_.of(address); }
  HeldRoom::Held heldByPeer(const std::string& peer) const { return byPeer_.of(peer); }
  // The most checks that ever waited at once, in all.
  int64_t mostHeld() const { return mostHeld_; }
  const ProofCheckLimits& limits() const { return limits_; }

 private:
  struct Entry : RcObject {
    ProofCheckSender from;
    Verification verification;
    Future<Outcome> done;
    HeldClaim byAddress, byPeer;
    bool holds = true;    // its room is still taken
    std::string address;  // the key of its queue
    ProofChecks* owner = nullptr;  // cleared by `close`
  };
  // What the verification leaves for the loop.
  struct Work {
    Verification verification;
    Result<bool, std::string> verdict = ok(false);
    double seconds = 0;
  };

  ProofCheckRefusal roomFor(const std::string& peer, const std::string& address,
                            int64_t bytes) const;
  void refused(ProofCheckRefusal why, const std::string& address);
  // Hands checks to the worker, in turn, while it holds fewer than
  // `ProofChecksInFlight`.
  void topUp();
  // Gives the entry's room back (once).
  void release(Entry& e);
  // Releases and answers the entry, unless it was cancelled.
  void finish(const Rc<Entry>& e, ProofCheckRefusal why, Work* work);
  // A waiting check whose validation was cancelled leaves its queue.
  static void cancelled(RcObject* entry, void* future);
  void withdraw(Entry& e);

  ProofCheckLimits limits_;
  HeldRoom byAddress_, byPeer_;
  // The node's own share of `byAddress_`, kept.
  Rc<HeldShare> own_;
  // The waiting checks, in their addresses' lines.
  TurnLines<Rc<Entry>> lines_;
  std::vector<Rc<Entry>> inFlight_;
  int64_t mostHeld_ = 0;
  bool closed_ = false;
  WorkerThread worker_{"proof checks"};
  OncePerPeerInWindow refusalsLogged_{ProofCheckLogWindow};
};

// "ravo_rln_proof_checks_dropped_total{reason}": messages whose proof was not
// checked, by reason ("peer", "address", "total", "graylisted", "closed");
// "ravo_rln_proof_checks_waiting": checks waiting or running.
struct ProofCheckMetrics {
  Counter& dropped;
  Gauge& waiting;
};
ProofCheckMetrics& proofCheckMetrics();

}  // namespace ravo
