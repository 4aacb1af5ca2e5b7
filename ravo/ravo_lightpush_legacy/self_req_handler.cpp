/*
 * Runs the node's own legacy push through the service's request handler, in encoded form like a
 * client's. It waits for the handler to finish, turns a failure or cancellation into an error
 * text, and then reads the reply much as the remote client does. A success is logged and answered
 * with the message hash.
 */
#include "ravo/ravo_lightpush_legacy/self_req_handler.h"

#include <utility>

#include "dravent/asyncmacro.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/utils/requests.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_lightpush_legacy/protocol_metrics.h"
#include "ravo/ravo_lightpush_legacy/rpc_codec.h"

namespace ravo {

Future<LegacyPushResult> RavoLegacyLightPush::handleSelfLightPushRequest(PubsubTopic pubsubTopic,
                                                                         RavoMessage message) {
  Rc<RavoLegacyLightPush> self(this);
  const PeerId selfPeerId = peerManager->sw->peerInfo->peerId;
  // The envelope takes copies, since the topic and message are needed for the hash and the log
  // after the push.
  PushRPC rpc{generateRequestId(*rng), ok(PushRequest{pubsubTopic, message}), none()};
  auto handling = handleRequest(RequestSource{selfPeerId, {}}, std::move(encode(rpc).buffer));
  // Only waits for the end; the outcome is examined afterwards, so an exception in the push
  // handler does not escape from here.
  co_await awaitFinished(handling);
  if (!handling.completed())
    co_return err("exception in handleSelfLightPushRequest: " +
                  (handling.cancelled() ? std::string("Future operation cancelled!")
                                        : errorMsg(handling.error())));
  const PushRPC& reply = handling.value();
  if (reply.response.isErr()) {
    incCounter(lightpushErrors(), {"empty_response_body_failure"});
    co_return err(std::string("empty_response_body_failure"));
  }
  const PushResponse& response = reply.response.value();
  // Not counted here, because handleRequest has already counted the refusal under its text.
  if (!response.isSuccess) co_return err(response.info.get("unknown failure"));
  // The hash covers the message exactly as the caller passed it: a zero timestamp is not replaced
  // here, unlike in the client's publish.
  const std::string msgHash = to0xHex(computeMessageHash(pubsubTopic, message));
  RAVO_NOTICE("publishing message with self hosted lightpush", (pubsubTopic, pubsubTopic),
              (contentTopic, message.contentTopic), (self_peer_id, toString(selfPeerId)),
              (msg_hash, msgHash));
  co_return ok(msgHash);
}

}  // namespace ravo
