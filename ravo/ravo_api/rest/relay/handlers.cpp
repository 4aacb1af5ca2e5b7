/*
 * Serves the relay routes for following topics, polling cached messages and publishing, in one
 * form addressed by pubsub topic and one by content topic. Subscribing enters the topic in the
 * message cache and gives the node a handler made from that same cache; the poll routes then read
 * from it, so all of them must share one cache object. Publishing bypasses the cache: a message is
 * decoded, given a proof if the node has RLN, validated, and only then published. The helpers
 * return an optional answer, where a value means "stop and send this". `installRelayFamily`
 * creates the cache and the start-up subscriptions once, and installs the routes after them.
 */
#include "ravo/ravo_api/rest/relay/handlers.h"

#include <algorithm>
#include <cmath>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_api/handlers.h"
#include "ravo/ravo_api/rest/relay/types.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_api/rest/rest_serdes.h"
#include "ravo/ravo_core/topics/pubsub_topic.h"
#include "ravo/ravo_core/topics/sharding.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node rest relay_api");

namespace {

// "@[\"a\", \"b\"]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "@[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    addQuoted(out, items[i]);
  }
  return out + "]";
}

// Wraps an answer that is already known for routes that do not suspend, since a route handler must
// return a future.
Future<RestApiResponse> answered(RestApiResponse r) {
  return Future<RestApiResponse>::completedWith(std::move(r));
}

// Pubsub topics, or content topics with `content`, in list order. Topics the
// cache follows already get no node call, but one followed only through its
// messages stays followed from now on. A topic listed twice is new both times,
// and the node's second subscription changes nothing. A refusal ends the list:
// the refused topic stays followed, and the later ones are not entered.
RestApiResponse subscribeAll(RavoNode& node, const Rc<MessageCache>& cache,
                             const std::vector<std::string>& topics, bool content) {
  // Taken for the whole list before the cache changes. Asked inside the loop below, the second "a"
  // of ["a", "a"] would already be found as followed by the first.
  std::vector<bool> fresh;
  fresh.reserve(topics.size());
  for (const auto& t : topics)
    fresh.push_back(!(content ? cache->isContentSubscribed(t) : cache->isPubsubSubscribed(t)));
  const auto kind = content ? SubscriptionKind::ContentSub : SubscriptionKind::PubsubSub;
  for (size_t i = 0; i < topics.size(); ++i) {
    const std::string& t = topics[i];
    // The cache follows the topic before the node is asked, so the entry exists by the time the
    // handler can receive a message for it.
    content ? cache->contentSubscribe(t) : cache->pubsubSubscribe(t);
    if (!fresh[i]) continue;
    auto done = subscribe(node, SubscriptionEvent{kind, t}, messageCacheHandler(cache));
    if (done.isErr()) {
      const std::string text = "Subscribe failed:" + done.error();
      RAVO_ERROR("SUBSCRIBE failed", (error, text));
      return rest::internalServerError(text);
    }
  }
  return rest::ok();
}

// Unlike `subscribeAll`, this does not ask whether a topic is followed: each one is dropped from
// the cache and then taken to the node. A refusal ends the list, leaving the refused topic out of
// the cache and the later topics as they were.
RestApiResponse unsubscribeAll(RavoNode& node, MessageCache& cache,
                               const std::vector<std::string>& topics, bool content) {
  const auto kind = content ? SubscriptionKind::ContentUnsub : SubscriptionKind::PubsubUnsub;
  for (const auto& t : topics) {
    content ? cache.contentUnsubscribe(t) : cache.pubsubUnsubscribe(t);
    auto done = unsubscribe(node, SubscriptionEvent{kind, t});
    if (done.isErr()) {
      const std::string text = "Unsubscribe failed:" + done.error();
      RAVO_ERROR("UNSUBSCRIBE failed", (error, text));
      return rest::internalServerError(text);
    }
  }
  return rest::ok();
}

// The whole list is validated before the first subscription, so one malformed topic refuses the
// request with nothing changed. An absent body gets an empty 400, an undecodable one the decoder's
// own answer.
Future<RestApiResponse> subscribeTopics(Rc<RavoNode> node, Rc<MessageCache> cache,
                                        Opt<ContentBody> body) {
  RAVO_DEBUG("post_ravo_v2_relay_v1_subscriptions");
  if (body.isErr()) co_return rest::badRequest("");
  auto topics = decodeRequestBody<std::vector<std::string>>(body);
  if (topics.isErr()) co_return topics.error();
  auto valid = validatePubSubTopics(topics.value());
  if (valid.isErr()) co_return valid.error();
  co_return subscribeAll(*node, cache, topics.value(), false);
}

// Checks in the same order as `subscribeTopics`, so a malformed list removes nothing.
Future<RestApiResponse> unsubscribeTopics(Rc<RavoNode> node, Rc<MessageCache> cache,
                                          Opt<ContentBody> body) {
  if (body.isErr()) co_return rest::badRequest("");
  auto topics = decodeRequestBody<std::vector<std::string>>(body);
  if (topics.isErr()) co_return topics.error();
  auto valid = validatePubSubTopics(topics.value());
  if (valid.isErr()) co_return valid.error();
  co_return unsubscribeAll(*node, *cache, topics.value(), false);
}

// The topic's messages as a JSON array; the pubsub poll answers an
// unfollowed topic with an empty 404 and an encoding failure with an empty
// 500, the content poll with the topic and with the encoder's text.
RestApiResponse pollTopic(MessageCache& cache, const std::string& topic, bool content) {
  // The two lookups differ in their key: `content` reads by content topic, otherwise by pubsub
  // topic. An error from either is answered as a topic that is not followed.
  auto messages = content ? cache.getAutoMessages(topic, true) : cache.getMessages(topic, true);
  if (messages.isErr()) {
    RAVO_DEBUG("Not subscribed to topic", (topic, topic));
    return rest::notFound(content ? topic : "");
  }
  std::vector<RelayRavoMessage> out;
  out.reserve(messages.value().size());
  for (const auto& m : messages.value()) out.push_back(toRelayRavoMessage(m));
  auto json = rest::jsonResponse(out, HttpCode::Http200);
  if (json.isErr()) {
    RAVO_DEBUG("An error ocurred while building the json respose", (error, json.error()));
    return rest::internalServerError(content ? json.error() : "");
  }
  return std::move(json.value());
}

// Attaches the node's RLN proof, replacing the client's, made off the loop;
// the 500 answer when it cannot.
Future<Opt<RestApiResponse>> appendProof(Rc<RavoNode> node, RavoMessage& msg) {
  // None is returned both when there is no RLN and when the proof was attached; only a value is an
  // answer. `msg` is a reference used after a suspension, so callers await this at once on a local
  // of their own.
  if (!node->ravoRlnRelay) co_return none();
  // The epoch argument is the time in whole seconds: 1700000000900000000 ns divided by 1e9 is
  // 1700000000.9, and the floor gives 1700000000.
  const double epoch = std::floor(static_cast<double>(getNowInNanosecondTime()) / 1e9);
  auto proved = co_await node->ravoRlnRelay->appendRLNProofOffLoop(msg, epoch);
  if (proved.isErr())
    co_return some(rest::internalServerError(
        "Failed to publish: error appending RLN proof to message: " + proved.error()));
  // Written back only on success, so a failed proof leaves the caller's message as it was.
  msg = std::move(proved.value());
  co_return none();
}

// Validates, logs and publishes on `topic`, waiting at most
// `RelayPublishTimeout`: none when it went out, else the answer; a publish
// that ended in an error is answered by `failedPrefix` and its text.
Future<Opt<RestApiResponse>> validateAndPublish(Rc<RavoNode> node, std::string topic,
                                                RavoMessage msg, const char* failedPrefix,
                                                HttpCode failedStatus) {
  // Uses the node's relay without asking whether there is one, so callers need a node that has it.
  // The outcomes map to statuses in order: a retryable refusal to 503, any other refusal to 400, a
  // timeout to 500, and a publish error to `failedStatus`.
  auto valid = co_await node->ravoRelay->validateMessage(topic, msg);
  // Not judged for want of room: the client may ask again later.
  if (valid.isErr() && valid.error().retry)
    co_return some(rest::serviceUnavailable("Failed to publish: " + valid.error().text));
  if (valid.isErr()) co_return some(rest::badRequest("Failed to publish: " + valid.error().text));
  // Has to come before the publish below, which moves `msg` away.
  node->ravoRelay->logMessageInfo("rest", topic, "none", msg, true);
  const bool rln = static_cast<bool>(node->ravoRlnRelay);
  RAVO_DEBUG("Publishing message", (pubSubTopic, topic), (contentTopic, msg.contentTopic),
             (rln, rln));
  // `topic` is copied into the call and not moved, because the timeout record still needs it.
  auto published = publish(node, some(topic), std::move(msg));
  if (!co_await withTimeout(published, RelayPublishTimeout)) {
    RAVO_ERROR("Failed to publish message to topic", (pubSubTopic, topic));
    co_return some(rest::internalServerError("Failed to publish: timedout"));
  }
  // Reached only when the publish ended within the limit, so this await just fetches its outcome.
  auto outcome = co_await published;
  if (outcome.isErr())
    co_return some(rest::textResponse(failedPrefix + outcome.error(), failedStatus));
  co_return none();
}

Future<RestApiResponse> publishOnTopic(Rc<RavoNode> node, std::string topic,
                                       Opt<ContentBody> body) {
  // Before the body is looked at, as clients rely on.
  const auto subscribed = node->ravoRelay->subscribedTopics();
  // An exact text comparison. It is also what stands in for topic validation on this route, as a
  // topic the node has not subscribed to goes no further.
  if (std::find(subscribed.begin(), subscribed.end(), topic) == subscribed.end())
    co_return rest::badRequest("Failed to publish: Node not subscribed to topic: " + topic);
  if (body.isErr()) co_return rest::badRequest("");
  auto decoded = decodeRequestBody<RelayRavoMessage>(body);
  if (decoded.isErr()) co_return decoded.error();
  auto converted = toRavoMessage(decoded.value());
  // The conversion error is passed to the client here, whereas `publishOnContentTopic` answers the
  // same failure with an empty 400.
  if (converted.isErr()) co_return rest::badRequest(converted.error());
  RavoMessage msg = std::move(converted.value());
  // The proof comes before validation, so that the message judged is the very one published.
  if (auto refused = co_await appendProof(node, msg); refused.isOk()) co_return refused.value();
  // A publish that ended in an error is not reported as sent.
  auto failed = co_await validateAndPublish(node, std::move(topic), std::move(msg),
                                            "Failed to publish: ", HttpCode::Http500);
  if (failed.isOk()) co_return failed.value();
  co_return rest::ok();
}

// Content topics are not pubsub topics, so `validatePubSubTopics` is not applied. An absent body
// is left to the decoder, which answers it with its own text instead of an empty 400.
Future<RestApiResponse> subscribeContentTopics(Rc<RavoNode> node, Rc<MessageCache> cache,
                                               Opt<ContentBody> body) {
  RAVO_DEBUG("post_ravo_v2_relay_v1_auto_subscriptions");
  auto topics = decodeRequestBody<std::vector<std::string>>(body);
  if (topics.isErr()) co_return topics.error();
  co_return subscribeAll(*node, cache, topics.value(), true);
}

// The cache and the node are told of each content topic in turn by `unsubscribeAll`, with the same
// lack of a format check as when subscribing.
Future<RestApiResponse> unsubscribeContentTopics(Rc<RavoNode> node, Rc<MessageCache> cache,
                                                 Opt<ContentBody> body) {
  RAVO_DEBUG("delete_ravo_v2_relay_v1_auto_subscriptions");
  auto topics = decodeRequestBody<std::vector<std::string>>(body);
  if (topics.isErr()) co_return topics.error();
  co_return unsubscribeAll(*node, *cache, topics.value(), true);
}

// The client names no pubsub topic here; it is computed from the message's content topic. The
// node's own subscriptions are not consulted, unlike in `publishOnTopic`.
Future<RestApiResponse> publishOnContentTopic(Rc<RavoNode> node, Opt<ContentBody> body) {
  if (body.isErr()) co_return rest::badRequest("");
  auto decoded = decodeRequestBody<ContentTopicPublishBody>(body);
  if (decoded.isErr()) co_return decoded.error();
  // The shard is derived from the content topic, so a message without one cannot be placed.
  if (!decoded.value().message.contentTopic) co_return rest::badRequest("");
  auto converted = toRavoMessage(decoded.value().message);
  if (converted.isErr()) co_return rest::badRequest("");
  RavoMessage msg = std::move(converted.value());
  // Comes after the body checks, so a malformed body gets the empty 400 even on a node without
  // autosharding.
  if (node->ravoAutoSharding.isErr()) {
    RAVO_ERROR("publish error", (err, "Autosharding is disabled"));
    co_return rest::badRequest("Failed to publish. Autosharding is disabled");
  }
  auto shard = getShard(node->ravoAutoSharding.value(), msg.contentTopic);
  if (shard.isErr()) {
    const std::string text = "Autosharding error: " + shard.error();
    RAVO_ERROR("publish error", (err, text));
    co_return rest::badRequest("Failed to publish. " + text);
  }
  // Made only once the shard is known, so a message that cannot be placed costs no proof.
  if (auto refused = co_await appendProof(node, msg); refused.isOk()) co_return refused.value();
  // The prefix and the 400 apply only to a publish that ended in an error. Validation refusals and
  // the timeout keep the wording and statuses fixed in `validateAndPublish`.
  auto failed = co_await validateAndPublish(node, toPubsubTopic(shard.value()), std::move(msg),
                                            "Failed to publish. ", HttpCode::Http400);
  if (failed.isOk()) co_return failed.value();
  co_return rest::ok();
}

// Gives a browser's preflight a successful answer. The cross-origin headers come from the origin
// middleware, which runs ahead of routing.
Future<RestApiResponse> options(HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
  return answered(rest::ok());
}

}  // namespace

// Collects every bad topic before answering, so the client sees them all at once: with x and y
// refused, the text ends in @["x", "y"]. An empty list passes.
Result<void, RestApiResponse> validatePubSubTopics(const std::vector<std::string>& topics) {
  std::vector<std::string> refused;
  for (const auto& t : topics)
    if (parseStaticSharding(t).isErr()) refused.push_back(t);
  if (refused.empty()) return ok();
  const std::string list = listText(refused);
  RAVO_ERROR("Invalid pubsub topic(s)", (PubSubTopics, list));
  return err(rest::badRequest("Invalid pubsub topic(s): " + list));
}

// Each closure holds counted references to just what it uses: polling keeps the cache, publishing
// the node, and subscribing both. `cache` has to be the one the node's subscription handlers fill,
// or polls would not see their messages.
void installRelayApiHandlers(RestRouter& router, Rc<RavoNode> node, Rc<MessageCache> cache) {
  addRoute(router, HttpMethod::MethodOptions, "/relay/v1/subscriptions", {}, {}, options);
  addRoute(router, HttpMethod::MethodPost, "/relay/v1/subscriptions", {}, {},
           [node, cache](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             return subscribeTopics(node, cache, std::move(body));
           });
  addRoute(router, HttpMethod::MethodDelete, "/relay/v1/subscriptions", {}, {},
           [node, cache](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             return unsubscribeTopics(node, cache, std::move(body));
           });
  addRoute(router, HttpMethod::MethodOptions, "/relay/v1/messages/{pubsubTopic}", {}, {}, options);
  addRoute(router, HttpMethod::MethodGet, "/relay/v1/messages/{pubsubTopic}", {}, {},
           [cache](HttpRequestRef, HttpTable path, HttpTable, Opt<ContentBody>) {
             return answered(pollTopic(*cache, path.getString("pubsubTopic"), false));
           });
  addRoute(router, HttpMethod::MethodPost, "/relay/v1/messages/{pubsubTopic}", {}, {},
           [node](HttpRequestRef, HttpTable path, HttpTable, Opt<ContentBody> body) {
             return publishOnTopic(node, path.getString("pubsubTopic"), std::move(body));
           });
  addRoute(router, HttpMethod::MethodOptions, "/relay/v1/auto/subscriptions", {}, {}, options);
  addRoute(router, HttpMethod::MethodPost, "/relay/v1/auto/subscriptions", {}, {},
           [node, cache](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             return subscribeContentTopics(node, cache, std::move(body));
           });
  addRoute(router, HttpMethod::MethodDelete, "/relay/v1/auto/subscriptions", {}, {},
           [node, cache](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             return unsubscribeContentTopics(node, cache, std::move(body));
           });
  addRoute(router, HttpMethod::MethodOptions, "/relay/v1/auto/messages/{contentTopic}", {}, {},
           options);
  addRoute(router, HttpMethod::MethodGet, "/relay/v1/auto/messages/{contentTopic}", {}, {},
           [cache](HttpRequestRef, HttpTable path, HttpTable, Opt<ContentBody>) {
             const std::string topic = path.getString("contentTopic");
             RAVO_DEBUG("get_ravo_v2_relay_v1_auto_messages", (contentTopic, topic));
             return answered(pollTopic(*cache, topic, true));
           });
  addRoute(router, HttpMethod::MethodOptions, "/relay/v1/auto/messages", {}, {}, options);
  addRoute(router, HttpMethod::MethodPost, "/relay/v1/auto/messages", {}, {},
           [node](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody> body) {
             return publishOnContentTopic(node, std::move(body));
           });
}

void installRelayFamily(RestRouter& router, Rc<RavoNode> node, Rc<Discv5Port>, RelayFamilyArgs args,
                        Rc<MessageCache>& cache) {
  // `cache` is both input and output. One handed in means the routes are installed on it and the
  // start-up topics in `args` are not subscribed here.
  if (cache) {
    installRelayApiHandlers(router, std::move(node), cache);
    return;
  }
  // Start-up's own records carry no topics.
  [[maybe_unused]] static constexpr ::ravo::TopicList ravoLogTopics{};
  // Assigned through the reference, so the caller ends up holding the same cache that the handler
  // fills and the routes read.
  cache = makeRc<MessageCache>(args.cacheCapacity);
  RavoRelayHandler handler = messageCacheHandler(cache);
  // A failure is logged and not returned, so one refused topic does not keep the others or the
  // routes from being set up. Its cache entry stays.
  auto follow = [&](const std::string& topic) {
    auto done = subscribe(*node, SubscriptionEvent{SubscriptionKind::PubsubSub, topic}, handler);
    if (done.isErr())
      RAVO_ERROR("Could not subscribe", (pubsubTopic, topic), (error, done.error()));
  };
  // Each shard number is paired with the one cluster id: cluster 1 with shards 0 and 3 gives two
  // topics, each followed in the cache and then on the node.
  for (uint16_t shard : args.shards) {
    const std::string topic = toPubsubTopic(RelayShard{args.clusterId, shard});
    cache->pubsubSubscribe(topic);
    follow(topic);
  }
  // Without autosharding the content topics are passed over entirely, with neither a cache entry
  // nor a subscription.
  if (node->ravoAutoSharding.isOk()) {
    for (const auto& contentTopic : args.contentTopics) {
      // The cache follows the content topic, while the node is subscribed to the pubsub topic of
      // its shard. That pubsub topic is not entered in the cache here, so these messages are meant
      // to be polled by content topic. A topic whose shard cannot be computed keeps its cache
      // entry but gets no subscription.
      cache->contentSubscribe(contentTopic);
      auto shard = getShard(node->ravoAutoSharding.value(), contentTopic);
      if (shard.isErr()) {
        RAVO_ERROR("Autosharding error in REST", (error, shard.error()));
        continue;
      }
      follow(toPubsubTopic(shard.value()));
    }
  }
  // Must stay last: `follow` refers to `node`, which is moved away here.
  installRelayApiHandlers(router, std::move(node), cache);
}

}  // namespace ravo
