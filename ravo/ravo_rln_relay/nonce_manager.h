// `NonceManager`: the message ids of this node's own RLN proofs, at most
// `nonceLimit` per epoch (0, 1, …). A repeated id within one epoch repeats
// the proof's nullifier: receivers flag the node as a spammer and the two
// shares reveal its identity secret. So the counter is kept per epoch number,
// not per window since a first request: with a window, requests at 9, 12 and
// 19.5 s of a 10 s epoch would get 0, 1 and 0, the last two in one epoch.
//
// The counters of epochs that have ended more than the relay's timestamp gap
// ago are dropped: no timestamp receivers accept can lie in them any more.
// Nothing is persisted, so a node restarted inside an epoch it has published
// in, or whose clock steps back by more than the gap, can repeat an id.
//
// Belongs to the RLN relay's loop; owned by the relay.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/rc.h"
#include "foundation/results.h"

namespace ravo {

enum class NonceManagerErrorKind : uint8_t { NonceLimitReached };

struct NonceManagerError {
  NonceManagerErrorKind kind = NonceManagerErrorKind::NonceLimitReached;
  std::string error;
};

// "NonceLimitReached: " and the error's text.
std::string toString(const NonceManagerError& e);

class NonceManager : public RcObject {
 public:
  // `epoch`: the epoch length in seconds (positive); `keptGap`: the seconds
  // around now whose epochs keep their counters.
  NonceManager(uint64_t nonceLimit, double epoch, double keptGap);

  // The next id of epoch `epochNumber` at wall-clock time `now`. Every call
  // uses up an id, a refused one too, so successive refusals count up.
  Result<uint64_t, NonceManagerError> getNonce(uint64_t epochNumber, double now);

  const uint64_t nonceLimit;
  const double epoch;

 private:
  double keptGap_;
  std::map<uint64_t, uint64_t> nextNonce_;  // by epoch number
};

}  // namespace ravo
