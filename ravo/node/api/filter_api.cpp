/*
 * Gives a node its filter service and filter client, and sends the client's subscribe and
 * unsubscribe requests to a remote peer. The mount functions build each part with the node's
 * factories, keep it in the node, start it and register it with the switch. The request functions
 * need a mounted client and answer "service unavailable" without one. Subscribe and unsubscribe
 * share one path, steered by a `FilterOp`: a given pubsub topic means one request, otherwise the
 * content topics are grouped into one request per shard. Besides the returned result, this path
 * reports through the node's error counter and its topic subscription queue.
 */
#include "ravo/node/api/filter_api.h"

#include <map>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"

namespace ravo {

// Throws `RavoNodeError` when the node has no filter factory. The node is taken by value so that
// the coroutine holds its own reference while suspended.
Future<void> mountFilter(Rc<RavoNode> node, Duration subscriptionTimeout, uint32_t maxFilterPeers,
                         uint32_t maxFilterCriteriaPerPeer, Duration messageCacheTTL,
                         RateLimitSetting rateLimitSetting) {
  RAVO_LOG_TOPICS("ravo node filter api");
  if (!node->factories.filter) throw RavoNodeError(unavailableText("filter"));
  RAVO_INFO("mounting filter protocol");
  auto service =
      node->factories.filter(node->peerManager, subscriptionTimeout, maxFilterPeers,
                             maxFilterCriteriaPerPeer, messageCacheTTL, ok(rateLimitSetting));
  useNodeLimits(*node, *service);
  node->ravoFilter = service;
  auto started = service->startFilter();
  // Waits without rethrowing, so that the outcome can be sorted by hand: cancellation is passed on
  // to the caller and ends the mount, while a failure becomes a log record.
  co_await awaitFinished(started);
  if (started.cancelled()) throw CancelledError();
  if (started.failed())
    RAVO_ERROR("failed to start ravoFilter", (error, errorMsg(started.error())));
  auto mounted = catchingMount(*node->sw, service, RavoFilterSubscribeCodec);
  // A mount error is only logged; a caller that needs to know cannot tell it from the completed
  // future.
  if (mounted.isErr()) RAVO_ERROR("failed to mount ravoFilter", (error, mounted.error()));
}

Future<void> mountFilterClient(Rc<RavoNode> node) {
  RAVO_LOG_TOPICS("ravo node filter api");
  if (!node->factories.filterClient) throw RavoNodeError(unavailableText("filter"));
  RAVO_INFO("mounting filter client");
  // A repeated call keeps the existing client, so references to it held elsewhere stay current.
  if (node->ravoFilterClient) {
    RAVO_TRACE("Filter client already mounted.");
    co_return;
  }
  auto client = node->factories.filterClient(node->peerManager, node->rng);
  // Stored before the await: a second call made while the start is suspended finds this client and
  // returns, instead of building another.
  node->ravoFilterClient = client;
  co_await client->start();
  // Under its own push id: the subscribe id would hand a light node's incoming
  // subscribe requests to its push handler.
  auto mounted = catchingMount(*node->sw, client, RavoFilterPushCodec);
  if (mounted.isErr()) RAVO_ERROR("failed to mount ravoFilterClient", (error, mounted.error()));
}

namespace {

RAVO_LOG_TOPICS("ravo node rest filter_api_v2");

// A subscribe or an unsubscribe: the same steps with their own words.
struct FilterOp {
  // Selects the client call in `request` and the wording in `FILTER_LOG`.
  bool subscribe;
  // Start of the error text returned when the per-shard requests throw.
  const char* exception;
  // Label value under which failures are counted in `ravoNodeErrors`.
  const char* counterType;
  SubscriptionKind event;
};

// Both operations have static storage because `filterChange` and `perShard` keep a pointer to one
// across suspensions; a temporary `FilterOp` would dangle there.
constexpr FilterOp SubscribeOp{true, "exception in filterSubscribe", "subscribe_filter_failure",
                               SubscriptionKind::PubsubSub};
constexpr FilterOp UnsubscribeOp{false, "exception in filterUnsubscribe",
                                 "unsubscribe_filter_failure", SubscriptionKind::PubsubUnsub};

// A record whose message is the subscribe or the unsubscribe text.
#define FILTER_LOG(LEVEL, op, subMsg, unsubMsg, ...)     \
  do {                                                   \
    if ((op).subscribe)                                  \
      RAVO_##LEVEL(subMsg __VA_OPT__(, ) __VA_ARGS__);   \
    else                                                 \
      RAVO_##LEVEL(unsubMsg __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

void countFailure(const FilterOp& op) {
  incCounter(ravoNodeErrors(), {std::string(op.counterType)});
}

// A plain function, not a coroutine: `op` is read only before the client's future is returned, so
// a reference is enough here.
Future<FilterSubscribeResult> request(const FilterOp& op, Rc<RavoFilterClientPort> client,
                                      Rc<RemotePeerInfo> peer, PubsubTopic topic,
                                      std::vector<ContentTopic> contentTopics) {
  if (op.subscribe) return client->subscribe(peer, std::move(topic), std::move(contentTopics));
  return client->unsubscribe(peer, std::move(topic), std::move(contentTopics));
}

// Starts the requests for all shards before waiting for any, so they run side by side. If several
// are refused, each is logged and counted, and the last one in shard order is returned: with
// shards 1, 3 and 5, where 1 and 3 fail, the caller gets the error of 3 and the counter rises by
// two.
Future<FilterSubscribeResult> perShard(
    const FilterOp* op, Rc<RavoNode> node,
    std::vector<std::pair<RelayShard, std::vector<NsContentTopic>>> shards,
    Rc<RemotePeerInfo> peer) {
  std::vector<Future<FilterSubscribeResult>> futures;
  // Named references, not a structured binding: the log statement's lambda
  // cannot capture a binding in clang 14.
  for (auto& entry : shards) {
    const RelayShard& shard = entry.first;
    const std::vector<NsContentTopic>& topics = entry.second;
    FILTER_LOG(INFO, *op, "registering filter subscription to content",
               "deregistering filter subscription to content", (shard, shard),
               (contentTopics, topics), (peer, shortLog(peer->peerId)));
    std::vector<ContentTopic> texts;
    for (const auto& t : topics) texts.push_back(toString(t));
    // `topics` stays intact in `shards`, because the records written after the wait name it again.
    futures.push_back(request(*op, node->ravoFilterClient, peer, toString(shard), texts));
  }
  FilterSubscribeResult res = ok();
  // Waits for every request, whatever its outcome, so that reading `f.value()` below never meets
  // an unfinished future.
  co_await allFinished(futures);
  for (auto& f : futures) {
    // A request that threw or was cancelled has no value to read. The exception ends this
    // coroutine and `filterChange` turns it into a "service unavailable" answer.
    if (f.failed() || f.cancelled()) throw FutureError("filter request did not complete");
    if (f.value().isErr()) {
      FILTER_LOG(ERROR, *op, "failed filter subscription", "failed filter unsubscription",
                 (error, f.value().error()));
      countFailure(*op);
      res = f.value();
    }
  }
  for (auto& entry : shards) {
    const RelayShard& shard = entry.first;
    const std::vector<NsContentTopic>& topics = entry.second;
    FILTER_LOG(INFO, *op, "subscribed to topic", "unsubscribed from topic",
               (pubsubTopic, toString(shard)), (contentTopics, topics));
    node->topicSubscriptionQueue->emit(SubscriptionEvent{op->event, toString(shard)});
  }
  co_return res;
}

// Expects `ravoFilterClient` to be set; the public functions check it before calling.
Future<FilterSubscribeResult> filterChange(const FilterOp* op, Rc<RavoNode> node,
                                           Opt<PubsubTopic> pubsubTopic,
                                           std::vector<ContentTopic> contentTopics,
                                           Rc<RemotePeerInfo> peer) {
  // A given topic is used as it stands, without consulting the sharding, so this branch works with
  // static sharding too.
  if (pubsubTopic.isOk()) {
    const auto& topic = pubsubTopic.value();
    FILTER_LOG(INFO, *op, "registering filter subscription to content",
               "deregistering filter subscription to content", (pubsubTopic, topic),
               (contentTopics, contentTopics), (peer, shortLog(peer->peerId)));
    auto sent = request(*op, node->ravoFilterClient, peer, topic, contentTopics);
    auto res = co_await sent;
    if (res.isOk()) {
      FILTER_LOG(INFO, *op, "v2 subscribed to topic", "unsubscribed from topic",
                 (pubsubTopic, topic), (contentTopics, contentTopics));
      node->topicSubscriptionQueue->emit(SubscriptionEvent{op->event, topic});
    } else {
      FILTER_LOG(ERROR, *op, "failed filter v2 subscription", "failed filter unsubscription",
                 (error, res.error()));
      countFailure(*op);
    }
    co_return res;
  }
  // Without auto-sharding no shard can be derived from a content topic, so the caller has to name
  // the pubsub topic.
  if (node->ravoAutoSharding.isErr()) {
    FILTER_LOG(ERROR, *op,
               "Failed filter subscription, pubsub topic must be specified with static sharding",
               "Failed filter un-subscription, pubsub topic must be specified with static "
               "sharding");
    countFailure(*op);
    co_return err(FilterSubscribeError{});
  }
  auto grouped = getShardsFromContentTopics(node->ravoAutoSharding.value(), contentTopics);
  if (grouped.isErr()) {
    RAVO_ERROR("can't get shard", (error, grouped.error()));
    co_return err(badResponse("can't get shard"));
  }
  // A fixed order: by shard.
  std::map<uint16_t, std::pair<RelayShard, std::vector<NsContentTopic>>> ordered;
  for (const auto& [shard, topics] : grouped.value()) {
    // Groups that share a shard id are merged into one request. The map iterates by ascending id,
    // so groups arriving as 5, 2 are sent as 2, 5, which also settles which error `perShard`
    // returns when several fail.
    auto& entry = ordered[shard.shardId];
    entry.first = shard;
    entry.second.insert(entry.second.end(), topics.begin(), topics.end());
  }
  std::vector<std::pair<RelayShard, std::vector<NsContentTopic>>> shards;
  for (auto& [_, entry] : ordered) shards.push_back(std::move(entry));
  auto combined = perShard(op, node, std::move(shards), peer);
  // Awaited without rethrowing, so that an exception from `perShard` can become an error result
  // instead of leaving this function.
  co_await awaitFinished(combined);
  // Tested before failure, so that a cancelled caller sees a cancellation and not a service error.
  if (combined.cancelled()) throw CancelledError();
  if (combined.failed()) {
    const std::string msg = errorMsg(combined.error());
    FILTER_LOG(ERROR, *op, "exception in filterSubscribe", "exception in filterUnsubscribe",
               (error, msg));
    countFailure(*op);
    // For a subscribe the text begins "exception in filterSubscribe: ", followed by the message of
    // the caught error.
    co_return err(serviceUnavailable(std::string(op->exception) + ": " + msg));
  }
  co_return combined.value();
}

// Returns the refusal as a future, so callers handle it like any other failed request.
Future<FilterSubscribeResult> noClient() {
  RAVO_ERROR("cannot register filter subscription to topic",
             (error, "ravo filter client is not set up"));
  co_return err(serviceUnavailable("service unavailable"));
}

}  // namespace

// The client check must stay ahead of `filterChange`, which dereferences the client without
// testing it.
Future<FilterSubscribeResult> filterSubscribe(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopic,
                                              std::vector<ContentTopic> contentTopics,
                                              Rc<RemotePeerInfo> peer) {
  if (!node->ravoFilterClient) return noClient();
  return filterChange(&SubscribeOp, node, std::move(pubsubTopic), std::move(contentTopics),
                      std::move(peer));
}

Future<FilterSubscribeResult> filterUnsubscribe(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopic,
                                                std::vector<ContentTopic> contentTopics,
                                                Rc<RemotePeerInfo> peer) {
  // A missing client is answered, not dereferenced.
  if (!node->ravoFilterClient) return noClient();
  return filterChange(&UnsubscribeOp, node, std::move(pubsubTopic), std::move(contentTopics),
                      std::move(peer));
}

// One request covers all of the peer's subscriptions, so no topic or shard grouping is needed and
// `filterChange` is bypassed.
Future<FilterSubscribeResult> filterUnsubscribeAll(Rc<RavoNode> node, Rc<RemotePeerInfo> peer) {
  if (!node->ravoFilterClient) {
    // This function is a coroutine, unlike the two above, so it has to await the refusal and
    // cannot return its future directly.
    auto none = co_await noClient();
    co_return none;
  }
  RAVO_INFO("deregistering all filter subscription to content", (peer, shortLog(peer->peerId)));
  auto res = co_await node->ravoFilterClient->unsubscribeAll(peer);
  if (res.isOk()) {
    RAVO_INFO("unsubscribed from all content-topic", (peerId, shortLog(peer->peerId)));
  } else {
    RAVO_ERROR("failed filter unsubscription from all content-topic", (error, res.error()));
    // Counted under the same label as a failed `filterUnsubscribe`, so the metric does not tell
    // the two apart.
    countFailure(UnsubscribeOp);
  }
  co_return res;
}

}  // namespace ravo
