// `Dcutr`: the answering side of DCUtR, mounted under "/libp2p/dcutr". A peer
// that reached us through a relay sends its addresses; we answer with ours
// (the most observed ones, or our listen addresses as others would see them),
// wait for its `Sync`, and dial its addresses at once, so that our attempts
// cross the peer's in both NATs.
//
// What a peer can make it hold: one exchange per peer at a time, and only on
// a relayed connection (a stream over a direct connection, or a second one
// while that peer's exchange runs, is left unanswered); each read of at most
// 1,024 bytes within `connectTimeout`; at most `maxDialableAddrs` dials for
// at most `connectTimeout` more.
//
// Belongs to the switch's loop and lives as long as the switch, which owns it
// once mounted (hence the plain pointer). The exchanges belong to the
// protocol object: `stop` cancels them and waits for them, and no dial
// outlives its exchange.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/connectivity/dcutr/client.h"
#include "libp2p/protocols/protocol.h"

namespace ravo {

class Switch;

namespace dcutr {

class Dcutr : public LPProtocol {
 public:
  Switch* sw = nullptr;
  Duration connectTimeout = DefaultConnectTimeout;
  int64_t maxDialableAddrs = DefaultMaxDialableAddrs;
  LoopClock clock;

  // Served under "/libp2p/dcutr"; the caller mounts it.
  static Rc<Dcutr> make(const Rc<Switch>& sw, Duration connectTimeout = DefaultConnectTimeout,
                        int64_t maxDialableAddrs = DefaultMaxDialableAddrs,
                        LoopClock clock = realLoopClock());

  void init() override;
  // Cancels the exchanges in progress and waits for them.
  Future<void, Raises<>> stop() override;

  // Runs one exchange; every outcome is logged, only a cancellation is passed
  // on. Leaves the stream to the switch.
  Future<void, CancelOnly> handleStream(Rc<Connection> stream, std::string proto);

  size_t exchangesRunning() const { return exchanges_.running(); }

 private:
  Future<void, Raises<>> serve(Rc<Connection> stream);

  TaskSet exchanges_;
  std::unordered_set<PeerId> busy_;
};

// The addresses we offer a peer: those others saw us at, or else our listen
// addresses with the host others saw for each.
std::vector<MultiAddress> ourAddrsOf(const Switch& sw);

}  // namespace dcutr
}  // namespace ravo
