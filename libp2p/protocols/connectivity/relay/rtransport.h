// `RelayTransport`: the transport of circuit addresses,
// <relay address>/p2p/<relay id>/p2p-circuit, which no other transport takes.
// Dialling one opens a hop stream to the relay (v2 preferred) and asks it for
// a circuit to the destination; the relayed connection that comes back is
// upgraded by the switch like a TCP connection. Circuits that relays open
// towards this node arrive through the relay client's hand-off, are wrapped
// with the relay's limits and wait in `queue` for the switch's accept loop.
//
// `running` holds from creation, so the switch starts this transport and runs
// an accept loop on it although no listen address is a circuit address.
//
// What relays can make it hold: at most `MaxQueuedCircuits` circuits waiting
// for the switch, each with its stream, counting those the client has promised
// a place to and is still answering; the client refuses further circuits until
// the switch has taken some. `stop` closes what still waits, which ends the
// hand-offs waiting for those streams. What the relays of one address hold,
// queued and live, the client bounds as well (`MaxCircuitsPerRelayAddress`).
//
// Belongs to the switch's loop; holds its client, which the switch has
// mounted.
#pragma once

#include <cstddef>
#include <string>

#include "dravent/asyncsync.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/transports/transport.h"

namespace ravo::relay {

inline constexpr int64_t MaxQueuedCircuits = 16;

class RelayTransport : public Transport {
 public:
  Rc<RelayClient> client;
  // Accepted circuits not yet taken by the switch, oldest first.
  Rc<AsyncQueue<Rc<Connection>>> queue;
  bool selfRunning = false;

  RelayTransport(Rc<RelayClient> client, Rc<Upgrade> upgrader);
  static Rc<RelayTransport> make(Rc<RelayClient> client, Rc<Upgrade> upgrader) {
    return makeRc<RelayTransport>(std::move(client), std::move(upgrader));
  }

  // Installs the client's hand-off; a second start only traces.
  Future<void, TransportStartErrors> start(std::vector<MultiAddress> addrs) override;
  // Removes the hand-off and closes every circuit still queued. Never fails.
  Future<void, Raises<>> stop() override;
  Future<Rc<Connection>, TransportConnErrors> accept() override;
  // Dials `peerId` through the relay `address` names; `TransportDialError`
  // "Caught error in dial: ..." for every failure, also a missing `peerId`.
  Future<Rc<Connection>, TransportConnErrors> dial(std::string hostname, MultiAddress address,
                                                   Opt<PeerId> peerId = none()) override;
  // At least two parts, the last of them p2p-circuit.
  bool handles(const MultiAddress& address) const override;

  // The dial of a full circuit address, .../p2p-circuit/p2p/<destination>.
  Future<Rc<Connection>, Raises<CancelledError, RelayDialError>> dialCircuit(MultiAddress full);

 private:
  // A place in `queue` for a circuit the client is about to accept.
  CircuitSlot takeSlot();
  Future<void, CancelOnly> handOff(Rc<Connection> conn, uint32_t duration, uint64_t data,
                                   CircuitSlot slot);

  // Places taken and not yet given back or filled by a hand-off.
  size_t promised_ = 0;
};

}  // namespace ravo::relay
