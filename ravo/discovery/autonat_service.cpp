/*
 * Builds the reachability service and hooks up its logging. `getAutonatService` calls the factory
 * with default parameters and attaches `logReachability` before handing the service out;
 * `newAutonatService` is a factory that spreads the parameters over `AutonatService::create`.
 */
#include "ravo/discovery/autonat_service.h"

#include "foundation/quillspire/log.h"
#include "libp2p/builders.h"

namespace ravo {

namespace {

// A verdict without a confidence is not yet one worth reporting.
Future<void> logReachability(NetworkReachability networkReachability, Opt<double> confidence) {
  if (confidence.isOk())
    RAVO_INFO("Peer reachability status", (networkReachability, networkReachability),
              (confidence, confidence.value()));
  // Nothing here waits, so the handler returns a future that has already ended.
  return Future<void>::completedVoid();
}

}  // namespace

Rc<ReachabilityService> newAutonatService(HmacDrbgRef rng, AutonatServiceParams params) {
  return AutonatService::create(makeRc<AutonatClient>(), std::move(rng), params.scheduleInterval,
                                params.askNewConnectedPeers, params.numPeersToAsk,
                                params.maxQueueSize, params.minConfidence, params.dialTimeout,
                                params.enableAddressMapper);
}

Rc<ReachabilityService> getAutonatService(HmacDrbgRef rng, const AutonatServiceFactory& factory) {
  // Tested first because calling an empty `std::function` would throw `bad_function_call` instead
  // of this error.
  if (!factory) throw FeatureUnavailableError("AutoNAT is not available in this build");
  Rc<ReachabilityService> service = factory(std::move(rng), AutonatServiceParams{});
  service->statusAndConfidenceHandler(logReachability);
  return service;
}

}  // namespace ravo
