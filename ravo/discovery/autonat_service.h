// The node's AutoNAT set-up: a reachability service made with the node's fixed
// probing parameters (`AutonatServiceParams`), whose handler logs every
// verdict that comes with a confidence. The service comes from a factory
// (the application passes `newAutonatService`); without one
// `getAutonatService` refuses with `FeatureUnavailableError`.
//
// Runs on the node's loop; the caller keeps the service (the switch does,
// once it is installed there). The factory is called once and not kept.
#pragma once

#include <functional>

#include "dravent/dravent.h"
#include "foundation/results.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/protocols/connectivity/autonat/service.h"
#include "libp2p/switch.h"

namespace ravo {

inline constexpr Duration AutonatCheckInterval = seconds(30);

// How the node's service probes: every 30 s, asking 3 of the connected peers
// (not each new one), keeping the last 3 answers, trusting a verdict from a
// confidence of 0.7, giving each dial-back 30 s, and mapping the addresses
// peers saw onto the announced ones.
struct AutonatServiceParams {
  Opt<Duration> scheduleInterval = some(AutonatCheckInterval);
  bool askNewConnectedPeers = false;
  int numPeersToAsk = 3;
  int maxQueueSize = 3;
  double minConfidence = 0.7;
  Duration dialTimeout = seconds(30);
  bool enableAddressMapper = true;
};

// Makes the service, with a new empty AutoNAT client of its own.
using AutonatServiceFactory =
    std::function<Rc<ReachabilityService>(HmacDrbgRef rng, AutonatServiceParams params)>;

// The AutoNAT v1 reachability service with those parameters and a new client.
Rc<ReachabilityService> newAutonatService(HmacDrbgRef rng, AutonatServiceParams params);

// The factory's service with the node's handler attached. `FeatureUnavailableError`
// "AutoNAT is not available in this build" when `factory` is empty.
Rc<ReachabilityService> getAutonatService(HmacDrbgRef rng, const AutonatServiceFactory& factory);

}  // namespace ravo
