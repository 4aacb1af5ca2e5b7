/*
 * Registers the node at rendezvous points for its relay shards and asks such points for other
 * peers of those shards. Two loops drive this by repeating a pass, which starts one batch per
 * shard that has a point and waits for them all. A batch dials its points, makes one rendezvous
 * call and closes the connections it got. A cancelled wait comes back from a batch or pass as an
 * error value, so the loops rely on `stopping_`, which `stopWait` sets before it cancels them.
 * Peers found go to the peer manager.
 */
#include "ravo/ravo_rendezvous/protocol.h"

#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/lasting_state.h"
#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/muxers/muxer.h"
#include "ravo/ravo_core/topics/pubsub_topic.h"
#include "ravo/ravo_rendezvous/common.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo rendezvous");

namespace {

Counter& peerFoundCounter() {
  // Made on the first call, then shared by every service in the process.
  static auto c =
      newCounter("rendezvousPeerFoundTotal", "total number of peers found via rendezvous");
  return *c;
}

// Declared when the library is loaded, on the thread that made the registry,
// not by the first node's worker.
const DeclareAtLoad declared{[] { peerFoundCounter(); }};

const std::string Codec(rendezvous::RendezVousCodec);
const std::string NoPoint = "could not get a peer supporting RendezVousCodec";

std::string cancelledText() {
  return CancelledError().what();
}

// The message of a future that ended otherwise than completed.
std::string endedText(const FutureBase& f) {
  // `f` must have ended as cancelled or failed, since a completed future has no error to read.
  return f.cancelled() ? cancelledText() : errorMsg(f.error());
}

// Cancels every future of a pass or batch whose wait was cancelled, and waits
// for them: nothing they started outlives the wait.
template <class F>
Future<void, Raises<>> cancelEach(std::vector<F> futs) {
  // The parameter is a copy of the caller's vector, but its entries refer to the same futures: the
  // caller can still read from its own vector how each one ended.
  for (const auto& f : futs) co_await cancelAndWait(f);
}

}  // namespace

// Doubles the wait after a failure and drops back to `base` after one success. From a base of 60
// s, two failures give 120 s and then 240 s, as long as the current interval does not exceed the
// bound.
Duration nextRegistrationInterval(Duration current, bool succeeded, Duration base) {
  if (succeeded) return base;
  if (current > RendezvousRegistrationBackoffBound) return RendezvousRegistrationBackoffBound;
  return current + current;
}

// `registrationInterval` and `requestInterval` are the current values, which the loops change;
// `settings_` keeps the configured ones, and the registration loop returns to its base there.
RavoRendezVous::RavoRendezVous(Rc<RendezVous> rdv, RendezvousPeerOps peers,
                               RendezvousClientOps client, uint16_t cluster, ShardGetter shards,
                               CapabilitiesGetter capabilities, RavoRendezVousSettings settings)
    : rendezvous(std::move(rdv)),
      clusterId(cluster),
      getShards(std::move(shards)),
      getCapabilities(std::move(capabilities)),
      registrationInterval(settings.registrationInterval),
      requestInterval(settings.requestInterval),
      peers_(std::move(peers)),
      client_(std::move(client)),
      settings_(std::move(settings)) {
  (void)peerFoundCounter();
}

// Failures come back as text: a generator that cannot be seeded, or the message of a
// `CatchableError` thrown while the protocol is created, started or mounted.
Result<Rc<RavoRendezVous>, std::string> RavoRendezVous::create(Rc<Switch> sw,
                                                               Rc<PeerManager> peerManager,
                                                               uint16_t clusterId,
                                                               ShardGetter getShards,
                                                               CapabilitiesGetter getCapabilities,
                                                               RavoRendezVousSettings settings) {
  Rc<RendezVous> rdv;
  try {
    auto rng = newRng();
    if (rng.isErr()) return err(std::string("could not seed a random generator"));
    rdv = RendezVous::create(sw, rng.value(), RendezVousMinDuration, RendezVousMaxDuration);
    // A running switch takes only started protocols; starting one completes
    // at once.
    if (sw->started) {
      auto starting = rdv->start();
      RAVO_ASSERT(starting.finished(), "starting rendezvous suspended");
    }
    sw->mount(rdv);
  } catch (const CatchableError& e) {
    return err(std::string(e.what()));
  }
  // The peer manager holds the switch, which holds the protocol object: the
  // calls hold the manager and the object, never the other way round.
  RendezvousPeerOps peers{
      [pm = peerManager](const std::string& proto, std::optional<std::string> topic) {
        return pm->selectPeer(proto, std::move(topic));
      },
      [pm = peerManager](PeerId peer, std::string proto, Duration timeout, std::string source) {
        return pm->dialPeer(std::move(peer), std::move(proto), timeout, std::move(source));
      },
      [pm = peerManager](const RemotePeerInfo& peer, PeerOrigin origin, const PeerId& point) {
        // The source passed along is that of the point, not of the peer it named, so one point's
        // answers all count against that point.
        pm->addPeer(peer, origin, some(pm->sw->connManager->sourceOf(point)));
      }};
  RendezvousClientOps client{
      [rdv](std::string ns, Duration ttl, std::vector<PeerId> points) {
        return rdv->advertise(std::move(ns), ttl, std::move(points));
      },
      [rdv](Opt<std::string> ns, int64_t limit, std::vector<PeerId> points) {
        return rdv->request(std::move(ns), limit, std::move(points));
      }};
  auto service = makeRc<RavoRendezVous>(rdv, std::move(peers), std::move(client), clusterId,
                                        std::move(getShards), std::move(getCapabilities),
                                        std::move(settings));
  {
    // Declared in a block of its own, this hides the file's log topics for the one record below
    // and nothing else.
    RAVO_LOG_TOPICS("ravo node");
    RAVO_DEBUG("ravo rendezvous initialized", (clusterId, clusterId),
               (shards, service->getShards()), (capabilities, service->getCapabilities()));
  }
  return ok(service);
}

// ---- batches ----

Future<std::vector<Rc<Connection>>, CancelOnly> RavoRendezVous::dialAll(
    const std::vector<PeerId>& points) {
  // Keeps the service alive while the coroutine is suspended, even if the last outside reference
  // goes meanwhile.
  Rc<RavoRendezVous> self(this);
  std::vector<Future<std::optional<Rc<Connection>>, CancelOnly>> dials;
  for (const auto& p : points)
    dials.push_back(peers_.dialPeer(p, Codec, RendezvousDialTimeout, "api"));
  // Waits for every dial, whatever its outcome. If one of three connects, one ends without a
  // connection and one fails, the result holds one connection and the log gets one record.
  auto waiting = allFinished(dials);
  co_await awaitFinished(waiting);
  if (waiting.cancelled()) co_await cancelEach(dials);
  std::vector<Rc<Connection>> conns;
  for (const auto& d : dials) {
    if (d.completed()) {
      if (d.value()) conns.push_back(*d.value());
    } else if (!waiting.cancelled()) {
      RAVO_WARN("a rendezvous dial failed", (cause, endedText(*FutureBaseRef(d))));
    }
  }
  // Dials that connected before the cancellation left open connections. The throw hands the caller
  // no list, so they must be closed here first.
  if (waiting.cancelled()) {
    co_await closeAll(std::move(conns));
    throw CancelledError();
  }
  co_return conns;
}

Future<void, CancelOnly> RavoRendezVous::closeAll(std::vector<Rc<Connection>> conns) {
  for (const auto& c : conns) co_await closeOrReset(c);
}

// Getting no connection is not an error here: the advertisement is tried all the same and its
// outcome decides. `points` is moved only after the dialing has ended, because `dialAll` takes it
// by reference.
Future<Result<void, std::string>, CancelOnly> RavoRendezVous::batchAdvertise(
    std::string ns, Duration ttl, std::vector<PeerId> points) {
  Rc<RavoRendezVous> self(this);
  auto dialing = dialAll(points);
  co_await awaitFinished(dialing);
  if (dialing.cancelled()) co_return err("batchAdvertise: " + cancelledText());
  std::vector<Rc<Connection>> conns = dialing.value();
  auto advertising = client_.advertise(std::move(ns), ttl, std::move(points));
  co_await awaitFinished(advertising);
  // Closed before the outcome is looked at, so that a failed or cancelled advertisement leaves no
  // connection open either.
  co_await closeAll(std::move(conns));
  if (!advertising.completed())
    co_return err("batchAdvertise: " + endedText(*FutureBaseRef(advertising)));
  co_return ok();
}

// Follows the order of `batchAdvertise`: dial, call, close, and only then read the outcome. The
// records are returned as received; adding them to the peer manager is left to the pass.
Future<Result<std::vector<PeerRecord>, std::string>, CancelOnly> RavoRendezVous::batchRequest(
    std::string ns, int64_t count, std::vector<PeerId> points) {
  Rc<RavoRendezVous> self(this);
  auto dialing = dialAll(points);
  co_await awaitFinished(dialing);
  if (dialing.cancelled()) co_return err("batchRequest: " + cancelledText());
  std::vector<Rc<Connection>> conns = dialing.value();
  auto requesting = client_.request(some(std::move(ns)), count, std::move(points));
  co_await awaitFinished(requesting);
  co_await closeAll(std::move(conns));
  if (!requesting.completed())
    co_return err("batchRequest: " + endedText(*FutureBaseRef(requesting)));
  co_return ok(requesting.value());
}

// ---- passes ----

template <class Batch>
std::vector<Batch> RavoRendezVous::startBatches(
    const std::function<Batch(std::string ns, PeerId point)>& start) {
  // A shard without a point is skipped, so with shards 0, 1 and 2 and no point for 1, two batches
  // start. The result is empty only when no shard had a point, which the passes report as an
  // error. The batches run side by side, and `start` is not used after the return.
  std::vector<Batch> batches;
  for (uint16_t shard : getShards()) {
    auto point = peers_.selectPeer(Codec, toPubsubTopic(RelayShard{clusterId, shard}));
    if (!point) continue;
    batches.push_back(start(computeNamespace(clusterId, shard), (*point)->peerId));
  }
  return batches;
}

// Fails only when no shard has a point or the wait is cancelled. A failed batch is logged and the
// pass still counts as succeeded, so it does not lengthen the registration interval.
Future<Result<void, std::string>, CancelOnly> RavoRendezVous::advertiseAll() {
  Rc<RavoRendezVous> self(this);
  using Batch = Future<Result<void, std::string>, CancelOnly>;
  RAVO_DEBUG("ravo rendezvous advertisements started");
  auto batches = startBatches<Batch>([this](std::string ns, PeerId point) {
    return batchAdvertise(std::move(ns), RendezvousRegistrationTtl, {std::move(point)});
  });
  if (batches.empty()) co_return err(NoPoint);
  auto waiting = allFinished(batches);
  co_await awaitFinished(waiting);
  if (waiting.cancelled()) {
    // The batches must have ended before the pass returns, or they would go on dialing after
    // `stopWait`.
    co_await cancelEach(batches);
    co_return err(cancelledText());
  }
  for (const auto& b : batches)
    if (b.completed() && b.value().isErr())
      RAVO_WARN("a rendezvous advertisement failed", (cause, b.value().error()));
  RAVO_DEBUG("ravo rendezvous advertisements finished");
  co_return ok();
}

Future<Result<void, std::string>, CancelOnly> RavoRendezVous::initialRequestAll() {
  Rc<RavoRendezVous> self(this);
  using Batch = Future<Result<std::vector<PeerRecord>, std::string>, CancelOnly>;
  RAVO_DEBUG("ravo rendezvous initial requests started");
  // The point of each batch, in step: the peers it names are charged to it.
  std::vector<PeerId> points;
  // `points` grows once per started batch, not per shard, so `points[i]` belongs to `batches[i]`
  // even when shards were skipped.
  auto batches = startBatches<Batch>([this, &points](std::string ns, PeerId point) {
    points.push_back(point);
    return batchRequest(std::move(ns), RendezvousRequestedPeers, {std::move(point)});
  });
  if (batches.empty()) co_return err(NoPoint);
  auto waiting = allFinished(batches);
  co_await awaitFinished(waiting);
  if (waiting.cancelled()) {
    co_await cancelEach(batches);
    co_return err(cancelledText());
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    const auto& b = batches[i];
    if (!b.completed()) continue;
    if (b.value().isErr()) {
      RAVO_WARN("a rendezvous request failed", (cause, b.value().error()));
      continue;
    }
    for (const auto& record : b.value().value()) {
      // Counts records, not distinct peers: one peer returned for two shards adds two.
      incCounter(peerFoundCounter());
      peers_.addPeer(*toRemotePeerInfo(record), PeerOrigin::UnknownOrigin, points[i]);
    }
  }
  RAVO_DEBUG("ravo rendezvous initial request finished");
  co_return ok();
}

// ---- loops ----

Future<void, CancelOnly> RavoRendezVous::periodicRegistration() {
  Rc<RavoRendezVous> self(this);
  RAVO_DEBUG("ravo rendezvous periodic registration started",
             (interval, toString(registrationInterval)));
  for (;;) {
    // Sleeping comes first, so the first advertisement is made one interval after the start,
    // whereas the request loop begins with a pass.
    co_await settings_.clock.sleep(registrationInterval);
    auto pass = advertiseAll();
    co_await awaitFinished(pass);
    // Must come before `pass.value()` is read: a cancelled pass has none, and one interrupted by
    // `stopWait` would otherwise count as a failure and be retried.
    if (pass.cancelled() || stopping_) throw CancelledError();
    const bool succeeded = pass.value().isOk();
    if (!succeeded)
      RAVO_DEBUG("ravo rendezvous advertisements failed", (error, pass.value().error()));
    registrationInterval =
        nextRegistrationInterval(registrationInterval, succeeded, settings_.registrationInterval);
  }
}

Future<void, CancelOnly> RavoRendezVous::periodicRequests() {
  Rc<RavoRendezVous> self(this);
  RAVO_DEBUG("ravo rendezvous periodic requests started", (interval, toString(requestInterval)));
  LastingState failing;
  for (;;) {
    auto pass = initialRequestAll();
    co_await awaitFinished(pass);
    if (pass.cancelled() || stopping_) throw CancelledError();
    if (pass.value().isErr()) {
      // `failing` spans the passes: it decides which failed pass is logged, and its count goes
      // into the record of recovery.
      if (failing.found())
        RAVO_ERROR("ravo rendezvous requests failed", (error, pass.value().error()));
    } else if (const int64_t passes = failing.ended()) {
      RAVO_INFO("ravo rendezvous requests succeed again", (failedPasses, passes));
    }
    co_await settings_.clock.sleep(requestInterval);
    // The wait doubles after each sleep, whether or not the pass succeeded, until it reaches the
    // end value. Starting at 5 s with an end of 60 s, the loop sleeps 5, 10, 20 and 40 s and ends
    // after four passes.
    requestInterval = requestInterval + requestInterval;
    if (requestInterval >= RendezvousRequestsEnd) {
      if (const int64_t passes = failing.ended())
        RAVO_INFO("ravo rendezvous requests ended while failing", (failedPasses, passes));
      co_return;
    }
  }
}

// Returns without waiting for either loop; their futures are kept for `stopWait`. `stopping_` is
// cleared first because the loops read it after each pass.
Future<void> RavoRendezVous::start() {
  launched_ = true;
  stopping_ = false;
  periodicRegistrationFut_ = periodicRegistration();
  periodicRequestFut_ = periodicRequests();
  RAVO_DEBUG("ravo rendezvous discovery started");
  co_return;
}

Future<void> RavoRendezVous::stopWait() {
  Rc<RavoRendezVous> self(this);
  // Without a `start` there are no loop futures to cancel.
  if (launched_) {
    // A pass whose wait is cancelled ends with an error, not cancelled: the
    // loops stop on this instead of taking it for a failed pass.
    stopping_ = true;
    co_await cancelAndWait(periodicRegistrationFut_);
    co_await cancelAndWait(periodicRequestFut_);
  }
  // Cleared only once both loops have ended, since either could still read it until then.
  stopping_ = false;
  RAVO_DEBUG("ravo rendezvous discovery stopped");
}

void addRendezvousFactory(ProtocolFactories& factories) {
  // Passes no settings, so the service runs with the defaults of `create`, and hands it out as a
  // `RendezvousPort`.
  factories.rendezvous = [](Rc<Switch> sw, Rc<PeerManager> pm, uint16_t clusterId,
                            ShardGetter shards,
                            CapabilitiesGetter capabilities) -> Made<RendezvousPort> {
    auto made = RavoRendezVous::create(std::move(sw), std::move(pm), clusterId, std::move(shards),
                                       std::move(capabilities));
    if (made.isErr()) return err(made.error());
    return ok(Rc<RendezvousPort>(made.value()));
  };
}

}  // namespace ravo
