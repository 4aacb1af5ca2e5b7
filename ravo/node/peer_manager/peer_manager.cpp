#include "ravo/node/peer_manager/peer_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "libp2p/crypto/shuffle.h"
#include "libp2p/nameresolving/nameresolver.h"
#include "ravo/common/utils/parse_size_units.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/ravo_enr/sharding.h"
#include "ravo/ravo_relay/codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

namespace {

std::string firstAddr(const RemotePeerInfo& peer) {
  return peer.addrs.empty() ? std::string() : toString(peer.addrs.front());
}

std::string fullId(const PeerId& id) {
  return toString(id);
}

std::vector<std::string> addrTexts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

std::vector<std::string> idTexts(const std::vector<Rc<RemotePeerInfo>>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(fullId(p->peerId));
  return out;
}

// Runs a task of the manager to its end: a failure is logged, never raised, so
// no task of the manager can fail into the runtime; cancellation passes.
template <class E>
Future<void, Raises<>> logged(Future<void, E> task, std::string what) {
  co_await awaitFinished(task);
  if (task.cancelled()) throw CancelledError();
  if (task.failed())
    RAVO_ERROR("peer manager task failed", (task, what), (error, errorMsg(task.error())));
}

// Walks an error and the errors it wraps.
template <class Error>
bool wraps(std::exception_ptr e) {
  while (e) {
    try {
      std::rethrow_exception(e);
    } catch (const Error&) {
      return true;
    } catch (const CatchableError& c) {
      e = c.parent();
    } catch (...) {
      return false;
    }
  }
  return false;
}

// A bounded label for a dial failure: the error's class, never its text (which
// carries addresses).
std::string outcomeOf(const std::exception_ptr& e) {
  if (wraps<TooManyConnectionsError>(e)) return "no free slot";
  return errorName(e);
}

std::string countPair(size_t a, int64_t b) {
  return std::to_string(a) + "/" + std::to_string(b);
}

}  // namespace

UnixSeconds wallClockNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return UnixSeconds{std::chrono::duration_cast<std::chrono::seconds>(now).count()};
}

ProtocolMatcher protocolMatcher(std::string codec) {
  return [codec = std::move(codec)](std::string_view proto) { return proto.starts_with(codec); };
}

// ---- construction and lifecycle ----

Result<Rc<PeerManager>, std::string> PeerManager::init(Rc<Switch> sw, PeerManagerParams params) {
  RAVO_LOG_TOPICS("");
  declarePeerManagerMetrics();
  const int64_t capacity = sw->peerStore->capacity;
  const int64_t maxConnections = sw->connManager->inSema->size;
  if (capacity < maxConnections) {
    RAVO_ERROR("Max number of connections can't be greater than PeerManager capacity",
               (capacity, capacity), (maxConnections, maxConnections));
    return err(std::string("Max number of connections can't be greater than PeerManager capacity"));
  }
  auto ratio = parseRelayServiceRatio(params.relayServiceRatio);
  if (ratio.isErr()) return err(ratio.error());
  const auto [relayRatio, serviceRatio] = ratio.value();
  const auto maxRelayPeers =
      static_cast<int64_t>(std::ceil(static_cast<double>(maxConnections) * relayRatio));
  const auto maxServicePeers =
      static_cast<int64_t>(std::floor(static_cast<double>(maxConnections) * serviceRatio));
  const int64_t minRelayPeers = getDHigh();
  if (maxRelayPeers < minRelayPeers) {
    std::string why =
        "Doesn't fulfill minimum criteria for relay (which increases the chance of the node "
        "becoming isolated.)\n    relayPeers: " +
        std::to_string(maxRelayPeers) +
        ", should be greater or equal than minRelayPeers: " + std::to_string(minRelayPeers) +
        "\n    relayServiceRatio: " + params.relayServiceRatio +
        "\n    maxConnections: " + std::to_string(maxConnections);
    RAVO_ERROR("Wrong relay peers config", (error, why));
    return err(std::string("Wrong relay peers config"));
  }
  const Duration maxBackoff =
      calculateBackoff(params.initialBackoffInSec, params.backoffFactor, params.maxFailedAttempts);
  if (maxBackoff > seconds(MaxBackoffSeconds)) {
    RAVO_ERROR("Max backoff time can't be over 1 week", (maxBackoff, toString(maxBackoff)));
    return err(std::string("Max backoff time can't be over 1 week"));
  }
  if (params.colocationLimit < 0) {
    RAVO_ERROR("Colocation limit can't be negative", (colocationLimit, params.colocationLimit));
    return err(std::string("Colocation limit can't be negative"));
  }

  Rc<PeerManager> pm(new PeerManager());
  pm->sw = sw;
  pm->ravoMetadata = params.ravoMetadata;
  pm->storage = params.storage;
  pm->initialBackoffInSec = params.initialBackoffInSec;
  pm->backoffFactor = params.backoffFactor;
  pm->maxFailedAttempts = params.maxFailedAttempts;
  pm->maxRelayPeers = maxRelayPeers;
  pm->maxServicePeers = maxServicePeers;
  pm->outRelayPeersTarget = maxRelayPeers / 3;
  pm->inRelayPeersTarget = maxRelayPeers - pm->outRelayPeersTarget;
  pm->colocationLimit = params.colocationLimit;
  pm->shardedPeerManagement = params.shardedPeerManagement;
  pm->wallClock_ = params.wallClock ? params.wallClock : WallClock(&wallClockNow);
  pm->monotonicClock_ = params.monotonicClock ? params.monotonicClock : MonotonicClock(&now);
  pm->rng_ = params.rng;
  if (!pm->rng_) {
    auto seeded = newRng();
    if (seeded.isErr()) return err(std::string("failed to seed the peer manager's generator"));
    pm->rng_ = seeded.value();
  }

  pm->link_ = std::make_shared<Link>(Link{pm.get()});
  pm->hook_ = PeerEventHandler([link = pm->link_](PeerId peerId, PeerEvent event) {
    if (!link->pm) return Future<void>::completedVoid();
    return link->pm->peerHook(std::move(peerId), event);
  });
  sw->addPeerEventHandler(pm->hook_, PeerEventKind::Joined);
  sw->addPeerEventHandler(pm->hook_, PeerEventKind::Left);
  sw->peerStore->book<AddressBook>().addHandler([link = pm->link_](const PeerId&) {
    if (!link->pm) return;
    setGauge(peerStoreSize(), {},
             static_cast<double>(link->pm->peerStore().book<AddressBook>().book.size()));
  });

  if (pm->storage) {
    RAVO_TRACE("found persistent peer storage");
    pm->loadFromStorage();
  } else {
    RAVO_TRACE("no peer storage found");
  }
  return ok(std::move(pm));
}

PeerManager::~PeerManager() {
  if (link_) link_->pm = nullptr;
}

void PeerManager::loadFromStorage() {
  RAVO_TRACE("loading peers from storage");
  auto& store = peerStore();
  int64_t amount = 0;
  const PeerId& self = sw->peerInfo->peerId;
  auto loaded = storage->getAll([&](Rc<RemotePeerInfo> peer) {
    const PeerId& id = peer->peerId;
    if (id == self) return;
    RAVO_TRACE("loading peer", (peerId, shortLog(id)), (address, addrTexts(peer->addrs)),
               (protocols, peer->protocols), (agent, peer->agent), (version, peer->protoVersion));
    store.book<AddressBook>().set(id, peer->addrs);
    store.book<ProtoBook>().set(id, peer->protocols);
    // A row stored before the key was learnt has none; identify fills it later.
    if (peer->publicKey != PublicKey{}) store.book<KeyBook>().set(id, peer->publicKey);
    store.book<AgentBook>().set(id, peer->agent);
    store.book<ProtoVersionBook>().set(id, peer->protoVersion);
    store.book<ConnectionBook>().set(id, Connectedness::NotConnected);
    store.book<DisconnectBook>().set(id, peer->disconnectTime);
    store.book<SourceBook>().set(id, peer->origin);
    if (peer->enr) store.book<ENRBook>().set(id, *peer->enr);
    ++amount;
  });
  if (loaded.isErr()) {
    RAVO_WARN("loading peers from storage failed", (err, loaded.error()));
    incCounter(peersErrors(), {"storage_load_failure"});
    return;
  }
  RAVO_TRACE("recovered peers from storage", (amount, amount));
}

void PeerManager::addExtPeerEventHandler(PeerEventHandler handler, PeerEventKind kind) {
  extHandlers_.emplace_back(handler, kind);
  sw->addPeerEventHandler(std::move(handler), kind);
}

std::function<void(bool)> PeerManager::getOnlineStateObserver() {
  return [link = link_](bool online) {
    if (link->pm) link->pm->online = online;
  };
}

void PeerManager::start() {
  if (started) return;
  started = true;
  loops_.add(logged(relayConnectivityLoop(), "relay connectivity loop"));
  loops_.add(logged(prunePeerStoreLoop(), "prune peer store loop"));
  loops_.add(logged(logAndMetricsLoop(), "log and metrics loop"));
}

Future<void, Raises<>> PeerManager::stop() {
  Rc<PeerManager> self(this);
  started = false;
  co_await loops_.cancelAndWaitAll();
}

Future<void, Raises<>> PeerManager::close() {
  Rc<PeerManager> self(this);
  co_await stop();
  if (link_) link_->pm = nullptr;
  sw->connManager->removePeerEventHandler(hook_, PeerEventKind::Joined);
  sw->connManager->removePeerEventHandler(hook_, PeerEventKind::Left);
  for (const auto& [handler, kind] : extHandlers_)
    sw->connManager->removePeerEventHandler(handler, kind);
  extHandlers_.clear();
  co_await events_.cancelAndWaitAll();
  co_await detached_.cancelAndWaitAll();
}

size_t PeerManager::runningTasks() const {
  return loops_.running() + events_.running() + detached_.running();
}

// ---- dialing, connecting and backoff ----

void PeerManager::addPeer(const RemotePeerInfo& peer, PeerOrigin origin) {
  if (peer.peerId == sw->peerInfo->peerId) {
    RAVO_TRACE("skipping to manage our unmanageable self");
    return;
  }
  auto& store = peerStore();
  ravo::addPeer(store, peer, origin);
  RAVO_TRACE("Adding peer to manager", (peerId, shortLog(peer.peerId)),
             (addresses, addrTexts(peer.addrs)), (origin, origin));
  incGauge(totalUniquePeers());
  if (!storage) return;
  // What the books now hold, not the caller's record: an already managed peer
  // keeps its stored key and state.
  auto merged = ravo::getPeer(store, peer.peerId);
  merged->connectedness = Connectedness::NotConnected;
  insertOrReplace(*storage, *merged);
}

void PeerManager::addServicePeer(const Rc<RemotePeerInfo>& peer, const std::string& proto) {
  if (proto == RavoRelayCodec) {
    RAVO_WARN("Can't add relay peer to service peers slots");
    return;
  }
  if (static_cast<int64_t>(serviceSlots.size()) >= maxServicePeers) {
    RAVO_WARN("Maximum number of service peers reached. Cannot add more.",
              (peerId, shortLog(peer->peerId)), (service, proto));
    return;
  }
  const std::string addr = firstAddr(*peer);
  RAVO_INFO("Adding peer to service slots", (peerId, shortLog(peer->peerId)), (addr, addr),
            (service, proto));
  if (auto it = serviceSlots.find(proto); it != serviceSlots.end())
    servicePeers().remove({proto, firstAddr(*it->second)});
  servicePeers().set({proto, addr}, 1);
  serviceSlots[proto] = peer;
  addPeer(*peer, PeerOrigin::UnknownOrigin);
}

Future<std::optional<Rc<Connection>>, CancelOnly> PeerManager::dialPeer(
    PeerId peerId, std::vector<MultiAddress> addrs, std::string proto, Duration dialTimeout,
    std::string) {
  Rc<PeerManager> self(this);
  if (peerId == sw->peerInfo->peerId) {
    RAVO_ERROR("could not dial self");
    co_return std::nullopt;
  }
  if (proto == RavoRelayCodec) {
    RAVO_ERROR("dial shall not be used to connect to relays");
    co_return std::nullopt;
  }
  RAVO_TRACE("Dialing peer", (wireAddr, addrTexts(addrs)), (peerId, shortLog(peerId)),
             (proto, proto));
  auto dial = sw->dial(peerId, std::move(addrs), proto);
  // On time-out the dial is cancelled and awaited before the answer comes.
  const bool inTime = co_await withTimeout(dial, dialTimeout);
  std::string reason = "timed out";
  if (inTime && dial.completed()) co_return std::optional<Rc<Connection>>(dial.value());
  if (inTime && dial.failed()) reason = errorMsg(dial.error());
  RAVO_TRACE("Dialing peer failed", (peerId, shortLog(peerId)), (reason, reason), (proto, proto));
  co_return std::nullopt;
}

Future<std::optional<Rc<Connection>>, CancelOnly> PeerManager::dialPeer(Rc<RemotePeerInfo> peer,
                                                                        std::string proto,
                                                                        Duration dialTimeout,
                                                                        std::string source) {
  if (!hasPeer(peerStore(), peer->peerId, proto)) {
    RAVO_TRACE("Adding newly dialed peer to manager", (peerId, fullId(peer->peerId)),
               (address, firstAddr(*peer)), (proto, proto));
    addPeer(*peer, PeerOrigin::UnknownOrigin);
  }
  return dialPeer(peer->peerId, peer->addrs, std::move(proto), dialTimeout, std::move(source));
}

Future<std::optional<Rc<Connection>>, CancelOnly> PeerManager::dialPeer(PeerId peerId,
                                                                        std::string proto,
                                                                        Duration dialTimeout,
                                                                        std::string source) {
  auto addrs = peerStore().book<AddressBook>()[peerId];
  return dialPeer(std::move(peerId), std::move(addrs), std::move(proto), dialTimeout,
                  std::move(source));
}

Future<bool, CancelOnly> PeerManager::connectPeer(Rc<RemotePeerInfo> peer, Duration dialTimeout,
                                                  std::string source) {
  Rc<PeerManager> self(this);
  const PeerId id = peer->peerId;
  if (id == sw->peerInfo->peerId) co_return false;
  auto& store = peerStore();
  if (!peerExists(store, id)) addPeer(*peer, PeerOrigin::UnknownOrigin);
  auto& failures = store.book<NumberFailedConnBook>();
  RAVO_TRACE("Connecting to peer", (wireAddr, addrTexts(peer->addrs)), (peerId, shortLog(id)),
             (failedAttempts, failures[id]));
  auto connect = sw->connect(id, peer->addrs, false, true, Direction::Out);
  const bool inTime = co_await withTimeout(connect, dialTimeout);
  if (inTime && connect.completed()) {
    incCounter(peersDials(), {"successful"});
    incCounter(nodeConnsInitiated(), {source});
    failures.set(id, 0);
    co_return true;
  }
  std::string reason = "timed out", outcome = "timed out";
  if (inTime) {
    reason = errorMsg(connect.error());
    outcome = outcomeOf(connect.error());
  }
  // No free outgoing slot says nothing about the peer: no failure is booked.
  if (outcome != "no free slot") {
    failures.set(id, failures[id] + 1);
    store.book<LastFailedConnBook>().set(id, wallNow());
    store.book<ConnectionBook>().set(id, Connectedness::CannotConnect);
  }
  RAVO_TRACE("Connecting peer failed", (peerId, shortLog(id)), (reason, reason),
             (failedAttempts, failures[id]));
  incCounter(peersDials(), {outcome});
  co_return false;
}

Duration PeerManager::calculateBackoff(int64_t initialBackoffInSec, int64_t backoffFactor,
                                       int64_t failedAttempts) {
  if (failedAttempts <= 0) return seconds(0);
  // Saturates long before seconds() would leave 64 bits of nanoseconds.
  constexpr int64_t kCap = std::numeric_limits<int64_t>::max() / 1000000000;
  int64_t secs = initialBackoffInSec;
  for (int64_t i = 1; i < failedAttempts && secs < kCap; ++i)
    if (__builtin_mul_overflow(secs, backoffFactor, &secs)) secs = kCap;
  return seconds(std::clamp<int64_t>(secs, -kCap, kCap));
}

bool PeerManager::canBeConnected(const PeerId& peerId) {
  auto& store = peerStore();
  const int64_t failed = store.book<NumberFailedConnBook>()[peerId];
  if (failed == 0) return true;
  if (failed >= maxFailedAttempts) return false;
  const int64_t backoff = seconds(calculateBackoff(initialBackoffInSec, backoffFactor, failed));
  return wallNow().value >= store.book<LastFailedConnBook>()[peerId].value + backoff;
}

// ---- service peers ----

std::optional<Rc<RemotePeerInfo>> PeerManager::selectPeer(const std::string& proto,
                                                          std::optional<std::string> shard) {
  auto& store = peerStore();
  auto candidates = getPeersByProtocol(store, proto);
  RAVO_TRACE("Selecting peer from peerstore", (protocol, proto), (peers, idTexts(candidates)),
             (address, reinterpret_cast<uintptr_t>(&store)));
  if (shard)
    std::erase_if(candidates, [&](const Rc<RemotePeerInfo>& p) {
      return !p->enr || !containsShard(*p->enr, std::string_view(*shard));
    });
  auto fromStore = [&]() -> std::optional<Rc<RemotePeerInfo>> {
    if (candidates.empty()) {
      RAVO_TRACE("No peer found for protocol", (protocol, proto));
      return std::nullopt;
    }
    // The first of a uniform shuffle is a uniform pick: one draw does.
    const auto& p = candidates[uniformUpTo(*rng_, candidates.size() - 1)];
    RAVO_TRACE("Got peer from peerstore", (peerId, shortLog(p->peerId)), (multi, firstAddr(*p)),
               (protocol, proto));
    return p;
  };
  if (proto == RavoRelayCodec) return fromStore();
  if (auto it = serviceSlots.find(proto); it != serviceSlots.end()) {
    RAVO_TRACE("Got peer from service slots", (peerId, shortLog(it->second->peerId)),
               (multi, firstAddr(*it->second)), (protocol, proto));
    return it->second;
  }
  return fromStore();
}

// ---- node lists, reconnecting, disconnecting ----

Future<size_t, CancelOnly> PeerManager::connectAll(std::vector<Rc<RemotePeerInfo>> peers,
                                                   Duration dialTimeout, std::string source) {
  Rc<PeerManager> self(this);
  std::vector<Future<bool, CancelOnly>> attempts;
  attempts.reserve(peers.size());
  for (const auto& p : peers) attempts.push_back(connectPeer(p, dialTimeout, source));
  std::vector<FutureBaseRef> all(attempts.begin(), attempts.end());
  co_await allFutures(all);
  size_t connected = 0;
  for (const auto& a : attempts) {
    if (a.cancelled()) throw CancelledError();
    if (a.completed() && a.value()) ++connected;
  }
  co_return connected;
}

Future<void, CancelOnly> PeerManager::connectToNodes(std::vector<Rc<RemotePeerInfo>> nodes,
                                                     Duration dialTimeout, std::string source) {
  Rc<PeerManager> self(this);
  if (nodes.empty()) co_return;
  RAVO_INFO("Dialing multiple peers", (numOfPeers, nodes.size()), (nodes, idTexts(nodes)));
  const size_t attempted = nodes.size();
  auto attempts = connectAll(std::move(nodes), dialTimeout, std::move(source));
  const size_t connected = co_await attempts;
  RAVO_INFO("Finished dialing multiple peers", (successfulConns, connected),
            (attempted, attempted));
}

Future<void, CancelOnly> PeerManager::connectToNodes(std::vector<std::string> nodes,
                                                     Duration dialTimeout, std::string source) {
  RAVO_LOG_TOPICS("");
  Rc<PeerManager> self(this);
  if (nodes.empty()) co_return;
  RAVO_INFO("Dialing multiple peers", (numOfPeers, nodes.size()), (nodes, nodes));
  std::vector<Rc<RemotePeerInfo>> parsed;
  for (const auto& text : nodes) {
    auto peer = parsePeerInfo(std::string_view(text));
    if (peer.isErr()) {
      RAVO_ERROR("Couldn't parse node info", (error, peer.error()));
      continue;
    }
    parsed.push_back(peer.value());
  }
  auto attempts = connectAll(std::move(parsed), dialTimeout, std::move(source));
  const size_t connected = co_await attempts;
  RAVO_INFO("Finished dialing multiple peers", (successfulConns, connected),
            (attempted, nodes.size()));
}

Future<void, CancelOnly> PeerManager::reconnectPeers(std::string proto, Duration backoffTime) {
  RAVO_DEBUG("Reconnecting peers", (proto, proto));
  std::vector<Rc<RemotePeerInfo>> due;
  std::vector<Duration> waits;
  const int64_t nowSecs = wallNow().value;
  for (auto& peer : peers(peerStore(), protocolMatcher(proto))) {
    if (peer->connectedness == Connectedness::CannotConnect) {
      RAVO_ERROR("Not reconnecting to unreachable or non-existing peer",
                 (peerId, shortLog(peer->peerId)));
      continue;
    }
    // Only what is left of the backoff since the peer's stored disconnection.
    Duration wait = backoffTime - seconds(std::max<int64_t>(0, nowSecs - peer->disconnectTime));
    if (wait > seconds(0))
      RAVO_DEBUG("Backing off before reconnect", (peerId, shortLog(peer->peerId)),
                 (backoffTime, toString(wait)));
    due.push_back(std::move(peer));
    waits.push_back(wait);
  }
  if (!due.empty()) loops_.add(logged(reconnectAll(std::move(due), std::move(waits)), "reconnect"));
  return Future<void, CancelOnly>::completedVoid();
}

Future<void, CancelOnly> PeerManager::reconnectAll(std::vector<Rc<RemotePeerInfo>> peers,
                                                   std::vector<Duration> waits) {
  Rc<PeerManager> self(this);
  std::vector<Future<void, CancelOnly>> redials;
  for (size_t i = 0; i < peers.size(); ++i) redials.push_back(reconnectOne(peers[i], waits[i]));
  std::vector<FutureBaseRef> all(redials.begin(), redials.end());
  auto done = allFutures(all);
  co_await awaitFinished(done);
  if (done.cancelled()) {
    for (auto& r : redials) co_await cancelAndWait(r);
    throw CancelledError();
  }
}

Future<void, CancelOnly> PeerManager::reconnectOne(Rc<RemotePeerInfo> peer, Duration wait) {
  Rc<PeerManager> self(this);
  if (wait > seconds(0)) co_await sleepAsync(wait);
  std::vector<Rc<RemotePeerInfo>> one{peer};
  auto dialed = connectToNodes(std::move(one), DefaultDialTimeout, std::string(DefaultDialSource));
  co_await dialed;
}

Future<void, CancelOnly> PeerManager::disconnectNode(PeerId peerId) {
  return sw->disconnect(std::move(peerId));
}

Future<void, CancelOnly> PeerManager::disconnectAllPeers() {
  Rc<PeerManager> self(this);
  auto [in, out] = connectedPeers();
  in.insert(in.end(), out.begin(), out.end());
  std::vector<Future<void, CancelOnly>> drops;
  for (const auto& id : in) drops.push_back(disconnectNode(id));
  std::vector<FutureBaseRef> all(drops.begin(), drops.end());
  co_await allFutures(all);
}

// ---- protocol streams ----

Future<Result<Rc<Connection>, std::string>, CancelOnly> PeerManager::getStreamByPeerIdAndProtocol(
    PeerId peerId, std::string proto) {
  Rc<PeerManager> self(this);
  const auto& muxed = sw->connManager->muxed;
  auto it = muxed.find(peerId);
  if (it == muxed.end())
    co_return Result<Rc<Connection>, std::string>(
        err("peerId not found in connManager: " + fullId(peerId)));
  for (const auto& muxer : it->second)
    for (const auto& stream : muxer->getStreams())
      if (stream->protocol == proto && !stream->isClosed && !stream->isClosedRemotely)
        co_return Result<Rc<Connection>, std::string>(ok(stream));
  auto dial = dialPeer(peerId, proto, DefaultDialTimeout, std::string(DefaultDialSource));
  auto dialed = co_await dial;
  if (!dialed)
    co_return Result<Rc<Connection>, std::string>(
        err("getStreamByPeerIdProto no connection to peer: " + fullId(peerId)));
  co_return Result<Rc<Connection>, std::string>(ok(*dialed));
}

// ---- peer events ----

Future<void> PeerManager::peerHook(PeerId peerId, PeerEvent event) {
  RAVO_LOG_TOPICS("");
  Rc<PeerManager> self(this);
  auto handling = onPeerEvent(peerId, event);
  // Kept in the manager's set, so teardown can end it.
  auto task = [](Future<void> handling) -> Future<void, Raises<>> {
    RAVO_LOG_TOPICS("");
    co_await awaitFinished(handling);
    if (!handling.completed())
      RAVO_ERROR(
          "exception in onPeerEvent",
          (error, handling.cancelled() ? std::string("cancelled") : errorMsg(handling.error())));
  }(handling);
  events_.add(task);
  co_await awaitFinished(task);
}

Future<void> PeerManager::onPeerMetadata(PeerId peerId) {
  Rc<PeerManager> self(this);
  std::string reason;
  for (int attempt = 1;; ++attempt) {
    // The connection the stream goes on.
    Rc<Muxer> over = sw->connManager->selectMuxer(peerId);
    bool answered = false;
    auto stream = sw->dial(peerId, std::string(RavoMetadataCodec));
    co_await awaitFinished(stream);
    if (stream.cancelled()) throw CancelledError();
    if (stream.failed()) {
      reason = "dial failed: " + errorMsg(stream.error());
    } else {
      auto port = ravoMetadata;
      auto answer = co_await port->request(stream.value());
      answered = answer.isOk();
      if (answer.isErr())
        reason = "ravo metatdata request failed: " + answer.error();
      else if (!answer.value().clusterId)
        reason = "empty cluster-id reported";
      else if (*answer.value().clusterId != port->clusterId)
        reason = "different clusterId reported: " + std::to_string(port->clusterId) + " vs " +
                 std::to_string(*answer.value().clusterId);
    }
    // A peer that dialled us as we dialled it keeps one of the two
    // connections; a check that went out on the other one, and ended with
    // it, is asked again on the one kept.
    if (reason.empty() || answered || attempt == 2 || !over || !sw->connManager->keptOver(over))
      break;
    reason.clear();
  }
  if (reason.empty()) co_return;
  RAVO_INFO("disconnecting from peer", (peerId, shortLog(peerId)), (reason, reason));
  disconnectDetached(peerId);
  dropPeer(peerId);
}

Future<void> PeerManager::onPeerEvent(PeerId peerId, PeerEvent event) {
  Rc<PeerManager> self(this);
  auto& store = peerStore();
  const bool joined = event.kind == PeerEventKind::Joined;
  uint64_t seq = 0;
  if (joined) {
    seq = ++nextSeq_;
    joins_[peerId] = PendingJoin{seq};
  }
  // A join that fails before it told the handler leaves no pending entry: the
  // handler then hears of neither the join nor its leave.
  struct Pending {
    PeerManager* pm;
    const PeerId& id;
    uint64_t seq;
    ~Pending() {
      auto it = pm->joins_.find(id);
      if (seq != 0 && it != pm->joins_.end() && it->second.seq == seq && !it->second.told)
        pm->joins_.erase(it);
    }
  } pendingGuard{this, peerId, seq};

  if (joined && ravoMetadata) co_await onPeerMetadata(peerId);

  Connectedness state = Connectedness::NotConnected;
  PeerDirection direction = PeerDirection::UnknownDirection;
  if (joined) {
    state = Connectedness::Connected;
    direction = event.initiator ? PeerDirection::Outbound : PeerDirection::Inbound;
    const size_t inRelay = connectedPeers(RavoRelayCodec).first.size();
    // Only an inbound peer counts against the inbound cap: an outbound relay
    // peer is one the node's own connectivity has just dialled.
    if (!event.initiator && static_cast<int64_t>(inRelay) > inRelayPeersTarget &&
        hasPeer(store, peerId, RavoRelayCodec)) {
      RAVO_DEBUG("disconnecting relay peer because reached max num in-relay peers",
                 (peerId, shortLog(peerId)), (inRelayPeers, inRelay),
                 (inRelayPeersTarget, inRelayPeersTarget));
      co_await sw->disconnect(peerId);
    }
    // A `Left` that arrived while this join waited wins: the peer is gone, so
    // it is neither counted behind its IP nor written to the books. The handler
    // still hears of the join, then of the leave it held back.
    auto pending = joins_.find(peerId);
    if (pending == joins_.end() || pending->second.seq != seq) co_return;  // a newer join's
    if (pending->second.left) {
      joins_.erase(pending);
      tellConnectionChange(peerId, PeerEventKind::Joined);
      tellConnectionChange(peerId, PeerEventKind::Left);
      co_return;
    }
    pending->second.told = true;
    if (auto ip = getPeerIp(peerId)) {
      auto& list = ipTable[*ip];
      list.push_back(peerId);
      if (colocationLimit != 0 && static_cast<int64_t>(list.size()) > colocationLimit) {
        std::vector<PeerId> oldest(list.begin(), list.end() - colocationLimit);
        for (const auto& old : oldest) {
          RAVO_DEBUG("Pruning connection due to ip colocation", (peerId, shortLog(old)), (ip, *ip));
          disconnectDetached(old);
          dropPeer(old);
        }
      }
    }
    tellConnectionChange(peerId, PeerEventKind::Joined);
  } else {
    state = Connectedness::CanConnect;
    for (auto it = ipTable.begin(); it != ipTable.end(); ++it) {
      if (std::find(it->second.begin(), it->second.end(), peerId) == it->second.end()) continue;
      std::erase(it->second, peerId);
      if (it->second.empty()) ipTable.erase(it);
      break;
    }
    // A join still waiting has not told the handler yet; it tells both, in order.
    auto pending = joins_.find(peerId);
    if (pending != joins_.end() && !pending->second.told) {
      pending->second.left = true;
    } else {
      if (pending != joins_.end()) joins_.erase(pending);
      tellConnectionChange(peerId, PeerEventKind::Left);
    }
  }

  // A peer the node dropped stays out of the books and the storage until it
  // has left.
  if (dropped_.contains(peerId)) {
    if (!joined) dropped_.erase(peerId);
    co_return;
  }
  store.book<ConnectionBook>().set(peerId, state);
  store.book<DirectionBook>().set(peerId, direction);
  if (storage) {
    auto record = ravo::getPeer(store, peerId);
    if (!joined) record->disconnectTime = wallNow().value;
    insertOrReplace(*storage, *record);
  }
}

std::optional<std::string> PeerManager::getPeerIp(const PeerId& peerId) const {
  const auto& muxed = sw->connManager->muxed;
  auto it = muxed.find(peerId);
  if (it == muxed.end() || it->second.empty()) return std::nullopt;
  const auto& conn = it->second.front()->connection;
  if (!conn || conn->observedAddr.isErr()) return std::nullopt;
  return getHostname(conn->observedAddr.value());
}

Future<void, CancelOnly> PeerManager::pruneInRelayConns(int64_t amount) {
  if (amount <= 0) return Future<void, CancelOnly>::completedVoid();
  auto in = connectedPeers(RavoRelayCodec).first;
  const size_t n = std::min<size_t>(static_cast<size_t>(amount), in.size());
  for (size_t i = 0; i < n; ++i) {
    RAVO_TRACE("Pruning Peer", (Peer, fullId(in[i])));
    disconnectDetached(in[i]);
  }
  return Future<void, CancelOnly>::completedVoid();
}

void PeerManager::insertOrReplace(PeerStorage& storage, const RemotePeerInfo& peer) {
  auto stored = storage.put(peer);
  if (stored.isErr()) {
    RAVO_WARN("failed to store peers", (err, stored.error()));
    incCounter(peersErrors(), {"storage_failure"});
  }
}

void PeerManager::disconnectDetached(const PeerId& peerId) {
  detached_.add(logged(sw->disconnect(peerId), "disconnect"));
}

void PeerManager::dropPeer(const PeerId& peerId) {
  deletePeer(peerStore(), peerId);
  // Marked only while the peer is connected: its `Left` clears the mark.
  if (sw->connManager->contains(peerId)) dropped_.insert(peerId);
}

void PeerManager::tellConnectionChange(const PeerId& peerId, PeerEventKind kind) {
  if (!onConnectionChange) return;
  try {
    detached_.add(logged(onConnectionChange(peerId, kind), "connection change handler"));
  } catch (const CatchableError& e) {
    RAVO_ERROR("connection change handler failed", (error, e.msg()));
  }
}

// ---- pruning ----

void PeerManager::prunePeerStore() {
  auto& store = peerStore();
  const int64_t numPeers = static_cast<int64_t>(store.book<AddressBook>().book.size());
  const int64_t capacity = getCapacity(store);
  if (numPeers <= capacity) return;
  RAVO_TRACE("Peer store capacity exceeded", (numPeers, numPeers), (capacity, capacity));
  const size_t pruningCount = static_cast<size_t>(numPeers - capacity);
  std::vector<PeerId> toPrune;
  std::unordered_set<PeerId> chosen;
  auto full = [&] { return toPrune.size() >= pruningCount; };
  auto take = [&](const PeerId& id) {
    if (chosen.insert(id).second) toPrune.push_back(id);
  };

  for (const auto& [id, failures] : store.book<NumberFailedConnBook>().book) {
    if (failures < maxFailedAttempts) continue;
    if (full()) break;
    take(id);
  }

  auto disconnected = getDisconnectedPeerIds(store);
  shuffle(*rng_, disconnected);
  std::vector<PeerId> shardless;
  std::map<uint16_t, std::vector<PeerId>> byShard;
  const auto& enrs = store.book<ENRBook>().book;
  for (const auto& id : disconnected) {
    std::optional<RelayShards> shards;
    if (auto it = enrs.find(id); it != enrs.end())
      if (auto typed = toTyped(it->second); typed.isOk()) shards = relaySharding(typed.value());
    if (!shards) {
      shardless.push_back(id);
      continue;
    }
    for (auto s : shards->shardIds) byShard[s].push_back(id);
  }
  for (const auto& id : shardless) {
    if (full()) break;
    take(id);
  }
  // Each shard keeps at least the average list length: only its excess over the
  // average is taken, from the start of its list.
  size_t total = 0;
  for (const auto& [_, list] : byShard) total += list.size();
  const size_t average = total / std::max<size_t>(1, byShard.size());
  for (const auto& [_, list] : byShard) {
    const size_t allowance = list.size() > average ? list.size() - average : 0;
    for (size_t i = 0; i < allowance && !full(); ++i) take(list[i]);
    if (full()) break;
  }

  for (const auto& id : toPrune) deletePeer(store, id);
  RAVO_TRACE("Finished pruning peer store", (beforeNumPeers, numPeers),
             (afterNumPeers, store.book<AddressBook>().book.size()), (capacity, capacity),
             (pruned, toPrune.size()));
}

Future<void, CancelOnly> PeerManager::prunePeerStoreLoop() {
  Rc<PeerManager> self(this);
  RAVO_TRACE("Starting prune peerstore loop");
  while (started) {
    prunePeerStore();
    co_await sleepAsync(PrunePeerStoreInterval);
  }
}

// ---- relay connectivity ----

Duration PeerManager::connectivitySleep(size_t inRelay, size_t outRelay, int64_t inTarget,
                                        int64_t outTarget) {
  const double excess = std::max<double>(static_cast<double>(inRelay) - inTarget, 0);
  const double inFactor = 1.0 - std::min(excess / static_cast<double>(inTarget), 1.0);
  const double outFactor = std::min(static_cast<double>(outRelay) / outTarget, 1.0);
  const auto secs = static_cast<int64_t>(30.0 * std::min(outFactor, inFactor));
  return std::max(seconds(secs), seconds(1));
}

std::pair<int64_t, int64_t> PeerManager::shardTargets(size_t shardCount) const {
  const auto n = static_cast<int64_t>(std::max<size_t>(1, shardCount));
  // With more shards than targets a plain division gives 0, and no shard would
  // ever be short of peers.
  return {std::max<int64_t>(1, inRelayPeersTarget / n),
          std::max<int64_t>(1, outRelayPeersTarget / n)};
}

Future<void, CancelOnly> PeerManager::relayConnectivityLoop() {
  Rc<PeerManager> self(this);
  RAVO_TRACE("Starting relay connectivity loop");
  while (started) {
    if (shardedPeerManagement)
      co_await manageRelayPeers();
    else
      co_await connectToRelayPeers();
    auto [in, out] = connectedPeers(RavoRelayCodec);
    auto pause = connectivitySleep(in.size(), out.size(), inRelayPeersTarget, outRelayPeersTarget);
    co_await sleepAsync(pause);
  }
}

Future<void, CancelOnly> PeerManager::manageRelayPeers() {
  Rc<PeerManager> self(this);
  if (!getShards || getShards().empty()) co_return;
  if (!online) {
    RAVO_ERROR("manageRelayPeers: won't attempt new connections - node is offline");
    co_return;
  }
  auto& store = peerStore();
  const auto cluster = static_cast<uint16_t>(ravoMetadata ? ravoMetadata->clusterId : 0);
  std::vector<PeerId> toConnect;
  std::unordered_set<PeerId> chosen;
  int64_t pruneCount = 0;
  auto [in, out] = connectedPeers(RavoRelayCodec);
  const auto shards = getShards();
  // Plain variables: the log statements' lambdas capture them.
  const auto targets = shardTargets(shards.size());
  const int64_t inTarget = targets.first, outTarget = targets.second;
  for (uint16_t shard : shards) {
    auto onShard = [&](const std::vector<PeerId>& list) {
      return static_cast<int64_t>(std::count_if(list.begin(), list.end(), [&](const PeerId& p) {
        return hasShard(store, p, cluster, shard);
      }));
    };
    const int64_t shardIn = onShard(in), shardOut = onShard(out);
    const int64_t inDiff = shardIn - inTarget, outDiff = outTarget - shardOut;
    if (inDiff > 0) pruneCount += inDiff;
    if (outDiff <= 0) continue;
    auto candidates = getPeersByShard(store, cluster, shard);
    const size_t known = candidates.size();
    std::erase_if(candidates, [&](const Rc<RemotePeerInfo>& p) {
      return isConnected(store, p->peerId) || !canBeConnected(p->peerId);
    });
    const size_t connectable = candidates.size();
    std::erase_if(candidates, [&](const Rc<RemotePeerInfo>& p) {
      return !hasCapability(store, p->peerId, Capabilities::Relay);
    });
    RAVO_DEBUG("Sharded Peer Management", (shard, shard),
               (connectable, countPair(connectable, static_cast<int64_t>(known))),
               (relayConnectable, countPair(candidates.size(), static_cast<int64_t>(known))),
               (relayInboundTarget, countPair(static_cast<size_t>(shardIn), inTarget)),
               (relayOutboundTarget, countPair(static_cast<size_t>(shardOut), outTarget)));
    shuffle(*rng_, candidates);
    const size_t n = std::min<size_t>(candidates.size(), static_cast<size_t>(outDiff));
    for (size_t i = 0; i < n; ++i) {
      RAVO_TRACE("Peer To Connect To", (peerId, fullId(candidates[i]->peerId)));
      if (chosen.insert(candidates[i]->peerId).second) toConnect.push_back(candidates[i]->peerId);
    }
  }
  co_await pruneInRelayConns(pruneCount);
  if (toConnect.empty()) co_return;
  std::vector<Rc<RemotePeerInfo>> records;
  for (const auto& id : toConnect) records.push_back(ravo::getPeer(store, id));
  for (size_t start = 0; start < records.size(); start += MaxParallelDials) {
    std::vector<Rc<RemotePeerInfo>> batch(
        records.begin() + static_cast<std::ptrdiff_t>(start),
        records.begin() +
            static_cast<std::ptrdiff_t>(std::min(records.size(), start + MaxParallelDials)));
    std::vector<std::string> ids;
    for (const auto& p : batch) ids.push_back(fullId(p->peerId));
    RAVO_TRACE("Connecting to Peers", (peerIds, ids));
    auto dialed =
        connectToNodes(std::move(batch), DefaultDialTimeout, std::string(DefaultDialSource));
    co_await dialed;
  }
}

Future<void, CancelOnly> PeerManager::connectToRelayPeers() {
  Rc<PeerManager> self(this);
  if (!online) {
    RAVO_ERROR("connectToRelayPeers: won't attempt new connections - node is offline");
    co_return;
  }
  auto [in, out] = connectedPeers(RavoRelayCodec);
  if (static_cast<int64_t>(in.size()) > inRelayPeersTarget)
    co_await pruneInRelayConns(static_cast<int64_t>(in.size()) - inRelayPeersTarget);
  if (static_cast<int64_t>(out.size()) >= outRelayPeersTarget) co_return;
  auto candidates = getDisconnectedPeers(peerStore());
  std::erase_if(candidates,
                [&](const Rc<RemotePeerInfo>& p) { return !canBeConnected(p->peerId); });
  shuffle(*rng_, candidates);
  size_t index = 0;
  size_t pending =
      std::min<size_t>(candidates.size(), static_cast<size_t>(outRelayPeersTarget) - out.size());
  while (pending > 0 && static_cast<int64_t>(out.size()) < outRelayPeersTarget) {
    const size_t n = std::min(pending, MaxParallelDials);
    std::vector<Rc<RemotePeerInfo>> batch(
        candidates.begin() + static_cast<std::ptrdiff_t>(index),
        candidates.begin() + static_cast<std::ptrdiff_t>(index + n));
    auto dialed =
        connectToNodes(std::move(batch), DefaultDialTimeout, std::string(DefaultDialSource));
    co_await dialed;
    out = connectedPeers(RavoRelayCodec).second;
    index += n;
    pending -= n;
  }
}

// ---- connection counting ----

std::pair<std::vector<PeerId>, std::vector<PeerId>> PeerManager::connectedPeers(
    std::string_view proto) const {
  std::pair<std::vector<PeerId>, std::vector<PeerId>> out;
  for (const auto& [id, muxers] : sw->connManager->muxed)
    for (const auto& muxer : muxers) {
      if (!proto.empty()) {
        auto streams = muxer->getStreams();
        if (std::none_of(streams.begin(), streams.end(),
                         [&](const Rc<Connection>& s) { return s->protocol == proto; }))
          continue;
      }
      (muxer->connection->transportDir == Direction::In ? out.first : out.second).push_back(id);
    }
  return out;
}

std::pair<int64_t, int64_t> PeerManager::getNumStreams(std::string_view proto) const {
  std::pair<int64_t, int64_t> out{0, 0};
  for (const auto& [_, muxers] : sw->connManager->muxed)
    for (const auto& muxer : muxers)
      for (const auto& s : muxer->getStreams())
        if (s->protocol == proto) ++(s->dir == Direction::In ? out.first : out.second);
  return out;
}

// ---- report ----

Duration HeartbeatSchedule::next(Moment now) {
  due_ = due_ + interval_;
  if (due_ < now) {
    const Duration delay = now - due_;
    if (delay > interval_)
      RAVO_INFO("Missed multiple heartbeats", (heartbeat, name_), (delay, toString(delay)),
                (hinterval, toString(interval_)));
    else
      RAVO_DEBUG("Missed heartbeat", (heartbeat, name_), (delay, toString(delay)),
                 (hinterval, toString(interval_)));
    due_ = now + interval_;
  }
  return due_ - now;
}

void PeerManager::logAndMetricsOnce() {
  auto& store = peerStore();
  const auto relay = connectedPeers(RavoRelayCodec);
  const auto& inRelay = relay.first;
  const auto& outRelay = relay.second;
  const int64_t maxConnections = sw->connManager->inSema->size;
  auto notConnected = getDisconnectedPeers(store);
  const auto outsideBackoff =
      std::count_if(notConnected.begin(), notConnected.end(),
                    [&](const Rc<RemotePeerInfo>& p) { return canBeConnected(p->peerId); });
  const auto& connections = sw->connManager->muxed;
  RAVO_INFO("Relay peer connections", (inRelayConns, countPair(inRelay.size(), inRelayPeersTarget)),
            (outRelayConns, countPair(outRelay.size(), outRelayPeersTarget)),
            (totalConnections, countPair(connections.size(), maxConnections)),
            (notConnectedPeers, notConnected.size()), (outsideBackoffPeers, outsideBackoff));

  // Each run replaces the series, so none outlives what it counts.
  connectedPeersGauge().clear();
  streamsPeers().clear();
  connectedPeersPerAgent().clear();
  connectedPeersPerShard().clear();
  for (const auto& proto : getRavoProtos(store)) {
    auto [in, out] = connectedPeers(proto);
    auto [inStreams, outStreams] = getNumStreams(proto);
    connectedPeersGauge().set({"In", proto}, static_cast<double>(in.size()));
    connectedPeersGauge().set({"Out", proto}, static_cast<double>(out.size()));
    streamsPeers().set({"In", proto}, static_cast<double>(inStreams));
    streamsPeers().set({"Out", proto}, static_cast<double>(outStreams));
  }
  std::unordered_set<PeerId> connected;
  std::map<std::string, int64_t> agents;
  const auto& agentBook = store.book<AgentBook>().book;
  for (const auto& [id, _] : connections) {
    connected.insert(id);
    if (auto it = agentBook.find(id); it != agentBook.end()) ++agents[it->second];
  }
  for (const auto& [agent, count] : agents)
    connectedPeersPerAgent().set({agent}, static_cast<double>(count));
  if (getShards) {
    const auto cluster = static_cast<uint16_t>(ravoMetadata ? ravoMetadata->clusterId : 0);
    for (uint16_t shard : getShards()) {
      auto onShard = getPeersByShard(store, cluster, shard);
      const auto count = std::count_if(onShard.begin(), onShard.end(), [&](const auto& p) {
        return connected.contains(p->peerId);
      });
      connectedPeersPerShard().set({std::to_string(shard)}, static_cast<double>(count));
    }
  }
}

Future<void, CancelOnly> PeerManager::logAndMetricsLoop() {
  Rc<PeerManager> self(this);
  HeartbeatSchedule schedule("Scheduling log and metrics run", LogAndMetricsInterval);
  schedule.start(monotonicClock_());
  for (;;) {
    logAndMetricsOnce();
    auto pause = schedule.next(monotonicClock_());
    co_await sleepAsync(pause);
  }
}

}  // namespace ravo
