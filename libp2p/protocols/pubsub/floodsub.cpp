/*
 * Relays messages to the subscribed peers of their topic, without choosing a subset. Subscriptions
 * from incoming frames fill the `floodsub` table within the limits of `subscriptionLedger`, and
 * received and locally published messages both take their targets from that table. The two paths
 * also share the `seen` cache, so a message published here is dropped if a peer sends it back
 * while it is remembered. `initPubSub` has to run before either path, since it sets up the cache,
 * its salt and the stream handler.
 */
#include "libp2p/protocols/pubsub/floodsub.h"

#include "foundation/quillspire/log.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/source_address.h"
#include "libp2p/utility.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p floodsub");

namespace {

std::string idText(const MessageId& id) {
  return shortLog(ByteView(id));
}

}  // namespace

// The source lookup runs when the ledger asks for it, not here, so the switch and its connection
// manager may be set after construction; while either is missing, a peer's source is `NoIpSource`.
FloodSub::FloodSub()
    : subscriptionLedger([this](const PeerId& peer) {
        return sw && sw->connManager ? sw->connManager->sourceOf(peer) : std::string(NoIpSource);
      }) {}

void FloodSub::init() {
  codecs = {std::string(FloodSubCodec)};
  // Unowned: the handler runs only while multistream holds the router, and
  // `handleStream` takes its own reference before it first suspends.
  setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
    return handleStream(std::move(conn), std::move(proto));
  });
}

void FloodSub::initPubSub() {
  PubSub::initPubSub();
  seen = TimedCache<SaltedId>(FloodSubSeenTTL, SeenCacheEntries, SeenCacheEntriesPerAddress);
  // The hash state is primed once with 32 random bytes, which every cache key then starts from. It
  // is replaced together with the cache, because keys made under another salt would no longer
  // match.
  seenSalt = Sha256();
  auto secret = rng->generate<32>();
  seenSalt.update(secret);
  init();
}

Future<void> FloodSub::handleStream(Rc<Connection> conn, std::string proto) {
  Rc<FloodSub> self(this);
  auto handled = handleConn(conn, std::move(proto));
  co_await awaitFinished(handled);
  if (handled.cancelled()) {
    RAVO_TRACE("Unexpected cancellation in floodsub handler", (conn, shortLog(conn)),
               (description, errorMsg(handled.error())));
    throw CancelledError();
  }
  if (handled.failed()) std::rethrow_exception(handled.error());
}

// Hashes on a copy, so that `seenSalt` stays primed for the next id. `saltScratch_` is overwritten
// by each call and holds nothing between calls.
SaltedId FloodSub::salt(const MessageId& msgId) const {
  saltScratch_ = seenSalt;
  saltScratch_.update(msgId);
  return SaltedId{saltScratch_.finishSpent()};
}

// True means the id was already remembered, which both callers treat as a duplicate; the same call
// records a new id. Received messages pass their sender's source, local ones pass none.
bool FloodSub::addSeen(const SaltedId& id, const std::string* source) {
  return seen.put(id, clock(), source);
}

bool FloodSub::holdsPeer(const PubSubPeer& peer) const {
  if (PubSub::holdsPeer(peer)) return true;
  for (const auto& [topic, set] : floodsub)
    if (set.contains(peer)) return true;
  return false;
}

void FloodSub::unsubscribePeer(const PeerId& peerId) {
  RAVO_TRACE("unsubscribing floodsub peer", (peer, shortLog(peerId)));
  auto* known = peers.find(peerId);
  if (known == nullptr) return;
  Rc<PubSubPeer> peer = *known;
  // Erasing while walking the table is allowed: emptied topics go at once.
  for (auto& entry : floodsub)
    if (entry.second.contains(*peer)) floodsub.removePeer(entry.first, *peer);
  subscriptionLedger.forget(peerId);
  peer->stopSendNonPriorityTask();
  PubSub::unsubscribePeer(peerId);
}

void FloodSub::handleSubscribe(const Rc<PubSubPeer>& peer, const std::string& topic,
                               bool subscribe) {
  if (!subscribe) {
    // Only a subscription in the table gives its bytes back to the ledger. For topic "news", the
    // first unsubscribe releases 4 bytes and a repeated one returns here, so nothing is released
    // twice.
    if (!floodsub.hasPeer(topic, *peer)) return;
    RAVO_TRACE("removing subscription for topic", (peer, shortLog(peer)), (topic, topic));
    floodsub.removePeer(topic, *peer);
    subscriptionLedger.release(peer->peerId, topic.size());
    return;
  }
  if (!peers.contains(peer->peerId)) {
    RAVO_TRACE("ignoring unknown peer", (peer, shortLog(peer)), (topic, topic));
    return;
  }
  if (subscriptionValidator && !subscriptionValidator(topic)) {
    RAVO_WARN("ignoring invalid topic subscription", (topic, topic), (peer, shortLog(peer)));
    return;
  }
  if (floodsub.hasPeer(topic, *peer)) return;
  // Asked last, so that subscriptions from unknown peers, for invalid topics or already in the
  // table are not charged. A refusal leaves the table as it was.
  if (subscriptionLedger.admit(peer->peerId, topic.size(), topicsHigh, topics.contains(topic)) !=
      SubscriptionRefusal::none)
    return;
  RAVO_TRACE("adding subscription for topic", (peer, shortLog(peer)), (topic, topic));
  floodsub.addPeer(topic, peer);
}

Future<void> FloodSub::rpcHandler(Rc<PubSubPeer> peer, Bytes data) {
  Rc<FloodSub> self(this);
  auto decoded = decodeFrame(*peer, data);
  // Back with the read loop until there is room to decode it into.
  if (!decoded) co_return;
  if (decoded->isErr()) {
    RAVO_DEBUG("failed to decode msg from peer", (peer, shortLog(peer)), (err, decoded->error()));
    throw PeerMessageDecodeError("Peer msg couldn't be decoded");
  }
  RPCMsg rpc = std::move(decoded->value());
  RAVO_TRACE("decoded msg from peer", (peer, shortLog(peer)), (payload, rpc));
  peer->recvObservers(rpc);
  // Only the first `topicsHigh` entries of a frame are applied, subscribes and unsubscribes alike:
  // with a limit of 100, a frame of 150 has its last 50 ignored.
  size_t entries = std::min<size_t>(rpc.subscriptions.size(), static_cast<size_t>(topicsHigh));
  for (size_t i = 0; i < entries; ++i)
    handleSubscribe(peer, rpc.subscriptions[i].topic, rpc.subscriptions[i].subscribe);

  for (const auto& msg : rpc.messages) {
    auto id = msgIdProvider(msg);
    if (id.isErr()) {
      RAVO_DEBUG("Dropping message due to failed message id generation", (error, id.error()));
      continue;
    }
    const MessageId& msgId = id.value();
    // Seen from here on, whatever happens to it below, and before the first
    // suspension.
    if (addSeen(salt(msgId), &peer->source)) {
      RAVO_TRACE("Dropping already-seen message", (msgId, idText(msgId)), (peer, shortLog(peer)));
      continue;
    }
    // A signature that is present is checked even when `verifySignature` is off; that flag decides
    // whether a message without one must also pass `verify`.
    if ((!msg.signature.empty() || verifySignature) && !verify(msg)) {
      RAVO_DEBUG("Dropping message due to failed signature verification", (msgId, idText(msgId)),
                 (peer, shortLog(peer)));
      continue;
    }
    if (!msg.seqno.empty() && msg.seqno.size() != 8) {
      RAVO_DEBUG("Dropping message due to invalid seqno length", (msgId, idText(msgId)),
                 (peer, shortLog(peer)));
      continue;
    }
    auto verdict = co_await validate(msg);
    if (verdict == ValidationResult::Reject) {
      RAVO_DEBUG("Dropping message after validation, reason: reject", (msgId, idText(msgId)),
                 (peer, shortLog(peer)));
      continue;
    }
    if (verdict == ValidationResult::Ignore) {
      RAVO_DEBUG("Dropping message after validation, reason: ignore", (msgId, idText(msgId)),
                 (peer, shortLog(peer)));
      continue;
    }
    // Looked up after validation, which may suspend, so the node's topics of this moment decide. A
    // message outside them is neither delivered nor relayed, but stays in the seen cache.
    if (!topics.contains(msg.topic)) {
      RAVO_DEBUG("Dropping message due to topic not in floodsub topics", (topic, msg.topic),
                 (msgId, idText(msgId)), (peer, shortLog(peer)));
      continue;
    }
    // Neither the peer it came from nor its author needs it back.
    PeerSet forward = floodsub.getOrDefault(msg.topic);
    forward.remove(*peer);
    if (!msg.fromPeer.data.empty()) forward.remove(msg.fromPeer);
    // The outcome of the local delivery is not rethrown, so a failing handler does not keep the
    // message from being relayed.
    auto delivered = handleData(msg.topic, msg.data);
    co_await awaitFinished(delivered);
    RPCMsg out;
    out.messages = {msg};
    broadcast(forward, out, false, false);
    RAVO_TRACE("Forwared message to peers", (peers, forward.size()));
  }
  updateMetrics(rpc);
}

Future<int64_t, CancelOnly> FloodSub::publish(std::string topic, Bytes data,
                                              std::optional<PublishParams>) {
  Rc<FloodSub> self(this);
  co_await PubSub::publish(topic, data, std::nullopt);
  RAVO_TRACE("Publishing message on topic", (data, shortLog(ByteView(data))), (topic, topic));
  if (topic.empty()) {
    RAVO_DEBUG("Empty topic, skipping publish", (topic, topic));
    co_return 0;
  }
  PeerSet targets = floodsub.getOrDefault(topic);
  if (targets.empty()) {
    RAVO_DEBUG("No peers for topic, skipping publish", (topic, topic));
    co_return 0;
  }
  // An anonymous message is built without author, sequence number or signature. Otherwise
  // `msgSeqno` advances here, even if a later check abandons the message.
  Message msg = anonymize ? Message::init(nullptr, std::move(data), topic, std::nullopt, false)
                          : Message::init(peerInfo.get(), std::move(data), topic, ++msgSeqno, sign);
  auto id = msgIdProvider(msg);
  if (id.isErr()) {
    RAVO_TRACE("Error generating message id, skipping publish", (error, id.error()));
    co_return 0;
  }
  const MessageId& msgId = id.value();
  RAVO_TRACE("Created new message", (payload, msg), (peers, targets.size()), (topic, topic),
             (msgId, idText(msgId)));
  RPCMsg out;
  out.messages = {std::move(msg)};
  // Every peer would drop a frame this large: nothing is sent.
  if (auto size = encodedSize(out, anonymize); static_cast<int64_t>(size) > maxMessageSize) {
    RAVO_DEBUG("Message too big for pubsub, skipping publish", (maxSize, maxMessageSize),
               (msgSize, size), (topic, topic));
    co_return 0;
  }
  // Recorded after the size check, so a message too large to send is not remembered, and before
  // the broadcast, so copies coming back find it in the cache.
  if (addSeen(salt(msgId))) {
    RAVO_TRACE("Dropping already-seen message", (msgId, idText(msgId)), (topic, topic));
    co_return 0;
  }
  broadcast(targets, out, true, false);
  RAVO_TRACE("Published message to peers", (msgId, idText(msgId)), (topic, topic));
  // Counts the peers the message was addressed to, not confirmed deliveries; the early returns
  // above give 0.
  co_return static_cast<int64_t>(targets.size());
}

void FloodSub::logBroadcast(size_t n, const RPCMsg& msg) const {
  RAVO_TRACE("broadcasting messages to peers", (peers, n), (payload, msg));
}

}  // namespace ravo
