// `DcutrClient`: the initiating side of DCUtR. Over a peer's relayed
// connection it sends our candidate addresses, reads the peer's, measures the
// round trip, sends `Sync`, waits half the round trip and then dials the
// peer's addresses, so that both sides' connection attempts cross in their
// NATs at about the same moment.
//
// The object holds only settings and may run any number of attempts at once;
// each attempt lives in its `startSync` call, which the caller owns and
// cancels. Every dial of an attempt is cancelled by the attempt's end, and its
// stream is closed in every outcome. Runs on the loop of the switch it is
// given; the caller keeps that switch alive for the call.
#pragma once

#include <cstdint>
#include <vector>

#include "dravent/loopclock.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/connectivity/dcutr/core.h"

namespace ravo {

class Switch;

namespace dcutr {

inline constexpr Duration DefaultConnectTimeout = seconds(15);
inline constexpr int64_t DefaultMaxDialableAddrs = 8;

using StartSyncErrors = Raises<CancelledError, DcutrError>;

class DcutrClient : public RcObject {
 public:
  // Bounds the dialling phase of an attempt, and each read of the peer's answer.
  Duration connectTimeout = DefaultConnectTimeout;
  // The most peer addresses one attempt dials, in the peer's order.
  int64_t maxDialableAddrs = DefaultMaxDialableAddrs;
  // Measures the round trip and times the waits.
  LoopClock clock;

  static Rc<DcutrClient> make(Duration connectTimeout = DefaultConnectTimeout,
                              int64_t maxDialableAddrs = DefaultMaxDialableAddrs,
                              LoopClock clock = realLoopClock());

  // One attempt towards `remotePeerId`, to which `sw` already has a
  // connection; `addrs` are ours, sent as given. Completes when a direct
  // connection was made (the switch keeps it) and also when either side has
  // no TCP address; otherwise `DcutrError`.
  Future<void, StartSyncErrors> startSync(Rc<Switch> sw, PeerId remotePeerId,
                                          std::vector<MultiAddress> addrs);
};

// Dials `addrs` (at most `maxDialable` of them, in order) towards `peerId`,
// one `connectForHolePunch` each (so on the hole-punch share of the outgoing
// slots, never those kept for the node's own dials), and waits on `clock` up
// to `limit` for the first to succeed. `AllFuturesFailedError` when none does
// (at once for an empty list), `AsyncTimeoutError` when the time runs out.
// Every dial still running is cancelled when this ends, however it ends.
Future<void, Raises<CancelledError, AllFuturesFailedError, AsyncTimeoutError>> dialAll(
    Rc<Switch> sw, PeerId peerId, std::vector<MultiAddress> addrs, int64_t maxDialable,
    Direction dir, LoopClock clock, Duration limit);

}  // namespace dcutr
}  // namespace ravo
