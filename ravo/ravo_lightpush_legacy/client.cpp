/*
 * Sends legacy push requests to a service peer and reduces the outcome to a text. A publish goes
 * through three stages: dial the peer, exchange one request frame for one reply frame, and
 * evaluate that reply; the first stage to fail ends the push with its text. Observers and the
 * notice log come after a successful reply, so a refused message reaches neither. The coroutines
 * hold a reference to the client, because callers may drop theirs while a push is waiting.
 */
#include "ravo/ravo_lightpush_legacy/client.h"

#include <utility>

#include "dravent/asyncmacro.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/utils/requests.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_lightpush_legacy/protocol_metrics.h"
#include "ravo/ravo_lightpush_legacy/rpc_codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo lightpush legacy client");

namespace {

LegacyPushResult failure(std::string text) {
  return err(std::move(text));
}

// The text serves both as the counter's label and as the error, so callers should pass fixed
// texts: each different text opens a new label value.
LegacyPushResult counted(std::string text) {
  incCounter(lightpushErrors(), {text});
  return failure(std::move(text));
}

// Sorts a reply into three kinds of failure. One that does not decode and one without a response
// are counted as protocol errors; a refusal by the service is passed on uncounted. A refusal
// without a text reads "unknown failure".
LegacyPushResult evaluate(const Bytes& frame) {
  auto decoded = decodePushRPC(frame);
  if (decoded.isErr()) {
    RAVO_ERROR("failed to decode response");
    return counted("decode_rpc_failure");
  }
  if (decoded.value().response.isErr()) return counted("empty_response_body_failure");
  const PushResponse& response = decoded.value().response.value();
  if (!response.isSuccess) return failure(response.info.get("unknown failure"));
  return ok(std::string());
}

}  // namespace

RavoLegacyLightPushClient::RavoLegacyLightPushClient(Rc<PeerManager> peerManager, HmacDrbgRef rng)
    : peerManager(std::move(peerManager)), rng(std::move(rng)) {}

Rc<RavoLegacyLightPushClient> RavoLegacyLightPushClient::create(Rc<PeerManager> peerManager,
                                                                HmacDrbgRef rng) {
  return Rc<RavoLegacyLightPushClient>(
      new RavoLegacyLightPushClient(std::move(peerManager), std::move(rng)));
}

void RavoLegacyLightPushClient::addPublishObserver(Rc<PublishObserver> observer) {
  publishObservers.push_back(std::move(observer));
}

Future<LegacyPushResult> RavoLegacyLightPushClient::exchange(PushRequest request,
                                                             Rc<Connection> conn) {
  Rc<RavoLegacyLightPushClient> self(this);
  // The reply's id is not compared with this one.
  PushRPC rpc{generateRequestId(*rng), ok(std::move(request)), none()};
  auto exchanging = exchangeLightpushFrames(std::move(conn), std::move(encode(rpc).buffer),
                                            replyTimeout, timeouts_);
  auto reply = co_await exchanging;
  // The prefix is put before whatever the exchange reports, so a failed write would carry it too.
  if (reply.isErr()) co_return failure("Exception reading: " + reply.error());
  co_return evaluate(reply.value());
}

Future<LegacyPushResult> RavoLegacyLightPushClient::sendPushRequest(PushRequest request,
                                                                    Rc<RemotePeerInfo> peer) {
  Rc<RavoLegacyLightPushClient> self(this);
  auto dialing = peerManager->dialPeer(peer, std::string(RavoLegacyLightPushCodec));
  auto dialed = co_await dialing;
  if (!dialed) co_return counted("dial_failure");
  auto exchanging = exchange(std::move(request), *dialed);
  auto result = co_await exchanging;
  co_return result;
}

Future<LegacyPushResult> RavoLegacyLightPushClient::publish(PubsubTopic pubsubTopic,
                                                            RavoMessage message,
                                                            Rc<RemotePeerInfo> peer) {
  Rc<RavoLegacyLightPushClient> self(this);
  // Must come before the hash and the send, so that the hash, the service and the observers all
  // see the same timestamp.
  if (message.timestamp == 0) message.timestamp = getNowInNanosecondTime();
  const std::string msgHash = to0xHex(computeMessageHash(pubsubTopic, message));
  // The request takes copies, because the topic and message are needed again for the observers and
  // the log.
  auto sending = sendPushRequest(PushRequest{pubsubTopic, message}, peer);
  auto sent = co_await sending;
  if (sent.isErr()) co_return sent;
  // The count is fixed before the first call and the list is read by index, so an observer that
  // adds another during its callback does not upset the loop; the new one first hears of the next
  // message.
  const size_t count = publishObservers.size();
  for (size_t i = 0; i < count; ++i) publishObservers[i]->onMessagePublished(pubsubTopic, message);
  RAVO_NOTICE("publishing message with lightpush", (pubsubTopic, pubsubTopic),
              (contentTopic, message.contentTopic), (target_peer_id, shortLog(peer->peerId)),
              (msg_hash, msgHash));
  // Replaces the empty text of a successful send with the message hash.
  co_return ok(msgHash);
}

}  // namespace ravo
