// `RavoRelay`: the node's publish/subscribe router for Ravo messages on pubsub
// topics. It is a gossip router with one fixed parameter set, unsigned and
// anonymous, whose message id is the SHA-256 of the data (message_id.h), and
// which answers "/jiv/ravo/relay/2.0.0" ahead of the gossipsub ids, so plain
// gossipsub peers still reach it. On top of the router it
// - publishes `RavoMessage`s and tells publish observers of every publication
//   that reached a peer;
// - wraps each subscriber's handler, so that it receives decoded messages;
// - runs one ordered list of validators, for every topic, on received messages
//   (a verdict for the router) and on messages about to be published for
//   someone else (`validateMessage`, an error text);
// - observes the router's traffic: bytes per topic, a Notice record per
//   accepted and per sent message, payload-size statistics per shard topic;
// - grades each subscribed topic's health by its mesh size (topic_health.h).
//
// It overrides nothing of the routers below it: everything here is an
// operation of its own that calls the base operations by name. Its own `start`
// and `stop` are `startRelay` and `stopRelay` (the router's `start` and `stop`
// are what the switch calls for its mounted protocols).
//
// Belongs to the node's event loop; nothing locks. The switch must outlive the
// relay. The closures the relay installs in the pub/sub core and the switch
// (its stream handler, ordered validators, wrapped handlers and observer) reach
// it through `handle()`, a link that its destructor clears: none keeps it
// alive. The relay owns its publish observers; an observer that needs the
// relay must hold `handle()` too, never an `Rc` of the relay, or the two would
// keep each other alive for ever. The health loop is the relay's own task,
// started by `startRelay` and cancelled and awaited by `stopRelay`; while it
// sleeps it does not keep the relay alive, and a relay dropped while it runs
// cancels it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/enums.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "foundation/results.h"
#include "libp2p/protocols/pubsub/gossipsub.h"
#include "libp2p/source_address.h"
#include "ravo/node/delivery_monitor/publish_observer.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_relay/codec.h"
#include "ravo/ravo_relay/topic_health.h"

namespace ravo {

// Why a publish sent nothing.
enum class PublishOutcome : uint8_t {
  NoTopicSpecified = 0,
  DuplicateMessage = 1,
  NoPeersToPublish = 2,
  CannotGenerateMessageId = 3,
};
RAVO_ENUM_NAMES(PublishOutcome, NoTopicSpecified, DuplicateMessage, NoPeersToPublish,
                CannotGenerateMessageId)

// A subscriber's handler: the decoded messages of its topic.
using RavoRelayHandler = std::function<Future<void>(PubsubTopic pubsubTopic, RavoMessage msg)>;
// One relay validator; it may fail, which counts as a rejection.
using RavoValidatorHandler =
    std::function<Future<ValidationResult>(PubsubTopic pubsubTopic, RavoMessage msg)>;

struct RavoValidatorEntry {
  RavoValidatorHandler handler;
  // The error text of `validateMessage` when this validator does not accept.
  std::string errorMessage;
};

// Payload sizes seen per shard topic, in both directions, and the shard's
// series of the three size gauges.
struct ShardMetrics {
  double count = 0;
  double sizeSum = 0;
  double avgSize = 0;
  double maxSize = 0;
  GaugeSeries total, max, avg;
};

// The router's parameters: those of the gossip router's defaults, with a larger
// history, a slower score decay kept longer, colocation and behaviour
// penalties, and bad peers disconnected. `dHigh` is the one of codec.h.
inline const GossipSubParams GossipsubParameters{
    .isExplicit = true,
    .pruneBackoff = seconds(60),
    .unsubscribeBackoff = seconds(5),
    .floodPublish = true,
    .gossipFactor = 0.25,
    .d = 6,
    .dLow = 4,
    .dHigh = RavoRelayDHigh,
    .dScore = 6,
    .dOut = 3,
    .dLazy = 6,
    .heartbeatInterval = seconds(1),
    .historyLength = 6,
    .historyGossip = 3,
    .fanoutTTL = seconds(60),
    .seenTTL = seconds(120),
    .gossipThreshold = -100.0,
    .publishThreshold = -1000.0,
    .graylistThreshold = -10000.0,
    .acceptPXThreshold = 0.0,
    .opportunisticGraftThreshold = 0.0,
    .decayInterval = seconds(12),
    .decayToZero = 0.01,
    .retainScore = seconds(600),
    .appSpecificWeight = 0.0,
    .ipColocationFactorWeight = -50.0,
    .ipColocationFactorThreshold = 5.0,
    .behaviourPenaltyWeight = -10.0,
    .behaviourPenaltyDecay = 0.986,
    .directPeers = {},
    .disconnectBadPeers = true,
    .enablePX = false,
    .bandwidthEstimatebps = 100'000'000,
    .overheadRateLimit = std::nullopt,
    .disconnectPeerAboveRateLimit = false,
    .maxNumElementsInNonPriorityQueue = 1024,
    .sendIDontWantOnPublish = false,
};

// The score parameters of every subscribed topic: time in mesh, first
// deliveries and invalid deliveries count; mesh deliveries and failures weigh
// nothing.
inline constexpr TopicParams TopicParameters{
    .topicWeight = 1.0,
    .timeInMeshWeight = 0.01,
    .timeInMeshQuantum = seconds(1),
    .timeInMeshCap = 10.0,
    .firstMessageDeliveriesWeight = 1.0,
    .firstMessageDeliveriesDecay = 0.5,
    .firstMessageDeliveriesCap = 10.0,
    .meshMessageDeliveriesWeight = 0.0,
    .meshMessageDeliveriesDecay = 0.0,
    .meshMessageDeliveriesThreshold = 0.0,
    .meshMessageDeliveriesCap = 0.0,
    .meshMessageDeliveriesActivation = ZeroDuration,
    .meshMessageDeliveriesWindow = ZeroDuration,
    .meshFailurePenaltyWeight = 0.0,
    .meshFailurePenaltyDecay = 0.0,
    .invalidMessageDeliveriesWeight = -100.0,
    .invalidMessageDeliveriesDecay = 0.5,
};

// How long one validation of a received message may take; a validator still
// pending then is cancelled and the message ignored.
inline constexpr Duration DefaultValidationTimeout = seconds(10);
// How long a source address whose refused message was logged stays quiet for
// that refusal (a validator's, a timeout, an undecodable message).
inline constexpr std::chrono::seconds RelayRefusalLogWindow{60};

// The topic label of bytes received on a topic the node does not subscribe to:
// the topic text is the sender's choice, and each new one would be a series
// kept for ever.
inline constexpr std::string_view OtherTopicLabel = "other";

class RavoRelay final : public GossipSub {
 public:
  // What the installed closures and the publish observers reach the relay
  // through; `relay` is null once the relay is gone.
  struct Link : RcObject {
    RavoRelay* relay = nullptr;
  };

  // A relay on `sw`, with frames of at most `maxMessageSize` bytes; "initialization
  // error: " and the reason when the router refuses its parameters.
  static Result<Rc<RavoRelay>, std::string> create(Switch& sw, int64_t maxMessageSize);
  ~RavoRelay() override;

  Rc<Link> handle() const { return link_; }

  // ---- lifecycle ----

  // Starts the router (a second start only warns) and, unless it runs, the
  // health loop.
  Future<void, CancelOnly> startRelay();
  // Stops the router, then cancels the health loop and waits for it. Tables
  // and subscriptions stay.
  Future<void, Raises<>> stopRelay();

  // ---- publish and subscriptions ----

  // The number of peers the message was sent to. A message seen in the last
  // `seenTTL` (the same encoded bytes) is `DuplicateMessage`, one that reached
  // no peer `NoPeersToPublish`; the node's own handlers get it either way.
  using GossipSub::publish;
  Future<Result<int64_t, PublishOutcome>> publish(PubsubTopic pubsubTopic, RavoMessage message);
  void addPublishObserver(Rc<PublishObserver> observer);
  // A topic already subscribed through the relay is left as it is (Warn).
  void subscribe(const PubsubTopic& pubsubTopic, RavoRelayHandler handler);
  void unsubscribe(const PubsubTopic& pubsubTopic);
  bool isSubscribed(const PubsubTopic& pubsubTopic) const;
  std::vector<PubsubTopic> subscribedTopics() const;

  // ---- validation ----

  using GossipSub::addValidator;
  // Appends a validator for every topic; validations that started before keep
  // the list they began with.
  void addValidator(RavoValidatorHandler handler, std::string errorMessage);
  // The ordered validator that `subscribe` registers for a topic: decodes the
  // data, runs the validators in order and stops at the first that does not
  // accept, within `validationTimeout`.
  ValidatorHandler generateOrderedValidator();
  // Success, or why the message may not be published: its encoding is larger
  // than `maxMessageSize`, or the error text of the first validator that does
  // not accept ("validator failed" when it has none). No time limit.
  // `client` is whom the node publishes it for (a light client's request);
  // without one, the message is the node's own.
  Future<Result<void, std::string>> validateMessage(PubsubTopic pubsubTopic, RavoMessage msg,
                                                    RequestSource client);
  // Not a default argument: a coroutine's default argument awaited at once is
  // destroyed twice by the compiler the tree is built with.
  Future<Result<void, std::string>> validateMessage(PubsubTopic pubsubTopic, RavoMessage msg) {
    return validateMessage(std::move(pubsubTopic), std::move(msg), RequestSource{});
  }
  // The client whose message the validators starting now judge in
  // `validateMessage`: set while they are called, the node's own (an empty
  // address) at any other time. A validator that shares its work between
  // senders reads it when it is called, as it reads `validationSender`.
  const RequestSource& validationClient() const { return validationClient_; }

  // ---- peer queries ("" selects every topic) ----

  Result<PeerSet, std::string> getPubSubPeersInMesh(const PubsubTopic& pubsubTopic) const;
  Result<std::vector<PeerId>, std::string> getPeersInMesh(const PubsubTopic& pubsubTopic) const;
  Result<int64_t, std::string> getNumPeersInMesh(const PubsubTopic& pubsubTopic) const;
  Result<PeerSet, std::string> getConnectedPubSubPeers(const PubsubTopic& pubsubTopic) const;
  Result<std::vector<PeerId>, std::string> getConnectedPeers(const PubsubTopic& pubsubTopic) const;
  Result<int64_t, std::string> getNumConnectedPeers(const PubsubTopic& pubsubTopic) const;
  std::vector<PubsubTopic> getSubscribedTopics() const { return subscribedTopics(); }

  // ---- message logging ----

  // The Notice record of a message received from or sent to `remotePeerId`,
  // and the topic's size statistics and gauges.
  void logMessageInfo(std::string_view remotePeerId, const PubsubTopic& topic,
                      std::string_view shortMsgId, const RavoMessage& msg, bool onRecv);

  // ---- state ----

  // In the order they were added; never removed.
  std::vector<RavoValidatorEntry> ravoValidators;
  // The ordered validator and the wrapped handler registered per topic.
  std::unordered_map<PubsubTopic, ValidatorHandler> topicValidator;
  std::unordered_map<PubsubTopic, TopicHandler> topicHandlers;
  std::vector<Rc<PublishObserver>> publishObservers;
  // The last grade reported per topic; none counts as unhealthy.
  std::unordered_map<PubsubTopic, TopicHealth> topicsHealth;
  TopicHealthChangeHandler onTopicHealthChange;
  // The running health loop; unset before the first `startRelay`.
  Future<void> topicHealthLoopHandle;
  std::unordered_map<PubsubTopic, ShardMetrics> msgMetricsPerShard;
  Duration validationTimeout = DefaultValidationTimeout;

 private:
  friend class PubSub;
  RavoRelay() : GossipSub(GossipsubParameters) {}

  void initProtocolHandler();
  void initRelayObservers();
  Future<void> handleRelayStream(Rc<Connection> conn, std::string proto);
  static Future<void> topicsHealthLoop(Rc<Link> link);

  Future<ValidationResult> orderedValidation(std::string topic, const Message& msg);
  Future<ValidationResult> continueValidation(std::string topic, RavoMessage msg, size_t next,
                                              size_t count, Future<ValidationResult> pending,
                                              Rc<PubSubPeer> from);
  Future<ValidationResult> limitValidation(Future<ValidationResult> validation, std::string topic,
                                           Rc<PubSubPeer> from);
  ValidationResult verdictOf(const std::string& topic, const RavoMessage& msg, size_t index,
                             ValidationResult verdict, const Rc<PubSubPeer>& from);
  // The source address of a message's sender, "local" for the node's own.
  static std::string sourceOf(const Rc<PubSubPeer>& from);
  // Whether a record of `kind` (0 undecodable, 1 timed out, 2 + i refused by
  // validator i) is due for the sender's address in this window.
  bool refusalLogged(size_t kind, const Rc<PubSubPeer>& from);

  // The observer's hooks.
  void onRecv(PubSubPeer& peer, const RPCMsg& rpc);
  // Counts a received message whose data is no Ravo message, with a Warn
  // record for the first from each source address: a flood of them must not
  // become a flood of log lines.
  void undecodableReceived(const PubSubPeer& peer, const Message& msg, const ProtobufError& error);
  void onSend(PubSubPeer& peer, const RPCMsg& rpc);
  // The message info of a message sent, decoded once for all the peers that
  // a broadcast sends it to; nothing after a Warn record.
  const RavoMessage* decodeSent(const PubSubPeer& peer, const Message& msg);
  void onValidated(PubSubPeer& peer, const Message& msg, const MessageId& msgId);
  void updateMetrics(std::string_view topicLabel, size_t msgSize, bool onRecv);
  template <class RemoteText, class IdText>
  void logMessage(RemoteText remote, IdText idText, const PubsubTopic& topic,
                  const RavoMessage& msg, bool onRecv);
  void recordSize(const PubsubTopic& topic, double payloadSize);

  Rc<Link> link_ = makeRc<Link>();
  RequestSource validationClient_;

  // The series of `networkBytes` of one topic label, each made on its first
  // update, so that a label shows only the directions it has seen.
  struct TopicTraffic {
    CounterSeries grossIn, netOut;
  };
  struct LabelHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // By topic label: the node's own topics and "other", never a remote peer's text.
  std::unordered_map<std::string, TopicTraffic, LabelHash, std::equal_to<>> traffic_;
  // The data of the message last sent and its decoded form.
  std::optional<std::pair<Bytes, RavoMessage>> lastSent_;
  OncePerPeer undecodableLogged_;
  OncePerPeerInWindow refusalsLogged_{RelayRefusalLogWindow};
};

// The relay's metrics, declared once.
struct RelayMetrics {
  Counter& networkBytes;
  Gauge& totalMsgBytesPerShard;
  Gauge& maxMsgBytesPerShard;
  Gauge& avgMsgBytesPerShard;
  Counter& undecodableReceived;
};
RelayMetrics& relayMetrics();

}  // namespace ravo
