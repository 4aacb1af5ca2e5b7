/*
 * Connects the relay to the rest of the node: mounting it, adding RLN validation, subscribing,
 * unsubscribing and publishing. A message on a subscribed topic passes through the handler built
 * here, which offers it to the mounted filter, archives and sync before the application. The relay
 * must be mounted before RLN or any subscription. Subscription changes that take effect are also
 * emitted on the node's queue, named by pubsub topic even when the caller gave a content topic.
 */
#include "ravo/node/api/relay_api.h"

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node relay api");

// The size is recorded in units of 1000 bytes and covers the payload alone: 1500 bytes count as
// 1.5.
void traceHandler(const RavoMessage& message) {
  incCounter(ravoNodeMessages(), {std::string("relay")});
  observeHistogram(ravoMessageSizeHistogram(), {},
                   static_cast<double>(message.payload.size()) / 1000.0);
}

namespace {

// Awaits one step; a failure is logged and kept when it is the first.
template <class F>
Future<void> step(F fut, const char* name, std::exception_ptr* first) {
  // `first` points to a local of runSteps, which stays valid because runSteps awaits each step
  // before going on.
  co_await awaitFinished(fut);
  // Cancellation is not kept like a failure but raised at once, so the steps after it do not run.
  if (fut.cancelled()) throw CancelledError();
  if (fut.failed()) {
    RAVO_ERROR("relay message step failed", (step, std::string(name)),
               (error, errorMsg(fut.error())));
    if (!*first) *first = fut.error();
  }
}

// Runs the steps strictly one after another. A step that fails does not keep the message from the
// later ones. The topic and the message are taken by value because the coroutine outlives the call
// that starts it.
Future<void> runSteps(RavoNode* node, std::shared_ptr<RavoRelayHandler> app, PubsubTopic topic,
                      RavoMessage message) {
  std::exception_ptr first;
  if (auto filter = node->ravoFilter) {
    auto pushed = step(filter->handleMessage(topic, message), "filter", &first);
    co_await pushed;
  }
  // Each archive with rows of its own gets every message: the legacy one
  // feeding alone would leave the current store without anything new. On a
  // shared store the legacy archive's row serves both, and a second insert
  // would only be refused by its key.
  auto legacy = node->ravoLegacyArchive;
  if (legacy) {
    auto stored = step(legacy->handleMessage(topic, message), "legacy archive", &first);
    co_await stored;
  }
  // Without a legacy archive the current one is fed; with both, it is fed only if their stores are
  // separate.
  if (auto archive = node->ravoArchive; archive && !(legacy && node->archivesShareStore)) {
    auto stored = step(archive->handleMessage(topic, message), "archive", &first);
    co_await stored;
  }
  if (auto sync = node->ravoStoreReconciliation) {
    // The sync is a plain call with no future to await, so step() cannot wrap it and its exception
    // is caught here in the same way.
    try {
      sync->messageIngress(topic, message);
    } catch (const CatchableError& e) {
      RAVO_ERROR("relay message step failed", (step, "sync"), (error, std::string(e.what())));
      if (!first) first = std::current_exception();
    }
  }
  // The application comes last, which allows the message to be moved into it instead of copied
  // again.
  auto handled = step((*app)(topic, std::move(message)), "application", &first);
  co_await handled;
  // If the filter and the application both fail, the caller gets the filter's error and the other
  // one is only in the log.
  if (first) std::rethrow_exception(first);
}

}  // namespace

// The returned handler holds the node by plain pointer, so the node must outlive the subscription.
RavoRelayHandler makeTopicHandler(RavoNode& node, RavoRelayHandler appHandler) {
  RavoNode* self = &node;
  // Shared with each running message, so the application's handler survives until the last of them
  // is done, even if the subscription is dropped in between.
  auto app = std::make_shared<RavoRelayHandler>(std::move(appHandler));
  // The services are looked up for each message, not at subscribe time, so a filter or archive
  // mounted later also serves topics subscribed earlier.
  return [self, app](PubsubTopic topic, RavoMessage message) -> Future<void> {
    traceHandler(message);
    // Nothing else mounted: the application's future is the handler's.
    if (!self->ravoFilter && !self->ravoLegacyArchive && !self->ravoArchive &&
        !self->ravoStoreReconciliation)
      return (*app)(std::move(topic), std::move(message));
    return runSteps(self, app, std::move(topic), std::move(message));
  };
}

// A second mount is refused with an error and leaves the first relay untouched.
Future<Result<void, std::string>> mountRelay(
    Rc<RavoNode> node, std::optional<RoutingRecordsHandler> peerExchangeHandler,
    int64_t maxMessageSize) {
  if (node->ravoRelay) {
    RAVO_ERROR("ravoRelay already mounted, skipping");
    co_return err(std::string("ravoRelay already mounted, skipping"));
  }
  RAVO_INFO("mounting relay protocol");
  auto made = RavoRelay::create(*node->sw, maxMessageSize);
  if (made.isErr()) {
    RAVO_ERROR("failed mounting relay protocol", (error, made.error()));
    co_return err("failed mounting relay protocol: " + made.error());
  }
  // Stored before startRelay, which is given only the node.
  node->ravoRelay = made.value();
  // Set before the relay starts. Without a handler, enablePX keeps the value that create gave it.
  if (peerExchangeHandler) {
    node->ravoRelay->parameters.enablePX = true;
    node->ravoRelay->routingRecordsHandler.push_back(*peerExchangeHandler);
  }
  if (node->started) {
    auto started = startRelay(node);
    co_await started;
  }
  node->sw->mount(node->ravoRelay, protocolMatcher(std::string(RavoRelayCodec)));
  RAVO_INFO("relay mounted successfully");
  co_return ok();
}

// Raises on every failure. ravoRlnRelay is set as the last step, so a failed mount leaves the
// node's field as it was.
Future<void> mountRlnRelay(Rc<RavoNode> node, RavoRlnConfig rlnConf,
                           std::optional<SpamHandler> spamHandler,
                           std::optional<RegistrationHandler> registrationHandler) {
  RAVO_INFO("mounting rln relay");
  if (!node->ravoRelay)
    throw RavoNodeError("RavoRelay protocol is not mounted, cannot mount RavoRlnRelay");
  if (!node->factories.rlnRelay) throw RavoNodeError(unavailableText("RLN relay"));
  auto creating = node->factories.rlnRelay(rlnConf, std::move(registrationHandler));
  auto made = co_await creating;
  if (made.isErr()) throw RavoNodeError("failed to mount RavoRlnRelay: " + made.error());
  auto rln = made.value();
  // A limit equal to the contract's maximum passes: with a maximum of 50, a setting of 50 is
  // mounted and 51 is refused.
  if (rlnConf.userMessageLimit > rln->rlnRelayMaxMessageLimit()) {
    // Peers would reject this node's messages over the contract's limit: the
    // mount fails rather than run that way.
    RAVO_ERROR(
        "rln-relay-user-message-limit can't exceed the MAX_MESSAGE_LIMIT in the rln contract");
    // The instance already exists but is not stored on the node, so it has to be stopped here. If
    // the stop fails too, that is only logged, and the caller still gets the limit error.
    auto stopping = rln->stop();
    co_await awaitFinished(stopping);
    if (stopping.failed())
      RAVO_ERROR("exception stopping the rln relay", (error, errorMsg(stopping.error())));
    throw RavoNodeError(
        "rln-relay-user-message-limit can't exceed the MAX_MESSAGE_LIMIT in the rln contract");
  }
  auto validator = rln->generateRlnValidator(std::move(spamHandler));
  RAVO_DEBUG("Registering RLN validator");
  node->ravoRelay->addValidator(std::move(validator), "RLN validation failed");
  // Its proof checks shared between the senders' addresses, off the loop.
  rln->attachToRelay(*node->ravoRelay);
  node->ravoRlnRelay = rln;
}

namespace {

// The pubsub topic a content-topic event names under automatic sharding.
Result<PubsubTopic, std::string> shardTopic(RavoNode& node, const std::string& contentTopic) {
  if (node.ravoAutoSharding.isErr())
    return err(
        std::string("Static sharding is used, relay subscriptions must specify a pubsub topic"));
  auto shard = getShard(node.ravoAutoSharding.value(), contentTopic);
  if (shard.isErr()) {
    RAVO_ERROR("Autosharding error", (error, shard.error()));
    return err("Autosharding error: " + shard.error());
  }
  return ok(toPubsubTopic(shard.value()));
}

}  // namespace

// On a topic already subscribed, the new handler is dropped and the first one stays. The relay
// must be mounted, as it is used unchecked.
void registerRelayHandler(RavoNode& node, const PubsubTopic& topic, RavoRelayHandler appHandler) {
  if (node.ravoRelay->isSubscribed(topic)) return;
  node.ravoRelay->subscribe(topic, makeTopicHandler(node, std::move(appHandler)));
}

// Accepts only the two subscribing kinds. A content topic is first mapped to its shard's pubsub
// topic, and everything after works on that.
Result<void, std::string> subscribe(RavoNode& node, SubscriptionEvent subscription,
                                    RavoRelayHandler handler) {
  if (!node.ravoRelay) {
    RAVO_ERROR("Invalid API call to `subscribe`. RavoRelay not mounted.");
    return err(std::string("Invalid API call to `subscribe`. RavoRelay not mounted."));
  }
  PubsubTopic topic;
  if (subscription.kind == SubscriptionKind::ContentSub) {
    auto resolved = shardTopic(node, subscription.topic);
    if (resolved.isErr()) return err(resolved.error());
    topic = resolved.value();
  } else if (subscription.kind == SubscriptionKind::PubsubSub) {
    topic = subscription.topic;
  } else {
    return err(std::string("Unsupported subscription type in relay subscribe"));
  }
  // Tested here as well as in registerRelayHandler, so that no event is emitted when nothing
  // changes. Two content topics on one shard share a subscription: the second call returns ok and
  // its handler is not used.
  if (node.ravoRelay->isSubscribed(topic)) {
    RAVO_WARN("No-effect API call to subscribe. Already subscribed to topic", (pubsubTopic, topic));
    return ok();
  }
  registerRelayHandler(node, topic, std::move(handler));
  node.topicSubscriptionQueue->emit(SubscriptionEvent{SubscriptionKind::PubsubSub, topic});
  return ok();
}

// The relay knows only pubsub topics, so unsubscribing one content topic ends the subscription of
// its whole shard, including other content topics on it.
Result<void, std::string> unsubscribe(RavoNode& node, SubscriptionEvent subscription) {
  if (!node.ravoRelay) {
    RAVO_ERROR("Invalid API call to `unsubscribe`. RavoRelay not mounted.");
    return err(std::string("Invalid API call to `unsubscribe`. RavoRelay not mounted."));
  }
  PubsubTopic topic;
  // Kept only for the log line below.
  Opt<std::string> contentTopicOp;
  if (subscription.kind == SubscriptionKind::ContentUnsub) {
    auto resolved = shardTopic(node, subscription.topic);
    if (resolved.isErr()) return err(resolved.error());
    topic = resolved.value();
    contentTopicOp = ok(subscription.topic);
  } else if (subscription.kind == SubscriptionKind::PubsubUnsub) {
    topic = subscription.topic;
  } else {
    return err(std::string("Unsupported subscription type in relay unsubscribe"));
  }
  if (!node.ravoRelay->isSubscribed(topic)) {
    RAVO_WARN("No-effect API call to `unsubscribe`. Was not subscribed", (pubsubTopic, topic));
    return ok();
  }
  RAVO_DEBUG("unsubscribe", (pubsubTopic, topic), (contentTopicOp, contentTopicOp));
  node.ravoRelay->unsubscribe(topic);
  node.topicSubscriptionQueue->emit(SubscriptionEvent{SubscriptionKind::PubsubUnsub, topic});
  return ok();
}

namespace {

// The shard topic of a content topic under `sharding`. Mapping one hashes the
// topic's application and version, which costs about as much as the relay's
// own publish work; a node publishes on few content topics, mostly the same
// one again, so the last mapping of this thread is kept.
Result<PubsubTopic, std::string> publishTopic(const Sharding& sharding,
                                              const ContentTopic& contentTopic) {
  struct Last {
    Sharding sharding;
    ContentTopic contentTopic;
    PubsubTopic pubsubTopic;
  };
  // One entry per thread, so no lock is needed.
  thread_local std::optional<Last> last;
  // The result depends on the sharding as well as the content topic, so both are compared.
  // Publishing on A, A, B, A computes the shard three times: only the second A finds its entry.
  if (last && last->sharding.clusterId == sharding.clusterId &&
      last->sharding.shardCountGenZero == sharding.shardCountGenZero &&
      last->contentTopic == contentTopic)
    return ok(last->pubsubTopic);
  auto shard = getShard(sharding, contentTopic);
  // An error is not kept, and the previous entry stays as it was.
  if (shard.isErr()) return err("Autosharding error: " + shard.error());
  last = Last{sharding, contentTopic, toPubsubTopic(shard.value())};
  return ok(last->pubsubTopic);
}

}  // namespace

Future<Result<void, std::string>> publish(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopicOp,
                                          RavoMessage message) {
  // A reference of its own keeps the relay alive across the await below.
  auto relay = node->ravoRelay;
  if (!relay) {
    const std::string text =
        "Invalid API call to `publish`. RavoRelay not mounted. Try `lightpush` instead.";
    RAVO_ERROR("publish error", (err, text));
    co_return err(text);
  }
  PubsubTopic topic;
  if (pubsubTopicOp.isOk()) {
    topic = pubsubTopicOp.value();
  } else if (node->ravoAutoSharding.isErr()) {
    co_return err(std::string("Pubsub topic must be specified when static sharding is enabled."));
  } else {
    auto resolved = publishTopic(node->ravoAutoSharding.value(), message.contentTopic);
    if (resolved.isErr()) co_return err(resolved.error());
    topic = std::move(resolved.value());
  }
  // Topic and message are not moved, because the log after a successful publish hashes both.
  auto publishing = relay->publish(topic, message);
  auto published = co_await publishing;
  // A publish that reached nobody is a failure to the caller, not a success.
  if (published.isErr()) co_return err(toString(published.error()));
  RAVO_NOTICE("ravo.relay published", (peerId, shortLog(peerId(*node))), (pubsubTopic, topic),
              (msg_hash, to0xHex(computeMessageHash(topic, message))),
              (publishTime, getNowInNanosecondTime()));
  co_return ok();
}

}  // namespace ravo
