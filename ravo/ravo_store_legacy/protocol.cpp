/*
 * Serves legacy history queries: it wires the service into the shared request and reply exchange,
 * and turns each request frame into a framed reply. `init` sets the fields and then mounts the
 * steps. For each stream the rate limiter is asked first; an admitted request goes through
 * `answer` to `handleLegacyQueryRequest`, which decodes it, waits for a turn, calls the installed
 * handler and encodes the outcome. `selfRequest` takes its turn from the same `queryTurns` but
 * skips the wire format. The steps and the query path share the prebuilt `rejection_` frame.
 */
#include "ravo/ravo_store_legacy/protocol.h"

#include "foundation/quillspire/log.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store_legacy/protocol_metrics.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"
#include "ravo/ravo_store_legacy/self_req_handler.h"

namespace ravo::legacy_store {

RAVO_LOG_TOPICS("ravo legacy store");

namespace {

// The reply of no bytes, framed: a request that did not decode, or held no
// query.
Bytes emptyFrame() {
  return Bytes{0};
}

// What a decoded query holds while it waits for its turn.
int64_t heldBytes(const HistoryQuery& q) {
  // `sizeof q` covers the fixed part, digest included; the text is added on top. Two content
  // topics of 20 characters add 2 * `sizeof t` + 40.
  int64_t n = static_cast<int64_t>(sizeof q + q.requestId.size());
  if (q.pubsubTopic.isOk()) n += static_cast<int64_t>(q.pubsubTopic.value().size());
  if (q.cursor.isOk()) n += static_cast<int64_t>(q.cursor.value().pubsubTopic.size());
  for (const auto& t : q.contentTopics) n += static_cast<int64_t>(sizeof t + t.size());
  return n;
}

}  // namespace

Rc<RavoStore> RavoStore::init(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                              HistoryQueryHandler handler, Opt<RateLimitSetting> setting,
                              int64_t maxMessageSize) {
  // Checked up front, since calling an empty `std::function` would otherwise throw only when the
  // first query arrives.
  if (!handler) raiseDefect("Defect", "history query handler is nil");
  auto store = makeRc<RavoStore>();
  store->maxMessageSize_ = maxMessageSize;
  store->peerManager = std::move(peerManager);
  store->rng = std::move(rng);
  store->queryHandler = std::move(handler);
  store->setting_ = limiterSetting(setting);
  store->requestRateLimiter = newRequestRateLimiter(store->setting_);
  // Has to come after `maxMessageSize_` is set, because the reply room is computed from it during
  // this call. The limiter and the handler are read later, through `this`.
  store->initProtocolHandler();
  setServiceLimitMetric(RavoLegacyStoreCodec, store->setting_);
  return store;
}

void RavoStore::initProtocolHandler() {
  RequestReplySteps steps;
  steps.codec = std::string(RavoLegacyStoreCodec);
  steps.maxRequestBytes = MaxLegacyStoreRequestSize;
  steps.largeReplyRoom = storePageRoom(maxMessageSize_);
  steps.countBytesIn = true;
  steps.countBytesOut = true;
  // The steps capture a bare `this` and so hold no reference: the service has to outlive them.
  steps.admit = [this](const Connection& conn) {
    return requestRateLimiter.checkUsage(RavoLegacyStoreCodec, conn);
  };
  // Encoded once and copied for each refusal. The id is "N/A" because a peer over its rate is
  // refused before its request is read, so no id is known.
  HistoryResponseRPC rejected;
  rejected.error = toRPC(HistoryError{ErrorCode::TOO_MANY_REQUESTS, {}, {}});
  rejection_ = encodeFrame("N/A", rejected);
  steps.refuse = [this](const PeerId& peer) {
    RAVO_DEBUG("Legacy store query request rejected due rate limit exceeded",
               (peerId, shortLog(peer)), (limit, limitText(setting_)));
    return Reply{rejection_, {}, true};
  };
  steps.readFailed = [](const PeerId&, const std::string& error) -> Opt<Reply> {
    RAVO_ERROR("Connection read error", (error, error));
    return none();
  };
  steps.handleLarge = [this](RequestSource from, Bytes raw, Rc<ReplyBuild> room) {
    return answer(std::move(from.peer), std::move(from.address), std::move(raw), std::move(room));
  };
  steps.handlingFailed = [](const PeerId& peer, const std::string& error) -> Opt<Reply> {
    RAVO_ERROR("legacy store query handler failed", (remote_peer_id, shortLog(peer)),
               (error, error));
    return none();
  };
  steps.sent = [](const PeerId&, const Result<void, std::string>& sent) {
    if (sent.isErr()) RAVO_ERROR("Connection write error", (error, sent.error()));
  };
  serveRequestsWith(std::move(steps));
  codecs = {std::string(RavoLegacyStoreCodec)};
}

Future<Result<HistoryResponse, std::string>> RavoStore::selfRequest(HistoryQuery query) {
  Rc<RavoStore> self(this);
  // The turn is a local, so it lives until the handler's answer is in.
  StoreQueryTurn turn = co_await queryTurns->takeOwn();
  co_return co_await handleSelfStoreRequest(self, std::move(query));
}

Future<Opt<Reply>> RavoStore::answer(PeerId requestor, std::string source, Bytes raw,
                                     Rc<ReplyBuild> room) {
  Rc<RavoStore> self(this);
  auto handling = handleLegacyQueryRequest(std::move(requestor), std::move(source), std::move(raw),
                                           std::move(room));
  // Decoded or not, each request passes through this one timing wrapper, which awaits the framed
  // reply and its request id.
  co_return co_await timedStoreReply(std::move(handling), legacyStoreTimeSeconds(), ravoLogTopics);
}

Future<Opt<std::pair<Bytes, std::string>>> RavoStore::handleLegacyQueryRequest(
    PeerId requestor, std::string source, Bytes raw, Rc<ReplyBuild> room) {
  Rc<RavoStore> self(this);
  auto decoded = decodeHistoryRPC(raw);
  // Gives the frame's memory back before the wait for a turn; `clear` would keep the capacity.
  // Nothing below reads `raw`.
  Bytes().swap(raw);
  if (decoded.isErr()) {
    RAVO_ERROR("failed to decode rpc", (peerId, shortLog(requestor)),
               (error, genericText(decoded.error())));
    incCounter(legacyStoreErrors(), {"decode_rpc_failure_legacy"});
    co_return ok(std::pair{emptyFrame(), std::string("failed to decode rpc")});
  }
  HistoryRPC rpc = std::move(decoded.value());
  // A copy, as `rpc` is emptied below while the id is still needed for the logs and the reply.
  const std::string requestId = rpc.requestId;
  if (!rpc.query.isOk()) {
    RAVO_ERROR("empty query rpc", (peerId, shortLog(requestor)), (requestId, requestId));
    incCounter(legacyStoreErrors(), {"empty_rpc_query_failure_legacy"});
    co_return ok(std::pair{emptyFrame(), std::string("empty query rpc")});
  }
  HistoryQuery query = toAPI(rpc.query.value());
  query.requestId = requestId;
  // The query now lives in `query` alone, so a waiting request is not held twice.
  rpc = HistoryRPC{};
  // Counted before the turn is asked for, so queries refused a turn are included; undecodable and
  // query-less requests are not.
  incCounter(legacyStoreQueries());
  // Refused, it is logged once per address by the turns.
  StoreQueryTurn turn = co_await queryTurns->take(std::move(source), heldBytes(query),
                                                  std::string(RavoLegacyStoreCodec));
  if (!turn.held()) co_return ok(std::pair{rejection_, std::string("N/A")});
  RAVO_INFO("received history query", (peerId, shortLog(requestor)), (requestId, requestId),
            (query, query));
  Opt<HistoryResult> result;
  std::string raised;
  // Covers both the handler's own call and the wait for its future. An exception that is not a
  // `CatchableError` leaves the coroutine without a reply.
  try {
    auto handled = queryHandler(std::move(query));
    result = some(co_await std::move(handled));
  } catch (const CatchableError& e) {
    raised = e.what();
  }
  // Released before the reply is encoded, so the next waiting query need not wait for that.
  turn.release();
  if (!result.isOk()) {
    RAVO_ERROR("history query failed", (peerId, shortLog(requestor)), (requestId, requestId),
               (error, raised));
    HistoryResponseRPC failed;
    // UNKNOWN has no wire value of its own, so `toRPC` sends INVALID_CURSOR and a legacy client
    // sees BAD_REQUEST with "invalid cursor". The real reason stays in the log line above.
    failed.error = toRPC(HistoryError{ErrorCode::UNKNOWN, {}, {}});
    co_return ok(std::pair{encodeFrame(requestId, std::move(failed)), requestId});
  }
  if (result.value().isErr()) {
    RAVO_ERROR("history query failed", (peerId, shortLog(requestor)), (requestId, requestId),
               (error, LoggedHistoryError{result.value().error()}));
    // This takes the copying overload, which is cheap here because an error holds no messages.
    co_return ok(std::pair{encodeFrame(requestId, toRPC(result.value())), requestId});
  }
  HistoryResponseRPC response = toRPC(std::move(result.value()));
  // The page was built on the archive's reader within the exchange's room;
  // the room is what it holds from now on.
  if (room && !room->hold(static_cast<int64_t>(frameBound(requestId, response)))) co_return none();
  // The message count is read here because the next statement moves the page into the encoder.
  RAVO_INFO("sending history response", (peerId, shortLog(requestor)), (requestId, requestId),
            (messages, response.messages.size()));
  co_return ok(std::pair{encodeFrame(requestId, std::move(response)), requestId});
}

}  // namespace ravo::legacy_store
