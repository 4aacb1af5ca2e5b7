// `PubSub`: the base of every publish/subscribe router (the flood router, the
// gossip router derived from it, and the node's relay). It is a protocol
// mounted on the switch and owns what all routers share:
// - one `PubSubPeer` per remote pub/sub peer, made when the switch reports that
//   the peer joined (which starts its send stream) or when the peer opens a
//   pub/sub stream to us, and dropped when the switch reports that it left;
// - the read side of every incoming pub/sub stream (`handleConn`), which hands
//   each frame to the concrete router's `rpcHandler`;
// - the send side: one RPC to a peer (`send`), subscription announcements
//   (`sendSubs`) and one RPC to a set of peers (`broadcast`);
// - the local topics with their handlers, the validators per topic, the
//   observers, the settings and the "libp2p_pubsub_" metrics;
// - the rooms of what the peers hold on their streams together, per source
//   address and in all: frames waiting to be sent, frames read and not handled
//   yet (peer_rooms.h).
//
// Routers are made by `PubSub::create<T>`, which builds the object and then
// runs the most derived `initPubSub` (a constructor could not dispatch to it);
// `initPubSub` may run again on the same object, so its set-up is idempotent.
// Virtual operations follow the slot order of the router chain; an override
// that extends its base calls it.
//
// Peer tables keep insertion order (peertable.h). Per-topic counters are
// labelled by the topic when it is a known topic and "generic" otherwise; no
// topic is known, so every label is resolved once per RPC, not per message.
//
// Belongs to the node's event loop; nothing locks. The switch must outlive the
// router (the switch's `stop` stops its protocols, and with them the router).
// The router's callbacks on the switch and on its peers reach it through a
// link that its destructor clears, so neither keeps the other alive. `stop`
// stops every peer and waits for them: no task of a departed peer or of a
// stopped router is left.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/taskset.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/errors.h"
#include "libp2p/peerinfo.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/protocols/pubsub/peer_rooms.h"
#include "libp2p/protocols/pubsub/peertable.h"
#include "libp2p/protocols/pubsub/pubsubpeer.h"
#include "libp2p/protocols/pubsub/rpc/message.h"
#include "libp2p/protocols/pubsub/rpc/messages.h"
#include "libp2p/switch.h"

namespace ravo {

// A callback with an identity: copies of one closure are the same closure (so
// a list finds it again for removal), two made separately differ even from the
// same function.
template <class Sig>
class Closure;
template <class R, class... A>
class Closure<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;
  Closure() = default;
  Closure(Fn fn) : fn_(fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr) {}
  explicit operator bool() const { return bool(fn_); }
  R operator()(A... a) const { return (*fn_)(std::move(a)...); }
  friend bool operator==(const Closure&, const Closure&) = default;
  const void* identity() const { return fn_.get(); }

 private:
  std::shared_ptr<const Fn> fn_;
};

// Receives the payload of each accepted message of its topic (and of the node's
// own publications with `triggerSelf`). A failure is logged and goes no further.
using TopicHandler = Closure<Future<void>(std::string topic, Bytes data)>;
using ValidatorHandler = Closure<Future<ValidationResult>(std::string topic, Message msg)>;
// Which topics may be subscribed, here and by peers.
using SubscriptionValidator = std::function<bool(const std::string& topic)>;

struct PublishParams {
  bool useCustomConn = false;
  bool skipMCache = false;
  bool skipIDontWant = false;
};

RAVO_ERROR_CLASS(PeerMessageDecodeError, CatchableError);
RAVO_ERROR_CLASS(InitializationError, LPError);

inline constexpr int64_t DefaultMaxMessageSize = 1024 * 1024;
// The subscription entries of one received RPC that are looked at, and the
// topics one peer may be recorded in: a peer cannot grow the tables without end.
// The bytes of their names are bounded too (subscription_ledger.h).
inline constexpr int64_t DefaultTopicsHigh = 1024;
// The non-priority queue bound the base router gives its peers.
inline constexpr int64_t DefaultNonPriorityQueueBound = 1024;

// The settings of `PubSub::create`.
struct PubSubSettings {
  bool triggerSelf = false;
  bool anonymize = false;
  bool verifySignature = true;
  bool sign = true;
  MsgIdProvider msgIdProvider;  // unset: `defaultMsgIdProvider`
  SubscriptionValidator subscriptionValidator;
  int64_t maxMessageSize = DefaultMaxMessageSize;
  HmacDrbgRef rng;  // unset: a new generator
  std::optional<CustomConnectionCallbacks> customConnCallbacks;
  // The monotonic clock of the seen cache and the peers.
  std::function<Moment()> clock;
};

class PubSub : public LPProtocol {
 public:
  ~PubSub() override;

  // Builds a router of class T (whose constructor takes `params`), sets its
  // fields from the settings, runs `initPubSub` and registers its peer-event
  // handler on the switch. `InitializationError` from `initPubSub` is passed on.
  template <class T, class... Params>
  static Rc<T> create(Switch& sw, PubSubSettings settings, Params&&... params) {
    Rc<T> router(new T(std::forward<Params>(params)...));
    router->setUp(sw, std::move(settings));
    router->initPubSub();
    router->registerPeerEvents();
    return router;
  }

  Switch* sw = nullptr;
  Rc<PeerInfo> peerInfo;
  // Subscribed topics with their handlers in subscription order; a topic is a
  // key exactly while it has a handler.
  OrderedMap<std::string, std::vector<TopicHandler>> topics;
  OrderedMap<PeerId, Rc<PubSubPeer>> peers;
  bool triggerSelf = false;
  bool verifySignature = true;
  bool sign = true;
  // A topic is a key exactly while it has a validator; each validator once.
  OrderedMap<std::string, std::vector<ValidatorHandler>> validators;
  Rc<ObserverList> observers;
  MsgIdProvider msgIdProvider;
  // The number of the last own message; starts at a random value with its top
  // bit set.
  uint64_t msgSeqno = 0;
  bool anonymize = false;
  SubscriptionValidator subscriptionValidator;
  int64_t topicsHigh = DefaultTopicsHigh;
  int64_t maxMessageSize = DefaultMaxMessageSize;
  HmacDrbgRef rng;
  std::unordered_set<std::string> knownTopics;
  std::optional<CustomConnectionCallbacks> customConnCallbacks;
  std::function<Moment()> clock;
  // What the peers hold on their streams together, per source address and in
  // all (peer_rooms.h); every peer the router makes keeps it.
  Rc<PeerRooms> peerRooms = makeRc<PeerRooms>();

  // ---- virtual operations, in slot order ----

  // Forgets a peer: every table drops it and its tasks are stopped.
  virtual void unsubscribePeer(const PeerId& peerId);
  // Processes one received frame; every concrete router provides it.
  virtual Future<void> rpcHandler(Rc<PubSubPeer> peer, Bytes data);
  virtual void onNewPeer(Rc<PubSubPeer> peer);
  virtual void onPubSubPeerEvent(Rc<PubSubPeer> peer, PubSubPeerEvent event);
  virtual Rc<PubSubPeer> getOrCreatePeer(const PeerId& peerId, std::vector<std::string> protos,
                                         const std::string& protoNegotiated);
  virtual Future<void> handleConn(Rc<Connection> conn, std::string proto);
  virtual void subscribePeer(const PeerId& peerId);
  virtual void onTopicSubscription(const std::string& topic, bool subscribed);
  // The number of peers the message was handed to; the base sends nothing.
  virtual Future<int64_t, CancelOnly> publish(std::string topic, Bytes data,
                                              std::optional<PublishParams> params = {});
  virtual void initPubSub();
  virtual void addValidator(const std::vector<std::string>& topics, ValidatorHandler hook);
  virtual void removeValidator(const std::vector<std::string>& topics, ValidatorHandler hook);
  // The message is read only before the first suspension (each validator gets
  // its own copy), so the caller's message need not outlive the future.
  virtual Future<ValidationResult, CancelOnly> validate(const Message& message);
  // The peer whose received message the validators starting now judge: set
  // while a router starts a received message's validators, null for the
  // node's own messages and at any other time. A validator that shares its
  // work between senders reads it when it is called.
  const Rc<PubSubPeer>& validationSender() const { return validationSender_; }

  // Whether a table of the router still holds the peer; each router that keeps
  // tables of peers adds its own. Checked after `unsubscribePeer` in debug
  // builds.
  virtual bool holdsPeer(const PubSubPeer& peer) const;

  // ---- sending ----

  void send(const Rc<PubSubPeer>& peer, const RPCMsg& msg, bool isHighPriority,
            bool useCustomConn = false);
  void sendSubs(const Rc<PubSubPeer>& peer, const std::vector<std::string>& topics, bool subscribe);
  void broadcast(const PeerSet& peers, const RPCMsg& msg, bool isHighPriority,
                 bool useCustomConn = false);
  // The same to a list of distinct peers, which costs less to build than a set
  // on the per-message paths.
  void broadcast(const std::vector<Rc<PubSubPeer>>& peers, const RPCMsg& msg, bool isHighPriority,
                 bool useCustomConn = false);
  void updateMetrics(const RPCMsg& msg);

  // ---- local side ----

  void subscribe(const std::string& topic, TopicHandler handler);
  void unsubscribe(const std::string& topic, const TopicHandler& handler);
  void updateTopicMetrics(const std::string& topic);
  Future<void, Raises<>> handleData(std::string topic, Bytes data);
  void addObserver(Rc<PubSubObserver> observer);
  // New rooms of these bounds for the peers made from now on and those known
  // (for set-up: nothing may be held in the old ones).
  void setPeerRoomLimits(PeerRoomLimits limits);

  // The label of a topic in the per-topic counters.
  std::string_view topicLabel(const std::string& topic) const;

  Future<void, Raises<>> stop() override;
  // Departed peers whose tasks are still being stopped.
  size_t stoppingPeers() const {
    return static_cast<size_t>(std::count_if(departures_.begin(), departures_.end(),
                                             [](const auto& f) { return !f.finished(); }));
  }

 protected:
  PubSub() = default;
  // Names the sender of the received message whose validators start while it
  // lives.
  class SenderScope {
   public:
    SenderScope(PubSub& router, Rc<PubSubPeer> sender)
        : router_(router), saved_(std::exchange(router.validationSender_, std::move(sender))) {}
    ~SenderScope() { router_.validationSender_ = std::move(saved_); }
    SenderScope(const SenderScope&) = delete;
    SenderScope& operator=(const SenderScope&) = delete;

   private:
    PubSub& router_;
    Rc<PubSubPeer> saved_;
  };
  // The log topic of `broadcast`'s record is the concrete router's.
  virtual void logBroadcast(size_t peers, const RPCMsg& msg) const;
  // A frame the routers did not decode: counted when it was for its decoded
  // size (`decodeBudget`), and logged once per source address.
  void countOverBudget(const PubSubPeer& peer, ProtoError error, int64_t frameBytes);
  // `PubSubPeer::decodeFrame` for a frame `peer` sent, a refusal counted as
  // above. None: the frame waits for room with the peer's read loop, and the
  // handler returns at once.
  std::optional<ProtoResult<RPCMsg>> decodeFrame(PubSubPeer& peer, Bytes& data);

 private:
  // What the switch and the peers reach the router through.
  struct Link : RcObject {
    PubSub* router = nullptr;
  };

  void setUp(Switch& sw, PubSubSettings settings);
  void registerPeerEvents();
  static Future<void> peerEventHandler(Rc<Link> link, PeerId peerId, PeerEvent event);
  Future<void> runRpcHandler(Rc<PubSubPeer> peer, Bytes data);
  template <class Peers>
  void broadcastTo(const Peers& targets, const RPCMsg& msg, bool isHighPriority,
                   bool useCustomConn);
  Future<void, Raises<>> stopPeers();

  Rc<Link> link_ = makeRc<Link>();
  Rc<PubSubPeer> validationSender_;
  PeerEventHandler eventHandler_;
  // The `stop` of each departed peer that has not finished yet.
  std::vector<Future<void, Raises<>>> departures_;
  OncePerPeer overBudgetLogged_;
};

// The router metrics, declared once.
struct PubSubMetrics {
  Gauge& peers;
  Gauge& topics;
  Counter& subscriptions;
  Counter& unsubscriptions;
  Gauge& topicHandlers;
  Counter& validationSuccess;
  Counter& validationFailure;
  Counter& validationIgnore;
  Counter& messagesPublished;
  Counter& messagesRebroadcasted;
  Counter& broadcastSubscriptions;
  Counter& broadcastUnsubscriptions;
  Counter& broadcastMessages;
  Counter& receivedSubscriptions;
  Counter& receivedUnsubscriptions;
  Counter& receivedMessages;
  Counter& broadcastIWant;
  Counter& broadcastIHave;
  Counter& broadcastGraft;
  Counter& broadcastPrune;
  Counter& receivedIWant;
  Counter& receivedIHave;
  Counter& receivedGraft;
  Counter& receivedPrune;
};
PubSubMetrics& pubSubMetrics();

}  // namespace ravo
