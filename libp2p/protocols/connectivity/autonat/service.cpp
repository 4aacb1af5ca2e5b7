/*
 * Asks connected peers to dial this node back and condenses their answers into one verdict on
 * whether it can be reached. Probes start either from a periodic pass or from a peer joining, and
 * both go through `askPeer`, which records the answer in a sliding window, tells the handler when
 * the verdict or its confidence changed, and refreshes the peer info. While the verdict is
 * Reachable, a mapper on the peer info replaces addresses that are not public. `configure` has to
 * come before `setup`, and `stop` takes down what `setup` installed. Version 1 fills in `probe`
 * and `setShare`.
 */
#include "libp2p/protocols/connectivity/autonat/service.h"

#include <algorithm>
#include <utility>

#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "libp2p/peerstore.h"
#include "libp2p/wire.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p autonatservice");

namespace {

Gauge& confidenceGauge() {
  static auto gauge = newGauge("libp2p_autonat_reachability_confidence",
                               "autonat reachability confidence", {"reachability"});
  return *gauge;
}

// The mapper the service installs on the node's peer info; its type tells the
// service's own entry from the others when it is removed again.
struct AutonatAddressMapper {
  // A counted reference: the service stays alive as long as this entry sits in the peer info's
  // mapper list, so `stop` has to take the entry out.
  Rc<AutonatServiceBase> service;
  Rc<PeerStore> store;

  Future<std::vector<MultiAddress>, Raises<CancelledError>> operator()(
      std::vector<MultiAddress> addrs) const {
    return Future<std::vector<MultiAddress>, Raises<CancelledError>>::completedWith(
        service->mapAddresses(*store, addrs));
  }
};

// Matches by the stored type first and then by the service's identity, so mappers of other kinds,
// and those of another service on the same peer info, stay in place.
void removeMapper(PeerInfo& info, const AutonatServiceBase* service) {
  std::erase_if(info.addressMappers, [service](const AddressMapper& m) {
    const auto* mine = m.target<AutonatAddressMapper>();
    return mine && mine->service.get() == service;
  });
}

}  // namespace

// ---- the window ----

void checkMaxQueueSize(int64_t maxQueueSize) {
  if (maxQueueSize < 1) throw ValueError("maxQueueSize must be at least 1");
}

// Adds one answer and works the verdict out afresh from the whole window. The first value in
// `reachabilityPriority` whose share reaches `minConfidence` wins. With a window of 4 and a
// minimum of 0.5, one Reachable gives 0.25 and the verdict stays Unknown; a second gives 0.5 and
// it becomes Reachable. At two answers each way both shares are 0.5, and the order of priority
// decides.
bool ReachabilityWindow::record(NetworkReachability answer,
                                const std::function<void(NetworkReachability, double)>& share) {
  // A probe that learned nothing neither pushes an older answer out nor reports shares.
  if (answer == NetworkReachability::Unknown) return false;
  const NetworkReachability before = networkReachability;
  const Opt<double> beforeConfidence = confidence;
  // Dropping the oldest before adding keeps at most `maxQueueSize` answers. This relies on a size
  // of at least 1: with 0 the very first call would pop from an empty queue.
  if (static_cast<int64_t>(answers.size()) >= maxQueueSize) answers.pop_front();
  answers.push_back(answer);
  networkReachability = NetworkReachability::Unknown;
  confidence = none();
  for (NetworkReachability r : reachabilityPriority) {
    // The divisor is the window's length also while it fills: a verdict needs
    // enough answers, not only agreeing ones.
    const double part = static_cast<double>(std::count(answers.begin(), answers.end(), r)) /
                        static_cast<double>(maxQueueSize);
    // Reported for each value in the list, also after the verdict is found, so that a share that
    // has fallen is brought down too.
    if (share) share(r, part);
    if (confidence.isErr() && part >= minConfidence) {
      networkReachability = r;
      confidence = some(part);
    }
  }
  // A shift in confidence alone counts as a change: going from 0.5 to 0.75 with the same verdict
  // returns true.
  return networkReachability != before || confidence != beforeConfidence;
}

std::string ReachabilityWindow::answersText() const {
  std::string out = "[";
  for (auto a : answers) {
    if (out.size() > 1) out += ", ";
    out += toString(a);
  }
  return out + "]";
}

// ---- gates ----

bool hasEnoughIncomingSlots(const Switch& sw) {
  // One free slot is not enough: the result is true from 2 upwards.
  return sw.connManager->slotsAvailable(Direction::In) > 1;
}

bool doesPeerHaveIncomingConn(const Switch& sw, const PeerId& peerId) {
  return sw.connManager->selectMuxer(peerId, Direction::In) != nullptr;
}

// ---- the shared service ----

// The shared code logs under the topics of the version it serves.
#define SERVICE_LOG(level, ...)                      \
  do {                                               \
    if (v2_) {                                       \
      RAVO_LOG_TOPICS("libp2p autonatv2 service");   \
      RAVO_##level(__VA_ARGS__);                     \
    } else {                                         \
      RAVO_##level(__VA_ARGS__);                     \
    }                                                \
  } while (0)

// The size is checked before any field is assigned, so a rejected configuration leaves the service
// as it was.
void AutonatServiceBase::configure(HmacDrbgRef rngIn, Opt<Duration> interval, bool askNew,
                                   int64_t numPeers, int64_t maxQueueSize, double minConfidence,
                                   bool mapper, LoopClock clockIn) {
  checkMaxQueueSize(maxQueueSize);
  rng = std::move(rngIn);
  scheduleInterval = interval;
  askNewConnectedPeers = askNew;
  numPeersToAsk = numPeers;
  window_.maxQueueSize = maxQueueSize;
  window_.minConfidence = minConfidence;
  enableAddressMapper = mapper;
  clock = std::move(clockIn);
}

void AutonatServiceBase::statusAndConfidenceHandler(StatusAndConfidenceHandler handler) {
  handler_ = std::move(handler);
}

Future<bool, Raises<CancelledError, LPError>> AutonatServiceBase::setup(Rc<Switch> sw) {
  Rc<AutonatServiceBase> self(this);
  if (v2_) {
    RAVO_LOG_TOPICS("libp2p autonatv2 service");
    RAVO_TRACE("Setting up AutonatV2Service");
  } else {
    RAVO_INFO("Setting up AutonatService");
  }
  const bool hasBeenSetup = co_await Service::setup(sw);
  if (hasBeenSetup) {
    // Set before the join handler and the schedule exist, since both build their switch reference
    // from it.
    sw_ = sw.get();
    if (askNewConnectedPeers) {
      newConnectedPeerHandler_ = PeerEventHandler([this](PeerId peerId, PeerEvent) {
        // The probe runs as a task of the service, so the join event is not held up for its length
        // and `stop` can cancel it.
        tasks_.add(probeJoined(std::move(peerId)));
        return Future<void>::completedVoid();
      });
      sw->addPeerEventHandler(newConnectedPeerHandler_, PeerEventKind::Joined);
    }
    if (scheduleInterval.isOk()) tasks_.add(schedule(scheduleInterval.value()));
    if (enableAddressMapper)
      sw->peerInfo->addressMappers.push_back(AutonatAddressMapper{self, sw->peerStore});
  }
  co_return hasBeenSetup;
}

// The order matters. The join handler goes first, so that no new probe joins the tasks while they
// are being cancelled; the mapper goes next, and only then is the peer info updated, so that its
// addresses are computed without the mapper. A failed update is dropped, as only a cancellation
// may leave here. The window is not cleared.
Future<bool, CancelOnly> AutonatServiceBase::stop(Rc<Switch> sw) {
  Rc<AutonatServiceBase> self(this);
  if (v2_) {
    RAVO_LOG_TOPICS("libp2p autonatv2 service");
    RAVO_TRACE("Stopping AutonatV2Service");
  } else {
    RAVO_INFO("Stopping AutonatService");
  }
  const bool hasBeenStopped = co_await Service::stop(sw);
  if (hasBeenStopped) {
    if (newConnectedPeerHandler_) {
      sw->connManager->removePeerEventHandler(newConnectedPeerHandler_, PeerEventKind::Joined);
      newConnectedPeerHandler_ = {};
    }
    co_await tasks_.cancelAndWaitAll();
    if (enableAddressMapper) removeMapper(*sw->peerInfo, this);
    auto refreshed = update(sw->peerInfo);
    co_await awaitFinished(refreshed);
    if (refreshed.cancelled()) throw CancelledError();
  }
  co_return hasBeenStopped;
}

// Runs the first pass at once, then keeps to a grid of planned times rather than sleeping a full
// interval after each pass. With an interval of 60 s, a pass of 10 s is followed by a sleep of 50
// s.
Future<void, Raises<>> AutonatServiceBase::schedule(Duration interval) {
  Rc<AutonatServiceBase> self(this);
  const std::string heartbeat =
      v2_ ? "Scheduling AutonatV2Service run" : "Scheduling AutonatService run";
  Moment next = clock.now();
  for (;;) {
    auto pass = run(Rc<Switch>(sw_));
    co_await awaitFinished(pass);
    if (pass.cancelled()) co_return;
    // One pass that fails leaves the verdict as it was; the next may do better.
    if (pass.failed()) {
      if (v2_) {
        RAVO_LOG_TOPICS("libp2p autonatv2 service");
        RAVO_WARN("AutonatV2Service pass failed", (description, errorMsg(pass.error())));
      } else {
        RAVO_WARN("AutonatService pass failed", (description, errorMsg(pass.error())));
      }
    }
    next = next + interval;
    Moment current = clock.now();
    // The planned time has passed already. With 60 s intervals, a pass of 70 s is 10 s late and
    // logged at debug level; one of 150 s is 90 s late, more than an interval, and logged at info
    // level. Either way the grid restarts one full interval from now, so missed passes are not
    // made up in a burst.
    if (next < current) {
      const Duration delay = current - next;
      if (delay > interval)
        SERVICE_LOG(INFO, "Missed multiple heartbeats", (heartbeat, heartbeat),
                    (delay, toString(delay)), (hinterval, toString(interval)));
      else
        SERVICE_LOG(DEBUG, "Missed heartbeat", (heartbeat, heartbeat), (delay, toString(delay)),
                    (hinterval, toString(interval)));
      next = current + interval;
    }
    auto sleeping = clock.sleep(next - current);
    co_await awaitFinished(sleeping);
    if (sleeping.cancelled()) co_return;
  }
}

Future<void, Raises<CancelledError, LPError>> AutonatServiceBase::run(Rc<Switch> sw) {
  Rc<AutonatServiceBase> self(this);
  if (v2_) {
    RAVO_LOG_TOPICS("libp2p autonatv2 service");
    RAVO_TRACE("Running AutonatV2Service");
  } else {
    RAVO_TRACE("Running AutonatService");
  }
  auto asked = askConnectedPeers(sw);
  co_await awaitFinished(asked);
  if (asked.cancelled()) throw CancelledError();
  // Wrapped because `askConnectedPeers` may fail with any error while this method declares only
  // two kinds; the original goes along as the cause.
  if (asked.failed()) throw AutonatError(errorMsg(asked.error()), asked.error());
}

// Asks one peer after another, in random order, among those this node dialled itself. Only real
// answers count towards `numPeersToAsk`: with a limit of 2 and the answers Unknown, Reachable,
// NotReachable, three peers are asked.
Future<void> AutonatServiceBase::askConnectedPeers(Rc<Switch> sw) {
  Rc<AutonatServiceBase> self(this);
  SERVICE_LOG(TRACE, "Asking peers for reachability");
  std::vector<PeerId> peers = sw->connectedPeers(Direction::Out);
  shuffle(*rng, peers);
  int64_t answersFromPeers = 0;
  for (const auto& peer : peers) {
    if (answersFromPeers >= numPeersToAsk) break;
    // Checked again for each peer, since the free slots may change while a probe is awaited.
    if (!hasEnoughIncomingSlots(*sw)) {
      SERVICE_LOG(DEBUG, "No incoming slots available, not asking peers",
                  (incomingSlotsAvailable, sw->connManager->slotsAvailable(Direction::In)));
      break;
    }
    const NetworkReachability answer = co_await askPeer(sw, peer);
    if (answer != NetworkReachability::Unknown) ++answersFromPeers;
  }
}

// The end of the line for a failed probe: nobody awaits its result, so the error is logged here.
Future<void, Raises<>> AutonatServiceBase::probeJoined(PeerId peerId) {
  Rc<AutonatServiceBase> self(this);
  auto probe = askPeer(Rc<Switch>(sw_), peerId);
  co_await awaitFinished(probe);
  if (probe.failed()) {
    if (v2_) {
      RAVO_LOG_TOPICS("libp2p autonatv2 service");
      RAVO_WARN("AutonatV2Service probe failed", (peerId, toString(peerId)),
                (description, errorMsg(probe.error())));
    } else {
      RAVO_WARN("AutonatService probe failed", (peerId, toString(peerId)),
                (description, errorMsg(probe.error())));
    }
  }
}

// Returns Unknown without touching the window when the peer already has an incoming connection or
// slots are short. After a probe, the handler hears of a change before the peer info is updated,
// and the update runs even if nothing changed, so a handler that throws prevents it.
Future<NetworkReachability> AutonatServiceBase::askPeer(Rc<Switch> sw, PeerId peerId) {
  Rc<AutonatServiceBase> self(this);
  const std::string peerText = toString(peerId);
  if (doesPeerHaveIncomingConn(*sw, peerId)) co_return NetworkReachability::Unknown;
  if (!hasEnoughIncomingSlots(*sw)) {
    SERVICE_LOG(DEBUG, "No incoming slots available, not asking peer",
                (incomingSlotsAvailable, sw->connManager->slotsAvailable(Direction::In)),
                (peerId, peerText));
    co_return NetworkReachability::Unknown;
  }
  SERVICE_LOG(TRACE, "Asking peer for reachability", (peerId, peerText));
  const NetworkReachability answer = co_await probe(sw, peerId);
  if (handleAnswer(answer)) co_await callHandler();
  co_await update(sw->peerInfo);
  co_return answer;
}

bool AutonatServiceBase::handleAnswer(NetworkReachability answer) {
  const bool changed =
      window_.record(answer, [this](NetworkReachability r, double share) { setShare(r, share); });
  if (answer != NetworkReachability::Unknown)
    SERVICE_LOG(DEBUG, "Current status", (currentStats, toString(window_.networkReachability)),
                (confidence, toString(window_.confidence)), (answers, window_.answersText()));
  return changed;
}

Future<void> AutonatServiceBase::callHandler() {
  if (!handler_) return Future<void>::completedVoid();
  return handler_(window_.networkReachability, window_.confidence);
}

// Keeps the number and order of addresses. Any verdict but Reachable returns the list untouched,
// so the mapper can stay installed while the verdict comes and goes.
std::vector<MultiAddress> AutonatServiceBase::mapAddresses(
    const PeerStore& store, const std::vector<MultiAddress>& addrs) const {
  if (window_.networkReachability != NetworkReachability::Reachable) return addrs;
  std::vector<MultiAddress> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(isPublicMA(a) ? a : store.guessDialableAddr(a));
  return out;
}

// ---- the version 1 service ----

Rc<AutonatService> AutonatService::create(Rc<AutonatClient> client, HmacDrbgRef rng,
                                          Opt<Duration> scheduleInterval,
                                          bool askNewConnectedPeers, int64_t numPeersToAsk,
                                          int64_t maxQueueSize, double minConfidence,
                                          Duration dialTimeout, bool enableAddressMapper,
                                          LoopClock clock) {
  auto s = makeRc<AutonatService>();
  s->configure(std::move(rng), scheduleInterval, askNewConnectedPeers, numPeersToAsk,
               maxQueueSize, minConfidence, enableAddressMapper, std::move(clock));
  s->autonatClient = std::move(client);
  s->dialTimeout = dialTimeout;
  return s;
}

void AutonatService::setShare(NetworkReachability r, double share) {
  setGauge(confidenceGauge(), {toString(r)}, share);
}

// Maps the outcome of one `dialMe` to an answer. Only `AutonatUnreachableError` means
// NotReachable; a timeout or another error says nothing about this node and gives Unknown, which
// the window ignores.
Future<NetworkReachability> AutonatService::probe(Rc<Switch> sw, PeerId peerId) {
  Rc<AutonatService> self(this);
  const std::string peerText = toString(peerId);
  auto dial = autonatClient->dialMe(sw, peerId);
  auto bound = clock.sleep(dialTimeout);
  auto first = race(FutureBaseRef(dial), FutureBaseRef(bound));
  co_await awaitFinished(first);
  if (!bound.finished()) cancelSoon(baseOf(bound));
  // Decided by the dial and not by which future won the race, so an answer that arrives together
  // with the deadline is still used.
  const bool timedOut = !dial.finished();
  // Waited for before a cancellation is passed on as well, so that `dialMe` has closed its stream
  // and given up its expectation by the time this returns.
  if (timedOut) co_await cancelAndWait(dial);
  if (first.cancelled()) throw CancelledError();

  NetworkReachability answer = NetworkReachability::Unknown;
  if (timedOut) {
    RAVO_DEBUG("dialMe timed out", (description, std::string("Timeout exceeded!")),
               (peerId, peerText));
  } else if (dial.completed()) {
    RAVO_DEBUG("dialMe answer is reachable", (peerId, peerText));
    answer = NetworkReachability::Reachable;
  } else if (dial.cancelled()) {
    throw CancelledError();
  } else {
    try {
      // Rethrown to tell the errors apart by type; the narrower handler has to stand first.
      std::rethrow_exception(dial.error());
    } catch (const AutonatUnreachableError& e) {
      RAVO_DEBUG("dialMe answer is not reachable", (description, std::string(e.what())),
                 (peerId, peerText));
      answer = NetworkReachability::NotReachable;
    } catch (const CatchableError& e) {
      RAVO_DEBUG("dialMe unexpected error", (description, std::string(e.what())),
                 (peerId, peerText));
    }
  }
  co_return answer;
}

// Calling the accessor at load creates the gauge before the first probe, not on the first reported
// share.
const DeclareAtLoad declared{[] { confidenceGauge(); }};

}  // namespace ravo
