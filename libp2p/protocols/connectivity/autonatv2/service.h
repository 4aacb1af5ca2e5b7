// `AutonatV2Service`: the reachability service of AutoNAT v2. It runs the
// loop, gates, window and address mapper of the version 1 service, but each
// probe asks the peer, through the AutoNAT v2 client, to test the node's
// listen addresses, and the answer is the reachability of the address the
// server chose. Only a switch builder given a v2 client makes one.
//
// Belongs to the switch's loop. The caller keeps the switch alive from
// `setup` to `stop`; the switch, which holds the service among its services,
// does. The loop and every probe belong to the service, each probe bounded by
// `ProbeTimeout`: `stop` cancels and awaits them all.
#pragma once

#include "libp2p/protocols/connectivity/autonat/service.h"
#include "libp2p/protocols/connectivity/autonatv2/client.h"

namespace ravo {

struct AutonatV2ServiceConfig {
  Opt<Duration> scheduleInterval = some(seconds(30));
  bool askNewConnectedPeers = false;
  int64_t numPeersToAsk = 3;
  // At least 1.
  int64_t maxQueueSize = 3;
  double minConfidence = 0.7;
  bool enableAddressMapper = true;
};

class AutonatV2Service : public AutonatServiceBase {
 public:
  // A server that never answers would hold a pass for good.
  static constexpr Duration ProbeTimeout = seconds(60);

  AutonatV2Service() : AutonatServiceBase(true) {}
  // `ValueError` "maxQueueSize must be at least 1" for a smaller window.
  static Rc<AutonatV2Service> create(HmacDrbgRef rng, Rc<AutonatV2Client> client,
                                     AutonatV2ServiceConfig config = {},
                                     LoopClock clock = realLoopClock());

  AutonatV2ServiceConfig config;
  Rc<AutonatV2Client> client;

 protected:
  Future<NetworkReachability> probe(Rc<Switch> sw, PeerId peerId) override;
  void setShare(NetworkReachability r, double share) override;
};

}  // namespace ravo
