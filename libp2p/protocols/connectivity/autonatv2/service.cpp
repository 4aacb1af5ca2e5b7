/*
 * Asks one peer at a time about this node's reachability over AutoNAT v2 and publishes the
 * confidence in each result as a gauge. `probe` turns a timeout, a failed dial, and a stream or
 * protocol error into `Unknown`, so that its caller sees an exception mainly for cancellation.
 */
#include "libp2p/protocols/connectivity/autonatv2/service.h"

#include <utility>

#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "libp2p/protocols/connectivity/autonatv2/utils.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p autonatv2 service");

namespace {

Gauge& confidenceGauge() {
  static auto gauge = newGauge("libp2p_autonat_v2_reachability_confidence",
                               "autonat v2 reachability confidence", {"reachability"});
  return *gauge;
}

}  // namespace

Rc<AutonatV2Service> AutonatV2Service::create(HmacDrbgRef rng, Rc<AutonatV2Client> client,
                                              AutonatV2ServiceConfig config, LoopClock clock) {
  auto s = makeRc<AutonatV2Service>();
  // The base settings are passed one by one, and the whole `config` is kept beside them.
  s->configure(std::move(rng), config.scheduleInterval, config.askNewConnectedPeers,
               config.numPeersToAsk, config.maxQueueSize, config.minConfidence,
               config.enableAddressMapper, std::move(clock));
  s->config = config;
  s->client = std::move(client);
  return s;
}

// Each reachability value has its own series; setting one leaves the others unchanged.
void AutonatV2Service::setShare(NetworkReachability r, double share) {
  setGauge(confidenceGauge(), {toString(r)}, share);
}

Future<NetworkReachability> AutonatV2Service::probe(Rc<Switch> sw, PeerId peerId) {
  Rc<AutonatV2Service> self(this);
  const std::string peerText = toString(peerId);
  // The listen addresses, not the announced ones: the mapper may have
  // replaced those with what others observe.
  auto asking = client->sendDialRequest(peerId, sw->peerInfo->listenAddrs);
  auto inTime = finishedWithin(clock, asking, ProbeTimeout);
  co_await awaitFinished(inTime);
  if (inTime.cancelled()) throw CancelledError();
  // Tested before `asking` is looked at: running out of time may leave that future cancelled, and
  // a slow peer would then pass for a cancelled probe.
  if (!inTime.value()) {
    RAVO_DEBUG("DialRequest timed out", (description, std::string("Timeout exceeded!")),
               (peerId, peerText));
    co_return NetworkReachability::Unknown;
  }
  if (asking.cancelled()) throw CancelledError();
  if (asking.completed()) {
    RAVO_DEBUG("AutonatV2Response", (autonatV2Resp, autonatv2::toText(asking.value())),
               (peerId, peerText));
    co_return asking.value().reachability;
  }
  // Rethrown only to log by type; each handler falls through to `Unknown` below.
  try {
    std::rethrow_exception(asking.error());
  } catch (const LPStreamError& e) {
    RAVO_DEBUG("DialRequest stream error", (description, std::string(e.what())),
               (peerId, peerText));
  } catch (const DialFailedError& e) {
    RAVO_DEBUG("DialRequest dial failed", (description, std::string(e.what())),
               (peerId, peerText));
  } catch (const AutonatV2Error& e) {
    RAVO_DEBUG("DialRequest error", (description, std::string(e.what())), (peerId, peerText));
  }
  co_return NetworkReachability::Unknown;
}

const DeclareAtLoad declared{[] { confidenceGauge(); }};

}  // namespace ravo
