#include "libp2p/protocols/pubsub/pubsub.h"

#include <algorithm>
#include <array>
#include <span>

#include "foundation/quillspire/log.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p pubsub");

namespace {

// The topic names that may label per-topic metrics. The one entry is empty, so
// no real topic is known: every topic counts as "generic".
const std::vector<std::string> KnownLibP2PTopicsSeq = {""};

constexpr std::string_view GenericLabel = "generic";
constexpr std::string_view OtherLabel = "other";

// Amounts per label, added up over one RPC and applied once per label. An RPC
// mostly names one or two labels, which are held in place: a tally is made for
// every relayed message.
class LabelTally {
 public:
  void add(std::string_view label, double amount) {
    if (amount == 0) return;
    for (size_t i = 0; i < inPlace_; ++i)
      if (first_[i].first == label) {
        first_[i].second += amount;
        return;
      }
    for (auto& [l, a] : more_)
      if (l == label) {
        a += amount;
        return;
      }
    if (inPlace_ < first_.size())
      first_[inPlace_++] = {label, amount};
    else
      more_.emplace_back(label, amount);
  }
  void apply(Counter& c) const {
    for (size_t i = 0; i < inPlace_; ++i) incCounter(c, {first_[i].first}, first_[i].second);
    for (const auto& [l, a] : more_) incCounter(c, {l}, a);
  }

 private:
  std::array<std::pair<std::string_view, double>, 2> first_;
  size_t inPlace_ = 0;
  std::vector<std::pair<std::string_view, double>> more_;
};

Future<Rc<Connection>, Raises<CancelledError, GetConnDialError>> dialPeer(
    Switch* sw, PeerId peerId, std::vector<std::string> protos) {
  auto dialled = sw->dial(peerId, protos);
  co_await awaitFinished(dialled);
  if (dialled.cancelled()) throw CancelledError();
  if (dialled.failed())
    throw GetConnDialError("pubsub stream dial failed: " + errorMsg(dialled.error()),
                           dialled.error());
  co_return dialled.value();
}

Future<Rc<Connection>, Raises<CancelledError, GetConnDialError>> routerGone() {
  throw GetConnDialError("the pub/sub router is gone");
  co_return nullptr;
}

// Calls the topic's handlers; the futures of those that did not complete at
// once. The last handler is given `data` itself, the others copies.
std::vector<Future<void>> startHandlers(
    const OrderedMap<std::string, std::vector<TopicHandler>>& topics, const std::string& topic,
    Bytes data) {
  std::vector<Future<void>> pending;
  const auto* list = topics.find(topic);
  if (list == nullptr) return pending;
  auto call = [&](const TopicHandler& h, Bytes bytes) {
    auto f = h(topic, std::move(bytes));
    if (!f.completed()) pending.push_back(std::move(f));
  };
  // A handler may change the subscriptions: call the list as it is now. A
  // node's topic has one handler, which needs no copy of the list.
  if (list->size() == 1) {
    TopicHandler only = list->front();
    if (only) call(only, std::move(data));
    return pending;
  }
  auto handlers = *list;
  size_t last = handlers.size();
  for (size_t i = 0; i < handlers.size(); ++i)
    if (handlers[i]) last = i;
  for (size_t i = 0; i < handlers.size(); ++i) {
    if (!handlers[i]) continue;
    call(handlers[i], i == last ? std::move(data) : data);
  }
  return pending;
}

// After the wait for the handlers still running: a cancelled wait asks each
// of them to stop, without waiting for it, and each failure is logged.
void settleHandlers(std::vector<Future<void>>& pending, bool cancelled) {
  if (cancelled)
    for (auto& f : pending)
      if (!f.finished()) cancelSoon(baseOf(f));
  for (auto& f : pending)
    if (f.failed()) RAVO_WARN("Error in topic handler", (description, errorMsg(f.error())));
}

// A received message's delivery: it ends normally however the wait ended, so
// its relay goes on.
Future<void, Raises<>> waitForHandlers(std::vector<Future<void>> pending) {
  std::vector<FutureBaseRef> all(pending.begin(), pending.end());
  auto done = allFutures(all);
  co_await awaitFinished(done);
  settleHandlers(pending, done.cancelled());
}

// The delivery of the node's own publication, which comes before any send: a
// caller that gives up meanwhile has not published, so it ends cancelled.
Future<void, CancelOnly> waitForOwnHandlers(std::vector<Future<void>> pending) {
  std::vector<FutureBaseRef> all(pending.begin(), pending.end());
  auto done = allFutures(all);
  co_await awaitFinished(done);
  settleHandlers(pending, done.cancelled());
  if (done.cancelled()) throw CancelledError();
}

}  // namespace

PubSubMetrics& pubSubMetrics() {
  auto counter = [](const char* name, const char* help, bool labelled) -> Counter& {
    return *newCounter(name, help,
                       labelled ? std::vector<std::string>{"topic"} : std::vector<std::string>{});
  };
  auto gauge = [](const char* name, const char* help, bool labelled) -> Gauge& {
    return *newGauge(name, help,
                     labelled ? std::vector<std::string>{"topic"} : std::vector<std::string>{});
  };
  // Collectors live as long as the default registry, which holds them.
  static PubSubMetrics m{
      gauge("libp2p_pubsub_peers", "pubsub peer instances", false),
      gauge("libp2p_pubsub_topics", "pubsub subscribed topics", false),
      counter("libp2p_pubsub_subscriptions", "pubsub subscription operations", false),
      counter("libp2p_pubsub_unsubscriptions", "pubsub unsubscription operations", false),
      gauge("libp2p_pubsub_topic_handlers", "pubsub subscribed topics handlers count", true),
      counter("libp2p_pubsub_validation_success", "pubsub successfully validated messages", false),
      counter("libp2p_pubsub_validation_failure", "pubsub failed validated messages", false),
      counter("libp2p_pubsub_validation_ignore", "pubsub ignore validated messages", false),
      counter("libp2p_pubsub_messages_published", "published messages", true),
      counter("libp2p_pubsub_messages_rebroadcasted", "re-broadcasted messages", true),
      counter("libp2p_pubsub_broadcast_subscriptions", "pubsub broadcast subscriptions", true),
      counter("libp2p_pubsub_broadcast_unsubscriptions", "pubsub broadcast unsubscriptions", true),
      counter("libp2p_pubsub_broadcast_messages", "pubsub broadcast messages", true),
      counter("libp2p_pubsub_received_subscriptions", "pubsub received subscriptions", true),
      counter("libp2p_pubsub_received_unsubscriptions", "pubsub received subscriptions", true),
      counter("libp2p_pubsub_received_messages", "pubsub received messages", true),
      counter("libp2p_pubsub_broadcast_iwant", "pubsub broadcast iwant", false),
      counter("libp2p_pubsub_broadcast_ihave", "pubsub broadcast ihave", true),
      counter("libp2p_pubsub_broadcast_graft", "pubsub broadcast graft", true),
      counter("libp2p_pubsub_broadcast_prune", "pubsub broadcast prune", true),
      counter("libp2p_pubsub_received_iwant", "pubsub broadcast iwant", false),
      counter("libp2p_pubsub_received_ihave", "pubsub broadcast ihave", true),
      counter("libp2p_pubsub_received_graft", "pubsub broadcast graft", true),
      counter("libp2p_pubsub_received_prune", "pubsub broadcast prune", true),
  };
  return m;
}

PubSub::~PubSub() {
  link_->router = nullptr;
  // A router dropped without `stop` cannot wait for its peers; their tasks
  // are at least told to end, so that none keeps its peer alive for ever.
  for (const auto& [id, peer] : peers) peer->cancelTasks();
}

void PubSub::setUp(Switch& s, PubSubSettings settings) {
  // Every pub/sub collector is declared before the first router runs.
  pubSubMetrics();
  sigVerifySuccessCounter();
  sigVerifyFailureCounter();
  disconnectsOverNonPriorityQueueLimit();
  peerRoomMetrics();
  sw = &s;
  peerRooms = makeRc<PeerRooms>(peerRooms->limits(), s.sourceAccount);
  peerInfo = s.peerInfo;
  triggerSelf = settings.triggerSelf;
  anonymize = settings.anonymize;
  verifySignature = settings.verifySignature;
  sign = settings.sign;
  msgIdProvider = std::move(settings.msgIdProvider);
  subscriptionValidator = std::move(settings.subscriptionValidator);
  maxMessageSize = settings.maxMessageSize;
  rng = settings.rng ? settings.rng : newRng().expect("no random source for the pub/sub router");
  customConnCallbacks = std::move(settings.customConnCallbacks);
  clock = settings.clock ? std::move(settings.clock) : [] { return now(); };
  // Own messages are numbered from a random start with the top bit set, not
  // from 1: a restarted node numbering from 1 again would repeat the ids of its
  // last messages (author and number) while peers still hold them as seen, and
  // drop its first new ones; and peers that check signatures over the number
  // in its shortest form refuse numbers with a leading zero byte.
  auto start = rng->generate<8>();
  msgSeqno = 0;
  for (uint8_t b : start) msgSeqno = msgSeqno << 8 | b;
  msgSeqno |= uint64_t{1} << 63;
  knownTopics = {KnownLibP2PTopicsSeq.begin(), KnownLibP2PTopicsSeq.end()};
  link_->router = this;
}

void PubSub::registerPeerEvents() {
  Rc<Link> link = link_;
  eventHandler_ = PeerEventHandler(
      [link](PeerId peerId, PeerEvent event) { return peerEventHandler(link, peerId, event); });
  sw->addPeerEventHandler(eventHandler_, PeerEventKind::Joined);
  sw->addPeerEventHandler(eventHandler_, PeerEventKind::Left);
}

Future<void> PubSub::peerEventHandler(Rc<Link> link, PeerId peerId, PeerEvent event) {
  if (PubSub* router = link->router) {
    Rc<PubSub> keep(router);
    if (event.kind == PeerEventKind::Joined)
      router->subscribePeer(peerId);
    else
      router->unsubscribePeer(peerId);
  }
  return Future<void>::completedVoid();
}

std::string_view PubSub::topicLabel(const std::string& topic) const {
  return knownTopics.count(topic) ? std::string_view(topic) : GenericLabel;
}

// ---- virtual operations ----

void PubSub::unsubscribePeer(const PeerId& peerId) {
  RAVO_DEBUG("unsubscribing pubsub peer", (peerId, shortLog(peerId)));
  Rc<PubSubPeer> peer;
  if (auto* p = peers.find(peerId)) peer = *p;
  peers.erase(peerId);
  setGauge(pubSubMetrics().peers, {}, static_cast<double>(peers.size()));
  if (!peer) return;
#ifndef NDEBUG
  RAVO_ASSERT(!holdsPeer(*peer), "a departed pub/sub peer is still in a table of its router");
#endif
  std::erase_if(departures_, [](const auto& f) { return f.finished(); });
  auto stopped = peer->stop();
  if (!stopped.finished()) departures_.push_back(std::move(stopped));
}

bool PubSub::holdsPeer(const PubSubPeer& peer) const {
  return peers.contains(peer.peerId);
}

Future<void> PubSub::rpcHandler(Rc<PubSubPeer>, Bytes) {
  raiseDefect("Defect", "[PubSub.rpcHandler] abstract method not implemented!");
}

void PubSub::onNewPeer(Rc<PubSubPeer>) {}

void PubSub::onPubSubPeerEvent(Rc<PubSubPeer> peer, PubSubPeerEvent event) {
  if (event.kind == PubSubPeerEventKind::StreamOpened && !topics.empty())
    sendSubs(peer, topics.keys(), true);
}

Rc<PubSubPeer> PubSub::getOrCreatePeer(const PeerId& peerId, std::vector<std::string> protos,
                                       const std::string& protoNegotiated) {
  if (auto* known = peers.find(peerId)) {
    if ((*known)->codec.empty()) (*known)->codec = protoNegotiated;
    return *known;
  }
  Rc<Link> link = link_;
  // A peer first met on a stream it opened is made with nothing to dial; when
  // it is asked to connect later, it dials the router's own protocols, or it
  // could never be sent to.
  GetConn getConn = [link, peerId, protos]() {
    if (link->router == nullptr) return routerGone();
    return dialPeer(link->router->sw, peerId, protos.empty() ? link->router->codecs : protos);
  };
  OnEvent onEvent = [link](Rc<PubSubPeer> p, PubSubPeerEvent e) {
    if (link->router) link->router->onPubSubPeerEvent(std::move(p), e);
  };
  auto peer = PubSubPeer::create(peerId, std::move(getConn), std::move(onEvent), protoNegotiated,
                                 maxMessageSize, DefaultNonPriorityQueueBound, nullptr,
                                 customConnCallbacks);
  peer->clock = clock;
  peer->useRooms(peerRooms);
  // Installed now, so that frames arriving on our own send stream are processed
  // too.
  peer->handler = [link](Rc<PubSubPeer> p, Bytes data) -> Future<void> {
    if (link->router == nullptr) return Future<void>::completedVoid();
    return link->router->runRpcHandler(std::move(p), std::move(data));
  };
  RAVO_DEBUG("created new pubsub peer", (peerId, shortLog(peerId)));
  peers.getOrPut(peerId, [&] { return peer; });
  peer->observers = observers;
  onNewPeer(peer);
  setGauge(pubSubMetrics().peers, {}, static_cast<double>(peers.size()));
  return peer;
}

Future<void> PubSub::runRpcHandler(Rc<PubSubPeer> peer, Bytes data) {
  Rc<PubSub> self(this);
  co_await rpcHandler(std::move(peer), std::move(data));
}

Future<void> PubSub::handleConn(Rc<Connection> conn, std::string proto) {
  Rc<PubSub> self(this);
  auto peer = getOrCreatePeer(conn->peerId, {}, proto);
  auto loop = peer->handle(conn);
  co_await awaitFinished(loop);
  std::exception_ptr passOn;
  if (loop.completed()) {
    RAVO_TRACE("pubsub peer handler ended", (conn, shortLog(conn)));
  } else {
    try {
      std::rethrow_exception(loop.error());
    } catch (const PeerMessageDecodeError& e) {
      RAVO_TRACE("exception ocurred in pubsub handle", (description, e.msg()),
                 (conn, shortLog(conn)));
    } catch (...) {
      passOn = std::current_exception();
    }
  }
  co_await conn->closeWithEOF();
  if (passOn) std::rethrow_exception(passOn);
}

void PubSub::subscribePeer(const PeerId& peerId) {
  getOrCreatePeer(peerId, codecs, "")->connect();
}

void PubSub::onTopicSubscription(const std::string& topic, bool subscribed) {
  std::vector<Rc<PubSubPeer>> told;
  for (const auto& [id, peer] : peers)
    if (peer->hasSendConn()) told.push_back(peer);
  for (const auto& peer : told) sendSubs(peer, {topic}, subscribed);
  incCounter(subscribed ? pubSubMetrics().subscriptions : pubSubMetrics().unsubscriptions);
}

// The node's own handlers get its publication before a router sends it. A
// caller that cancels while they run has given up: the routers await this
// first, so nothing goes out and their publish ends cancelled.
Future<int64_t, CancelOnly> PubSub::publish(std::string topic, Bytes data,
                                            std::optional<PublishParams>) {
  Rc<PubSub> self(this);
  if (triggerSelf) {
    auto pending = startHandlers(topics, topic, std::move(data));
    if (!pending.empty()) {
      auto delivered = waitForOwnHandlers(std::move(pending));
      co_await delivered;
    }
  }
  co_return 0;
}

void PubSub::initPubSub() {
  observers = makeRc<ObserverList>();
  if (!msgIdProvider) msgIdProvider = defaultMsgIdProvider;
}

void PubSub::addValidator(const std::vector<std::string>& topicList, ValidatorHandler hook) {
  for (const auto& t : topicList) {
    RAVO_TRACE("adding validator for topic", (topic, t));
    auto& set = validators.getOrPut(t);
    if (std::find(set.begin(), set.end(), hook) == set.end()) set.push_back(hook);
  }
}

void PubSub::removeValidator(const std::vector<std::string>& topicList, ValidatorHandler hook) {
  for (const auto& t : topicList) {
    auto* set = validators.find(t);
    if (set == nullptr) continue;
    std::erase(*set, hook);
    if (set->empty()) validators.erase(t);
  }
}

namespace {

// The verdict of validators that have all finished: a failure rejects, a
// cancellation ignores, otherwise the last verdict other than Accept holds
// (Reject at once). Counted once.
ValidationResult verdictOf(std::span<const Future<ValidationResult>> started,
                           const std::string& topic) {
  ValidationResult result = ValidationResult::Accept;
  for (const auto& f : started) {
    if (f.failed()) {
      result = ValidationResult::Reject;
      break;
    }
    if (f.cancelled()) {
      RAVO_TRACE("validator for message could not be executed, ignoring", (topic, topic),
                 (err, errorMsg(f.error())));
      result = ValidationResult::Ignore;
      continue;
    }
    if (f.value() != ValidationResult::Accept) {
      result = f.value();
      if (result == ValidationResult::Reject) break;
    }
  }
  auto& m = pubSubMetrics();
  incCounter(result == ValidationResult::Reject   ? m.validationFailure
             : result == ValidationResult::Ignore ? m.validationIgnore
                                                  : m.validationSuccess);
  return result;
}

// `router` is held only to keep the router alive while its validators run.
Future<ValidationResult, CancelOnly> awaitValidators([[maybe_unused]] Rc<PubSub> router,
                                                     std::string topic,
                                                     std::vector<Future<ValidationResult>> started) {
  std::vector<FutureBaseRef> all(started.begin(), started.end());
  co_await allFutures(all);
  co_return verdictOf(started, topic);
}

}  // namespace

Future<ValidationResult, CancelOnly> PubSub::validate(const Message& message) {
  RAVO_TRACE("about to validate message");
  const std::string& topic = message.topic;
  RAVO_TRACE("looking for validators on topic", (topic, topic), (registered, validators.keys()));
  std::vector<Future<ValidationResult>> started;
  if (const auto* set = validators.find(topic)) {
    RAVO_TRACE("running validators for topic", (topic, topic));
    // Read once: a validator added meanwhile does not judge this message.
    if (set->size() == 1) {
      ValidatorHandler hook = set->front();
      auto judged = hook(topic, message);
      // The usual case, one validator that answers at once: no list either.
      if (judged.finished())
        return Future<ValidationResult, CancelOnly>::completedWith(verdictOf({&judged, 1}, topic));
      started.push_back(std::move(judged));
    } else {
      auto hooks = *set;
      for (const auto& hook : hooks) started.push_back(hook(topic, message));
    }
  }
  // Validators that answer at once, as most do, cost no coroutine.
  if (std::all_of(started.begin(), started.end(), [](const auto& f) { return f.finished(); }))
    return Future<ValidationResult, CancelOnly>::completedWith(verdictOf(started, topic));
  return awaitValidators(Rc<PubSub>(this), topic, std::move(started));
}

// ---- sending ----

void PubSub::send(const Rc<PubSubPeer>& peer, const RPCMsg& msg, bool isHighPriority,
                  bool useCustomConn) {
  RAVO_TRACE("sending pubsub message to peer", (peer, shortLog(peer)), (payload, msg));
  peer->send(msg, anonymize, isHighPriority, useCustomConn);
}

void PubSub::sendSubs(const Rc<PubSubPeer>& peer, const std::vector<std::string>& topicList,
                      bool subscribe) {
  send(peer, withSubs(topicList, subscribe), true, false);
  LabelTally tally;
  for (const auto& t : topicList) tally.add(topicLabel(t), 1);
  auto& m = pubSubMetrics();
  tally.apply(subscribe ? m.broadcastSubscriptions : m.broadcastUnsubscriptions);
}

void PubSub::countOverBudget(const PubSubPeer& peer, ProtoError error, int64_t frameBytes) {
  if (error != ProtoError::BufferOverflow) return;
  incCounter(peerRoomMetrics().framesOverDecodeBudget);
  if (overBudgetLogged_.first(peer.source))
    RAVO_DEBUG("Refusing a frame that decodes into more than its budget", (peer, shortLog(&peer)),
               (source, peer.source), (frame, frameBytes), (budget, decodeBudget(frameBytes)));
}

std::optional<ProtoResult<RPCMsg>> PubSub::decodeFrame(PubSubPeer& peer, Bytes& data) {
  const auto frameBytes = static_cast<int64_t>(data.size());
  auto decoded = peer.decodeFrame(data);
  if (decoded && decoded->isErr()) countOverBudget(peer, decoded->error(), frameBytes);
  return decoded;
}

void PubSub::logBroadcast(size_t n, const RPCMsg& msg) const {
  RAVO_TRACE("broadcasting messages to peers", (peers, n), (payload, msg));
}

void PubSub::broadcast(const PeerSet& targets, const RPCMsg& msg, bool isHighPriority,
                       bool useCustomConn) {
  broadcastTo(targets, msg, isHighPriority, useCustomConn);
}

void PubSub::broadcast(const std::vector<Rc<PubSubPeer>>& targets, const RPCMsg& msg,
                       bool isHighPriority, bool useCustomConn) {
  broadcastTo(targets, msg, isHighPriority, useCustomConn);
}

namespace {

template <class F>
void eachPeer(const PeerSet& peers, F&& fn) {
  peers.forEach(fn);
}
template <class F>
void eachPeer(const std::vector<Rc<PubSubPeer>>& peers, F&& fn) {
  for (const auto& p : peers) fn(p);
}

}  // namespace

template <class Peers>
void PubSub::broadcastTo(const Peers& targets, const RPCMsg& msg, bool isHighPriority,
                         bool useCustomConn) {
  auto& m = pubSubMetrics();
  const auto n = static_cast<double>(targets.size());
  LabelTally subs, unsubs, messages, ihave, graft, prune;
  for (const auto& s : msg.subscriptions) (s.subscribe ? subs : unsubs).add(topicLabel(s.topic), n);
  for (const auto& message : msg.messages) messages.add(topicLabel(message.topic), n);
  subs.apply(m.broadcastSubscriptions);
  unsubs.apply(m.broadcastUnsubscriptions);
  messages.apply(m.broadcastMessages);
  if (msg.control) {
    if (double iwants = n * static_cast<double>(msg.control->iwant.size()); iwants > 0)
      incCounter(m.broadcastIWant, {}, iwants);
    for (const auto& e : msg.control->ihave) ihave.add(topicLabel(e.topicID), n);
    for (const auto& e : msg.control->graft) graft.add(topicLabel(e.topicID), n);
    for (const auto& e : msg.control->prune) prune.add(topicLabel(e.topicID), n);
    ihave.apply(m.broadcastIHave);
    graft.apply(m.broadcastGraft);
    prune.apply(m.broadcastPrune);
  }
  logBroadcast(targets.size(), msg);
  // Observers that may change the RPC need a copy per peer; the others see the
  // one RPC, encoded once for every peer.
  bool changing = false;
  eachPeer(targets,
           [&](const Rc<PubSubPeer>& p) { changing = changing || p->hasChangingObservers(); });
  if (changing) {
    eachPeer(targets,
             [&](const Rc<PubSubPeer>& p) { send(p, msg, isHighPriority, useCustomConn); });
    return;
  }
  if (targets.empty()) return;
  Rc<LpFrame> frame = encodeRpcFrame(msg, anonymize);
  eachPeer(targets, [&](const Rc<PubSubPeer>& p) {
    p->viewObservers(msg);
    p->postEncoded(frame, isHighPriority, useCustomConn);
  });
}

void PubSub::updateMetrics(const RPCMsg& msg) {
  auto& m = pubSubMetrics();
  LabelTally subs, unsubs, messages, ihave, graft, prune;
  size_t counted = std::min<size_t>(msg.subscriptions.size(), static_cast<size_t>(topicsHigh));
  for (size_t i = 0; i < counted; ++i) {
    const auto& s = msg.subscriptions[i];
    (s.subscribe ? subs : unsubs).add(topicLabel(s.topic), 1);
  }
  for (const auto& message : msg.messages) messages.add(topicLabel(message.topic), 1);
  subs.apply(m.receivedSubscriptions);
  unsubs.apply(m.receivedUnsubscriptions);
  messages.apply(m.receivedMessages);
  if (msg.control) {
    if (!msg.control->iwant.empty())
      incCounter(m.receivedIWant, {}, static_cast<double>(msg.control->iwant.size()));
    for (const auto& e : msg.control->ihave) ihave.add(topicLabel(e.topicID), 1);
    for (const auto& e : msg.control->graft) graft.add(topicLabel(e.topicID), 1);
    for (const auto& e : msg.control->prune) prune.add(topicLabel(e.topicID), 1);
    ihave.apply(m.receivedIHave);
    graft.apply(m.receivedGraft);
    prune.apply(m.receivedPrune);
  }
}

// ---- local side ----

void PubSub::subscribe(const std::string& topic, TopicHandler handler) {
  if (subscriptionValidator && !subscriptionValidator(topic)) {
    RAVO_WARN("Trying to subscribe to a topic not passing validation!", (topic, topic));
    return;
  }
  auto [list, isNew] = topics.getOrPut(topic, [] { return std::vector<TopicHandler>{}; });
  list->push_back(std::move(handler));
  if (isNew) {
    RAVO_TRACE("subscribing to topic", (name, topic));
    onTopicSubscription(topic, true);
  }
  updateTopicMetrics(topic);
}

void PubSub::unsubscribe(const std::string& topic, const TopicHandler& handler) {
  auto* list = topics.find(topic);
  if (list == nullptr) return;
  std::erase(*list, handler);
  if (list->empty()) {
    topics.erase(topic);
    onTopicSubscription(topic, false);
  }
  updateTopicMetrics(topic);
}

void PubSub::updateTopicMetrics(const std::string& topic) {
  auto& m = pubSubMetrics();
  setGauge(m.topics, {}, static_cast<double>(topics.size()));
  if (knownTopics.count(topic)) {
    const auto* list = topics.find(topic);
    setGauge(m.topicHandlers, {topic}, list ? static_cast<double>(list->size()) : 0);
    return;
  }
  double others = 0;
  for (const auto& [t, handlers] : topics) others += knownTopics.count(t) == 0;
  setGauge(m.topicHandlers, {OtherLabel}, others);
}

Future<void, Raises<>> PubSub::handleData(std::string topic, Bytes data) {
  auto pending = startHandlers(topics, topic, std::move(data));
  if (pending.empty()) return Future<void, Raises<>>::completedVoid();
  return waitForHandlers(std::move(pending));
}

void PubSub::addObserver(Rc<PubSubObserver> observer) {
  observers->items.push_back(std::move(observer));
}

void PubSub::setPeerRoomLimits(PeerRoomLimits limits) {
  RAVO_ASSERT(peerRooms->sending.total().entries == 0 && peerRooms->reading.total().entries == 0,
              "peer room limits changed while frames are held");
  peerRooms = makeRc<PeerRooms>(limits, sw ? sw->sourceAccount : nullptr);
  for (const auto& [id, peer] : peers) peer->useRooms(peerRooms);
}

Future<void, Raises<>> PubSub::stop() {
  Rc<PubSub> self(this);
  auto stopped = stopPeers();
  co_await awaitFinished(stopped);
  co_await LPProtocol::stop();
}

Future<void, Raises<>> PubSub::stopPeers() {
  Rc<PubSub> self(this);
  for (const auto& id : peers.keys()) unsubscribePeer(id);
  std::vector<FutureBaseRef> pending(departures_.begin(), departures_.end());
  departures_.clear();
  auto all = allFutures(pending);
  co_await awaitFinished(all);
}

namespace {
const DeclareAtLoad declared{[] { pubSubMetrics(); }};
}  // namespace

}  // namespace ravo
