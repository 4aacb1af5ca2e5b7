/*
 * Serves legacy push requests: bytes from a stream are decoded, passed to the push handler and
 * answered with an encoded envelope. Creation builds the service, mounts the stream handling and
 * then publishes the limiter setting as a metric. Rate limiting and reading belong to the stream
 * steps, so handleRequest can also be called directly with encoded bytes. Refusals of any kind
 * become ordinary replies that share one path for counting and logging; a failing push handler
 * instead fails the future, and the stream steps hold a fallback reply for that.
 */
#include "ravo/ravo_lightpush_legacy/protocol.h"

#include <utility>

#include "dravent/asyncmacro.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_lightpush/rpc_codec.h"
#include "ravo/ravo_lightpush_legacy/protocol_metrics.h"
#include "ravo/ravo_lightpush_legacy/rpc_codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo lightpush legacy");

namespace {

// The request has not been read at this point, so its id is unknown and "N/A" stands in its place.
// The reply is the same for every refused request and is encoded once, when the handler is set up.
PushRPC rateLimitReply() {
  return PushRPC{"N/A", none(), ok(PushResponse{false, ok(std::string("TOO_MANY_REQUESTS"))})};
}

}  // namespace

RavoLegacyLightPush::RavoLegacyLightPush(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                                         LegacyPushMessageHandler pushHandler,
                                         Opt<RateLimitSetting> rateLimitSetting,
                                         int64_t maxMessageSize)
    : rng(std::move(rng)),
      peerManager(std::move(peerManager)),
      pushHandler(std::move(pushHandler)),
      requestRateLimiter(newRequestRateLimiter(limiterSetting(rateLimitSetting))),
      maxRequestBytes(lightpushRequestFrameLimit(maxMessageSize)) {}

Rc<RavoLegacyLightPush> RavoLegacyLightPush::create(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                                                    LegacyPushMessageHandler pushHandler,
                                                    Opt<RateLimitSetting> rateLimitSetting,
                                                    int64_t maxMessageSize) {
  Rc<RavoLegacyLightPush> service(new RavoLegacyLightPush(std::move(peerManager), std::move(rng),
                                                          std::move(pushHandler), rateLimitSetting,
                                                          maxMessageSize));
  // Runs after the constructor, once a counted reference owns the service, because the handler set
  // up here calls back into it and takes references of its own.
  service->initProtocolHandler();
  // Uses the same limiterSetting result as the constructor, so the metric shows the setting the
  // limiter really runs with.
  setServiceLimitMetric(RavoLegacyLightPushCodec, limiterSetting(rateLimitSetting));
  return service;
}

void RavoLegacyLightPush::initProtocolHandler() {
  // A handler future that fails is answered with the empty record.
  streamFailures_.addressOf = [this](const PeerId& peer) {
    // Each link is checked because the switch or its connection manager may be absent; the record
    // then falls back to NoIpSource.
    return peerManager && peerManager->sw && peerManager->sw->connManager
               ? peerManager->sw->connManager->sourceOf(peer)
               : std::string(NoIpSource);
  };
  // The callback captures a plain pointer, which does not keep the service alive by itself;
  // encodedReply takes a counted reference as soon as it is called. The last argument is the
  // already encoded empty envelope.
  serveRequestsWith(lightpushSteps(
      true, requestRateLimiter, streamFailures_, maxRequestBytes, encode(rateLimitReply()).buffer,
      [this](RequestSource client, Bytes bytes) {
        return encodedReply(std::move(client), std::move(bytes));
      },
      ok(std::move(encode(PushRPC{}).buffer))));
  setCodec(std::string(RavoLegacyLightPushCodec));
}

// A failure of handleRequest passes straight through the await, so it reaches the stream steps as
// a failed future and not as bytes.
Future<Bytes> RavoLegacyLightPush::encodedReply(RequestSource client, Bytes bytes) {
  Rc<RavoLegacyLightPush> self(this);
  auto handling = handleRequest(std::move(client), std::move(bytes));
  auto reply = co_await handling;
  co_return std::move(encode(reply).buffer);
}

// Works out a success flag and a text in one of three branches: undecodable bytes, an envelope
// without a request, or a push. All three meet at the end, where a failure is counted and the
// reply is built.
Future<PushRPC> RavoLegacyLightPush::handleRequest(RequestSource client, Bytes bytes) {
  Rc<RavoLegacyLightPush> self(this);
  auto decoded = decodePushRPC(bytes);
  bool success = false;
  std::string text;
  std::string requestId;
  // Taken now because the client is moved into the push handler further down, while the refusal
  // log at the end still needs the address.
  const std::string address = client.own() ? std::string("local") : client.address;
  if (decoded.isErr()) {
    text = "decode_rpc_failure: " + objectText(decoded.error());
  } else if (decoded.value().request.isErr()) {
    text = "empty_request_body_failure";
  } else {
    // Set only in this branch, so a reply to undecodable bytes or to an envelope without a request
    // carries an empty id, even if that envelope had one.
    requestId = decoded.value().requestId;
    PushRequest& request = decoded.value().request.value();
    // The hash must be computed before the topic and message are moved into the push handler.
    const std::string msgHash = to0xHex(computeMessageHash(request.pubSubTopic, request.message));
    incCounter(lightpushMessages(), {"PushRequest"});
    // As the current version's: a client address's first in a window at
    // Notice, the rest at Debug.
#define RAVO_HANDLING_RECORD(level)                                                       \
  RAVO_LOG(level, "handling legacy lightpush request",                                    \
           (my_peer_id, shortLog(peerManager->sw->peerInfo->peerId)),                     \
           (peer_id, shortLog(client.peer)), (requestId, requestId),                      \
           (pubsubTopic, request.pubSubTopic), (msg_hash, msgHash),                       \
           (receivedTime, getNowInNanosecondTime()))
    if (handlingLogged_.first(client.own() ? std::string("local") : client.address))
      RAVO_HANDLING_RECORD(NOTICE);
    else
      RAVO_HANDLING_RECORD(DEBUG);
#undef RAVO_HANDLING_RECORD
    auto pushing =
        pushHandler(std::move(client), std::move(request.pubSubTopic), std::move(request.message));
    // If the handler's future fails, the coroutine leaves here, past the error counter and the
    // refusal log below.
    auto pushed = co_await pushing;
    success = pushed.isOk();
    text = success ? std::string("OK") : pushed.error();
  }
  if (!success) {
    incCounter(lightpushErrors(), {text});
    // The texts are the service's and its validators' own: a bounded set.
    if (refusalsLogged_.first(text + " " + address))
      RAVO_ERROR("failed to push message", (error, text), (address, address));
  }
  // The text is sent in both cases: "OK" with a success, the reason with a refusal.
  co_return PushRPC{requestId, none(), ok(PushResponse{success, ok(text)})};
}

}  // namespace ravo
