/*
 * Sends filter requests to a service peer and hands the messages that peer pushes back to the
 * registered handlers. The public calls build a request with a new id and go through
 * `sendSubscribeRequest`, which dials, exchanges one request for one answer and turns failures
 * into error results. It shares `servicePeers_` with `handlePushStream`: the request path admits
 * and withdraws peers, and the push path closes streams of peers outside the set. Each decoded
 * push starts one task per handler in `handlers_`, which `stop` cancels before it stops the
 * protocol.
 */
#include "ravo/ravo_filter_v2/client.h"

#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "libp2p/utility.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/utils/requests.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "ravo/ravo_filter_v2/protocol_metrics.h"
#include "ravo/ravo_filter_v2/rpc_codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo filter client");

Rc<RavoFilterClient> RavoFilterClient::create(Rc<PeerManager> peerManager, HmacDrbgRef rng) {
  auto c = makeRc<RavoFilterClient>();
  c->peerManager = std::move(peerManager);
  c->rng = std::move(rng);
  c->initProtocolHandler();
  return c;
}

void RavoFilterClient::initProtocolHandler() {
  // Unowned: the switch holds the protocol while it runs the handler, and
  // `handlePushStream` takes its own reference before it first suspends.
  setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
    return handlePushStream(std::move(conn), std::move(proto));
  });
  setCodec(std::string(RavoFilterPushCodec));
}

void RavoFilterClient::registerPushHandler(FilterPushHandler handler) {
  pushHandlers.push_back(std::move(handler));
}

void RavoFilterClient::addSubscrObserver(Rc<SubscriptionObserver> observer) {
  subscrObservers.push_back(std::move(observer));
}

// ---- requests ----

Future<FilterSubscribeResult> RavoFilterClient::sendSubscribeRequest(
    Rc<RemotePeerInfo> servicePeer, FilterSubscribeRequest request) {
  // Keeps the client alive across the waits below, as the caller may drop its own reference
  // meanwhile.
  Rc<RavoFilterClient> self(this);
  RAVO_TRACE("Sending filter subscribe request", (peerId, shortLog(servicePeer->peerId)),
             (filterSubscribeRequest, request));
  auto count = [](std::string_view label) { incCounter(filterErrors(), {label}); };
  auto dial = peerManager->dialPeer(servicePeer, std::string(RavoFilterSubscribeCodec),
                                    DefaultDialTimeout, "api");
  // Waits without rethrowing, so that cancellation and failure can both be read from the future
  // and become a BAD_RESPONSE result.
  co_await awaitFinished(dial);
  if (!dial.completed()) {
    std::string m = dial.cancelled() ? "Future operation cancelled!" : errorMsg(dial.error());
    std::string e = "failed to dialPeer: " + m;
    RAVO_TRACE("failed to dialPeer", (error, m));
    count(e);
    co_return err(badResponse(std::move(e)));
  }
  // A dial that completes without a connection is told apart from one that throws: it gives
  // PEER_DIAL_FAILURE with the address, where a throw gives BAD_RESPONSE.
  if (!dial.value()) {
    RAVO_TRACE("Failed to dial filter service peer", (servicePeer, toString(*servicePeer)));
    count("dial_failure");
    co_return err(peerDialFailure(toString(*servicePeer)));
  }
  Rc<Connection> conn = *dial.value();
  // The insert must come before the exchange: `handlePushStream` looks in the set when a stream
  // opens, and would close one that arrives ahead of the answer. A failed exchange leaves the peer
  // in, since a lost answer does not show that the service refused.
  if (request.filterSubscribeType == FilterSubscribeType::SUBSCRIBE)
    servicePeers_.insert(servicePeer->peerId);

  FilterSubscribeResult result = ok();
  auto exchanging =
      exchangeRequest(conn, encode(request).buffer, MaxFilterResponseSize, replyTimeout);
  co_await awaitFinished(exchanging);
  if (!exchanging.completed() || exchanging.value().isErr()) {
    // These defaults describe a future that did not complete. A completed one overwrites them from
    // its failure, so a failed write reads "exception in ravo_filter_v2 client writeLP: ...".
    std::string step = "readLp";
    std::string m = "Future operation cancelled!";
    bool timedOut = false;
    if (exchanging.completed()) {
      const ExchangeFailure& failure = exchanging.value().error();
      if (failure.step == ExchangeStep::Write) step = "writeLP";
      m = errorMsg(failure.error);
      timedOut = failure.timedOut();
    }
    std::string e = "exception in ravo_filter_v2 client " + step + ": " + m;
    RAVO_TRACE("exception in ravo_filter_v2 client exchange", (step, step), (error, m));
    // `timeouts_` does its own counting, so a timeout is not counted a second time under the
    // message text.
    if (timedOut)
      timeouts_.note(servicePeer->peerId, replyTimeout);
    else
      count(e);
    result = err(badResponse(std::move(e)));
  } else if (auto response = decodeFilterSubscribeResponse(exchanging.value().value());
             response.isErr()) {
    RAVO_TRACE("Failed to decode filter subscribe response", (servicePeer, toString(*servicePeer)));
    count("decode_rpc_failure");
    result = err(badResponse("decode_rpc_failure"));
  } else if (const auto& res = response.value();
             res.statusCode != 429 && res.requestId != request.requestId) {
    // A 429 skips the id check because `RavoFilter` builds that refusal without the request and
    // gives it the id "N/A". For a request "abc", the answer {"N/A", 429} goes on to the status
    // branch, while {"xyz", 200} ends here.
    RAVO_TRACE("Filter subscribe response requestId mismatch",
               (servicePeer, toString(*servicePeer)), (response, res));
    count("request_id_mismatch");
    result = err(badResponse("request_id_mismatch"));
  } else if (res.statusCode != 200) {
    RAVO_TRACE("Filter subscribe error response", (servicePeer, toString(*servicePeer)),
               (response, res));
    count("error_response");
    // A 404 without a description becomes "NOT_FOUND: filter subscribe error"; a code without a
    // kind of its own, such as 500, becomes UNKNOWN and loses its text.
    result = err(parseFilterSubscribeError(res.statusCode,
                                           res.statusDesc.value_or("filter subscribe error")));
  }
  // Only an accepted UNSUBSCRIBE_ALL withdraws the peer. After a failed one the service may still
  // push, and after a plain UNSUBSCRIBE other criteria may remain there.
  if (result.isOk() && request.filterSubscribeType == FilterSubscribeType::UNSUBSCRIBE_ALL)
    servicePeers_.erase(servicePeer->peerId);
  co_return result;
}

namespace {
// Draws an id from the generator for each request; `sendSubscribeRequest` compares it with the
// answer's.
FilterSubscribeRequest makeRequest(HmacDrbgContext& rng, FilterSubscribeType type,
                                   std::optional<PubsubTopic> topic,
                                   std::vector<ContentTopic> contentTopics) {
  return FilterSubscribeRequest{generateRequestId(rng), type, std::move(topic),
                                std::move(contentTopics)};
}
}  // namespace

Future<FilterSubscribeResult> RavoFilterClient::ping(Rc<RemotePeerInfo> servicePeer) {
  RAVO_DEBUG("sending ping", (servicePeer, shortLog(std::string_view(toString(*servicePeer)))));
  return sendSubscribeRequest(servicePeer,
                              makeRequest(*rng, FilterSubscribeType::SUBSCRIBER_PING, {}, {}));
}

Future<FilterSubscribeResult> RavoFilterClient::subscribe(Rc<RemotePeerInfo> servicePeer,
                                                          PubsubTopic pubsubTopic,
                                                          std::vector<ContentTopic> contentTopics) {
  Rc<RavoFilterClient> self(this);
  // Both topic arguments are copied into the request, not moved, because the observers need them
  // after the answer.
  auto sent = sendSubscribeRequest(
      servicePeer, makeRequest(*rng, FilterSubscribeType::SUBSCRIBE, pubsubTopic, contentTopics));
  FilterSubscribeResult result = co_await sent;
  if (result.isOk()) {
    // Indexing up to a count taken beforehand keeps the loop valid when an observer registers
    // another one and the vector grows.
    const size_t n = subscrObservers.size();
    for (size_t i = 0; i < n; ++i) subscrObservers[i]->onSubscribe(pubsubTopic, contentTopics);
  }
  co_return result;
}

Future<FilterSubscribeResult> RavoFilterClient::unsubscribe(
    Rc<RemotePeerInfo> servicePeer, PubsubTopic pubsubTopic,
    std::vector<ContentTopic> contentTopics) {
  Rc<RavoFilterClient> self(this);
  auto sent = sendSubscribeRequest(
      servicePeer, makeRequest(*rng, FilterSubscribeType::UNSUBSCRIBE, pubsubTopic, contentTopics));
  FilterSubscribeResult result = co_await sent;
  if (result.isOk()) {
    const size_t n = subscrObservers.size();
    for (size_t i = 0; i < n; ++i) subscrObservers[i]->onUnsubscribe(pubsubTopic, contentTopics);
  }
  co_return result;
}

// Success withdraws the peer inside `sendSubscribeRequest`; the observers are called only by
// `subscribe` and `unsubscribe`.
Future<FilterSubscribeResult> RavoFilterClient::unsubscribeAll(Rc<RemotePeerInfo> servicePeer) {
  return sendSubscribeRequest(servicePeer,
                              makeRequest(*rng, FilterSubscribeType::UNSUBSCRIBE_ALL, {}, {}));
}

// ---- pushes ----

Future<void, Raises<>> RavoFilterClient::runHandler(size_t index, PubsubTopic pubsubTopic,
                                                    RavoMessage message) {
  Rc<RavoFilterClient> self(this);
  Future<void> run;
  // A handler may also throw before it returns its future.
  try {
    run = pushHandlers[index](std::move(pubsubTopic), std::move(message));
  } catch (...) {
    RAVO_ERROR("filter push handler failed", (error, errorMsg(std::current_exception())));
    co_return;
  }
  // A handler's failure ends here as a log line, so it disturbs neither the other handlers nor the
  // stream that brought the message.
  co_await awaitFinished(run);
  if (!run.completed())
    RAVO_ERROR("filter push handler failed",
               (error, run.cancelled() ? std::string("cancelled") : errorMsg(run.error())));
}

Future<void> RavoFilterClient::handlePushStream(Rc<Connection> conn, std::string) {
  Rc<RavoFilterClient> self(this);
  const PeerId peer = conn->peerId;
  if (!servicePeers_.contains(peer)) {
    RAVO_DEBUG("push from peer without subscription", (peerId, shortLog(peer)));
    co_await conn->close();
    co_return;
  }
  while (!conn->atEof()) {
    // One stream can carry many pushes, each a length-prefixed frame of at most
    // `MaxFilterPushSize` bytes. The first failed read or undecodable frame ends the loop.
    auto read = conn->readLp(MaxFilterPushSize);
    co_await awaitFinished(read);
    if (!read.completed()) {
      RAVO_ERROR("error while reading conn",
                 (error, read.cancelled() ? std::string("Future operation cancelled!")
                                          : errorMsg(read.error())));
      co_return;
    }
    auto push = decodeMessagePush(read.value());
    if (push.isErr()) {
      RAVO_ERROR("Failed to decode message push", (peerId, shortLog(peer)),
                 (error, toString(push.error())));
      incCounter(filterErrors(), {"decode_rpc_failure"});
      co_return;
    }
    const MessagePush& p = push.value();
    RAVO_DEBUG("Received message push", (peerId, shortLog(peer)),
               (msg_hash, to0xHex(computeMessageHash(p.pubsubTopic, p.ravoMessage))),
               (payload, shortLog(ByteView(p.ravoMessage.payload))), (pubsubTopic, p.pubsubTopic),
               (content_topic, p.ravoMessage.contentTopic), (conn, shortLog(conn.get())));
    // The handlers are not awaited, so the next frame is read while they run. `runHandler` takes
    // its arguments by value because `push` dies with this iteration and the tasks may not.
    const size_t n = pushHandlers.size();
    for (size_t i = 0; i < n; ++i) handlers_.add(runHandler(i, p.pubsubTopic, p.ravoMessage));
  }
}

Future<void, Raises<>> RavoFilterClient::stop() {
  Rc<RavoFilterClient> self(this);
  co_await handlers_.cancelAndWaitAll();
  co_await LPProtocol::stop();
}

// ---- the node's factories ----

void addFilterFactories(ProtocolFactories& factories, int64_t maxMessageSize) {
  // The limit is captured by value, since the factory is called after this function has returned.
  factories.filter = [maxMessageSize](Rc<PeerManager> pm, Duration subscriptionTimeout,
                                      uint32_t maxPeers, uint32_t maxCriteria, Duration cacheTTL,
                                      Opt<RateLimitSetting> setting) {
    auto service = RavoFilter::create(std::move(pm), subscriptionTimeout, maxPeers, maxCriteria,
                                      cacheTTL, limiterSetting(setting));
    // `create` takes no topic bound, so it is set on the finished service; `checkRequest` then
    // refuses longer topics.
    service->maxTopicBytes = maxMessageSize;
    return Rc<RavoFilterPort>(service);
  };
  factories.filterClient = [](Rc<PeerManager> pm, HmacDrbgRef rng) {
    return Rc<RavoFilterClientPort>(RavoFilterClient::create(std::move(pm), std::move(rng)));
  };
}

}  // namespace ravo
