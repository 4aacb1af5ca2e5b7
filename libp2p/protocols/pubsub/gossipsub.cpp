/*
 * Takes peers' RPC frames through rate limiting, subscriptions, message screening and control, and
 * sends messages to the peers its tables hold. `rpcHandler` marks a new message seen and spawns a
 * task that validates, caches, forwards and delivers it locally. Two rooms bound what those tasks
 * hold: a full validating room drops a message, a full delivering room holds up the read loop.
 * `publish` sends the node's own messages through the same caches. `initPubSub` must build caches
 * and rooms before traffic arrives; `start` runs the periodic loops, and `stop` cancels them and
 * the spawned tasks.
 */
#include "libp2p/protocols/pubsub/gossipsub.h"

#include <algorithm>
#include <limits>

#include "dravent/heartbeat.h"
#include "foundation/quillspire/log.h"
#include "libp2p/crypto/shuffle.h"
#include "libp2p/protocols/pubsub/gossipsub/behavior.h"
#include "libp2p/protocols/pubsub/gossipsub/scoring.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/utility.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p gossipsub");

namespace {

constexpr Duration DirectPeersInterval = minutes(1);

std::string idText(const MessageId& id) {
  return shortLog(ByteView(id));
}

// Counts payload and topic alone, so with signature checking off the author, sequence number,
// signature and key of a message fall under overhead in `messageOverhead`.
int64_t dataAndTopicsIdSize(const std::vector<Message>& msgs) {
  int64_t n = 0;
  for (const auto& m : msgs) n += static_cast<int64_t>(m.data.size() + m.topic.size());
  return n;
}

// Returns normally when `disconnectPeerAboveRateLimit` is off, and the caller then goes on with
// the frame. With it on, the peer is disconnected first and the throw ends the handling of its
// frame.
Future<void, Raises<PeerRateLimitError>> rateLimitExceeded(Rc<GossipSub> g, Rc<PubSubPeer> peer,
                                                           int64_t overhead) {
  incCounter(gossipSubMetrics().peersRateLimitHits, {peer->getAgent()});
  RAVO_DEBUG("Peer sent too much useless application data and it's above rate limit.",
             (peer, shortLog(peer)), (overhead, overhead));
  if (!g->parameters.disconnectPeerAboveRateLimit) co_return;
  auto disconnected = disconnectPeer(g, peer);
  co_await awaitFinished(disconnected);
  throw PeerRateLimitError("Peer disconnected because it's above rate limit.");
}

// Copies the topic names, so that a caller can remove peers, and with them whole entries, from the
// table while it goes through the list.
std::vector<std::string> keysOf(const PeerTable& table) {
  std::vector<std::string> out;
  out.reserve(table.len());
  for (const auto& [topic, set] : table) out.push_back(topic);
  return out;
}

std::vector<Rc<PubSubPeer>> setOf(const PeerTable& table, const std::string& topic) {
  const PeerSet* set = table.find(topic);
  return set == nullptr ? std::vector<Rc<PubSubPeer>>{} : set->toVector();
}

}  // namespace

// Registers the collectors on the first call and returns the same struct afterwards. The
// initialisers below match the struct's fields by position, so a metric added to one must go to
// the same place in the other. A null label makes a collector without labels.
GossipSubMetrics& gossipSubMetrics() {
  auto counter = [](const char* name, const char* help, const char* label) -> Counter& {
    return *newCounter(name, help,
                       label ? std::vector<std::string>{label} : std::vector<std::string>{});
  };
  auto gauge = [](const char* name, const char* help, const char* label) -> Gauge& {
    return *newGauge(name, help,
                     label ? std::vector<std::string>{label} : std::vector<std::string>{});
  };
  constexpr const char* detailed = "Detailed gossipsub scoring metric";
  // Collectors live as long as the default registry, which holds them.
  static GossipSubMetrics m{
      counter("libp2p_gossipsub_failed_publish", "number of failed publish", nullptr),
      counter("libp2p_gossipsub_invalid_topic_subscription",
              "number of invalid topic subscriptions that happened", nullptr),
      counter("libp2p_gossipsub_duplicate_during_validation",
              "number of duplicates received during message validation", nullptr),
      counter("libp2p_gossipsub_idontwant_saved_messages",
              "number of duplicates avoided by idontwant", nullptr),
      counter("libp2p_gossipsub_imreceiving_saved_messages",
              "number of duplicates avoided by imreceiving", nullptr),
      counter("libp2p_gossipsub_saved_bytes", "bytes saved by gossipsub optimizations", "kind"),
      counter("libp2p_gossipsub_duplicate", "number of duplicates received", nullptr),
      counter("libp2p_gossipsub_received", "number of messages received (deduplicated)", nullptr),
      gauge("libp2p_gossipsub_cache_window_size", "the number of messages in the cache", nullptr),
      gauge("libp2p_gossipsub_peers_per_topic_mesh", "gossipsub peers per topic in mesh", "topic"),
      gauge("libp2p_gossipsub_peers_per_topic_fanout", "gossipsub peers per topic in fanout",
            "topic"),
      gauge("libp2p_gossipsub_peers_per_topic_gossipsub", "gossipsub peers per topic in gossipsub",
            "topic"),
      gauge("libp2p_gossipsub_under_dout_topics", "number of topics below dout", nullptr),
      gauge("libp2p_gossipsub_no_peers_topics", "number of topics in mesh with no peers", nullptr),
      gauge("libp2p_gossipsub_low_peers_topics",
            "number of topics in mesh with at least one but below dlow peers", nullptr),
      gauge("libp2p_gossipsub_healthy_peers_topics",
            "number of topics in mesh with at least dlow peers (but below dhigh)", nullptr),
      counter("libp2p_gossipsub_above_dhigh_condition",
              "number of above dhigh pruning branches ran", "topic"),
      gauge("libp2p_gossipsub_received_iwants", "received iwants", "kind"),
      counter("libp2p_gossipsub_preamble_saved_iwants",
              "number of iwant requests avoided by preamble", "topic"),
      gauge("libp2p_gossipsub_peers_scores", "the scores of the peers in gossipsub", "agent"),
      counter("libp2p_gossipsub_bad_score_disconnection",
              "the number of peers disconnected by gossipsub", "agent"),
      gauge("libp2p_gossipsub_peers_score_firstMessageDeliveries", detailed, "agent"),
      gauge("libp2p_gossipsub_peers_score_meshMessageDeliveries", detailed, "agent"),
      gauge("libp2p_gossipsub_peers_score_meshFailurePenalty", detailed, "agent"),
      gauge("libp2p_gossipsub_peers_score_invalidMessageDeliveries", detailed, "agent"),
      gauge("libp2p_gossipsub_peers_score_appScore", detailed, "agent"),
      gauge("libp2p_gossipsub_peers_score_behaviourPenalty", detailed, "agent"),
      gauge("libp2p_gossipsub_peers_score_colocationFactor", detailed, "agent"),
      counter("libp2p_gossipsub_peers_rate_limit_hits",
              "The number of times peers were above their rate limit", "agent"),
  };
  return m;
}

// Built once, by position, as above. The two collectors labelled `bound` are given "address" when
// the total still had room and "total" when it had not.
MessagePathMetrics& messagePathMetrics() {
  static MessagePathMetrics m{
      *newCounter("libp2p_gossipsub_unsubscribed_dropped",
                  "messages of topics the node does not follow, dropped before they are seen"),
      *newCounter("libp2p_gossipsub_seen_evicted",
                  "message ids that left the full seen cache before they expired"),
      *newCounter("libp2p_gossipsub_seen_share_evicted",
                  "message ids that left the seen cache for the share of their address"),
      *newCounter("libp2p_gossipsub_mcache_evicted",
                  "messages forgotten or not cached for the message cache's bounds"),
      *newCounter("libp2p_gossipsub_validation_full_dropped",
                  "messages dropped because validation was full for their address or in all",
                  {"bound"}),
      *newCounter("libp2p_gossipsub_delivery_full_waits",
                  "times a peer was read no further until deliveries finished", {"bound"}),
  };
  return m;
}

// ---- protocol ----

void GossipSub::init() {
  // Adds the codecs from newest to oldest and skips those already listed, so a second call adds
  // nothing and codecs set beforehand keep their place at the front.
  for (std::string_view codec : {GossipSubCodec_12, GossipSubCodec_11, GossipSubCodec_10})
    if (std::find(codecs.begin(), codecs.end(), codec) == codecs.end()) codecs.emplace_back(codec);
  // Unowned: the handler runs only while multistream holds the router, and
  // `handleStream` takes its own reference before it first suspends.
  setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
    return handleStream(std::move(conn), std::move(proto));
  });
}

// The order matters: parameters not marked explicit are replaced by the defaults, then validated,
// and only then used, since `setMessagePathLimits` builds the seen cache and message cache from
// them. Invalid parameters throw before either cache is rebuilt.
void GossipSub::initPubSub() {
  gossipSubMetrics();
  FloodSub::initPubSub();
  if (!parameters.isExplicit) parameters = GossipSubParams{};
  if (auto valid = validateParameters(parameters); valid.isErr())
    throw InitializationError(valid.error());
  setMessagePathLimits(pathLimits_);
}

// Replaces the seen cache, the message cache and both rooms, so ids and messages remembered so far
// are forgotten. It may run again later, but only while no message is being validated or
// delivered: the assertion keeps claims from outliving the room they were made on.
void GossipSub::setMessagePathLimits(MessagePathLimits limits) {
  pathLimits_ = limits;
  seen = TimedCache<SaltedId>(parameters.seenTTL, limits.seenEntries, limits.seenEntriesPerAddress);
  // These hold how much of the cache's running totals has been reported, so they start over
  // together with the cache; a stale value would spoil the next subtraction in
  // `countSeenEvictions`.
  seenEvictionsCounted_ = seenShareEvictionsCounted_ = 0;
  mcache = MCache(parameters.historyGossip, parameters.historyLength, limits.cacheEntries,
                  limits.cacheBytes, CachedMessageOverhead);
  mcache.setAddressShare(limits.cacheEntriesPerAddress, limits.cacheBytesPerAddress);
  RAVO_ASSERT(validating_.total().entries == 0 && delivering_.total().entries == 0,
              "message path limits changed while messages are held");
  Rc<SourceAccount> account = sw ? sw->sourceAccount : nullptr;
  validating_ = HeldRoom(limits.validating, account, "pubsub_validating");
  delivering_ = HeldRoom(limits.delivering, account, "pubsub_delivering");
  // A read loop waiting for delivery room may wait for what its address
  // gives back elsewhere.
  if (account) account->wakeOnFree(deliveryFreed_);
  // The old shares belong to the rooms just replaced. `findShares` takes new ones when the peer's
  // next message comes.
  for (const auto& [id, peer] : peers) peer->validatingShare = peer->deliveringShare = nullptr;
}

// Both shares are set and cleared together, so testing one is enough. It must run before
// `deliveringShare` or `validatingShare` is dereferenced.
void GossipSub::findShares(PubSubPeer& peer) {
  if (peer.validatingShare) return;
  peer.validatingShare = validating_.shareOf(peer.source);
  peer.deliveringShare = delivering_.shareOf(peer.source);
}

// Turns the cache's running totals into counter increments: with 10 evictions reported and 13 now,
// the counter gets 3. The share's total is looked at only when the overall total has moved, which
// keeps the usual call to one comparison.
void GossipSub::countSeenEvictions() {
  const uint64_t evicted = seen.evicted();
  if (evicted == seenEvictionsCounted_) return;
  auto& m = messagePathMetrics();
  incCounter(m.seenEvicted, {}, static_cast<double>(evicted - seenEvictionsCounted_));
  seenEvictionsCounted_ = evicted;
  const uint64_t byShare = seen.shareEvicted();
  if (byShare == seenShareEvictionsCounted_) return;
  incCounter(m.seenShareEvicted, {}, static_cast<double>(byShare - seenShareEvictionsCounted_));
  seenShareEvictionsCounted_ = byShare;
}

// A set `heartbeatFut` marks the router as running. A second start therefore warns and returns a
// finished future instead of running two sets of loops over the same tables.
Future<void, CancelOnly> GossipSub::start() {
  RAVO_TRACE("gossipsub start");
  if (heartbeatFut) {
    RAVO_WARN("Starting gossipsub twice");
    return Future<void, CancelOnly>::completedVoid();
  }
  Rc<GossipSub> self(this);
  heartbeatFut = heartbeat(self);
  scoringHeartbeatFut = scoringHeartbeat(self);
  directPeersLoop = maintainDirectPeers();
  return LPProtocol::start();
}

Future<void, Raises<>> GossipSub::stop() {
  // Keeps the router alive across the waits below, as the other coroutines here do.
  Rc<GossipSub> self(this);
  RAVO_TRACE("gossipsub stop");
  started = false;
  if (!heartbeatFut) {
    RAVO_WARN("Stopping gossipsub without starting it");
  } else {
    // The futures are copied before `heartbeatFut` is cleared. Clearing it makes a further `stop`
    // take the warning branch, and lets a later `start` run the loops again.
    std::vector<Future<void, Raises<>>> loops = {directPeersLoop, scoringHeartbeatFut,
                                                 heartbeatFut};
    heartbeatFut = {};
    // Cancellation is asked of all three loops before any is waited for, so they wind down
    // together and not one after another.
    for (const auto& loop : loops)
      if (!loop.finished()) cancelSoon(baseOf(loop));
    for (const auto& loop : loops) co_await cancelAndWait(loop);
  }
  // Relay tasks end before the base stops, since they still send to peers and run topic handlers.
  co_await tasks_.cancelAndWaitAll();
  co_await PubSub::stop();
  // What stopping the peers started (disconnections they asked for).
  co_await tasks_.cancelAndWaitAll();
}

// Passes on the outcome of `handleConn`: a cancellation is traced and thrown again as
// `CancelledError`, and a failure is rethrown unchanged to the caller.
Future<void> GossipSub::handleStream(Rc<Connection> conn, std::string proto) {
  Rc<GossipSub> self(this);
  auto handled = handleConn(conn, std::move(proto));
  co_await awaitFinished(handled);
  if (handled.cancelled()) {
    RAVO_TRACE("Unexpected cancellation in gossipsub handler", (conn, shortLog(conn)),
               (description, errorMsg(handled.error())));
    throw CancelledError();
  }
  if (handled.failed()) std::rethrow_exception(handled.error());
}

// Keeps an unfinished task so that `stop` can cancel and await it. A task that has already ended
// is let go without a look at its outcome, so a task that cares about its errors must log them
// itself.
void GossipSub::spawn(Future<void, Raises<>> task) {
  if (!task.finished()) tasks_.add(std::move(task));
}

// Reduces an address to its first part: one made of an ip4 part and a tcp part gives the ip4 part,
// so connections from different ports share a key. An address without a readable first part is its
// own key.
MultiAddress GossipSub::ipKey(const MultiAddress& address) {
  auto first = address.getPart(0);
  return first.isOk() ? first.value() : address;
}

void GossipSub::logBroadcast(size_t n, const RPCMsg& msg) const {
  RAVO_TRACE("broadcasting messages to peers", (peers, n), (payload, msg));
}

// ---- peers ----

void GossipSub::onNewPeer(Rc<PubSubPeer> peer) {
  // The peer is back, so its statistics leave the retained list before they are read.
  retainedStats.erase(peer->peerId);
  withPeerStats(*this, peer->peerId, [&](const PeerStats& stats) {
    peer->score = stats.score;
    peer->appScore = stats.appScore;
    peer->behaviourPenalty = stats.behaviourPenalty;
  });
  // Checked with the score just restored, so a peer cannot shed a bad score by reconnecting.
  disconnectIfBadScorePeer(*this, peer, peer->score);
  peer->iHaveBudget = IHaveBudget;
  peer->pingBudget = PingBudget;
}

Rc<PubSubPeer> GossipSub::getOrCreatePeer(const PeerId& peerId, std::vector<std::string> protos,
                                          const std::string& protoNegotiated) {
  auto peer = PubSub::getOrCreatePeer(peerId, std::move(protos), protoNegotiated);
  // Once per peer: a budget made anew with each stream would let a peer reset
  // it by reopening its stream.
  if (parameters.overheadRateLimit && !peer->overheadRateLimitOpt)
    peer->overheadRateLimitOpt = makeRc<TokenBucket>(parameters.overheadRateLimit->bytes,
                                                     parameters.overheadRateLimit->interval);
  // Set on each call, unlike the token bucket above, so a changed parameter reaches a known peer
  // when it next opens a stream.
  peer->maxNumElementsInNonPriorityQueue = parameters.maxNumElementsInNonPriorityQueue;
  return peer;
}

// Tells a stream that ended because two connections crossed from one that ended with its peer. It
// is false without a stream, a switch or a connection manager; the checks run left to right, so
// none of them is dereferenced while null.
bool GossipSub::movesToTheKeptConnection(const PubSubPeer& peer,
                                         const PubSubPeerEvent& event) const {
  return event.stream && sw && sw->connManager &&
         sw->connManager->keptOver(peer.peerId, event.stream->transportDir);
}

// A closed send stream takes the peer out of mesh and fanout but leaves its subscriptions in
// `gossipsub`, which go in `unsubscribePeer` or by the peer's own unsubscription. Whichever branch
// runs, the event also reaches the base.
void GossipSub::onPubSubPeerEvent(Rc<PubSubPeer> peer, PubSubPeerEvent event) {
  if (event.kind == PubSubPeerEventKind::StreamClosed && movesToTheKeptConnection(*peer, event)) {
    RAVO_DEBUG("Send stream ended with a crossing connection that lost; keeping the peer's meshes",
               (peer, shortLog(peer)), (conn, shortLog(event.stream)));
  } else if (event.kind == PubSubPeerEventKind::StreamClosed) {
    // Only the meshes that held it: a backoff elsewhere holds nothing back.
    std::vector<std::string> held;
    // Topics are gathered first and changed afterwards, so the table is not altered under the loop
    // that walks it.
    for (const auto& [topic, set] : mesh)
      if (set.contains(*peer)) held.push_back(topic);
    for (const auto& topic : held) {
      pruned(*this, peer, topic, true);
      mesh[topic].remove(*peer);
    }
    std::vector<std::string> fanoutTopics;
    for (const auto& [topic, set] : fanout)
      if (set.contains(*peer)) fanoutTopics.push_back(topic);
    for (const auto& topic : fanoutTopics) fanout.removePeer(topic, *peer);
  } else if (event.kind == PubSubPeerEventKind::DisconnectionRequested) {
    // Disconnecting suspends and this handler cannot wait for it, so it becomes a task that `stop`
    // can still cancel and await.
    spawn(disconnectPeer(Rc<GossipSub>(this), peer));
  }
  PubSub::onPubSubPeerEvent(std::move(peer), event);
}

// Takes the peer out of every table of this router, then lets the base do its part. Tables go
// before statistics: `pruned` still works on the peer's topic records, which `retainStats` then
// puts aside for its return.
void GossipSub::unsubscribePeer(const PeerId& peerId) {
  RAVO_TRACE("unsubscribing gossipsub peer", (peer, shortLog(peerId)));
  Rc<PubSubPeer>* known = peers.find(peerId);
  if (known == nullptr) {
    RAVO_TRACE("no peer to unsubscribe", (peer, shortLog(peerId)));
    return;
  }
  // A reference of its own: `known` points into `peers`, and the peer must outlive its removal
  // from the tables below.
  Rc<PubSubPeer> peer = *known;
  if (auto recorded = addressOfPeer.find(peerId); recorded != addressOfPeer.end()) {
    if (auto set = peersInIP.find(recorded->second); set != peersInIP.end()) {
      set->second.erase(peerId);
      // An address goes with its last peer, so the map does not grow with addresses that have
      // left.
      if (set->second.empty()) peersInIP.erase(set);
    }
    addressOfPeer.erase(recorded);
  }
  for (const auto& topic : keysOf(mesh)) {
    if (!mesh.hasPeer(topic, *peer)) continue;
    RAVO_TRACE("pruning unsubscribing peer", (peer, shortLog(peer)), (score, peer->score));
    pruned(*this, peer, topic, true);
    mesh.removePeer(topic, *peer);
  }
  // In place, not over a copy of the keys: the peers' topics are many and
  // their names long. Erasing while walking a table is allowed, and the
  // topic's name is read before its emptied entry goes.
  for (auto& entry : gossipsub) {
    if (!entry.second.contains(*peer)) continue;
    subscribedDirectPeers.removePeer(entry.first, *peer);
    gossipsub.removePeer(entry.first, *peer);
  }
  for (const auto& topic : keysOf(fanout)) fanout.removePeer(topic, *peer);
  // Drops the peer's whole account at once, which is why the loop above does not release its
  // topics one by one.
  subscriptionLedger.forget(peerId);
  if (PeerStats* stats = peerStats.find(peerId)) {
    // Credit for first deliveries is wiped before the statistics are kept, so a returning peer
    // gets back its other records but not this merit.
    for (auto& [topic, info] : stats->topicInfos) info.firstMessageDeliveries = 0;
    retainStats(*this, peerId);
  }
  peer->stopSendNonPriorityTask();
  FloodSub::unsubscribePeer(peerId);
}

// Walks the topics of each table until the peer turns up, so a negative answer costs a pass over
// all of them.
bool GossipSub::holdsPeer(const PubSubPeer& peer) const {
  if (FloodSub::holdsPeer(peer)) return true;
  for (const PeerTable* table : {&mesh, &fanout, &gossipsub, &subscribedDirectPeers})
    for (const auto& [topic, set] : *table)
      if (set.contains(peer)) return true;
  return false;
}

// ---- subscriptions ----

void GossipSub::handleSubscribe(const Rc<PubSubPeer>& peer, const std::string& topic,
                                bool subscribe) {
  const bool direct = parameters.directPeers.contains(peer->peerId);
  if (subscribe) {
    // A peer missing from `peers` is not listed, since `unsubscribePeer` returns early for unknown
    // peers and would never take it out again.
    if (!peers.contains(peer->peerId)) {
      RAVO_TRACE("ignoring unknown peer", (peer, shortLog(peer)), (topic, topic));
      return;
    }
    if (subscriptionValidator && !subscriptionValidator(topic)) {
      RAVO_TRACE("ignoring invalid topic subscription", (peer, shortLog(peer)), (topic, topic));
      incCounter(gossipSubMetrics().invalidTopicSubscription);
      return;
    }
    RAVO_TRACE("peer subscribed to topic", (peer, shortLog(peer)), (topic, topic));
    // A repeated subscription is not charged again, so each charge matches one table entry. A
    // refusal by the ledger returns before the direct peers' table too, leaving the peer out of
    // both.
    if (!gossipsub.hasPeer(topic, *peer)) {
      if (subscriptionLedger.admit(peer->peerId, topic.size(),
                                   std::min(topicsHigh, DefaultTopicsHigh),
                                   topics.contains(topic)) != SubscriptionRefusal::none)
        return;
      gossipsub.addPeer(topic, peer);
    }
    if (direct) subscribedDirectPeers.addPeer(topic, peer);
  } else {
    RAVO_TRACE("peer unsubscribed from topic", (peer, shortLog(peer)), (topic, topic));
    if (mesh.hasPeer(topic, *peer)) {
      mesh.removePeer(topic, *peer);
      pruned(*this, peer, topic, true);
    }
    // Releases only what was listed: an unsubscription from a topic the peer never announced, or
    // one the ledger refused, must not lower its account.
    if (gossipsub.hasPeer(topic, *peer)) {
      gossipsub.removePeer(topic, *peer);
      subscriptionLedger.release(peer->peerId, topic.size());
    }
    fanout.removePeer(topic, *peer);
    if (direct) subscribedDirectPeers.removePeer(topic, *peer);
  }
  RAVO_TRACE("gossip peers", (topic, topic), (peers, gossipsub.peers(topic)));
}

// On joining, the fanout entry goes before the mesh is filled, as the mesh now serves the topic's
// publishing. On leaving, the mesh peers are told by one shared PRUNE, and each is recorded as
// pruned with the longer-lived rule for unsubscribing, `unsubscribeBackoff`.
void GossipSub::onTopicSubscription(const std::string& topic, bool subscribed) {
  if (subscribed) {
    PubSub::onTopicSubscription(topic, true);
    fanout.del(topic);
    rebalanceMesh(*this, topic);
    return;
  }
  // A copy, needed by both the broadcast and the loop, while `pruned` and `mesh.del` may change
  // the table.
  PeerSet leaving = mesh.getOrDefault(topic);
  ControlMessage c;
  // The backoff goes out in whole seconds and must be the one given to `pruned` below, so that
  // both sides wait equally long.
  c.prune = {ControlPrune{topic, peerExchangeList(*this, topic),
                          static_cast<uint64_t>(seconds(parameters.unsubscribeBackoff))}};
  RPCMsg rpc;
  rpc.control = std::move(c);
  broadcast(leaving, rpc, true);
  for (const auto& [id, peer] : leaving)
    pruned(*this, peer, topic, true, parameters.unsubscribeBackoff);
  mesh.del(topic);
  PubSub::onTopicSubscription(topic, false);
}

Result<void, std::string> GossipSub::setTopicParams(const std::string& topic, TopicParams params) {
  // Invalid parameters are returned as an error before the table is touched, so the topic keeps
  // those it had.
  if (auto valid = validateTopicParams(params); valid.isErr()) return valid;
  topicParams.getOrPut(topic) = params;
  return ok();
}

// ---- inbound ----

int64_t GossipSub::messageOverhead(const RPCMsg& msg, int64_t msgSize) const {
  // Overhead is what remains of a frame after its messages and its IHAVE and IWANT records: a
  // 1,000-byte frame with 700 bytes of messages and 200 of IHAVE has 100. GRAFT, PRUNE,
  // subscriptions and framing stay in the remainder.
  const int64_t payload =
      verifySignature ? byteSize(msg.messages) : dataAndTopicsIdSize(msg.messages);
  const int64_t control =
      msg.control ? byteSize(msg.control->ihave) + byteSize(msg.control->iwant) : 0;
  return msgSize - payload - control;
}

// This spends tokens when it succeeds, so it must be asked once for a frame. Without a bucket, or
// with an overhead of zero or less, nothing is spent.
bool GossipSub::withinRateLimit(PubSubPeer& peer, int64_t overhead) {
  return !peer.overheadRateLimitOpt || overhead <= 0 ||
         peer.overheadRateLimitOpt->tryConsume(overhead, clock());
}

Future<void, Raises<PeerRateLimitError>> GossipSub::rateLimit(Rc<PubSubPeer> peer,
                                                              int64_t overhead) {
  // Most frames fit: no coroutine for them.
  if (withinRateLimit(*peer, overhead))
    return Future<void, Raises<PeerRateLimitError>>::completedVoid();
  return rateLimitExceeded(Rc<GossipSub>(this), std::move(peer), overhead);
}

// Handles one frame in a fixed order: decoding, rate limit, ping, subscriptions, messages,
// control, then mesh repair. Messages are screened one after another, and the cheap tests come
// before the signature. Throwing ends the frame, while a bad message only skips to the next.
Future<void> GossipSub::rpcHandler(Rc<PubSubPeer> peer, Bytes data) {
  Rc<GossipSub> self(this);
  const auto msgSize = static_cast<int64_t>(data.size());
  auto decoded = decodeFrame(*peer, data);
  // Back with the read loop until there is room to decode it into.
  if (!decoded) co_return;
  if (decoded->isErr()) {
    RAVO_DEBUG("failed to decode msg from peer", (peer, shortLog(peer)), (err, decoded->error()));
    // Bytes that do not decode are useless in full, so the whole frame size counts as overhead. If
    // this disconnects the peer, its exception leaves here and the decode error is not thrown.
    co_await rateLimit(peer, msgSize);
    peer->behaviourPenalty += 0.1;
    throw PeerMessageDecodeError("Peer msg couldn't be decoded");
  }
  RPCMsg rpc = std::move(decoded->value());
  // Given back, what each message takes to validation; the rest with the frame.
  HeldClaim frame = peer->takeFrameClaim();
  RAVO_TRACE("decoded msg from peer", (peer, shortLog(peer)), (payload, rpc));
  if (const int64_t overhead = messageOverhead(rpc, msgSize); !withinRateLimit(*peer, overhead))
    co_await rateLimitExceeded(self, peer, overhead);
  peer->recvObservers(rpc);

  // A ping is echoed only when it is shorter than 64 bytes and the peer has budget left; otherwise
  // it is ignored without penalty. The budget bounds how many replies a peer can draw.
  if (!rpc.ping.empty() && rpc.ping.size() < 64 && peer->pingBudget > 0) {
    RPCMsg pong;
    pong.pong = rpc.ping;
    send(peer, pong, true);
    --peer->pingBudget;
  }
  // Only the first `topicsHigh` subscriptions are handled: with a limit of 3, a frame of 5 has 3
  // applied, 2 ignored and costs the peer 0.1 once, not once for each extra entry.
  const size_t entries =
      std::min<size_t>(rpc.subscriptions.size(), static_cast<size_t>(topicsHigh));
  for (size_t i = 0; i < entries; ++i)
    handleSubscribe(peer, rpc.subscriptions[i].topic, rpc.subscriptions[i].subscribe);
  if (rpc.subscriptions.size() > entries) {
    RAVO_DEBUG("received an rpc message with an oversized amount of subscriptions",
               (peer, shortLog(peer)), (size, rpc.subscriptions.size()), (limit, topicsHigh));
    peer->behaviourPenalty += 0.1;
  }

  if (!rpc.messages.empty()) findShares(*peer);
  for (auto& msg : rpc.messages) {
    // A topic the node does not follow costs nothing to remember: its
    // messages are neither seen nor counted as received.
    if (!topics.contains(msg.topic)) {
      incCounter(messagePathMetrics().unsubscribedDropped);
      if (unsubscribedLogged_.first(peer->source))
        RAVO_DEBUG("Dropping message of topic without subscription", (peer, shortLog(peer)),
                   (source, peer->source));
      continue;
    }
    auto id = msgIdProvider(msg);
    if (id.isErr()) {
      RAVO_DEBUG("Dropping message due to failed message id generation", (error, id.error()));
      // The punishment can suspend, or throw and so end the whole frame with its remaining
      // messages.
      co_await punishInvalidMessage(self, peer, msg);
      continue;
    }
    const MessageId& msgId = id.value();
    // One figure is used for the checks of both rooms and for the claim, so what was found to fit
    // is what gets held.
    const int64_t held = pendingBytes(msgId, msg);
    // What the frame counts of the message, which it gives back as the
    // message goes to validation.
    auto inFrame = [&] {
      // Clamped to what the message itself needs. Were the handling overhead 1,000 bytes, a frame
      // claim of 5,000 would cover a 3,000-byte message whole, and 4,000 bytes of a 4,500-byte
      // one.
      return std::clamp<int64_t>(frame.bytes() - FrameHandlingOverhead, 0, held);
    };
    // Waiting here stops the reading of this peer, which slows it down instead of losing its
    // message. It comes before the id is marked seen, so another peer's copy can go ahead
    // meanwhile.
    if (!delivering_.fits(*peer->deliveringShare, held, inFrame())) co_await roomToDeliver(peer);
    const SaltedId saltedId = salt(msgId);
    // Not seen, so that a copy from another peer is still taken once there is
    // room.
    if (!validating_.fits(*peer->validatingShare, held, inFrame()) && !hasSeen(saltedId)) {
      // Copies of a seen message pass this test even when the room is full, since they need no
      // room and are still to be counted as duplicates.
      incCounter(messagePathMetrics().validationFullDropped,
                 {validating_.fitsWhole(held) ? "address" : "total"});
      if (validationFullLogged_.first(peer->source))
        RAVO_DEBUG("Dropping message: validation is full", (peer, shortLog(peer)),
                   (source, peer->source), (held, peer->validatingShare->bytes),
                   (total, validating_.total().bytes));
      continue;
    }
    // Asked for unseen messages only. A refusal also leaves the id unseen, so another peer's copy
    // is put to the question afresh.
    if (validationAdmission && !hasSeen(saltedId) && !validationAdmission(msg, *peer)) continue;
    // Seen from here on, whatever happens to it below.
    const uint64_t shareEvicted = seen.shareEvicted();
    if (addSeen(saltedId, &peer->source)) {
      RAVO_TRACE("Dropping already-seen message", (msgId, idText(msgId)), (peer, shortLog(peer)));
      // While the message is being validated, each peer that brings a copy is noted once: the task
      // will not forward to it, and a second copy from it earns nothing more. After validation the
      // entry is gone, and the reward is judged by the time since the id was first seen.
      bool deliveredBefore = false;
      if (auto validating = validationSeen.find(saltedId); validating != validationSeen.end()) {
        auto& delivered = validating->second;
        deliveredBefore = std::find(delivered.begin(), delivered.end(), peer) != delivered.end();
        if (!deliveredBefore) delivered.push_back(peer);
      }
      if (!deliveredBefore)
        rewardDelivered(*this, *peer, msg.topic, false, clock() - firstSeen(saltedId));
      incCounter(gossipSubMetrics().duplicate);
      continue;
    }
    incCounter(gossipSubMetrics().received);
    if (seen.shareEvicted() != shareEvicted && seenShareLogged_.first(peer->source))
      RAVO_DEBUG("Forgetting the earliest seen id of an address at its share",
                 (peer, shortLog(peer)), (source, peer->source), (held, seen.heldBy(peer->source)));
    // A message that carries a signature is checked even with `verifySignature` off; the setting
    // decides only about unsigned ones.
    if ((!msg.signature.empty() || verifySignature) && !verify(msg)) {
      RAVO_DEBUG("Dropping message due to failed signature verification", (msg, msg));
      co_await punishInvalidMessage(self, peer, msg);
      continue;
    }
    // A missing sequence number passes, as anonymous messages have none; one that is present must
    // be exactly 8 bytes.
    if (!msg.seqno.empty() && msg.seqno.size() != 8) {
      RAVO_DEBUG("Dropping message due to invalid seqno length", (msgId, idText(msgId)),
                 (peer, shortLog(peer)));
      co_await punishInvalidMessage(self, peer, msg);
      continue;
    }
    // Must precede the spawn: the task can finish validating before it first suspends, and it
    // takes this entry out again.
    startValidating(saltedId);
    // Only its topic is read again (by the metrics below): the rest moves.
    Message owned{std::move(msg.fromPeer),  std::move(msg.data), std::move(msg.seqno), msg.topic,
                  std::move(msg.signature), std::move(msg.key)};
    // The frame gives up the message's bytes before the claim takes them, so the reading and
    // validating rooms do not both count them.
    frame.resize(frame.bytes() - inFrame());
    HeldClaim claim(validating_, peer->validatingShare, held);
    spawn(validateAndRelayHolding(std::move(owned), std::move(id.value()), saltedId, peer,
                                  std::move(claim)));
  }
  countSeenEvictions();

  // Control comes after the messages, when the ids this frame delivered are already in the seen
  // cache.
  if (rpc.control) handleControl(peer, *rpc.control);

  // Runs once more over the handled subscriptions, after GRAFT and PRUNE have changed the mesh, so
  // a topic is repaired only if it is still below `dLow`.
  for (size_t i = 0; i < entries; ++i) {
    const std::string& topic = rpc.subscriptions[i].topic;
    if (topics.contains(topic) && mesh.peers(topic) < parameters.dLow) rebalanceMesh(*this, topic);
  }
  updateMetrics(rpc);
}

// Prunes are applied before grafts, so a backoff a peer has just set is known when its grafts are
// judged. The answers go out as up to two frames, control first and requested messages second; a
// frame without content is not sent.
void GossipSub::handleControl(const Rc<PubSubPeer>& peer, const ControlMessage& control) {
  handlePrune(*this, peer, control.prune);
  handleIDontWant(*this, peer, control.idontwant);
  ControlMessage reply;
  if (ControlIWant iwant = handleIHave(*this, peer, control.ihave); !iwant.messageIDs.empty())
    reply.iwant.push_back(std::move(iwant));
  reply.prune = handleGraft(*this, peer, control.graft);
  std::vector<Message> messages = handleIWant(*this, peer, control.iwant);

  if (!reply.iwant.empty() || !reply.prune.empty()) {
    auto& m = pubSubMetrics();
    if (!reply.iwant.empty())
      incCounter(m.broadcastIWant, {}, static_cast<double>(reply.iwant.size()));
    for (const auto& prune : reply.prune) incCounter(m.broadcastPrune, {topicLabel(prune.topicID)});
    RAVO_TRACE("sending control message", (payload, reply), (peer, shortLog(peer)));
    RPCMsg rpc;
    // The reply is moved from here on, so the counters and the trace above had to read it first.
    rpc.control = std::move(reply);
    send(peer, rpc, true);
  }
  if (!messages.empty()) {
    auto& m = pubSubMetrics();
    for (const auto& msg : messages) incCounter(m.broadcastMessages, {topicLabel(msg.topic)});
    RAVO_TRACE("sending iwant reply messages", (peer, shortLog(peer)));
    RPCMsg rpc;
    rpc.messages = std::move(messages);
    send(peer, rpc, false);
  }
}

// Opens the list of peers that deliver copies during validation. An entry may still be there if
// its id left the seen cache before validation ended; its list then starts over. Otherwise a map
// node kept by `endValidating` is given the new key, which saves an allocation for each message.
void GossipSub::startValidating(const SaltedId& saltedId) {
  if (auto it = validationSeen.find(saltedId); it != validationSeen.end()) {
    it->second.clear();
    return;
  }
  if (spareValidating_.empty()) {
    validationSeen.emplace(saltedId, std::vector<Rc<PubSubPeer>>{});
    return;
  }
  auto node = std::move(spareValidating_.back());
  spareValidating_.pop_back();
  node.key() = saltedId;
  validationSeen.insert(std::move(node));
}

// Takes the entry out of the map and returns its peers, so copies that come later count as plain
// duplicates. An unknown id gives an empty list. At most `MaxSpareValidating` emptied nodes are
// kept for reuse.
std::vector<Rc<PubSubPeer>> GossipSub::endValidating(const SaltedId& saltedId) {
  auto node = validationSeen.extract(saltedId);
  if (node.empty()) return {};
  std::vector<Rc<PubSubPeer>> duplicates = std::move(node.mapped());
  node.mapped().clear();
  if (spareValidating_.size() < MaxSpareValidating) spareValidating_.push_back(std::move(node));
  return duplicates;
}

// Appends to `out` the peers of the three tables, leaving out the sender and those already listed.
// The search is linear, which suits lists of mesh size.
void GossipSub::addToSendPeers(std::vector<Rc<PubSubPeer>>& out, const std::string& topic,
                               const PubSubPeer& sender) const {
  const PeerTable* tables[] = {&floodsub, &mesh, &subscribedDirectPeers};
  // An upper bound that ignores overlaps: tables of 2, 6 and 1 peers reserve 9 places in an empty
  // list, so the pushes below do not reallocate.
  size_t most = out.size();
  for (const PeerTable* table : tables)
    if (const PeerSet* set = table->find(topic)) most += set->size();
  out.reserve(most);
  // The tables hold the router's one object per peer: objects compare as ids.
  for (const PeerTable* table : tables)
    if (const PeerSet* set = table->find(topic))
      for (const auto& [id, peer] : *set)
        if (peer.get() != &sender && std::find(out.begin(), out.end(), peer) == out.end())
          out.push_back(peer);
}

// Waits in a loop because a wake is no promise: another read loop may have taken the room first.
// The event is cleared after the test and before the wait with no suspension between, so room
// freed in the meantime cannot be missed.
Future<void> GossipSub::roomToDeliver(Rc<PubSubPeer> peer) {
  Rc<GossipSub> self(this);
  // Its own: a new stream of the peer may find another.
  Rc<HeldShare> share = peer->deliveringShare;
  incCounter(messagePathMetrics().deliveryFullWaits,
             {delivering_.fitsWhole(0) ? "address" : "total"});
  if (deliveryFullLogged_.first(peer->source))
    RAVO_DEBUG("Reading the peer no further until deliveries finish", (peer, shortLog(peer)),
               (source, peer->source), (held, share->bytes), (total, delivering_.total().bytes));
  // Without a message's own size: any room that comes back lets one through.
  while (!delivering_.fits(*share, 0)) {
    deliveryFreed_->clear();
    co_await deliveryFreed_->wait();
  }
}

// For callers that hold no validation claim: it passes an empty one, whose release gives nothing
// back.
Future<void, Raises<>> GossipSub::validateAndRelay(Message msg, MessageId msgId, SaltedId saltedId,
                                                   Rc<PubSubPeer> peer) {
  return validateAndRelayHolding(std::move(msg), std::move(msgId), saltedId, std::move(peer), {});
}

// Carries one screened message to its end: announce, validate, cache, forward, deliver. The
// validation claim is held until the verdict and the delivery claim until the local handlers
// finish, and both are given back however the coroutine ends.
Future<void, Raises<>> GossipSub::validateAndRelayHolding(Message msg, MessageId msgId,
                                                          SaltedId saltedId, Rc<PubSubPeer> peer,
                                                          HeldClaim validating) {
  Rc<GossipSub> self(this);
  if (isLargeMessage(msg, msgId)) {
    // Borrows the router's list to reuse its storage. It is moved out while in use, so a nested
    // call finds an empty vector instead of this one, and it is given back before the coroutine
    // suspends.
    std::vector<Rc<PubSubPeer>> announce = std::move(sendPeersRoom_);
    announce.clear();
    addToSendPeers(announce, msg.topic, *peer);
    // Sent before validation, so that peers can hold back their copies of a large message while it
    // runs.
    sendIDontWant(*this, msgId, announce);
    announce.clear();
    sendPeersRoom_ = std::move(announce);
  }
  Future<ValidationResult, CancelOnly> validated;
  {
    // The sender is known to validators only during the call itself. The scope ends before the
    // wait, as another message may be validated while this one is suspended.
    SenderScope sender(*this, peer);
    validated = validate(msg);
  }
  co_await awaitFinished(validated);
  if (!validated.completed()) {
    RAVO_INFO("validateAndRelay failed", (description, errorMsg(validated.error())));
    co_return;
  }
  std::vector<Rc<PubSubPeer>> duplicates = endValidating(saltedId);
  // Given back before the message is cached and delivered, so slow handlers do not keep new
  // messages out of validation.
  validating.release();
  if (!duplicates.empty()) {
    auto& m = gossipSubMetrics();
    const auto n = static_cast<double>(duplicates.size());
    incCounter(m.duplicateDuringValidation, {}, n);
    // Peers that sent a copy need none back: 3 duplicates of a 1,000-byte message count as 3,000
    // bytes saved.
    incCounter(m.savedBytes, {"validation_duplicate"}, static_cast<double>(msg.data.size()) * n);
  }
  switch (validated.value()) {
    case ValidationResult::Reject: {
      RAVO_DEBUG("Dropping message after validation, reason: reject", (msgId, idText(msgId)),
                 (peer, shortLog(peer)));
      // Punishing may fail, for instance by disconnecting the peer; waiting without rethrowing
      // lets the failure be logged here, as nobody else reads this task's outcome.
      auto punished = punishInvalidMessage(self, peer, msg);
      co_await awaitFinished(punished);
      if (!punished.completed())
        RAVO_INFO("validateAndRelay failed", (description, errorMsg(punished.error())));
      co_return;
    }
    case ValidationResult::Ignore:
      RAVO_DEBUG("Dropping message after validation, reason: ignore", (msgId, idText(msgId)),
                 (peer, shortLog(peer)));
      co_return;
    case ValidationResult::Accept:
      break;
  }
  // Left while it was validated.
  if (!topics.contains(msg.topic)) co_return;
  // Storing one message can push out several, so the counter gets the difference of the totals.
  const uint64_t evictedBefore = mcache.evicted();
  mcache.put(msgId, msg, &peer->source);
  if (mcache.evicted() != evictedBefore)
    incCounter(messagePathMetrics().cacheEvicted, {},
               static_cast<double>(mcache.evicted() - evictedBefore));
  // A message the cache would not take is still forwarded and delivered. The prefixed key gives
  // this notice a log allowance apart from the one for full validation.
  if (!mcache.contains(msgId) && validationFullLogged_.first("message cache " + peer->source))
    RAVO_INFO(
        "Not caching a message: its address's share of the message cache, or the cache, is full",
        (source, peer->source), (held, mcache.bytesOf(peer->source)),
        (share, pathLimits_.cacheBytesPerAddress), (total, mcache.bytes()));
  // Found at the message's screening, unless its claim was made elsewhere.
  findShares(*peer);
  // Lives until the coroutine ends, after the local handlers. Its release signals the event that
  // `roomToDeliver` waits on.
  HeldClaim delivering(delivering_, peer->deliveringShare, pendingBytes(msgId, msg),
                       deliveryFreed_.get());
  // Only an accepted message earns the credit of a first delivery, which is why this waits for the
  // verdict.
  rewardDelivered(*this, *peer, msg.topic, true);
  peer->validatedObservers(msg, msgId);

  std::vector<Rc<PubSubPeer>> forward = std::move(sendPeersRoom_);
  forward.clear();
  addToSendPeers(forward, msg.topic, *peer);
  // Leaves out peers that delivered a copy during validation, as well as those that said they do
  // not want this id.
  std::erase_if(forward, [&](const Rc<PubSubPeer>& p) {
    return std::find_if(duplicates.begin(), duplicates.end(),
                        [&](const Rc<PubSubPeer>& d) { return d->peerId == p->peerId; }) !=
               duplicates.end() ||
           isMsgInIdontWant(*p, saltedId, msg);
  });
  RPCMsg rpc;
  rpc.messages.push_back(std::move(msg));
  broadcast(forward, rpc, false);
  RAVO_TRACE("forwarded message to peers", (peers, forward.size()), (msgId, idText(msgId)),
             (peer, shortLog(peer)));
  // `msg` has been moved into the RPC, so what follows reads the message through this reference.
  Message& sent = rpc.messages.front();
  incCounter(pubSubMetrics().messagesRebroadcasted, {topicLabel(sent.topic)},
             static_cast<double>(forward.size()));
  forward.clear();
  sendPeersRoom_ = std::move(forward);
  // Local handlers come last, so a slow one does not delay the relay. The payload is moved to
  // them, and nothing may read it from the RPC afterwards.
  auto delivered = handleData(sent.topic, std::move(sent.data));
  co_await awaitFinished(delivered);
}

// ---- publishing ----

PeerSet GossipSub::makePeersForPublishDefault(const std::string& topic, const Bytes& data) {
  const GossipSubParams& p = parameters;
  PeerSet out = subscribedDirectPeers.getOrDefault(topic);
  if (topics.contains(topic))
    if (const PeerSet* meshPeers = mesh.find(topic))
      for (const auto& [id, peer] : *meshPeers) out.add(peer);
  if (p.floodPublish) {
    int64_t floodLimit = std::numeric_limits<int64_t>::max();
    if (p.bandwidthEstimatebps > 0) {
      // Bits a second divided by 8 and by 1,000 gives bytes a millisecond: 100,000,000 becomes
      // 12,500. A 50,000-byte message then takes 4 ms, and a heartbeat of 1,000 ms has time for
      // 250 peers. A smaller message counts as 1 ms, and the limit never falls below `dLow`.
      const int64_t bytesPerMs = p.bandwidthEstimatebps / 8000;
      const int64_t msToTransmit =
          std::max<int64_t>(static_cast<int64_t>(data.size()) / bytesPerMs, 1);
      floodLimit = std::max(milliseconds(p.heartbeatInterval) / msToTransmit, p.dLow);
    }
    if (const PeerSet* subscribers = gossipsub.find(topic))
      for (const auto& entry : *subscribers) {
        // Direct and mesh peers count toward the limit but are never cut by it; only the additions
        // stop.
        if (static_cast<int64_t>(out.size()) >= floodLimit) break;
        const Rc<PubSubPeer>& peer = entry.second;
        if (peer->score >= p.publishThreshold) {
          RAVO_TRACE("publish: including flood/high score peer", (peer, shortLog(peer)));
          out.add(peer);
        }
      }
  } else if (static_cast<int64_t>(out.size()) < p.dLow) {
    // Also reached by a topic the node follows whose mesh is thin. With `dLow` 6 and `d` 8, a set
    // of 4 draws up to 4 fanout peers, in random order so that the load spreads.
    replenishFanout(*this, topic);
    auto fanoutPeers = setOf(fanout, topic);
    shuffle(*rng, fanoutPeers);
    for (const auto& peer : fanoutPeers) {
      if (static_cast<int64_t>(out.size()) >= p.d) break;
      out.add(peer);
    }
    // Each such publish puts off the expiry of the topic's fanout, so a topic in steady use keeps
    // its peers.
    lastFanoutPubSub.getOrPut(topic) = clock() + p.fanoutTTL;
  }
  return out;
}

// The callback gets copies of the topic's peers from four tables and alone decides who receives
// the message: neither score nor `d` is applied to its choice. Using it without a callback set is
// an assertion failure.
PeerSet GossipSub::makePeersForPublishUsingCustomConn(const std::string& topic) {
  RAVO_ASSERT(customConnCallbacks && customConnCallbacks->customPeerSelectionCB,
              "GossipSub misconfiguration: useCustomConn was true, but no customConnCallbacks "
              "provided");
  RAVO_TRACE("Selecting peers via custom connection callback");
  PeerSet out;
  for (const auto& peer : customConnCallbacks->customPeerSelectionCB(
           setOf(gossipsub, topic), setOf(subscribedDirectPeers, topic), setOf(mesh, topic),
           setOf(fanout, topic)))
    out.add(peer);
  return out;
}

// Delivers the node's own message locally, then sends it, and returns how many peers it was
// addressed to. Zero covers an empty topic, an id that failed or was seen, a message too large and
// a lack of peers; of these, the id failure, the size and the lack of peers count as failed
// publishes.
Future<int64_t, CancelOnly> GossipSub::publish(std::string topic, Bytes data,
                                               std::optional<PublishParams> params) {
  Rc<GossipSub> self(this);
  if (topic.empty()) {
    RAVO_DEBUG("Empty topic, skipping publish", (topic, topic));
    co_return 0;
  }
  const PublishParams options = params.value_or(PublishParams{});
  auto& gm = gossipSubMetrics();
  // The message and its id first: a message seen already is neither delivered
  // here again nor sent.
  Message msg = anonymize ? Message::init(nullptr, data, topic, std::nullopt, false)
                          : Message::init(peerInfo.get(), data, topic, ++msgSeqno, sign);
  auto id = msgIdProvider(msg);
  if (id.isErr()) {
    RAVO_TRACE("Error generating message id, skipping publish", (error, id.error()),
               (topic, topic));
    incCounter(gm.failedPublish);
    co_return 0;
  }
  const MessageId msgId = std::move(id.value());
  const SaltedId saltedId = salt(msgId);
  // Only looks. The id is marked further down, once there are peers to send to.
  if (hasSeen(saltedId)) {
    RAVO_TRACE("Dropping already-seen message", (topic, topic), (msgId, idText(msgId)));
    co_return 0;
  }
  RPCMsg rpc;
  rpc.messages = {msg};
  // Every peer would drop a frame this large.
  if (auto size = encodedSize(rpc, anonymize); static_cast<int64_t>(size) > maxMessageSize) {
    RAVO_DEBUG("Message too big for pubsub, skipping publish", (maxSize, maxMessageSize),
               (msgSize, size), (topic, topic));
    incCounter(gm.failedPublish);
    co_return 0;
  }
  // The base's version, not `FloodSub`'s, which would send the message by itself. It runs the
  // topic's local handlers, even if no peer is found afterwards.
  co_await PubSub::publish(topic, data, std::nullopt);
  RAVO_TRACE("Publishing message on topic", (data, shortLog(ByteView(data))), (topic, topic));

  // Chosen after the wait above, during which peers may have come or gone.
  PeerSet targets = options.useCustomConn ? makePeersForPublishUsingCustomConn(topic)
                                          : makePeersForPublishDefault(topic, data);
  if (targets.empty()) {
    int64_t connectedPeers = 0;
    if (const PeerSet* subscribers = gossipsub.find(topic))
      for (const auto& [pid, peer] : *subscribers) connectedPeers += peer->connected();
    RAVO_DEBUG("No peers for topic, skipping publish", (peersOnTopic, gossipsub.peers(topic)),
               (connectedPeers, connectedPeers), (topic, topic));
    incCounter(gm.failedPublish);
    co_return 0;
  }
  RAVO_TRACE("Created new message", (payload, msg), (peers, targets.size()), (topic, topic),
             (msgId, idText(msgId)));
  // A copy that arrived while the local handlers ran has been relayed already.
  if (addSeen(saltedId)) {
    RAVO_TRACE("Dropping already-seen message", (topic, topic), (msgId, idText(msgId)));
    co_return 0;
  }
  if (!options.skipMCache) mcache.put(msgId, msg);
  if (parameters.sendIDontWantOnPublish && !options.skipIDontWant && isLargeMessage(msg, msgId))
    sendIDontWant(*this, msgId, targets.toVector());
  broadcast(targets, rpc, true, options.useCustomConn);
  incCounter(pubSubMetrics().messagesPublished, {topicLabel(topic)},
             static_cast<double>(targets.size()));
  RAVO_TRACE("Published message to peers", (peers, targets.size()), (topic, topic),
             (msgId, idText(msgId)));
  co_return static_cast<int64_t>(targets.size());
}

// ---- direct peers ----

Future<void, CancelOnly> GossipSub::addDirectPeer(PeerId peerId, std::vector<MultiAddress> addrs) {
  Rc<GossipSub> self(this);
  // Recorded before dialling, so a failed dial does not lose the peer: `maintainDirectPeers` tries
  // it again. Addresses given earlier for the same peer are replaced.
  parameters.directPeers.getOrPut(peerId) = addrs;
  co_await maintainDirectPeer(peerId, addrs);
}

// Dials a direct peer unless the router already knows it. A peer that is connected but unknown
// here is left alone, since another dial would not make it speak this protocol. A failed dial is
// logged and swallowed; only cancellation goes on to the caller.
Future<void, CancelOnly> GossipSub::maintainDirectPeer(PeerId peerId,
                                                       std::vector<MultiAddress> addrs) {
  Rc<GossipSub> self(this);
  if (peers.contains(peerId)) co_return;
  RAVO_TRACE("Attempting to dial a direct peer", (peer, shortLog(peerId)));
  if (sw->isConnected(peerId)) {
    RAVO_WARN("We are connected to a direct peer, but it isn't a GossipSub peer!",
              (peer, shortLog(peerId)));
    co_return;
  }
  auto connected = sw->connect(peerId, addrs, true, true, Direction::Out);
  co_await awaitFinished(connected);
  if (connected.cancelled()) {
    RAVO_TRACE("Direct peer dial canceled", (peer, shortLog(peerId)));
    throw CancelledError();
  }
  if (connected.failed()) {
    RAVO_DEBUG("Direct peer error dialing", (peer, shortLog(peerId)),
               (description, errorMsg(connected.error())));
    co_return;
  }
  getOrCreatePeer(peerId, codecs, "");
}

// Goes over the direct peers at once and then at each step of the schedule, one dial at a time, so
// a slow dial delays those behind it. It has no end of its own: `stop` cancels it, and the
// cancellation is thrown on from the wait in progress.
Future<void, Raises<>> GossipSub::maintainDirectPeers() {
  Rc<GossipSub> self(this);
  HeartbeatSchedule schedule("GossipSub DirectPeers", DirectPeersInterval, ravoLogTopics);
  schedule.start(clock());
  for (;;) {
    // `addDirectPeer` may add entries while a dial waits.
    std::vector<std::pair<PeerId, std::vector<MultiAddress>>> entries;
    for (const auto& [id, addrs] : parameters.directPeers) entries.emplace_back(id, addrs);
    for (auto& [id, addrs] : entries) {
      auto added = addDirectPeer(id, std::move(addrs));
      co_await awaitFinished(added);
      if (added.cancelled()) throw CancelledError();
    }
    co_await sleepAsync(schedule.next(clock()));
  }
}

namespace {
// Registers both sets of metrics during static initialisation, so they can be reported before any
// router exists.
const DeclareAtLoad declared{[] {
  gossipSubMetrics();
  messagePathMetrics();
}};
}  // namespace

}  // namespace ravo
