// `GossipSub`: the mesh router of "/meshsub/1.2.0", "/meshsub/1.1.0" and
// "/meshsub/1.0.0", on which the node's relay is built. Per subscribed topic it
// keeps a mesh of `dLow` to `dHigh` peers through which messages travel; it
// announces the ids of recent messages to other subscribers (IHAVE), serves
// the ones they ask for (IWANT), tells its mesh which large messages it already
// has (IDONTWANT), scores every peer and drops peers whose score falls too far.
//
// The router derives from the flood router for its seen cache and salting and
// replaces its message path. Its parts live in three modules: this one (set-up,
// peer lifecycle, subscriptions, the inbound RPC, validation and relay,
// publishing, direct peers), gossipsub/behavior (GRAFT, PRUNE and backoff,
// IHAVE, IWANT and IDONTWANT, mesh rebalancing, fanout, gossip and the
// heartbeat) and gossipsub/scoring (the peer score and its upkeep).
//
// The router owns three loops (heartbeat, scoring, direct peers), started by
// `start` (once) and stopped by `stop`, and its detached tasks (one validation
// per received message, disconnections), which `stop` cancels and waits for
// too. Nothing of the router suspends except validation, local delivery,
// disconnections and the loops' sleeps: a tick, a rebalance, the control
// handlers and a score update run to their end, so its tables need no locks.
// Time comes from the injected `clock` and every random choice from `rng`, so
// a scenario replays exactly.
//
// What a remote peer's control traffic can make it hold, and for how long
// (its send queues, and the message path, bound themselves): its
// subscriptions, within the shares of `subscriptionLedger` (floodsub.h), while
// it stays; a place in the meshes of the topics we follow; IDONTWANT ids,
// `IDontWantMaxCount` per heartbeat for `historyLength` heartbeats; and, after
// it left, backoffs (at most `MaxBackoffs` in all, backoff.h) and its score
// record (of at most `MaxRetainedScores` departed peers, types.h). Of its
// PRUNEs' peer exchange, the router decodes only what its address may hand
// on per heartbeat (behavior.h), and it copies at most `MaxIWantAnswerBytes`
// of cached messages into the answer to one of its IWANTs.
//
// Belongs to the node's event loop, as its base does; the switch must outlive
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/taskset.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/protocols/pubsub/floodsub.h"
#include "libp2p/protocols/pubsub/gossipsub/backoff.h"
#include "libp2p/protocols/pubsub/gossipsub/types.h"
#include "libp2p/protocols/pubsub/held_room.h"
#include "libp2p/protocols/pubsub/mcache.h"
#include "libp2p/routing_record.h"

namespace ravo {

// One peer offered in a PRUNE, with its record when it came signed and valid.
struct RoutingRecord {
  PeerId peerId;
  std::optional<PeerRecord> record;
};
// Given the peer that pruned us, the topic and the peers it offered.
using RoutingRecordsHandler = std::function<void(const PeerId& peer, const std::string& topic,
                                                 const std::vector<RoutingRecord>& records)>;

// ---- what the message path may hold of what peers send ----
//
// Every message a peer sends costs the router until it is forgotten: its id in
// the seen cache for `seenTTL`, a copy in the message cache for
// `historyLength` heartbeats, and, while its validation or its delivery to the
// node's handlers runs, the message itself and the task that carries it. Peers
// choose how many messages they send, so each of these is bounded in entries
// and in bytes; validation and delivery per source address too, since they are
// where one host could crowd out the others.

// The message cache: copies of accepted messages, each counted as its id and
// all its fields (`heldBytes`, mcache.h) and `CachedMessageOverhead` for the
// record around them (about 300 bytes of memory a small message, 20 MiB at
// the bound in entries, and as much again for the room of the slots). Beyond
// either bound the oldest heartbeats' messages are forgotten first, and a
// message that finds only the current heartbeat's slot full is not cached.
// Gossip asks for the messages of the last three heartbeats: 65,536 of them is
// over 20,000 a second.
inline constexpr int64_t MessageCacheEntries = int64_t{1} << 16;
inline constexpr int64_t MessageCacheBytes = int64_t{64} << 20;
inline constexpr int64_t CachedMessageOverhead = 256;
// What the messages one source address sent may count as in the message cache:
// an eighth of it, so that four addresses, one host, fill at most half.
inline constexpr int64_t MessageCacheEntriesPerAddress = MessageCacheEntries / 8;
inline constexpr int64_t MessageCacheBytesPerAddress = MessageCacheBytes / 8;
// Messages under validation, each counted as the cache counts it but with
// `PendingMessageOverhead` for its task: counting its payload alone would let
// a peer that puts its bytes in the key or the author hold a frame's worth a
// message at the price of a small one. A message that finds its address's
// share or the whole full is dropped before it is recorded as seen, so a later
// copy of it is still taken. An address's share is an eighth of the whole, so
// that four addresses, one host, hold at most half of it.
inline constexpr int64_t ValidatingEntries = 16384;
inline constexpr int64_t ValidatingBytes = int64_t{32} << 20;
inline constexpr int64_t ValidatingEntriesPerAddress = ValidatingEntries / 8;
inline constexpr int64_t ValidatingBytesPerAddress = ValidatingBytes / 8;
// Accepted messages whose delivery to the node's handlers has not finished,
// counted as under validation. A peer whose address's share, or the whole, is
// full is read no further until deliveries finish: what was accepted is always
// delivered. The shares are an eighth of the whole, as validation's.
inline constexpr int64_t DeliveringEntries = 8192;
inline constexpr int64_t DeliveringBytes = int64_t{32} << 20;
inline constexpr int64_t DeliveringEntriesPerAddress = DeliveringEntries / 8;
inline constexpr int64_t DeliveringBytesPerAddress = DeliveringBytes / 8;
inline constexpr int64_t PendingMessageOverhead = 1024;

struct MessagePathLimits {
  int64_t seenEntries = SeenCacheEntries;
  int64_t seenEntriesPerAddress = SeenCacheEntriesPerAddress;
  int64_t cacheEntries = MessageCacheEntries;
  int64_t cacheBytes = MessageCacheBytes;
  int64_t cacheEntriesPerAddress = MessageCacheEntriesPerAddress;
  int64_t cacheBytesPerAddress = MessageCacheBytesPerAddress;
  RoomLimits validating{ValidatingEntries, ValidatingBytes, ValidatingEntriesPerAddress,
                        ValidatingBytesPerAddress};
  RoomLimits delivering{DeliveringEntries, DeliveringBytes, DeliveringEntriesPerAddress,
                        DeliveringBytesPerAddress};
};

// The counters of those bounds.
struct MessagePathMetrics {
  // "libp2p_gossipsub_unsubscribed_dropped": messages of topics the node does
  // not follow, dropped before they cost a seen-cache entry.
  Counter& unsubscribedDropped;
  // "libp2p_gossipsub_seen_evicted": ids that left the full seen cache before
  // they expired.
  Counter& seenEvicted;
  // "libp2p_gossipsub_seen_share_evicted": of those, the ids that left for
  // the share of the address that delivered them.
  Counter& seenShareEvicted;
  // "libp2p_gossipsub_mcache_evicted": messages forgotten, or never cached,
  // for the message cache's bounds.
  Counter& cacheEvicted;
  // "libp2p_gossipsub_validation_full_dropped" {bound}: messages dropped
  // because validation held their address's share ("address") or its whole
  // room ("total").
  Counter& validationFullDropped;
  // "libp2p_gossipsub_delivery_full_waits" {bound}: times a peer's messages
  // waited for deliveries to finish before it was read further, for its
  // address's share ("address") or the whole ("total").
  Counter& deliveryFullWaits;
};
MessagePathMetrics& messagePathMetrics();

class GossipSub : public FloodSub {
 public:
  // The mesh of each subscribed topic.
  PeerTable mesh;
  // The peers of each topic published to without subscribing.
  PeerTable fanout;
  // Every remote peer that announced each topic.
  PeerTable gossipsub;
  // The announcers of each topic that are direct peers.
  PeerTable subscribedDirectPeers;
  // Per topic, until when each peer may not be grafted there; bounded in
  // all.
  BackoffTable backingOff;
  // Per fanout topic, when its fanout set expires.
  OrderedMap<std::string, Moment> lastFanoutPubSub;
  MCache mcache;
  // The IDONTWANT record of the last large message, kept so that the next one
  // only overwrites its id.
  RPCMsg iDontWantRecord;
  // The messages under validation, with the peers that delivered them again
  // meanwhile (each once).
  std::unordered_map<SaltedId, std::vector<Rc<PubSubPeer>>> validationSeen;
  // The running loops; unset while stopped (the heartbeat's only).
  Future<void, Raises<>> heartbeatFut;
  Future<void, Raises<>> scoringHeartbeatFut;
  Future<void, Raises<>> directPeersLoop;
  // Score statistics per peer, kept `retainScore` after the peer leaves.
  OrderedMap<PeerId, PeerStats> peerStats;
  // The peers of `peerStats` that are gone, in the order they went: at most
  // `maxRetainedScores` of them keep their statistics (types.h).
  OrderedMap<PeerId, char> retainedStats;
  size_t maxRetainedScores = MaxRetainedScores;
  OncePerPeer scoreEvictionsLogged;
  GossipSubParams parameters;
  // Scored topics. Written through `setTopicParams`, which refuses a record
  // the score cannot be computed with; the scoring inserts the defaults for a
  // subscribed topic it first credits a delivery in.
  OrderedMap<std::string, TopicParams> topicParams;
  // The peers seen at each IP address (the first component of the peer's
  // address), for the colocation penalty.
  std::unordered_map<MultiAddress, std::unordered_set<PeerId>> peersInIP;
  std::vector<RoutingRecordsHandler> routingRecordsHandler;
  // The peer-exchange records taken from PRUNEs since the last heartbeat, per
  // source address and in all (behavior.h bounds them).
  std::unordered_map<std::string, int64_t> peerExchangeTaken;
  int64_t peerExchangeTakenTotal = 0;
  OncePerPeer peerExchangeLogged;
  // The source addresses whose IWANTs were left partly unanswered (behavior.h).
  OncePerPeer iwantUnansweredLogged;
  // Fired after every heartbeat tick, in order.
  std::vector<Rc<AsyncEvent>> heartbeatEvents;

  // ---- protocol ----

  // Appends the three meshsub codecs (each once) and installs the handler.
  void init() override;
  // The flood router's set-up, then the parameter choice and check (raising
  // `InitializationError` with the first broken rule's text), a seen cache of
  // `seenTTL` and a new message cache.
  void initPubSub() override;
  // Starts the three loops; a second start only warns.
  Future<void, CancelOnly> start() override;
  // Cancels the loops and the detached tasks, waits for them, then stops every
  // peer as the base does.
  Future<void, Raises<>> stop() override;

  // ---- peers ----

  void onNewPeer(Rc<PubSubPeer> peer) override;
  Rc<PubSubPeer> getOrCreatePeer(const PeerId& peerId, std::vector<std::string> protos,
                                 const std::string& protoNegotiated) override;
  // The end of a peer's send stream takes it out of the meshes and fanouts
  // that held it, with a prune backoff in the meshes; except when the stream
  // ended with a crossing connection that lost (see `ConnManager`): the peer
  // is still connected over the one kept, where its next stream opens, and
  // keeps its place.
  void onPubSubPeerEvent(Rc<PubSubPeer> peer, PubSubPeerEvent event) override;
  void unsubscribePeer(const PeerId& peerId) override;
  bool holdsPeer(const PubSubPeer& peer) const override;

  // ---- subscriptions ----

  // One SUBSCRIBE or UNSUBSCRIBE entry of a peer. A peer is recorded in at most
  // `min(topicsHigh, DefaultTopicsHigh)` topics, and within the shares of
  // topic names of `subscriptionLedger`.
  void handleSubscribe(const Rc<PubSubPeer>& peer, const std::string& topic, bool subscribe);
  void onTopicSubscription(const std::string& topic, bool subscribed) override;
  // Stores the topic's score parameters; refuses (with the rule's text) a
  // record the score cannot be computed with.
  Result<void, std::string> setTopicParams(const std::string& topic, TopicParams params);

  // ---- inbound ----

  Future<void> rpcHandler(Rc<PubSubPeer> peer, Bytes data) override;
  // Runs the five control handlers and sends their replies (at most two RPCs).
  void handleControl(const Rc<PubSubPeer>& peer, const ControlMessage& control);
  // Validates one screened message, then caches, credits, forwards and
  // delivers it. Never fails.
  Future<void, Raises<>> validateAndRelay(Message msg, MessageId msgId, SaltedId saltedId,
                                          Rc<PubSubPeer> peer);
  // Adds the peers a message of the topic is forwarded to, each once, without
  // `sender`. A list, not a set: it is built for every message.
  void addToSendPeers(std::vector<Rc<PubSubPeer>>& out, const std::string& topic,
                      const PubSubPeer& sender) const;
  // The bytes of an RPC that carry neither payload nor gossip ids.
  int64_t messageOverhead(const RPCMsg& msg, int64_t msgSize) const;
  // Charges `overhead` to the peer's budget; with `disconnectPeerAboveRateLimit`
  // an overdraw disconnects the peer and fails with `PeerRateLimitError`.
  Future<void, Raises<PeerRateLimitError>> rateLimit(Rc<PubSubPeer> peer, int64_t overhead);
  // The charge of `rateLimit` alone: false when the peer overdrew its budget.
  bool withinRateLimit(PubSubPeer& peer, int64_t overhead);

  // ---- publishing ----

  // The number of peers the message went to; 0 when nothing was sent (an empty
  // topic, no peer, an id that fails or was seen, a frame too large).
  Future<int64_t, CancelOnly> publish(std::string topic, Bytes data,
                                      std::optional<PublishParams> params = {}) override;
  PeerSet makePeersForPublishDefault(const std::string& topic, const Bytes& data);
  PeerSet makePeersForPublishUsingCustomConn(const std::string& topic);

  // ---- direct peers ----

  // Adds or replaces the peer's entry of `parameters.directPeers` and keeps it
  // connected.
  Future<void, CancelOnly> addDirectPeer(PeerId peerId, std::vector<MultiAddress> addrs);
  Future<void, CancelOnly> maintainDirectPeer(PeerId peerId, std::vector<MultiAddress> addrs);
  Future<void, Raises<>> maintainDirectPeers();

  // ---- what the message path holds ----

  // Applies the bounds of the seen cache, the message cache, validation and
  // delivery; made with the defaults by `initPubSub`. For set-up: the seen
  // cache and the message cache start empty again.
  void setMessagePathLimits(MessagePathLimits limits);
  const MessagePathLimits& messagePathLimits() const { return pathLimits_; }
  const HeldRoom& validatingRoom() const { return validating_; }
  const HeldRoom& deliveringRoom() const { return delivering_; }
  // Asked of each received message not seen yet whether the costly work of
  // a validator (which keeps a room of its own for it) has a place for it
  // now; one refused is dropped before it is seen, as one that finds
  // validation full is, and the hook counts it. Unset: every message may come.
  using ValidationAdmission = std::function<bool(const Message& msg, const PubSubPeer& from)>;
  ValidationAdmission validationAdmission;

  // ---- detached work ----

  // Keeps a task among the router's until it ends; `stop` cancels it.
  void spawn(Future<void, Raises<>> task);
  size_t runningTasks() const { return tasks_.running(); }
  // The integer of the "instance" log property.
  uint64_t instance() const { return reinterpret_cast<uintptr_t>(this); }
  // The IP-address key of a peer's address in `peersInIP`.
  static MultiAddress ipKey(const MultiAddress& address);
  // The peer's current entry in `peersInIP`, kept so that a peer whose address
  // changes leaves its old one.
  std::unordered_map<PeerId, MultiAddress> addressOfPeer;

 protected:
  friend class PubSub;
  explicit GossipSub(GossipSubParams params = {}) : parameters(std::move(params)) {}
  void logBroadcast(size_t peers, const RPCMsg& msg) const override;

 private:
  Future<void> handleStream(Rc<Connection> conn, std::string proto);
  // The send stream of the event ran on a connection that lost to the peer's
  // crossing one, which is kept.
  bool movesToTheKeptConnection(const PubSubPeer& peer, const PubSubPeerEvent& event) const;

  // A `validationSeen` entry for a message that starts its validation, and its
  // removal with the peers that delivered it meanwhile. The table's nodes are
  // kept for the next messages (at most `MaxSpareValidating`), so a relayed
  // message costs the table no allocation.
  void startValidating(const SaltedId& saltedId);
  std::vector<Rc<PubSubPeer>> endValidating(const SaltedId& saltedId);
  static constexpr size_t MaxSpareValidating = 64;

  // The peer's shares of validation and delivery, found once per stream.
  void findShares(PubSubPeer& peer);
  Future<void, Raises<>> validateAndRelayHolding(Message msg, MessageId msgId, SaltedId saltedId,
                                                 Rc<PubSubPeer> peer, HeldClaim validating);
  // Waits while the deliveries of the peer's address, or all of them, are full.
  Future<void> roomToDeliver(Rc<PubSubPeer> peer);
  // What a message is counted as while validation or delivery holds it.
  static int64_t pendingBytes(const MessageId& msgId, const Message& msg) {
    return heldBytes(msgId, msg, PendingMessageOverhead);
  }
  void countSeenEvictions();

  MessagePathLimits pathLimits_;
  HeldRoom validating_;
  HeldRoom delivering_;
  Rc<AsyncEvent> deliveryFreed_ = newAsyncEvent();
  uint64_t seenEvictionsCounted_ = 0, seenShareEvictionsCounted_ = 0;
  // Each refusal is counted; the first of each address is logged.
  OncePerPeer unsubscribedLogged_, validationFullLogged_, deliveryFullLogged_, seenShareLogged_;

  TaskSet tasks_;
  std::vector<decltype(validationSeen)::node_type> spareValidating_;
  // The room of the last relayed message's peer list, which each message
  // takes while it builds and uses its own without suspending.
  std::vector<Rc<PubSubPeer>> sendPeersRoom_;
};

// The router's collectors, declared once, in the order of their tables.
struct GossipSubMetrics {
  Counter& failedPublish;
  Counter& invalidTopicSubscription;
  Counter& duplicateDuringValidation;
  Counter& idontwantSavedMessages;
  Counter& imreceivingSavedMessages;
  Counter& savedBytes;
  Counter& duplicate;
  Counter& received;
  Gauge& cacheWindowSize;
  Gauge& peersPerTopicMesh;
  Gauge& peersPerTopicFanout;
  Gauge& peersPerTopicGossipsub;
  Gauge& underDoutTopics;
  Gauge& noPeersTopics;
  Gauge& lowPeersTopics;
  Gauge& healthyPeersTopics;
  Counter& aboveDHighCondition;
  Gauge& receivedIWants;
  Counter& preambleSavedIWants;
  Gauge& peersScores;
  Counter& badScoreDisconnection;
  Gauge& scoreFirstMessageDeliveries;
  Gauge& scoreMeshMessageDeliveries;
  Gauge& scoreMeshFailurePenalty;
  Gauge& scoreInvalidMessageDeliveries;
  Gauge& scoreAppScore;
  Gauge& scoreBehaviourPenalty;
  Gauge& scoreColocationFactor;
  Counter& peersRateLimitHits;
};
GossipSubMetrics& gossipSubMetrics();

}  // namespace ravo
