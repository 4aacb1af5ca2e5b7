// `Dcutr`: the answering side of DCUtR, mounted under "/libp2p/dcutr". A peer
// that reached us through a relay sends its addresses; we answer with ours
// (the most observed ones, or our listen addresses as others would see them),
// wait for its `Sync`, and dial its addresses at once, so that our attempts
// cross the peer's in both NATs.
//
// What a peer can make it hold: exchanges only on a relayed connection (a
// stream over a direct connection is left unanswered), at most
// `ExchangesPerPeer` at a time; each read of at most 1,024 bytes within
// `connectTimeout`; at most `maxDialableAddrs` dials for at most
// `connectTimeout` more, each on a slot of the connection manager's
// hole-punch share. Peer ids cost nothing, so the exchanges of one
// source address (`sourceAddressOf`: the relay's, every peer id it relays
// together) are at most `ExchangesPerAddress`, and those of all peers
// `MaxExchanges`. A stream past any of these is left unanswered like the
// direct one, counted in "libp2p_dcutr_exchanges_refused" by reason and
// logged once per address.
//
// Belongs to the switch's loop and lives as long as the switch, which owns it
// once mounted (hence the plain pointer). The exchanges belong to the
// protocol object: `stop` cancels them and waits for them, and no dial
// outlives its exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/connectivity/dcutr/client.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/utils/inbound_slots.h"

namespace ravo {

class Switch;

namespace dcutr {

// Exchanges one peer may hold at once.
inline constexpr size_t ExchangesPerPeer = 1;
// Exchanges the peers of one source address may hold at once: all peers that
// reach us through one relay share them, and an honest exchange takes a round
// trip and a dial, so two keep them moving while a host under many ids holds
// no more.
inline constexpr size_t ExchangesPerAddress = 2;
// Exchanges of all peers at once, each with its dials.
inline constexpr size_t MaxExchanges = 16;

// "libp2p_dcutr_exchanges_refused" {reason}: exchanges refused at a bound,
// "peer_share", "address_share" or "full".
Counter& exchangesRefused();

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
  // Runs the exchange; its place is given back when it ends.
  Future<void, Raises<>> serve(Rc<Connection> stream, InboundSlots::Slot place);
  // Counts a refusal at `reason`'s bound, logged once per reason and address.
  void refused(const char* reason, const std::string& source, const PeerId& peer);

  TaskSet exchanges_;
  Rc<InboundSlots> places_ =
      makeRc<InboundSlots>(ExchangesPerPeer, ExchangesPerAddress, MaxExchanges);
  OncePerPeer refusalsLogged_;
};

// The addresses we offer a peer: those others saw us at, or else our listen
// addresses with the host others saw for each.
std::vector<MultiAddress> ourAddrsOf(const Switch& sw);

}  // namespace dcutr
}  // namespace ravo
