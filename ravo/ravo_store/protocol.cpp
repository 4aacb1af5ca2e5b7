/*
 * Serves store queries from remote peers and from the node itself. For a remote request the steps
 * set in `initProtocolHandler` check the rate limit, then `answer` runs `handleQueryRequest` under
 * the timing of `timedStoreReply`: decode, wait for a turn, call the handler, release the turn,
 * encode the reply. A request refused by the rate limiter or by the turns gets the same prebuilt
 * rejection frame. `selfRequest` takes a turn from the same `queryTurns` but skips the wire steps.
 */
#include "ravo/ravo_store/protocol.h"

#include <algorithm>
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

// What the log keeps of a peer's text and of a list: its first bytes, its
// first entries, and how long it was.
constexpr size_t LoggedTextBytes = 100;
// Peers choose the length of these texts and lists, so both limits bound what one request can add
// to the log.
constexpr size_t LoggedEntries = 3;

// A text of 250 bytes becomes its first 100 followed by "... (250 bytes)". The cut counts bytes,
// so it may split a multi-byte character.
std::string loggedText(const std::string& s) {
  if (s.size() <= LoggedTextBytes) return s;
  return s.substr(0, LoggedTextBytes) + "... (" + std::to_string(s.size()) + " bytes)";
}

template <class List, class Render>
std::string loggedList(const List& list, Render render) {
  // A list of 5 entries shows the first 3 and then ", ... (5 in all)"; an empty one gives "@[]".
  std::string out = "@[";
  for (size_t i = 0; i < std::min(list.size(), LoggedEntries); ++i)
    out += (i == 0 ? "" : ", ") + render(list[i]);
  if (list.size() > LoggedEntries)
    out += ", ... (" + std::to_string(list.size()) + " in all)";
  return out + "]";
}

std::string requestText(const StoreQueryRequest& r) {
  auto opt = [](const auto& o, auto render) -> std::string {
    return o.isOk() ? "some(" + render(o.value()) + ")" : std::string("none");
  };
  auto quoted = [](const std::string& s) { return "\"" + loggedText(s) + "\""; };
  auto num = [](auto v) { return std::to_string(v); };
  auto hash = [](const RavoMessageHash& h) { return to0xHex(h); };
  return "(requestId: " + quoted(r.requestId) +
         ", includeData: " + (r.includeData ? "true" : "false") +
         ", pubsubTopic: " + opt(r.pubsubTopic, quoted) +
         ", contentTopics: " + loggedList(r.contentTopics, quoted) +
         ", startTime: " + opt(r.startTime, num) + ", endTime: " + opt(r.endTime, num) +
         ", messageHashes: " + loggedList(r.messageHashes, hash) +
         ", paginationCursor: " + opt(r.paginationCursor, hash) +
         ", paginationForward: " + std::string(enumName(r.paginationForward)) +
         ", paginationLimit: " + opt(r.paginationLimit, num) + ")";
}

// What a decoded request holds while it waits for its turn.
int64_t heldBytes(const StoreQueryRequest& r) {
  // `sizeof r` covers the fixed part, including the cursor and the string and vector objects
  // themselves; the lines below add what those hold outside it. Two content topics of 10 bytes add
  // twice the size of a string object plus 20. A new field of variable length must be added here,
  // or waiting requests are undercounted.
  int64_t n = static_cast<int64_t>(sizeof r + r.requestId.size());
  if (r.pubsubTopic.isOk()) n += static_cast<int64_t>(r.pubsubTopic.value().size());
  for (const auto& t : r.contentTopics) n += static_cast<int64_t>(sizeof t + t.size());
  return n + static_cast<int64_t>(r.messageHashes.size() * sizeof(RavoMessageHash));
}

}  // namespace

Rc<RavoStore> RavoStore::init(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                              StoreQueryRequestHandler handler, Opt<RateLimitSetting> setting,
                              int64_t maxMessageSize) {
  // Checked before anything is built: calling an empty `std::function` would otherwise throw only
  // when the first query arrives.
  if (!handler) raiseDefect("Defect", "history query handler is nil");
  auto store = makeRc<RavoStore>();
  store->maxMessageSize_ = maxMessageSize;
  store->peerManager = std::move(peerManager);
  store->rng = std::move(rng);
  store->requestHandler = std::move(handler);
  // The converted setting is kept because the limiter, the refusal's log line and the metric all
  // read it, and so agree.
  store->setting_ = limiterSetting(setting);
  store->requestRateLimiter = newRequestRateLimiter(store->setting_);
  // Must follow the assignments above: it reads `maxMessageSize_` for the reply room, and the
  // steps it installs use the limiter and the handler.
  store->initProtocolHandler();
  setServiceLimitMetric(RavoStoreCodec, store->setting_);
  return store;
}

void RavoStore::initProtocolHandler() {
  StoreQueryResponse rejected;
  rejected.requestId = "N/A";
  rejected.statusCode = static_cast<uint32_t>(ErrorCode::TOO_MANY_REQUESTS);
  rejected.statusDesc = "TOO_MANY_REQUESTS";
  // Encoded once and copied for each refusal, so refusing costs no encoding. The id is "N/A"
  // because the rate limiter refuses before a request is decoded.
  rejection_ = encodeFrame(std::move(rejected));
  RequestReplySteps steps;
  steps.codec = std::string(RavoStoreCodec);
  steps.maxRequestBytes = MaxRpcRequestSize;
  steps.largeReplyRoom = storePageRoom(maxMessageSize_);
  steps.countBytesIn = true;
  steps.countBytesOut = true;
  // This step and others below capture a plain `this`, which does not keep the store alive, so
  // they must not run once it is gone.
  steps.admit = [this](const Connection& conn) {
    return requestRateLimiter.checkUsage(RavoStoreCodec, conn);
  };
  steps.refuse = [this](const PeerId& peer) {
    RAVO_DEBUG("store query request rejected due rate limit exceeded", (peerId, shortLog(peer)),
               (limit, limitText(setting_)));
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
    RAVO_ERROR("store query failed in handler", (remote_peer_id, shortLog(peer)), (error, error));
    return none();
  };
  steps.sent = [](const PeerId&, const Result<void, std::string>& sent) {
    if (sent.isErr()) RAVO_ERROR("Connection write error", (error, sent.error()));
  };
  // The steps are moved away here, so each must be set before this call.
  serveRequestsWith(std::move(steps));
  codecs = {std::string(RavoStoreCodec)};
}

Future<Result<StoreQueryResponse, std::string>> RavoStore::selfRequest(StoreQueryRequest request) {
  Rc<RavoStore> self(this);
  // The turn is a local held until the coroutine ends, so it covers the whole of the node's own
  // query.
  StoreQueryTurn turn = co_await queryTurns->takeOwn();
  co_return co_await handleSelfStoreRequest(self, std::move(request));
}

Future<Opt<Reply>> RavoStore::answer(PeerId requestor, std::string source, Bytes raw,
                                     Rc<ReplyBuild> room) {
  Rc<RavoStore> self(this);
  auto handling =
      handleQueryRequest(std::move(requestor), std::move(source), std::move(raw), std::move(room));
  co_return co_await timedStoreReply(std::move(handling), storeTimeSeconds(), ravoLogTopics);
}

Future<Opt<Reply>> timedStoreReply(Future<Opt<std::pair<Bytes, std::string>>> handling,
                                   Gauge& timeSeconds, TopicList ravoLogTopics) {
  // The time measured can take in the wait for a turn and the building of the reply, not just the
  // query that the gauge's label names.
  const double queryStart = wallSeconds();
  auto built = co_await handling;
  // With nothing built there is nothing to send, and neither gauge is touched.
  if (built.isErr()) co_return none();
  auto answered = std::move(built.value());
  const double queryDuration = wallSeconds() - queryStart;
  setGauge(timeSeconds, {"query-db-time"}, queryDuration);
  const double writeStart = wallSeconds();
  // Called with the outcome of the write, when this coroutine's locals may be gone, so the id,
  // times and topics are held by value. The gauge is held by reference and must outlive the write.
  auto sent = [logId = std::move(answered.second), queryDuration, writeStart, &timeSeconds,
               topics = ravoLogTopics](const Result<void, std::string>& sent) {
    // The log macros take their topics from this name, so the local one makes the lines below use
    // the caller's topics.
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
  co_return ok(Reply{std::move(answered.first), std::move(sent), true});
}

Future<Opt<std::pair<Bytes, std::string>>> RavoStore::handleQueryRequest(PeerId requestor,
                                                                         std::string source,
                                                                         Bytes raw,
                                                                         Rc<ReplyBuild> room) {
  Rc<RavoStore> self(this);
  StoreQueryResponse response;
  auto decoded = decodeStoreQueryRequest(raw);
  // Swapping with an empty buffer frees the raw bytes now, where `clear` could keep the capacity;
  // otherwise they would stay allocated beside the decoded request through the wait and the query.
  Bytes().swap(raw);
  if (decoded.isErr()) {
    std::string text = genericText(decoded.error());
    RAVO_ERROR("failed to decode rpc", (peerId, shortLog(requestor)), (error, text));
    incCounter(storeErrors(), {"decode_rpc_failure"});
    // The reply is a 400 with the reason and an empty request id, since no id could be read.
    response.statusCode = static_cast<uint32_t>(ErrorCode::BAD_REQUEST);
    response.statusDesc = "decoding rpc failed: " + text;
    co_return ok(std::pair{encodeFrame(std::move(response)), std::string("not_parsed_requestId")});
  }
  StoreQueryRequest request = std::move(decoded.value());
  // Counted before the turn is asked for, so queries refused a turn are included, but undecodable
  // requests are not.
  incCounter(storeQueries());
  // Refused, it is logged once per address by the turns.
  StoreQueryTurn turn =
      co_await queryTurns->take(std::move(source), heldBytes(request), std::string(RavoStoreCodec));
  // The frame is the rate limiter's, so the peer reads "N/A" here too, although its request was
  // decoded.
  if (!turn.held()) co_return ok(std::pair{rejection_, std::string("N/A")});
  // Copied before the request is moved into the handler. The full id goes back in the reply; the
  // shortened one is only for the log.
  std::string requestId = request.requestId;
  const std::string loggedId = loggedText(requestId);
  RAVO_INFO("received store query request", (peerId, shortLog(requestor)), (requestId, loggedId),
            (request, requestText(request)));
  StoreQueryResult result = co_await requestHandler(std::move(request));
  // Released as soon as the handler is done, so the next query need not wait while this reply is
  // encoded and written.
  turn.release();
  if (result.isErr()) {
    std::string text = toString(result.error());
    RAVO_ERROR("store query failed", (peerId, shortLog(requestor)), (requestId, loggedId),
               (error, text));
    // The kind's value is the wire code: BAD_REQUEST with cause "x" is sent as 400 and
    // "BAD_REQUEST: x".
    response.statusCode = static_cast<uint32_t>(result.error().kind);
    response.statusDesc = text;
    co_return ok(std::pair{encodeFrame(std::move(response)), std::string("not_parsed_requestId")});
  }
  response = std::move(result.value());
  // The id and status are set here whatever the handler put in them, since the client takes any
  // status but 200 as a failure.
  response.requestId = requestId;
  response.statusCode = 200;
  response.statusDesc = "OK";
  // The page was built on the archive's reader within the exchange's room;
  // the room is what it holds from now on.
  if (room && !room->hold(static_cast<int64_t>(frameBound(response)))) co_return none();
  RAVO_INFO("sending store query response", (peerId, shortLog(requestor)), (requestId, loggedId),
            (messages, response.messages.size()));
  // Reached only if the room could hold the bound of the frame, or no room was given; otherwise
  // the query ends without a reply.
  co_return ok(std::pair{encodeFrame(std::move(response)), loggedId});
}

}  // namespace ravo
