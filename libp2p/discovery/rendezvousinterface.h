// `RendezvousInterface`: the discovery interface over a rendezvous object's
// client. A search takes its namespace from the last namespace-giving
// attribute (a namespace or service name, or a peer id's text), asks the
// object's rendezvous peers for up to 1,000 registrations, tells
// `onPeerFound` of each peer (its id, its addresses, then the namespace as
// service and namespace name), and pauses `timeToRequest`; a search with an
// address among its attributes ends at once, and one without a namespace runs
// without one and reports ids and addresses only. Advertising registers the
// local peer under each name of `toAdvertise` for `ttl` per cycle, logging a
// failed name and going on with the next, and pauses `timeToAdvertise`.
//
// Belongs to the loop of the rendezvous object; holds the object.
#pragma once

#include "dravent/loopclock.h"
#include "libp2p/discovery/discoverymngr.h"
#include "libp2p/protocols/rendezvous/rendezvous.h"

namespace ravo {

// The registrations asked for per search.
inline constexpr int64_t RendezvousInterfaceLimit = 1000;

class RendezvousInterface : public DiscoveryInterface {
 public:
  static Rc<RendezvousInterface> create(Rc<RendezVous> rdv, Duration timeToRequest,
                                        Duration timeToAdvertise, Duration ttl,
                                        LoopClock clock = realLoopClock());

  Rc<RendezVous> rdv;
  Duration timeToRequest;
  Duration timeToAdvertise;
  Duration ttl;
  LoopClock clock;

  Future<void, Raises<CancelledError, DiscoveryError>> request(PeerAttributes pa) override;
  Future<void, Raises<CancelledError, AdvertiseError>> advertise() override;
};

}  // namespace ravo
