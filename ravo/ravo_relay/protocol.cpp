/*
 * Runs the Ravo relay on the gossipsub router: it publishes encoded messages, checks arriving ones
 * and hands the decoded ones to one handler per topic. An arriving message passes the ordered
 * validator that `subscribe` registers, and then the wrapped handler decodes it again for the
 * application. The callbacks given to the router own a shared link instead of the relay, and the
 * destructor clears the link's pointer, so a late call finds null. Observers on the router's
 * traffic feed the logs, byte counters and size gauges. `create` installs the stream handler and
 * observers; `startRelay` and `stopRelay` begin and end the topic health loop.
 */
#include "ravo/ravo_relay/protocol.h"

#include "foundation/blanks.h"
#include "foundation/quillspire/log.h"
#include "libp2p/utility.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_relay/message_id.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo relay");

namespace {

std::string hashText(const PubsubTopic& topic, const RavoMessage& msg) {
  return to0xHex(computeMessageHash(topic, msg));
}

// The short byte form of a message id.
std::string idText(const MessageId& id) {
  return shortLog(ByteView(id));
}

// An already finished future, so that `orderedValidation`, which is no coroutine, can answer
// without suspending.
Future<ValidationResult> verdict(ValidationResult v) {
  return Future<ValidationResult>::completedWith(v);
}

// Turns an exception thrown by a handler into a failed future, so that the caller sees it the same
// way as a failure that comes after a wait.
Future<ValidationResult> failedWith(std::exception_ptr e) {
  auto f = Future<ValidationResult>::init("ravo relay validator");
  f.fail(std::move(e));
  return f;
}

}  // namespace

// The local static registers the collectors at the first call, and later calls return the same
// set. So `create`, `recordSize` and the load-time hook at the end may call in any order without
// registering a name twice.
RelayMetrics& relayMetrics() {
  // Collectors live as long as the default registry, which holds them.
  static RelayMetrics m{
      *newCounter("ravo_relay_network_bytes",
                  "total traffic per topic, distinct gross/net and direction",
                  {"topic", "type", "direction"}),
      *newGauge("ravo_relay_total_msg_bytes_per_shard", "total length of messages seen per shard",
                {"shard"}),
      *newGauge("ravo_relay_max_msg_bytes_per_shard", "Maximum length of messages seen per shard",
                {"shard"}),
      *newGauge("ravo_relay_avg_msg_bytes_per_shard", "Average length of messages seen per shard",
                {"shard"}),
      *newCounter("ravo_relay_undecodable_messages",
                  "received relay messages whose data is no Ravo message"),
  };
  return m;
}

// ---- router ----

Result<Rc<RavoRelay>, std::string> RavoRelay::create(Switch& sw, int64_t maxMessageSize) {
  relayMetrics();
  PubSubSettings settings;
  // The node's own publications are delivered to its own topic handlers as well.
  settings.triggerSelf = true;
  settings.anonymize = true;
  // Messages go out unsigned and no signature is asked of others; the id comes from the data alone
  // and so does not depend on who published.
  settings.verifySignature = false;
  settings.sign = false;
  settings.msgIdProvider = defaultMessageIdProvider;
  settings.maxMessageSize = maxMessageSize;
  // Only an `InitializationError` becomes an error result; other exceptions leave `create`.
  try {
    auto relay = PubSub::create<RavoRelay>(sw, std::move(settings));
    // Points `link_` at the relay. Until that is done, the callbacks holding the link find null
    // and do nothing.
    relay->initProtocolHandler();
    relay->initRelayObservers();
    return ok(relay);
  } catch (const InitializationError& e) {
    return err("initialization error: " + e.msg());
  }
}

RavoRelay::~RavoRelay() {
  // Cleared before anything else: the stream handler, the validators and the observers own the
  // link and may outlive the relay. A destructor cannot wait, so the health loop below is merely
  // asked to end; `stopRelay` is the way to wait for it.
  link_->relay = nullptr;
  // The loop holds the relay only during a pass, so it can be asleep here.
  if (topicHealthLoopHandle && !topicHealthLoopHandle.finished())
    cancelSoon(baseOf(topicHealthLoopHandle));
}

void RavoRelay::initProtocolHandler() {
  link_->relay = this;
  // Captured in place of the relay: the relay holds this handler, so a counted reference to itself
  // would keep it alive for good.
  Rc<Link> link = link_;
  setHandler([link](Rc<Connection> conn, std::string proto) -> Future<void> {
    if (link->relay == nullptr) return Future<void>::completedVoid();
    return link->relay->handleRelayStream(std::move(conn), std::move(proto));
  });
  setCodec(std::string(RavoRelayCodec));
}

Future<void> RavoRelay::handleRelayStream(Rc<Connection> conn, std::string proto) {
  // Keeps the relay alive across the wait, when the last outside reference may go. The other
  // coroutines of the class do the same, and it must stand before their first `co_await`.
  Rc<RavoRelay> self(this);
  RAVO_DEBUG("Incoming RavoRelay connection", (connection, shortLog(conn.get())),
             (protocol, proto));
  // `conn` is copied, not moved, because the records below still name it.
  auto handled = handleConn(conn, std::move(proto));
  // Waits for the end without raising the outcome, which is then read from `handled`.
  co_await awaitFinished(handled);
  // Neither reaches the switch: it would only close the stream, which the pub/sub
  // core has done already.
  if (handled.cancelled())
    RAVO_ERROR("Unexpected cancellation in relay handler", (conn, shortLog(conn.get())),
               (error, errorMsg(handled.error())));
  else if (handled.failed())
    RAVO_ERROR("RavoRelay handler leaks an error", (conn, shortLog(conn.get())),
               (error, errorMsg(handled.error())));
}

Future<void, CancelOnly> RavoRelay::startRelay() {
  Rc<RavoRelay> self(this);
  RAVO_DEBUG("start");
  co_await GossipSub::start();
  // A second loop would have no owner once the handle is replaced.
  if (topicHealthLoopHandle && !topicHealthLoopHandle.finished()) co_return;
  // The loop gets the link, so that a sleeping loop does not keep the relay alive.
  topicHealthLoopHandle = topicsHealthLoop(link_);
}

Future<void, Raises<>> RavoRelay::stopRelay() {
  Rc<RavoRelay> self(this);
  RAVO_DEBUG("stop");
  co_await GossipSub::stop();
  if (topicHealthLoopHandle) {
    // A copy, because the member may be replaced while this waits. The member itself stays set but
    // finished, and a later `startRelay` takes that as leave to start a new loop.
    auto loop = topicHealthLoopHandle;
    co_await cancelAndWait(loop);
  }
}

// ---- publish and subscriptions ----

Future<Result<int64_t, PublishOutcome>> RavoRelay::publish(PubsubTopic pubsubTopic,
                                                           RavoMessage message) {
  Rc<RavoRelay> self(this);
  if (isBlank(pubsubTopic)) co_return err(PublishOutcome::NoTopicSpecified);
  // Zero counts as unset. The time is filled in before encoding, so it becomes part of the data
  // and thereby of the message id: the same message published twice with timestamp 0 normally gets
  // two ids, while with a fixed timestamp both have one id and the second is a duplicate.
  if (message.timestamp == 0) message.timestamp = getNowInNanosecondTime();
  Bytes data = std::move(encode(message).buffer);
  RAVO_NOTICE("start publish Ravo message", (msg_hash, hashText(pubsubTopic, message)),
              (pubsubTopic, pubsubTopic));
  // The router answers 0 for a duplicate as for no peers; callers tell them
  // apart (lightpush answers a duplicate with its own code). A message seen
  // already is neither delivered here nor sent, so asking the seen cache after
  // a 0 tells the same, and the data is hashed once when it goes out.
  auto published = GossipSub::publish(pubsubTopic, data, std::nullopt);
  const int64_t peersReached = co_await published;
  // The seen cache is asked by the salted id, so the plain id has to go through `salt` first.
  // `data` must still be intact here, which is why the call above is not given it by move.
  if (peersReached <= 0)
    co_return err(hasSeen(salt(relayMessageId(data))) ? PublishOutcome::DuplicateMessage
                                                      : PublishOutcome::NoPeersToPublish);
  // An observer may add another.
  auto observers = publishObservers;
  // Reached only when at least one peer got the message; observers see it with the timestamp that
  // was sent.
  for (const auto& observer : observers) observer->onMessagePublished(pubsubTopic, message);
  co_return ok(peersReached);
}

void RavoRelay::addPublishObserver(Rc<PublishObserver> observer) {
  publishObservers.push_back(std::move(observer));
}

void RavoRelay::subscribe(const PubsubTopic& pubsubTopic, RavoRelayHandler handler) {
  // A second wrapper would deliver twice, and unsubscribing would then leave
  // one delivering without the ordered validator.
  if (topicHandlers.contains(pubsubTopic)) {
    RAVO_WARN("already subscribed to the given topic", (pubsubTopic, pubsubTopic));
    return;
  }
  // Wraps the application's handler, which takes a decoded message, into the router's form, which
  // brings bytes. The lambda is mutable because it keeps its own counter handle between
  // deliveries.
  TopicHandler wrapped([handler = std::move(handler), netIn = CounterSeries()](
                           std::string topic, Bytes data) mutable -> Future<void> {
    auto decoded = RavoMessage::decode(data);
    if (decoded.isErr()) {
      // Only the node's own publications arrive here unvalidated.
      RAVO_ERROR("failed to decode RavoMessage, validator passed a wrong message",
                 (pubsubTopic, topic), (error, decoded.error()));
      return Future<void>::completedVoid();
    }
    // Looked up at the first delivery and kept, so later ones skip the label search. This "net"
    // count covers what is delivered here, the node's own publications included, while `onRecv`
    // counts "gross" on arrival. With 100 bytes of data and a topic of 20 characters it grows by
    // 120.
    if (!netIn) netIn = counterSeries(relayMetrics().networkBytes, {topic, "net", "in"});
    incCounter(netIn, static_cast<double>(data.size() + topic.size()));
    return handler(std::move(topic), std::move(decoded.value()));
  });
  RAVO_DEBUG("subscribe", (pubsubTopic, pubsubTopic));
  // Registered before the subscription, so that no message from a peer reaches the wrapper
  // unchecked. The same validator is kept in `topicValidator`, since `unsubscribe` has to present
  // it to the router for removal.
  if (!topicValidator.contains(pubsubTopic)) {
    ValidatorHandler validator = generateOrderedValidator();
    GossipSub::addValidator({pubsubTopic}, validator);
    topicValidator.emplace(pubsubTopic, validator);
  }
  auto params = setTopicParams(pubsubTopic, TopicParameters);
  // Nothing of the caller's goes into these parameters, so a refusal is a programming error and
  // not bad input.
  RAVO_ASSERT(params.isOk(), "the relay's topic parameters are refused");
  GossipSub::subscribe(pubsubTopic, wrapped);
  topicHandlers.insert_or_assign(pubsubTopic, std::move(wrapped));
}

// Both lookups come before the first change, so a topic missing either entry is left as it was.
// The router's removals come before the two erases, because they are passed references into the
// map entries.
void RavoRelay::unsubscribe(const PubsubTopic& pubsubTopic) {
  auto validator = topicValidator.find(pubsubTopic);
  if (validator == topicValidator.end()) {
    RAVO_ERROR("unsubscribe no validator for this topic", (pubsubTopic, pubsubTopic));
    return;
  }
  auto handler = topicHandlers.find(pubsubTopic);
  if (handler == topicHandlers.end()) {
    RAVO_ERROR("not subscribed to the given topic", (pubsubTopic, pubsubTopic));
    return;
  }
  RAVO_DEBUG("unsubscribe", (pubsubTopic, pubsubTopic));
  GossipSub::unsubscribe(pubsubTopic, handler->second);
  GossipSub::removeValidator({pubsubTopic}, validator->second);
  topicValidator.erase(validator);
  topicHandlers.erase(handler);
}

bool RavoRelay::isSubscribed(const PubsubTopic& pubsubTopic) const {
  // Asks the router's own topic table, not `topicHandlers`.
  return topics.contains(pubsubTopic);
}

std::vector<PubsubTopic> RavoRelay::subscribedTopics() const {
  return topics.keys();
}

// ---- validation ----

void RavoRelay::addValidator(RavoValidatorHandler handler, std::string errorMessage) {
  // The order of addition is the order of checking. An entry's index also identifies its refusals
  // in the log limiter, so entries must not be reordered or removed while the relay runs.
  ravoValidators.push_back({std::move(handler), std::move(errorMessage)});
}

ValidatorHandler RavoRelay::generateOrderedValidator() {
  Rc<Link> link = link_;
  return ValidatorHandler([link](std::string topic, Message msg) -> Future<ValidationResult> {
    // `Ignore` drops the message without counting it against the peer, as gossipsub does for
    // `Reject`.
    if (link->relay == nullptr) return verdict(ValidationResult::Ignore);
    return link->relay->orderedValidation(std::move(topic), msg);
  });
}

// Runs the validators as long as each answers at once, and goes on in a
// coroutine only from the first one that does not: most validators decide
// without waiting. Each handler is copied before it is called, since a call may
// append to the list and move it. Each is called with the message's sender
// named (`validationSender`), also the ones called after a wait.
Future<ValidationResult> RavoRelay::orderedValidation(std::string topic, const Message& msg) {
  // Read at once, because the sender is named for the length of this call; a counted copy carries
  // it into the coroutines.
  Rc<PubSubPeer> from = validationSender();
  auto decoded = RavoMessage::decode(msg.data);
  if (decoded.isErr()) {
    if (refusalLogged(0, from))
      RAVO_ERROR("protocol generateOrderedValidator reject decode error", (pubsubTopic, topic),
                 (address, sourceOf(from)), (error, decoded.error()));
    // Data that is no Ravo message is the sender's doing, so it is rejected before a validator is
    // asked.
    return verdict(ValidationResult::Reject);
  }
  // Fixed for the whole run: a validator added meanwhile does not judge this message, and the
  // continuation ends at the same index as this loop.
  const size_t count = ravoValidators.size();
  for (size_t i = 0; i < count; ++i) {
    RavoValidatorHandler handler = ravoValidators[i].handler;
    Future<ValidationResult> answer;
    try {
      answer = handler(topic, decoded.value());
    } catch (const CatchableError&) {
      return failedWith(std::current_exception());
    }
    // Only this path has a time limit. If the second of three validators has to wait, the rest
    // starts with `i` 1 and `count` 3.
    if (!answer.finished()) {
      // Made first: arguments of one call are initialised in no set order, and
      // the limit's would take the topic and the sender from under it.
      auto rest =
          continueValidation(topic, std::move(decoded.value()), i, count, std::move(answer), from);
      return limitValidation(std::move(rest), std::move(topic), std::move(from));
    }
    // A failed or cancelled answer is passed on as it is; it has no value to read.
    if (!answer.completed()) return answer;
    if (answer.value() != ValidationResult::Accept)
      return verdict(verdictOf(topic, decoded.value(), i, answer.value(), from));
  }
  return verdict(ValidationResult::Accept);
}

Future<ValidationResult> RavoRelay::continueValidation(std::string topic, RavoMessage msg,
                                                       size_t next, size_t count,
                                                       Future<ValidationResult> pending,
                                                       Rc<PubSubPeer> from) {
  Rc<RavoRelay> self(this);
  // `next` is the validator whose answer is still pending, not the one to call. With `next` 1 and
  // `count` 3 it awaits validator 1, calls and awaits validator 2, then accepts as `i` reaches 3.
  for (size_t i = next;;) {
    const ValidationResult answer = co_await pending;
    if (answer != ValidationResult::Accept) co_return verdictOf(topic, msg, i, answer, from);
    if (++i == count) co_return ValidationResult::Accept;
    RavoValidatorHandler handler = ravoValidators[i].handler;
    // Ends with each turn of the loop, so before the next wait: other messages are validated
    // meanwhile and must not see this sender.
    SenderScope sender(*this, from);
    pending = handler(topic, msg);
  }
}

Future<ValidationResult> RavoRelay::limitValidation(Future<ValidationResult> validation,
                                                    std::string topic, Rc<PubSubPeer> from) {
  Rc<RavoRelay> self(this);
  // One limit for the rest of the chain together, not for each validator. Read once, so that the
  // record below names the limit that was applied.
  const Duration limit = validationTimeout;
  auto limited = wait(std::move(validation), limit);
  co_await awaitFinished(limited);
  if (limited.completed()) co_return limited.value();
  // Cancellation is kept apart from failure, so whoever cancelled the validation sees it as such.
  if (limited.cancelled()) throw CancelledError();
  bool timedOut = false;
  // Rethrowing is the way to learn the type of a stored exception. The flag takes the result out
  // of the catch blocks, so that logging and raising other errors happen outside them.
  try {
    std::rethrow_exception(limited.error());
  } catch (const AsyncTimeoutError&) {
    timedOut = true;
  } catch (...) {
  }
  if (!timedOut) std::rethrow_exception(limited.error());
  if (refusalLogged(1, from))
    RAVO_WARN("relay validation timed out, message ignored", (pubsubTopic, topic),
              (address, sourceOf(from)), (timeout, toString(limit)));
  // Without a verdict the sender is not blamed: the message is dropped, not rejected.
  co_return ValidationResult::Ignore;
}

std::string RavoRelay::sourceOf(const Rc<PubSubPeer>& from) {
  // No peer stands behind a message that did not come from a stream, so it gets a fixed name.
  return from ? from->source : std::string("local");
}

bool RavoRelay::refusalLogged(size_t kind, const Rc<PubSubPeer>& from) {
  // The kind keeps the refusals of one source apart: 0 for undecodable data, 1 for a timeout, and
  // the validator's index plus 2 for the rest. Validator 0 thus uses 2 and cannot silence the
  // other two. A new kind needs a number that does not fall in the validators' range.
  return refusalsLogged_.first(std::to_string(kind) + " " + sourceOf(from));
}

// One record per validator and source address in a window: a flood of
// refused messages must not become a flood of log records, and the counts
// stay in the validators' metrics.
ValidationResult RavoRelay::verdictOf(const std::string& topic, const RavoMessage& msg,
                                      size_t index, ValidationResult answer,
                                      const Rc<PubSubPeer>& from) {
  if (refusalLogged(index + 2, from))
    RAVO_ERROR("protocol generateOrderedValidator reject ravo validator",
               (msg_hash, hashText(topic, msg)), (pubsubTopic, topic),
               (contentTopic, msg.contentTopic), (validatorRes, answer),
               (address, sourceOf(from)), (error, ravoValidators[index].errorMessage));
  return answer;
}

Future<Result<void, std::string>> RavoRelay::validateMessage(PubsubTopic pubsubTopic,
                                                             RavoMessage msg,
                                                             RequestSource client) {
  Rc<RavoRelay> self(this);
  // Measures the encoded message, which is what `publish` sends, not the payload alone. A size
  // equal to the limit passes: with a limit of 1000, 1000 bytes go on and 1001 are refused.
  const auto messageSizeBytes = static_cast<int64_t>(encode(msg).buffer.size());
  if (messageSizeBytes > maxMessageSize) {
    std::string text =
        "Message size exceeded maximum of " + std::to_string(maxMessageSize) + " bytes";
    RAVO_ERROR("too large Ravo message", (msg_hash, hashText(pubsubTopic, msg)), (error, text),
               (messageSizeBytes, messageSizeBytes), (maxMessageSize, maxMessageSize));
    co_return err(std::move(text));
  }
  // The same validators as for relayed messages, in the same order, but without a time limit, and
  // a refusal comes back as text for the requester.
  const size_t count = ravoValidators.size();
  for (size_t i = 0; i < count; ++i) {
    // A copy, since the list may grow and move during the wait and the error text is needed after
    // it.
    RavoValidatorEntry entry = ravoValidators[i];
    Future<ValidationResult> answered;
    {
      // Restored however the call ends: a validator may throw.
      struct Named {
        // The initialiser binds the slot first, then puts `client` in it and keeps the former
        // value for the destructor to put back.
        RequestSource& slot;
        RequestSource saved;
        ~Named() { slot = std::move(saved); }
      } named{validationClient_, std::exchange(validationClient_, client)};
      // The client is named just for this call, not for the wait after it, so that validations
      // running meanwhile see their own. A validator that needs the client has to read it before
      // it first suspends.
      answered = entry.handler(pubsubTopic, msg);
    }
    // A validator that fails raises here and ends the whole check; it is not turned into an error
    // text.
    const ValidationResult answer = co_await answered;
    if (answer == ValidationResult::Accept) continue;
    if (!entry.errorMessage.empty()) {
      RAVO_ERROR("invalid Ravo message", (msg_hash, hashText(pubsubTopic, msg)),
                 (error, entry.errorMessage));
      co_return err(std::move(entry.errorMessage));
    }
    RAVO_ERROR("uncertain invalid Ravo message", (msg_hash, hashText(pubsubTopic, msg)),
               (error, ""));
    co_return err(std::string("validator failed"));
  }
  co_return ok();
}

// ---- peer queries ----

namespace {

// A peer found under several topics counts once: A and B on one topic and A on another make two.
PeerSet unionOf(const PeerTable& table) {
  PeerSet all;
  for (const auto& [topic, set] : table)
    for (const auto& [id, peer] : set) all.add(peer);
  return all;
}

std::vector<PeerId> idsOf(const PeerSet& set) {
  std::vector<PeerId> ids;
  ids.reserve(set.size());
  for (const auto& [id, peer] : set) ids.push_back(id);
  return ids;
}

}  // namespace

Result<PeerSet, std::string> RavoRelay::getPubSubPeersInMesh(const PubsubTopic& pubsubTopic) const {
  // An empty topic asks for the peers of all topics together.
  if (pubsubTopic.empty()) return ok(unionOf(mesh));
  const PeerSet* set = mesh.find(pubsubTopic);
  if (set == nullptr) {
    RAVO_DEBUG("getPubSubPeersInMesh - there is no mesh peer for the given pubsub topic",
               (pubsubTopic, pubsubTopic));
    // An unknown topic gives an empty set, not an error. `getPeersInMesh` and `getNumPeersInMesh`
    // rely on that and take the value unchecked.
    return ok(PeerSet{});
  }
  return ok(*set);
}

Result<std::vector<PeerId>, std::string> RavoRelay::getPeersInMesh(
    const PubsubTopic& pubsubTopic) const {
  return ok(idsOf(getPubSubPeersInMesh(pubsubTopic).value()));
}

Result<int64_t, std::string> RavoRelay::getNumPeersInMesh(const PubsubTopic& pubsubTopic) const {
  return ok(static_cast<int64_t>(getPubSubPeersInMesh(pubsubTopic).value().size()));
}

Result<PeerSet, std::string> RavoRelay::getConnectedPubSubPeers(
    const PubsubTopic& pubsubTopic) const {
  // `gossipsub` holds the known peers subscribed to a topic, `mesh` the ones full messages are
  // exchanged with. Unlike the mesh query, this one answers an unknown topic with an error, which
  // its callers have to check.
  if (pubsubTopic.empty()) return ok(unionOf(gossipsub));
  const PeerSet* set = gossipsub.find(pubsubTopic);
  if (set == nullptr)
    return err("getConnectedPeers - there is no gossipsub peer for the given pubsub topic: " +
               pubsubTopic);
  return ok(*set);
}

Result<std::vector<PeerId>, std::string> RavoRelay::getConnectedPeers(
    const PubsubTopic& pubsubTopic) const {
  auto peers = getConnectedPubSubPeers(pubsubTopic);
  if (peers.isErr()) return err(peers.error());
  return ok(idsOf(peers.value()));
}

Result<int64_t, std::string> RavoRelay::getNumConnectedPeers(const PubsubTopic& pubsubTopic) const {
  auto peers = getConnectedPubSubPeers(pubsubTopic);
  if (peers.isErr())
    return err("getNumConnectedPeers - failed retrieving peers in mesh: " + pubsubTopic + ": " +
               peers.error());
  return ok(static_cast<int64_t>(peers.value().size()));
}

// ---- observers, message logging and metrics ----

void RavoRelay::initRelayObservers() {
  Rc<Link> link = link_;
  auto observer = makeRc<PubSubObserver>();
  observer->onRecv = [link](PubSubPeer& peer, RPCMsg& rpc) {
    if (link->relay) link->relay->onRecv(peer, rpc);
  };
  // It only reads: an RPC for many peers is encoded once.
  observer->onSendView = [link](PubSubPeer& peer, const RPCMsg& rpc) {
    if (link->relay) link->relay->onSend(peer, rpc);
  };
  observer->onValidated = [link](PubSubPeer& peer, const Message& msg, const MessageId& msgId) {
    if (link->relay) link->relay->onValidated(peer, msg, msgId);
  };
  addObserver(std::move(observer));
}

namespace {

// The decoded message of a pub/sub message, or nothing after a Warn record.
std::optional<RavoMessage> decodeRpcMessageInfo(const PeerId& local, const PubSubPeer& peer,
                                                const Message& msg) {
  auto decoded = RavoMessage::decode(msg.data);
  if (decoded.isOk()) return std::move(decoded.value());
  RAVO_WARN("Error decoding to Ravo Message", (my_peer_id, shortLog(local)),
            (msg_id, idText(relayMessageId(msg.data))), (from_peer_id, shortLog(peer.peerId)),
            (pubsub_topic, msg.topic), (error, decoded.error()));
  return std::nullopt;
}

// Data and topic without the protobuf framing, the same sum the wrapper in `subscribe` counts, so
// that gross and net can be compared.
size_t wireSize(const Message& msg) {
  return msg.data.size() + msg.topic.size();
}

}  // namespace

void RavoRelay::onRecv(PubSubPeer& peer, const RPCMsg& rpc) {
  for (const auto& msg : rpc.messages) {
    // Undecodable messages have a counter of their own and stay out of the byte counts.
    if (auto decoded = RavoMessage::decode(msg.data); decoded.isErr()) {
      undecodableReceived(peer, msg, decoded.error());
      continue;
    }
    // Topics the node is not subscribed to share one label: the sender picks the name, and each
    // new one would otherwise add a metric series.
    updateMetrics(topics.contains(msg.topic) ? std::string_view(msg.topic) : OtherTopicLabel,
                  wireSize(msg), true);
  }
}

void RavoRelay::undecodableReceived(const PubSubPeer& peer, const Message& msg,
                                    const ProtobufError& error) {
  incCounter(relayMetrics().undecodableReceived);
  // The counter above takes each message, the log at most one record per source in a window.
  if (!undecodableLogged_.first(peer.source)) return;
  RAVO_WARN("Error decoding to Ravo Message", (my_peer_id, shortLog(peerInfo->peerId)),
            (msg_id, idText(relayMessageId(msg.data))), (from_peer_id, shortLog(peer.peerId)),
            (address, peer.source), (pubsub_topic, msg.topic), (error, error));
}

void RavoRelay::onValidated(PubSubPeer& peer, const Message& msg, const MessageId& msgId) {
  auto decoded = RavoMessage::decode(msg.data);
  if (decoded.isErr()) {
    RAVO_WARN("onValidated: failed decoding to Ravo Message",
              (my_peer_id, shortLog(peerInfo->peerId)), (msg_id, idText(msgId)),
              (from_peer_id, shortLog(peer.peerId)), (pubsub_topic, msg.topic),
              (error, decoded.error()));
    return;
  }
  // The ids are passed as functions, so that their texts are made only if the record is written.
  logMessage([&] { return shortLog(peer.peerId); }, [&] { return idText(msgId); }, msg.topic,
             decoded.value(), true);
}

const RavoMessage* RavoRelay::decodeSent(const PubSubPeer& peer, const Message& msg) {
  // One message usually goes to several peers in a row, so the last one is kept decoded: eight
  // peers cost one decode and seven comparisons. The data itself is compared, which needs no hash.
  if (lastSent_ && lastSent_->first == msg.data) return &lastSent_->second;
  auto decoded = decodeRpcMessageInfo(peerInfo->peerId, peer, msg);
  // A failure is not kept: each peer's copy logs it again.
  if (!decoded) return nullptr;
  // Replaces the former pair, so a pointer from an earlier call is no longer valid; `onSend` uses
  // each one before it asks for the next.
  lastSent_.emplace(msg.data, std::move(*decoded));
  return &lastSent_->second;
}

void RavoRelay::onSend(PubSubPeer& peer, const RPCMsg& rpc) {
  for (const auto& msg : rpc.messages) {
    const RavoMessage* decoded = decodeSent(peer, msg);
    if (!decoded) {
      RAVO_WARN("onSend: failed decoding RPC info", (my_peer_id, shortLog(peerInfo->peerId)),
                (to_peer_id, shortLog(peer.peerId)));
      continue;
    }
    // Runs for each peer's copy: a message sent to five peers is logged, sized and counted five
    // times.
    logMessage([&] { return shortLog(peer.peerId); },
               [&] { return idText(relayMessageId(msg.data)); }, msg.topic, *decoded, false);
    updateMetrics(msg.topic, wireSize(msg), false);
  }
}

void RavoRelay::updateMetrics(std::string_view topicLabel, size_t msgSize, bool onRecv) {
  // Searched by view, so a known topic costs no string; one is made for a new entry.
  auto it = traffic_.find(topicLabel);
  if (it == traffic_.end()) it = traffic_.emplace(std::string(topicLabel), TopicTraffic{}).first;
  // The two directions are looked up separately at first use, so a topic that was never sent on
  // gets no outgoing series.
  CounterSeries& series = onRecv ? it->second.grossIn : it->second.netOut;
  if (!series)
    series =
        counterSeries(relayMetrics().networkBytes, onRecv ? LabelValues{topicLabel, "gross", "in"}
                                                          : LabelValues{topicLabel, "net", "out"});
  incCounter(series, static_cast<double>(msgSize));
}

// The record's peer ids, hash, id and time are made only when it is written.
template <class RemoteText, class IdText>
void RavoRelay::logMessage(RemoteText remote, IdText idText, const PubsubTopic& topic,
                           const RavoMessage& msg, bool onRecv) {
  const auto payloadSize = static_cast<double>(msg.payload.size());
  if (onRecv)
    RAVO_NOTICE("received relay message", (my_peer_id, shortLog(peerInfo->peerId)),
                (msg_hash, hashText(topic, msg)), (msg_id, idText()), (from_peer_id, remote()),
                (topic, topic), (receivedTime, getNowInNanosecondTime()),
                (payloadSizeBytes, payloadSize));
  else
    RAVO_NOTICE("sent relay message", (my_peer_id, shortLog(peerInfo->peerId)),
                (msg_hash, hashText(topic, msg)), (msg_id, idText()), (to_peer_id, remote()),
                (topic, topic), (sentTime, getNowInNanosecondTime()),
                (payloadSizeBytes, payloadSize));
  // Outside the log calls, so the gauges move even when the records are not written.
  recordSize(topic, payloadSize);
}

void RavoRelay::logMessageInfo(std::string_view remotePeerId, const PubsubTopic& topic,
                               std::string_view shortMsgId, const RavoMessage& msg, bool onRecv) {
  logMessage([&] { return remotePeerId; }, [&] { return shortMsgId; }, topic, msg, onRecv);
}

void RavoRelay::recordSize(const PubsubTopic& topic, double payloadSize) {
  ShardMetrics& m = msgMetricsPerShard[topic];
  // `max` stands for all three handles, which are set together at a topic's first message.
  if (!m.max) {
    auto& metrics = relayMetrics();
    m.max = gaugeSeries(metrics.maxMsgBytesPerShard, {topic});
    m.avg = gaugeSeries(metrics.avgMsgBytesPerShard, {topic});
    m.total = gaugeSeries(metrics.totalMsgBytesPerShard, {topic});
  }
  m.count += 1;
  m.sizeSum += payloadSize;
  if (payloadSize > m.maxSize) m.maxSize = payloadSize;
  // Taken from the running sum, so no sizes need keeping: payloads of 100 and 300 give count 2,
  // sum 400, maximum 300 and average 200.
  m.avgSize = m.sizeSum / m.count;
  setGauge(m.max, m.maxSize);
  setGauge(m.avg, m.avgSize);
  setGauge(m.total, m.sizeSum);
}

namespace {
// Hands the registration to the load-time hook, so that it does not hang on a relay being created;
// repeated calls change nothing.
const DeclareAtLoad declared{[] { relayMetrics(); }};
}  // namespace

}  // namespace ravo
