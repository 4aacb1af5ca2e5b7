/*
 * Serves lightpush requests, turning the bytes of one frame into the bytes of one reply. `create`
 * builds the service and mounts its stream steps. From then on a request passes through
 * `encodedReply` to the `handleRequest` that decodes, and from there to the one that settles the
 * topic and calls the push handler. Refusals travel back the same way as error results, and the
 * decoding overload counts them and turns them into responses. The logging windows are members, so
 * they span all requests of the service.
 */
#include "ravo/ravo_lightpush/protocol.h"

#include <utility>

#include "dravent/asyncmacro.h"
#include "foundation/blanks.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_core/topics/content_topic.h"
#include "ravo/ravo_core/topics/pubsub_topic.h"
#include "ravo/ravo_lightpush/protocol_metrics.h"
#include "ravo/ravo_lightpush/rpc_codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo lightpush");

namespace {

// The id is "N/A" because a rate-limited request is refused before it is read.
LightpushResponse rateLimitReply() {
  return LightpushResponse{"N/A", 429, ok(std::string(TooManyRequestsText)), none()};
}

}  // namespace

RavoLightPush::RavoLightPush(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                             PushMessageHandler pushHandler, Opt<Sharding> autoSharding,
                             Opt<RateLimitSetting> rateLimitSetting, int64_t maxMessageSize)
    : rng(std::move(rng)),
      peerManager(std::move(peerManager)),
      pushHandler(std::move(pushHandler)),
      requestRateLimiter(newRequestRateLimiter(limiterSetting(rateLimitSetting))),
      autoSharding(std::move(autoSharding)),
      maxRequestBytes(lightpushRequestFrameLimit(maxMessageSize)) {}

Rc<RavoLightPush> RavoLightPush::create(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                                        PushMessageHandler pushHandler, Opt<Sharding> autoSharding,
                                        Opt<RateLimitSetting> rateLimitSetting,
                                        int64_t maxMessageSize) {
  // `rateLimitSetting` is copied here, not moved, because the metric below reads it again.
  Rc<RavoLightPush> service(new RavoLightPush(std::move(peerManager), std::move(rng),
                                              std::move(pushHandler), std::move(autoSharding),
                                              rateLimitSetting, maxMessageSize));
  service->initProtocolHandler();
  setServiceLimitMetric(RavoLightPushCodec, limiterSetting(rateLimitSetting));
  return service;
}

// The callbacks hold a plain `this`: a counted reference stored inside the service's own members
// would keep it alive for good. The coroutines they start take a reference of their own instead.
void RavoLightPush::initProtocolHandler() {
  // Any missing link on the way to the connection manager yields `NoIpSource`, so peers without a
  // known address share one log window.
  streamFailures_.addressOf = [this](const PeerId& peer) {
    return peerManager && peerManager->sw && peerManager->sw->connManager
               ? peerManager->sw->connManager->sourceOf(peer)
               : std::string(NoIpSource);
  };
  // The 429 reply is encoded once, here. The closing `none()` means that a push handler whose
  // future fails leaves the client without a reply.
  serveRequestsWith(lightpushSteps(
      false, requestRateLimiter, streamFailures_, maxRequestBytes, encode(rateLimitReply()).buffer,
      [this](RequestSource client, Bytes bytes) {
        return encodedReply(std::move(client), std::move(bytes));
      },
      none()));
  setCodec(std::string(RavoLightPushCodec));
}

Future<Bytes> RavoLightPush::encodedReply(RequestSource client, Bytes bytes) {
  // Keeps the service alive while the coroutine is suspended, even if the last outside reference
  // goes in the meantime.
  Rc<RavoLightPush> self(this);
  auto handling = handleRequest(std::move(client), std::move(bytes));
  auto reply = co_await handling;
  co_return std::move(encode(reply).buffer);
}

// The code is part of the key, so a flood of 420s cannot hide a client's first 500. The prefix
// keeps the two layers apart: a blank topic from the node itself is looked up as "handling 400
// local" and then as "outcome 400 local", and each may be logged once.
bool RavoLightPush::refusalLogged(bool handled, uint32_t code, const RequestSource& client) {
  return refusalsLogged_.first((handled ? "handling " : "outcome ") + std::to_string(code) + " " +
                               (client.own() ? std::string("local") : client.address));
}

Future<LightpushResponse> RavoLightPush::handleRequest(RequestSource client, Bytes bytes) {
  Rc<RavoLightPush> self(this);
  auto decoded = decodeLightpushRequest(bytes);
  if (decoded.isErr()) {
    const std::string desc = "decode_rpc_failure: " + objectText(decoded.error());
    // Only the log record depends on the window; the counter below rises for every undecodable
    // request.
    if (refusalLogged(false, 400, client))
      RAVO_ERROR("failed to push message", (error, desc), (address, client.address));
    incCounter(lightpushV3Errors(), {"400"});
    co_return LightpushResponse{"N/A", 400, ok(desc), none()};
  }
  // The id and the requester are copied before both are moved into the push, since the response
  // and the log record need them afterwards.
  const std::string requestId = decoded.value().requestId;
  const RequestSource from = client;
  auto pushing = handleRequest(std::move(client), std::move(decoded.value()));
  auto pushed = co_await pushing;
  if (pushed.isOk()) co_return LightpushResponse{requestId, 200, none(), ok(pushed.value())};
  const ErrorStatus& failure = pushed.error();
  incCounter(lightpushV3Errors(), {std::to_string(failure.code)});
  if (refusalLogged(false, failure.code, from))
    RAVO_ERROR("failed to push message", (error, failure.desc), (address, from.address));
  co_return LightpushResponse{requestId, failure.code, failure.desc, none()};
}

Future<PushResult> RavoLightPush::handleRequest(RequestSource client, LightpushRequest request) {
  Rc<RavoLightPush> self(this);
  // Holds `client` by reference, so it may be called only before `client` is moved into the push
  // handler at the end.
  auto refuse = [this, &client](uint32_t code, std::string desc) {
    if (refusalLogged(true, code, client))
      RAVO_ERROR("lightpush request handling error", (error, desc), (address, client.address));
    return lighpushErrorResult(code, std::move(desc));
  };
  PubsubTopic topic;
  if (request.pubSubTopic.isOk()) {
    // A topic the requester names is used whatever it holds, once not blank.
    topic = request.pubSubTopic.value();
  } else if (autoSharding.isErr()) {
    co_return refuse(420, "Pubsub topic must be specified when static sharding is enabled");
  } else {
    // Reached only when the request names no topic and sharding is configured. A content topic
    // that does not parse is the requester's error (420), while a failure to pick a shard is
    // answered as the service's (500).
    auto parsed = NsContentTopic::parse(request.message.contentTopic);
    if (parsed.isErr()) co_return refuse(420, "Invalid content-topic:" + toString(parsed.error()));
    auto shard = getShard(autoSharding.value(), parsed.value());
    if (shard.isErr()) co_return refuse(500, "Auto-sharding error: " + shard.error());
    topic = toPubsubTopic(shard.value());
  }
  // Placed after every way of settling the topic, so it catches a blank one named by the request
  // as well. Requests refused up to here are not counted as messages.
  if (isBlank(topic)) co_return refuse(400, "topic must not be empty");
  incCounter(lightpushV3Messages(), {"PushRequest"});
  // Every push handled has its record, but a client's flood must not become
  // the log's: a client address's first in a window at Notice, the rest at Debug.
#define RAVO_HANDLING_RECORD(level)                                                       \
  RAVO_LOG(level, "handling lightpush request",                                           \
           (my_peer_id, shortLog(peerManager->sw->peerInfo->peerId)),                     \
           (peer_id, shortLog(client.peer)), (requestId, request.requestId),              \
           (pubsubTopic, request.pubSubTopic),                                            \
           (msg_hash, to0xHex(computeMessageHash(topic, request.message))),               \
           (receivedTime, getNowInNanosecondTime()))
  // Must come before the push: the record hashes the message with the settled topic, and both are
  // moved away below. The node's own requests share the key "local".
  if (handlingLogged_.first(client.own() ? std::string("local") : client.address))
    RAVO_HANDLING_RECORD(NOTICE);
  else
    RAVO_HANDLING_RECORD(DEBUG);
#undef RAVO_HANDLING_RECORD
  auto pushing = pushHandler(std::move(client), std::move(topic), std::move(request.message));
  auto pushed = co_await pushing;
  co_return pushed;
}

}  // namespace ravo
