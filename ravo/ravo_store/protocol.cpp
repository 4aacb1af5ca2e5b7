#include "ravo/ravo_store/protocol.h"

#include <chrono>

#include "foundation/quillspire/log.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/ravo_store/protocol_metrics.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store/self_req_handler.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo store");

namespace {

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string requestText(const StoreQueryRequest& r) {
  auto opt = [](const auto& o, auto render) -> std::string {
    return o.isOk() ? "some(" + render(o.value()) + ")" : std::string("none");
  };
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  auto num = [](auto v) { return std::to_string(v); };
  auto hash = [](const RavoMessageHash& h) { return to0xHex(h); };
  std::string topics, hashes;
  for (const auto& t : r.contentTopics) topics += (topics.empty() ? "" : ", ") + quoted(t);
  for (const auto& h : r.messageHashes) hashes += (hashes.empty() ? "" : ", ") + hash(h);
  return "(requestId: " + quoted(r.requestId) +
         ", includeData: " + (r.includeData ? "true" : "false") +
         ", pubsubTopic: " + opt(r.pubsubTopic, quoted) + ", contentTopics: @[" + topics +
         "], startTime: " + opt(r.startTime, num) + ", endTime: " + opt(r.endTime, num) +
         ", messageHashes: @[" + hashes + "], paginationCursor: " + opt(r.paginationCursor, hash) +
         ", paginationForward: " + std::string(enumName(r.paginationForward)) +
         ", paginationLimit: " + opt(r.paginationLimit, num) + ")";
}

}  // namespace

Rc<RavoStore> RavoStore::init(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                              StoreQueryRequestHandler handler, Opt<RateLimitSetting> setting,
                              int64_t maxMessageSize) {
  if (!handler) raiseDefect("Defect", "history query handler is nil");
  auto store = makeRc<RavoStore>();
  store->maxMessageSize_ = maxMessageSize;
  store->peerManager = std::move(peerManager);
  store->rng = std::move(rng);
  store->requestHandler = std::move(handler);
  store->setting_ = limiterSetting(setting);
  store->requestRateLimiter = newRequestRateLimiter(store->setting_);
  store->initProtocolHandler();
  setServiceLimitMetric(RavoStoreCodec, store->setting_);
  return store;
}

void RavoStore::initProtocolHandler() {
  StoreQueryResponse rejected;
  rejected.requestId = "N/A";
  rejected.statusCode = static_cast<uint32_t>(ErrorCode::TOO_MANY_REQUESTS);
  rejected.statusDesc = "TOO_MANY_REQUESTS";
  RequestReplySteps steps;
  steps.codec = std::string(RavoStoreCodec);
  steps.maxRequestBytes = MaxRpcRequestSize;
  steps.maxReplyBytes = maxStoreResponseSize(maxMessageSize_);
  steps.countBytesIn = true;
  steps.countBytesOut = true;
  steps.admit = [this](const Connection& conn) {
    return requestRateLimiter.checkUsage(RavoStoreCodec, conn);
  };
  steps.refuse = [this, rejection = encode(rejected).buffer](const PeerId& peer) {
    RAVO_DEBUG("store query request rejected due rate limit exceeded", (peerId, shortLog(peer)),
               (limit, limitText(setting_)));
    return Reply{rejection, {}};
  };
  steps.readFailed = [](const PeerId&, const std::string& error) -> Opt<Reply> {
    RAVO_ERROR("Connection read error", (error, error));
    return none();
  };
  steps.handle = [this](PeerId peer, Bytes raw) { return answer(std::move(peer), std::move(raw)); };
  steps.handlingFailed = [](const PeerId& peer, const std::string& error) -> Opt<Reply> {
    RAVO_ERROR("store query failed in handler", (remote_peer_id, shortLog(peer)), (error, error));
    return none();
  };
  steps.sent = [](const PeerId&, const Result<void, std::string>& sent) {
    if (sent.isErr()) RAVO_ERROR("Connection write error", (error, sent.error()));
  };
  serveRequestsWith(std::move(steps));
  codecs = {std::string(RavoStoreCodec)};
}

Future<Result<StoreQueryResponse, std::string>> RavoStore::selfRequest(StoreQueryRequest request) {
  return handleSelfStoreRequest(Rc<RavoStore>(this), std::move(request));
}

Future<Opt<Reply>> RavoStore::answer(PeerId requestor, Bytes raw) {
  Rc<RavoStore> self(this);
  auto handling = handleQueryRequest(std::move(requestor), std::move(raw));
  co_return co_await timedStoreReply(std::move(handling), storeTimeSeconds(), ravoLogTopics);
}

Future<Opt<Reply>> timedStoreReply(Future<std::pair<Bytes, std::string>> handling,
                                   Gauge& timeSeconds, TopicList ravoLogTopics) {
  const double queryStart = wallSeconds();
  auto answered = co_await handling;
  const double queryDuration = wallSeconds() - queryStart;
  setGauge(timeSeconds, {"query-db-time"}, queryDuration);
  const double writeStart = wallSeconds();
  auto sent = [logId = std::move(answered.second), queryDuration, writeStart, &timeSeconds,
               topics = ravoLogTopics](const Result<void, std::string>& sent) {
    const TopicList& ravoLogTopics = topics;
    if (sent.isErr()) {
      RAVO_ERROR("Connection write error", (error, sent.error()));
      return;
    }
    const double writeDuration = wallSeconds() - writeStart;
    setGauge(timeSeconds, {"send-store-resp-time"}, writeDuration);
    RAVO_DEBUG("after sending response", (requestId, logId), (queryDurationSecs, queryDuration),
               (writeStreamDurationSecs, writeDuration));
  };
  co_return ok(Reply{std::move(answered.first), std::move(sent)});
}

Future<std::pair<Bytes, std::string>> RavoStore::handleQueryRequest(PeerId requestor, Bytes raw) {
  StoreQueryResponse response;
  auto decoded = decodeStoreQueryRequest(raw);
  if (decoded.isErr()) {
    std::string text = genericText(decoded.error());
    RAVO_ERROR("failed to decode rpc", (peerId, shortLog(requestor)), (error, text));
    incCounter(storeErrors(), {"decode_rpc_failure"});
    response.statusCode = static_cast<uint32_t>(ErrorCode::BAD_REQUEST);
    response.statusDesc = "decoding rpc failed: " + text;
    co_return std::pair{encode(response).buffer, std::string("not_parsed_requestId")};
  }
  StoreQueryRequest request = std::move(decoded.value());
  std::string requestId = request.requestId;
  RAVO_INFO("received store query request", (peerId, shortLog(requestor)), (requestId, requestId),
            (request, requestText(request)));
  incCounter(storeQueries());
  StoreQueryResult result = co_await requestHandler(std::move(request));
  if (result.isErr()) {
    std::string text = toString(result.error());
    RAVO_ERROR("store query failed", (peerId, shortLog(requestor)), (requestId, requestId),
               (error, text));
    response.statusCode = static_cast<uint32_t>(result.error().kind);
    response.statusDesc = text;
    co_return std::pair{encode(response).buffer, std::string("not_parsed_requestId")};
  }
  response = std::move(result.value());
  response.requestId = requestId;
  response.statusCode = 200;
  response.statusDesc = "OK";
  RAVO_INFO("sending store query response", (peerId, shortLog(requestor)), (requestId, requestId),
            (messages, response.messages.size()));
  co_return std::pair{encode(response).buffer, requestId};
}

}  // namespace ravo
