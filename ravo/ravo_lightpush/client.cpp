/*
 * Sends lightpush requests to a service peer and turns its reply, or the failure to get one, into
 * a `PushResult`. The publish methods build a request with a fresh id and go through
 * `pushAndTell`, which tells the observers after a success; `sendPushRequest` goes straight to
 * `push` and tells nobody. `push` dials if it was given no connection, exchanges one request for
 * one reply and leaves the verdict to `evaluate`. Coroutines here hold a reference to the client,
 * so it outlives their waits.
 */
#include "ravo/ravo_lightpush/client.h"

#include <utility>

#include "dravent/asyncmacro.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/utils/requests.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_lightpush/protocol_metrics.h"
#include "ravo/ravo_lightpush/rpc_codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo lightpush client");

namespace {

// A timestamp of 0 counts as unset. Callers stamp before they log the hash and build the request,
// so the log, the peer and the observers all get the same message.
RavoMessage stamped(RavoMessage message) {
  if (message.timestamp == 0) message.timestamp = getNowInNanosecondTime();
  return message;
}

std::string hashText(const PubsubTopic& topic, const RavoMessage& message) {
  return to0xHex(computeMessageHash(topic, message));
}

// The reply's verdict for `request`.
PushResult evaluate(const LightpushRequest& request, const Bytes& frame) {
  auto decoded = decodeLightpushResponse(frame);
  if (decoded.isErr()) {
    RAVO_ERROR("failed to decode response", (error, objectText(decoded.error())));
    incCounter(lightpushV3Errors(), {"decode_rpc_failure"});
    return lightpushResultInternalError("decode_rpc_failure");
  }
  // From here the frame is well formed. The id ties the reply to this request; the service's own
  // status, success or refusal, is translated last.
  const LightpushResponse& response = decoded.value();
  // A rate-limiting service answers before reading the id.
  if (response.requestId != request.requestId && response.statusCode != 429) {
    RAVO_ERROR("response failure, requestId mismatch", (requestId, request.requestId),
               (responseRequestId, response.requestId));
    return lightpushResultInternalError("response failure, requestId mismatch");
  }
  return toPushResult(response);
}

}  // namespace

RavoLightPushClient::RavoLightPushClient(Rc<PeerManager> peerManager, HmacDrbgRef rng)
    : peerManager(std::move(peerManager)), rng(std::move(rng)) {}

// The methods build an `Rc` from `this`, so a client has to be owned by an `Rc` from the start, as
// the one returned here is.
Rc<RavoLightPushClient> RavoLightPushClient::create(Rc<PeerManager> peerManager, HmacDrbgRef rng) {
  return Rc<RavoLightPushClient>(new RavoLightPushClient(std::move(peerManager), std::move(rng)));
}

void RavoLightPushClient::addPublishObserver(Rc<PublishObserver> observer) {
  publishObservers.push_back(std::move(observer));
}

void RavoLightPushClient::tellObservers(const PubsubTopic& topic, const RavoMessage& message) {
  // An observer may add another: the ones present now are told.
  const size_t count = publishObservers.size();
  // Walked by index, since an observer added from inside a callback may invalidate the iterators
  // of a range loop.
  for (size_t i = 0; i < count; ++i) publishObservers[i]->onMessagePublished(topic, message);
}

// A given `conn` is used as it is, and `peer` and `info` then play no part. Without one, `info` is
// preferred for dialing and the bare id is the fallback.
Future<PushResult> RavoLightPushClient::push(LightpushRequest request, PeerId peer,
                                             Rc<RemotePeerInfo> info, Rc<Connection> conn) {
  Rc<RavoLightPushClient> self(this);
  if (!conn) {
    const std::string codec(RavoLightPushCodec);
    auto dialing = info ? peerManager->dialPeer(info, codec) : peerManager->dialPeer(peer, codec);
    auto dialed = co_await dialing;
    // An unreachable peer is an ordinary result with code 505, not an exception, and nothing has
    // been sent at this point.
    if (!dialed) {
      incCounter(lightpushV3Errors(), {"dial_failure"});
      co_return lighpushErrorResult(505, "dial_failure: " + toString(peer) + " is not accessible");
    }
    conn = *dialed;
  }
  // The request is encoded, not moved away: `evaluate` still needs its id once the reply is in.
  auto exchanging = exchangeLightpushFrames(std::move(conn), std::move(encode(request).buffer),
                                            replyTimeout, timeouts_);
  auto reply = co_await exchanging;
  if (reply.isErr()) {
    RAVO_ERROR("Failed to read response from peer", (error, reply.error()));
    co_return lightpushResultInternalError("Failed to read response from peer: " + reply.error());
  }
  co_return evaluate(request, reply.value());
}

Future<PushResult> RavoLightPushClient::sendPushRequest(LightpushRequest request,
                                                        Rc<RemotePeerInfo> peer,
                                                        Rc<Connection> conn) {
  // Copied out first: the order in which arguments are evaluated is not fixed, so reading
  // `peer->peerId` in the same call that moves `peer` could dereference an emptied pointer.
  PeerId id = peer->peerId;
  return push(std::move(request), std::move(id), std::move(peer), std::move(conn));
}

Future<PushResult> RavoLightPushClient::sendPushRequest(LightpushRequest request, PeerId peer,
                                                        Rc<Connection> conn) {
  // With empty peer info, `push` dials by id when `conn` is null too.
  return push(std::move(request), std::move(peer), {}, std::move(conn));
}

Future<PushResult> RavoLightPushClient::pushAndTell(PubsubTopic topic, LightpushRequest request,
                                                    PeerId peer, Rc<RemotePeerInfo> info,
                                                    Rc<Connection> conn) {
  Rc<RavoLightPushClient> self(this);
  // Copied because the request is moved into `push` on the next line, while the observers need the
  // message after the reply.
  const RavoMessage message = request.message;
  auto pushing = push(std::move(request), std::move(peer), std::move(info), std::move(conn));
  auto result = co_await pushing;
  // Observers run before the caller gets its result, and a failed push is not announced to them.
  if (result.isOk()) tellObservers(topic, message);
  co_return result;
}

Future<PushResult> RavoLightPushClient::publish(Opt<PubsubTopic> pubSubTopic, RavoMessage message,
                                                Rc<RemotePeerInfo> peer) {
  RAVO_LOG_TOPICS("ravo node lightpush api");
  Rc<RavoLightPushClient> self(this);
  message = stamped(std::move(message));
  // Taken before `pubSubTopic` is moved into the request. The request keeps an absent topic
  // absent, while the log hash and the observers get the fallback text.
  const PubsubTopic topic = pubSubTopic.get("");
  RAVO_INFO("publish", (peerId, shortLog(peer->peerId)), (msg_hash, hashText(topic, message)));
  // The hash above had to be computed first, as this moves the message away. The new id is what
  // `evaluate` compares with the reply's.
  LightpushRequest request{generateRequestId(*rng), std::move(pubSubTopic), std::move(message)};
  auto pushing = pushAndTell(topic, std::move(request), peer->peerId, peer, {});
  auto result = co_await pushing;
  co_return result;
}

Future<PushResult> RavoLightPushClient::publishToAny(PubsubTopic pubSubTopic, RavoMessage message) {
  Rc<RavoLightPushClient> self(this);
  message = stamped(std::move(message));
  auto selected = peerManager->selectPeer(std::string(RavoLightPushCodec));
  // Without a peer for this codec the call ends before a request id is drawn, and observers hear
  // nothing.
  if (!selected) co_return lighpushErrorResult(505, "no suitable remote peers");
  Rc<RemotePeerInfo> peer = *selected;
  RAVO_INFO("publishToAny", (my_peer_id, shortLog(peerManager->sw->peerInfo->peerId)),
            (peer_id, shortLog(peer->peerId)), (msg_hash, hashText(pubSubTopic, message)),
            (sentTime, getNowInNanosecondTime()));
  // The topic is copied, not moved, because `pushAndTell` needs it again on the next line.
  LightpushRequest request{generateRequestId(*rng), ok(pubSubTopic), std::move(message)};
  auto pushing = pushAndTell(pubSubTopic, std::move(request), peer->peerId, peer, {});
  auto result = co_await pushing;
  co_return result;
}

Future<PushResult> RavoLightPushClient::publishWithConn(PubsubTopic pubSubTopic,
                                                        RavoMessage message, Rc<Connection> conn,
                                                        PeerId destPeer) {
  Rc<RavoLightPushClient> self(this);
  RAVO_INFO("publishWithConn", (my_peer_id, shortLog(peerManager->sw->peerInfo->peerId)),
            (peer_id, shortLog(destPeer)), (msg_hash, hashText(pubSubTopic, message)),
            (sentTime, getNowInNanosecondTime()));
  LightpushRequest request{generateRequestId(*rng), ok(pubSubTopic), std::move(message)};
  // The peer info is left empty because the caller brings the connection; `destPeer` serves the
  // log, and dialing only if `conn` is null.
  auto pushing = pushAndTell(pubSubTopic, std::move(request), destPeer, {}, std::move(conn));
  auto result = co_await pushing;
  co_return result;
}

}  // namespace ravo
