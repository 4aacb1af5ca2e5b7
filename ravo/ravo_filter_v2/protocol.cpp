/*
 * Keeps filter subscriptions for remote peers and pushes matching messages to them. A request is
 * decoded in `answer` and dispatched by `handleSubscribeRequest`, which changes `subscriptions`;
 * `handleMessage` looks a message up in that table, leaves out peers that `pushable` rejects and
 * runs `pushToPeers`, which claims room and starts a `pushToPeer` for each peer left. `departed_`
 * links both halves: a missing connection or a failed stream opening enters a subscriber, and a
 * new request, connection or stream removes it. Fan-outs and the maintenance loop live in
 * `tasks_`, which `stop` cancels and awaits.
 */
#include "ravo/ravo_filter_v2/protocol.h"

#include <algorithm>
#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "libp2p/crypto/sha256.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/source_address.h"
#include "libp2p/utility.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_filter_v2/protocol_metrics.h"
#include "ravo/ravo_filter_v2/rpc_codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo filter");

namespace {

constexpr size_t MaxContentTopicsPerRequest = 100;

double secondsSince(Moment start) {
  return static_cast<double>(milliseconds(now() - start)) / 1000.0;
}

std::vector<std::string> shortIds(const std::vector<PeerId>& peers) {
  std::vector<std::string> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(shortLog(p));
  return out;
}

// The checks subscribe and unsubscribe share; the refusal is logged by the
// request's handler.
std::optional<FilterSubscribeError> checkRequest(const std::optional<PubsubTopic>& pubsubTopic,
                                                 const std::vector<ContentTopic>& contentTopics,
                                                 int64_t maxTopicBytes) {
  // This test has to come first, because `*pubsubTopic` is read further down.
  if (!pubsubTopic || contentTopics.empty())
    return badRequest("pubsubTopic and contentTopics must be specified");
  // A request with exactly 100 content topics passes; one with 101 is refused.
  if (contentTopics.size() > MaxContentTopicsPerRequest)
    return badRequest("exceeds maximum content topics: " +
                      std::to_string(MaxContentTopicsPerRequest));
  // The size is cast to the limit's signed type so that the comparison is not made unsigned. A
  // topic of exactly `maxTopicBytes` passes.
  auto tooLong = [&](const std::string& topic) {
    return static_cast<int64_t>(topic.size()) > maxTopicBytes;
  };
  // The pubsub topic is tested first, so when both kinds are too long the refusal names
  // "pubsubTopic".
  const char* which = tooLong(*pubsubTopic) ? "pubsubTopic"
                      : std::any_of(contentTopics.begin(), contentTopics.end(), tooLong)
                          ? "contentTopic"
                          : nullptr;
  if (which) {
    incCounter(filterErrors(), {"topic_too_long"});
    return badRequest(std::string(which) + " exceeds maximum length: " +
                      std::to_string(maxTopicBytes) + " bytes");
  }
  return std::nullopt;
}

size_t contentTopicBytes(const FilterSubscribeRequest& r) {
  size_t n = 0;
  for (const auto& c : r.contentTopics) n += c.size();
  return n;
}

}  // namespace

RavoFilter::RavoFilter(Duration subscriptionTimeout, uint32_t maxFilterPeers,
                       uint32_t maxFilterCriteriaPerPeer, Duration messageCacheTTL,
                       std::optional<RateLimitSetting> rateLimitSetting, FilterTimings timings,
                       MonoClock clock)
    : subscriptions(subscriptionTimeout, maxFilterPeers, maxFilterCriteriaPerPeer, clock),
      messageCache(messageCacheTTL, 0),
      peerRequestRateLimiter(std::move(rateLimitSetting)),
      timings_(timings),
      messageCacheTTL_(messageCacheTTL),
      clock_(std::move(clock)),
      pushedBytes_(counterSeries(serviceNetworkBytes(), {RavoFilterPushCodec, "out"})) {
  // Replaces the message cache made above with one of the default capacity, and sets up the two
  // room accounts.
  setPushLimits({});
}

// Builds new room accounts and an empty hash cache, so the counts held and the hashes seen until
// now are dropped; call it before any push is in flight. The two accounts share the same totals
// and differ in what a single share is for, one source address or one subscriber.
void RavoFilter::setPushLimits(const FilterPushLimits& l) {
  pushesByAddress_ = HeldRoom(RoomLimits{l.total, l.bytesTotal, l.perAddress, l.bytesPerAddress},
                              sourceAccount_, "filter_pushes");
  pushesBySubscriber_ =
      HeldRoom(RoomLimits{l.total, l.bytesTotal, l.perSubscriber, l.bytesPerSubscriber});
  messageCache = TimedCache<std::string>(messageCacheTTL_, l.pushedHashes);
}

Rc<RavoFilter> RavoFilter::create(Rc<PeerManager> peerManager, Duration subscriptionTimeout,
                                  uint32_t maxFilterPeers, uint32_t maxFilterCriteriaPerPeer,
                                  Duration messageCacheTTL,
                                  std::optional<RateLimitSetting> rateLimitSetting,
                                  FilterTimings timings, MonoClock clock) {
  auto f = makeRc<RavoFilter>(subscriptionTimeout, maxFilterPeers, maxFilterCriteriaPerPeer,
                              messageCacheTTL, rateLimitSetting, timings, std::move(clock));
  f->peerManager = std::move(peerManager);
  // The constructor knew no switch, so it built the address account without the switch's
  // `sourceAccount`. The limits are built again here to take it in.
  if (f->peerManager && f->peerManager->sw && f->peerManager->sw->sourceAccount) {
    f->sourceAccount_ = f->peerManager->sw->sourceAccount;
    f->setPushLimits({});
  }
  f->initProtocolHandler();
  setServiceLimitMetric(RavoFilterSubscribeCodec, rateLimitSetting);
  return f;
}

void RavoFilter::initProtocolHandler() {
  auto writeFailed = [](const PeerId& peer, const Result<void, std::string>& sent) {
    if (sent.isErr())
      RAVO_ERROR("failed to write stream in writeLp", (remote_peer_id, shortLog(peer)),
                 (error, sent.error()));
  };
  RequestReplySteps steps;
  steps.codec = std::string(RavoFilterSubscribeCodec);
  steps.maxRequestBytes = MaxFilterRequestSize;
  steps.countBytesIn = true;
  steps.admit = [this](const Connection& conn) {
    RAVO_DEBUG("filter subscribe request handler triggered", (peerId, shortLog(conn.peerId)),
               (conn, shortLog(&conn)));
    return peerRequestRateLimiter.checkUsage(RavoFilterSubscribeCodec, conn);
  };
  // The refusal is made from the peer id alone, with no request at hand, hence the fixed id "N/A".
  // `RavoFilterClient` leaves out its id comparison for 429.
  steps.refuse = [this](const PeerId& peer) {
    RAVO_DEBUG("filter request rejected due rate limit exceeded", (peerId, shortLog(peer)),
               (limit, limitText(peerRequestRateLimiter.setting())));
    return Reply{
        encode(FilterSubscribeResponse{"N/A", 429, std::string(FilterRateLimitText)}).buffer, {}};
  };
  steps.readFailed = [](const PeerId& peer, const std::string& error) -> Opt<Reply> {
    RAVO_ERROR("failed to read stream in readLp", (remote_peer_id, shortLog(peer)), (error, error));
    return none();
  };
  steps.handle = [this](PeerId peer, Bytes bytes) {
    // `answer` runs to its end without suspending, so its result is wrapped in a future that is
    // already complete.
    return Future<Opt<Reply>>::completedWith(answer(peer, bytes));
  };
  steps.sent = writeFailed;
  serveRequestsWith(std::move(steps));
  setCodec(std::string(RavoFilterSubscribeCodec));
}

// ---- requests ----

Opt<Reply> RavoFilter::answer(const PeerId& peer, const Bytes& bytes) {
  auto request = decodeFilterSubscribeRequest(bytes);
  if (request.isErr()) {
    RAVO_ERROR("failed to decode filter subscribe request", (peer_id, shortLog(peer)),
               (err, request.error()));
    incCounter(filterErrors(), {"decode_rpc_failure"});
    // No reply is sent, since without a decoded request there is no id to answer to. A request
    // that decodes but is refused does get a reply.
    return none();
  }
  auto response = handleSubscribeRequest(peer, request.value(), sourceOf(peer));
  RAVO_DEBUG("sending filter subscribe response", (peer_id, shortLog(peer)), (response, response));
  return ok(Reply{encode(response).buffer, {}});
}

std::string RavoFilter::sourceOf(const PeerId& peer) const {
  // The request came on a stream of one of the peer's connections, and every
  // connection of a peer id is its key holder's: whichever is picked, the
  // address is one that holder answers from.
  if (peerManager && peerManager->sw && peerManager->sw->connManager)
    if (auto muxer = peerManager->sw->connManager->selectMuxer(peer); muxer && muxer->connection)
      return sourceAddressOf(*muxer->connection);
  // Peers without a switch, muxer or connection to ask are all counted under this one source key.
  return std::string(NoIpSource);
}

void RavoFilter::logRefusal(const PeerId& peer, const std::string& source,
                            const FilterSubscribeRequest& request,
                            const FilterSubscribeError& error) {
  const std::string text = toString(error);
  // The key is the address and the error text, so changing peer ids behind one address brings no
  // new line, while a different error does. Without an address the peer id takes its place.
  if (!refusalsLogged_.first((source.empty() ? toString(peer) : source) + " " + text)) return;
  // The id and the topics are logged as sizes only, because their text is the sender's to choose.
  RAVO_INFO("refusing filter subscribe requests", (peerId, shortLog(peer)), (address, source),
            (type, enumName(request.filterSubscribeType)), (error, text),
            (requestIdBytes, request.requestId.size()),
            (pubsubTopicBytes, request.pubsubTopic ? request.pubsubTopic->size() : 0),
            (contentTopics, request.contentTopics.size()),
            (contentTopicBytes, contentTopicBytes(request)));
}

FilterSubscribeResponse RavoFilter::handleSubscribeRequest(const PeerId& peer,
                                                           const FilterSubscribeRequest& request,
                                                           const std::string& source) {
  RAVO_DEBUG("received filter subscribe request", (peerId, shortLog(peer)), (address, source),
             (type, enumName(request.filterSubscribeType)),
             (requestIdBytes, request.requestId.size()),
             (pubsubTopicBytes, request.pubsubTopic ? request.pubsubTopic->size() : 0),
             (contentTopics, request.contentTopics.size()),
             (contentTopicBytes, contentTopicBytes(request)));
  const std::string type(enumName(request.filterSubscribeType));
  incCounter(filterRequests(), {type});
  // Its request came on a connection of its own: a subscriber that had gone
  // is back.
  departed_.erase(peer);
  // Tested before the dispatch, so an over-long id changes no subscription. The answer says "N/A"
  // instead of echoing the id.
  if (request.requestId.size() > MaxFilterRequestIdBytes) {
    incCounter(filterErrors(), {"request_id_too_long"});
    auto error = badRequest(
        "requestId exceeds maximum length: " + std::to_string(MaxFilterRequestIdBytes) + " bytes");
    logRefusal(peer, source, request, error);
    return FilterSubscribeResponse{"N/A", static_cast<uint32_t>(error.kind), toString(error)};
  }
  const Moment start = now();
  FilterSubscribeResult result = ok();
  switch (request.filterSubscribeType) {
    case FilterSubscribeType::SUBSCRIBER_PING:
      result = pingSubscriber(peer);
      break;
    case FilterSubscribeType::SUBSCRIBE:
      result = subscribe(peer, request.pubsubTopic, request.contentTopics, source);
      break;
    case FilterSubscribeType::UNSUBSCRIBE:
      result = unsubscribe(peer, request.pubsubTopic, request.contentTopics);
      break;
    case FilterSubscribeType::UNSUBSCRIBE_ALL:
      result = unsubscribeAll(peer);
      break;
  }
  observeHistogram(filterRequestDuration(), {type}, secondsSince(start));
  if (result.isOk()) return FilterSubscribeResponse{request.requestId, 200, "OK"};
  logRefusal(peer, source, request, result.error());
  // The kind's number doubles as the status code: a ping from an unknown peer is answered with 404
  // and "NOT_FOUND: peer has no subscriptions".
  return FilterSubscribeResponse{request.requestId, static_cast<uint32_t>(result.error().kind),
                                 toString(result.error())};
}

FilterSubscribeResult RavoFilter::pingSubscriber(const PeerId& peer) {
  RAVO_DEBUG("pinging subscriber", (peerId, shortLog(peer)));
  // A ping from a subscriber also refreshes its subscription. Any other peer gets NOT_FOUND, from
  // which its client can tell that the service holds nothing for it.
  if (subscriptions.isSubscribed(peer)) {
    subscriptions.refreshSubscription(peer);
    return ok();
  }
  RAVO_DEBUG("pinging peer has no subscriptions", (peerId, shortLog(peer)));
  return err(notFound("peer has no subscriptions"));
}

FilterSubscribeResult RavoFilter::subscribe(const PeerId& peer,
                                            const std::optional<PubsubTopic>& pubsubTopic,
                                            const std::vector<ContentTopic>& contentTopics,
                                            const std::string& source) {
  // Once this has passed, `pubsubTopic` is known to hold a value and may be dereferenced below.
  if (auto bad = checkRequest(pubsubTopic, contentTopics, maxTopicBytes))
    return err(std::move(*bad));
  // One pubsub topic for all the criteria: the table keeps it once.
  const auto criteria = criteriaOf(*pubsubTopic, contentTopics);
  RAVO_DEBUG("subscribing peer to filter criteria", (peerId, shortLog(peer)),
             (criteria, criteria.size()));
  // A refusal by the table is a 503 and not a 400, because the request itself has passed its
  // checks.
  if (auto added = subscriptions.addCriteria(peer, criteria, source); added.isErr())
    return err(serviceUnavailable(added.error()));
  RAVO_DEBUG("correct subscription", (peerId, shortLog(peer)));
  return ok();
}

FilterSubscribeResult RavoFilter::unsubscribe(const PeerId& peer,
                                              const std::optional<PubsubTopic>& pubsubTopic,
                                              const std::vector<ContentTopic>& contentTopics) {
  if (auto bad = checkRequest(pubsubTopic, contentTopics, maxTopicBytes))
    return err(std::move(*bad));
  const auto criteria = criteriaOf(*pubsubTopic, contentTopics);
  RAVO_DEBUG("unsubscribing peer from filter criteria", (peerId, shortLog(peer)),
             (criteria, criteria.size()));
  // Whatever reason the table gives, the peer is told NOT_FOUND; the table's own text goes to the
  // debug log only.
  if (auto removed = subscriptions.removeCriteria(peer, criteria); removed.isErr()) {
    RAVO_DEBUG("failed to remove subscription", (error, removed.error()));
    return err(notFound("peer has no subscriptions"));
  }
  RAVO_DEBUG("correct unsubscription", (peerId, shortLog(peer)));
  return ok();
}

FilterSubscribeResult RavoFilter::unsubscribeAll(const PeerId& peer) {
  if (!subscriptions.isSubscribed(peer)) {
    RAVO_DEBUG("unsubscribing peer has no subscriptions", (peerId, shortLog(peer)));
    return err(notFound("peer has no subscriptions"));
  }
  RAVO_DEBUG("removing peer subscription", (peerId, shortLog(peer)));
  subscriptions.removePeer(peer);
  subscriptions.cleanUp();
  // This must follow the removal: it keeps the entries of peers still in the table, so run earlier
  // it would keep this one.
  forgetDeparted();
  return ok();
}

// ---- push ----

std::vector<FilterSubscriber> RavoFilter::subscribers() const {
  // The result is a copy, so a caller can hold it while the table changes.
  std::vector<FilterSubscriber> out;
  out.reserve(subscriptions.peersSubscribed().size());
  for (const auto& [peer, data] : subscriptions.peersSubscribed()) {
    FilterSubscriber s{peer, {}};
    for (auto& c : subscriptions.getPeerSubscriptions(peer))
      s.criteria.emplace_back(std::move(c.pubsubTopic), std::move(c.contentTopic));
    out.push_back(std::move(s));
  }
  return out;
}

void RavoFilter::logUnmatched(const PubsubTopic& pubsubTopic, const ContentTopic& contentTopic,
                              const std::string& msgHash) {
  // Hashing the pubsub topic's length first marks where one topic ends and the next begins: ("ab",
  // "c") and ("a", "bc") both join to "abc" but get different keys. The digest also keeps the key
  // at 32 bytes however long the content topic is.
  Sha256 key;
  const uint64_t pubsubBytes = pubsubTopic.size();
  key.update(ByteView(reinterpret_cast<const uint8_t*>(&pubsubBytes), sizeof pubsubBytes));
  key.update(byteView(pubsubTopic));
  key.update(byteView(contentTopic));
  const auto digest = key.finish();
  const auto at = OncePerPeerInWindow::Clock::now();
  // A pair of topics that already had its turn in the window returns here, before the line budget,
  // so repeats do not add to `unmatchedLeftOut_`.
  if (!unmatchedLogged_.first(std::string(digest.begin(), digest.end()), at)) return;
  // The budget's window starts with the first new pair after the last window ran out, not at fixed
  // times.
  if (at - unmatchedWindow_ >= FilterUnmatchedLogWindow) {
    unmatchedWindow_ = at;
    unmatchedLines_ = 0;
  }
  // Beyond the budget a new pair is only counted; the next line that is written reports the count
  // as `topicsLeftOut` and `std::exchange` sets it back to 0.
  if (unmatchedLines_ >= FilterUnmatchedLinesPerWindow) {
    ++unmatchedLeftOut_;
    return;
  }
  ++unmatchedLines_;
  constexpr size_t LoggedTopicBytes = 100;
  // A content topic of 250 bytes is logged as its first 100 with `contentTopicBytes` 250, so the
  // line stays short and still shows the true size.
  RAVO_ERROR("no subscribed peers found", (pubsubTopic, pubsubTopic),
             (contentTopic, contentTopic.substr(0, LoggedTopicBytes)),
             (contentTopicBytes, contentTopic.size()), (msg_hash, msgHash),
             (topicsLeftOut, std::exchange(unmatchedLeftOut_, 0)));
}

Future<void> RavoFilter::handleMessage(PubsubTopic pubsubTopic, RavoMessage message) {
  Rc<RavoFilter> self(this);
  const std::string msgHash = to0xHex(computeMessageHash(pubsubTopic, message));
  RAVO_DEBUG("handling message", (pubsubTopic, pubsubTopic), (msg_hash, msgHash));
  const Moment start = now();
  // Keeps a message that arrives during `stop` from adding a fan-out to the tasks being cancelled.
  // No `co_await` stands between this test and `tasks_.add` below, and none may be put there, or
  // the flag could change in between.
  if (stopping_) co_return;
  std::vector<PeerId> found = subscriptions.findSubscribedPeers(pubsubTopic, message.contentTopic);
  if (found.empty()) {
    logUnmatched(pubsubTopic, message.contentTopic, msgHash);
    co_return;
  }
  // Only the subscribers still there are pushed to, and named in the fan-out's
  // records; those gone were each told of once in their window.
  std::erase_if(found, [this](const PeerId& p) { return !pushable(p); });
  if (found.empty()) co_return;
  // Shared with the fan-out; the log statements render it only when they
  // pass the level.
  auto peers = std::make_shared<const std::vector<PeerId>>(std::move(found));
  // Copied before `message` is moved into the push, for the log lines after the wait.
  std::string contentTopic = message.contentTopic;
  auto fanout = pushToPeers(peers, MessagePush{std::move(message), pubsubTopic});
  // Held by `tasks_` as well, so that `stop` can cancel the fan-out while this method is waiting
  // for it.
  tasks_.add(fanout);
  auto inTime = withTimeout(fanout, timings_.pushTimeout);
  // True means that the fan-out ended within the limit; how the single pushes fared is not part of
  // it. Past the limit the fan-out is cancelled, and `pushToPeers` passes that on to its
  // unfinished pushes.
  const bool finished = co_await inTime;
  if (!finished) {
    RAVO_ERROR("timed out pushing message to peers", (pubsubTopic, pubsubTopic),
               (contentTopic, contentTopic), (msg_hash, msgHash), (numPeers, peers->size()),
               (target_peer_ids, shortIds(*peers)));
    incCounter(filterErrors(), {"push_timeout_failure"});
  } else {
    RAVO_NOTICE("pushed message succesfully to all subscribers", (pubsubTopic, pubsubTopic),
                (contentTopic, contentTopic), (msg_hash, msgHash), (numPeers, peers->size()),
                (target_peer_ids, shortIds(*peers)));
  }
  observeHistogram(filterHandleMessageDuration(), {}, secondsSince(start));
}

Future<void, Raises<>> RavoFilter::pushToPeers(std::shared_ptr<const std::vector<PeerId>> peers,
                                               MessagePush push) {
  Rc<RavoFilter> self(this);
  const std::string msgHash = to0xHex(computeMessageHash(push.pubsubTopic, push.ravoMessage));
  // The running total is compared before and after `put` to learn how many hashes it pushed out:
  // from 10 to 12 adds 2 to the metric.
  const uint64_t evicted = messageCache.evicted();
  const bool duplicate = messageCache.put(msgHash, clock_());
  if (messageCache.evicted() != evicted)
    incCounter(filterPushedHashesEvicted(), {},
               static_cast<double>(messageCache.evicted() - evicted));
  // The hash is stored before anything is sent. A second copy is therefore dropped even while the
  // first is still going out or after its pushes failed, for as long as the cache keeps the hash.
  if (duplicate) {
    RAVO_ERROR("duplicate message found, not-pushing message to subscribed peers",
               (pubsubTopic, push.pubsubTopic), (contentTopic, push.ravoMessage.contentTopic),
               (payload, shortLog(ByteView(push.ravoMessage.payload))),
               (target_peer_ids, shortIds(*peers)), (msg_hash, msgHash));
    co_return;
  }
  RAVO_NOTICE("pushing message to subscribed peers", (pubsubTopic, push.pubsubTopic),
              (contentTopic, push.ravoMessage.contentTopic),
              (payload, shortLog(ByteView(push.ravoMessage.payload))),
              (target_peer_ids, shortIds(*peers)), (msg_hash, msgHash));
  // Encoded once and shared by all the pushes; `pushToPeer` makes its own copy only when it
  // writes.
  auto bytes = std::make_shared<const Bytes>(encode(push).buffer);
  std::vector<Future<Result<void, std::string>, CancelOnly>> pushes;
  std::vector<FutureBaseRef> refs;
  pushes.reserve(peers->size());
  refs.reserve(peers->size());
  for (const auto& p : *peers) {
    // Room is claimed before the push starts, so pushes waiting for their turn count as much as
    // those being written. A subscriber without room misses this message and the others still get
    // it.
    auto room = pushRoom(p, static_cast<int64_t>(bytes->size()));
    if (!room) continue;
    // The claims move into the push, which holds them for as long as it runs.
    pushes.push_back(pushToPeer(p, bytes, std::move(*room)));
    refs.emplace_back(pushes.back());
  }
  auto all = allFutures(refs);
  // Only cancellation is looked at afterwards. A push that fails returns an error value, so it
  // neither ends the fan-out nor stops the other pushes.
  co_await awaitFinished(all);
  if (all.cancelled()) {
    // The limit, or the service's stop: no push outlives its fan-out.
    for (const auto& p : pushes)
      if (!p.finished()) co_await cancelAndWait(p);
    // Thrown only after the unfinished pushes have ended, so whoever awaits the fan-out sees it as
    // cancelled with nothing left running.
    throw CancelledError();
  }
}

std::optional<std::pair<HeldClaim, HeldClaim>> RavoFilter::pushRoom(const PeerId& peer, int64_t bytes) {
  const std::string source = sourceOf(peer);
  Rc<HeldShare> byAddress = pushesByAddress_.shareOf(source);
  Rc<HeldShare> bySubscriber = pushesBySubscriber_.shareOf(toString(peer));
  // Both accounts are asked before either claim is taken, so a push refused by one leaves nothing
  // held in the other. The address account bounds many peer ids behind one address, the subscriber
  // account a single slow peer.
  if (pushesByAddress_.fits(*byAddress, bytes) && pushesBySubscriber_.fits(*bySubscriber, bytes))
    return std::pair<HeldClaim, HeldClaim>(
        HeldClaim(pushesByAddress_, std::move(byAddress), bytes),
        HeldClaim(pushesBySubscriber_, std::move(bySubscriber), bytes));
  incCounter(filterErrors(), {"push_room_full"});
  if (pushRoomLogged_.first(toString(peer))) {
    const auto ofAddress = pushesByAddress_.of(source);
    const auto ofPeer = pushesBySubscriber_.of(toString(peer));
    RAVO_INFO("Not pushing to a subscriber whose pushes not yet taken fill their room",
              (peerId, shortLog(peer)), (address, source), (pushes, ofPeer.entries),
              (bytes, ofPeer.bytes), (addressPushes, ofAddress.entries),
              (addressBytes, ofAddress.bytes), (allPushes, pushesByAddress_.total().entries),
              (allBytes, pushesByAddress_.total().bytes));
  }
  return std::nullopt;
}

bool RavoFilter::connected(const PeerId& peer) const {
  // A service without a switch (the table's own tests) pushes as asked.
  if (!peerManager || !peerManager->sw || !peerManager->sw->connManager) return true;
  return static_cast<bool>(peerManager->sw->connManager->selectMuxer(peer));
}

std::optional<Oid> RavoFilter::connectionOf(const PeerId& peer) const {
  if (!peerManager || !peerManager->sw || !peerManager->sw->connManager) return std::nullopt;
  auto muxer = peerManager->sw->connManager->selectMuxer(peer);
  if (!muxer || !muxer->connection) return std::nullopt;
  return muxer->connection->oid;
}

// A subscriber that departed for lack of a connection is back with any connection, so callers also
// test `connected`. One whose stream failed is back only on another connection: if the failure was
// on connection 7, a peer still on 7 is not back and one on 9 is.
bool RavoFilter::isBack(const PeerId& peer, const Departed& departed) const {
  return departed.found == Departure::NoConnection || connectionOf(peer) != departed.on;
}

bool RavoFilter::pushable(const PeerId& peer) {
  auto it = departed_.find(peer);
  if (!connected(peer)) {
    // The first sight of a missing connection records the departure and may log it. An existing
    // entry is only changed to `NoConnection`, so that whatever connection comes next counts as a
    // return, even if the earlier entry was for a refused stream.
    if (it == departed_.end())
      depart(peer, {Departure::NoConnection, std::nullopt, clock_()},
             "peerId not found in connManager: " + toString(peer));
    else
      it->second.found = Departure::NoConnection;
    return false;
  }
  if (it == departed_.end()) return true;
  if (isBack(peer, it->second)) {
    departed_.erase(it);
    return true;
  }
  // Its connection is asked again once the pause has passed; it counts as
  // live once a push stream opens.
  return clock_() - it->second.asked >= FilterPushStreamRetry;
}

void RavoFilter::depart(const PeerId& peer, Departed departed, const std::string& error) {
  // A push can fail after its peer has unsubscribed; without this test it would put an entry back
  // for a peer that the table no longer holds.
  if (!subscriptions.peersSubscribed().contains(peer)) return;
  // A later failure overwrites the connection and time of the earlier one, which restarts the
  // retry pause.
  departed_.insert_or_assign(peer, departed);
  if (pushFailedLogged_.first(toString(peer)))
    RAVO_ERROR("pushToPeer failed", (peerId, shortLog(peer)), (address, sourceOf(peer)),
               (error, error));
}

void RavoFilter::forgetDeparted() {
  std::erase_if(departed_, [this](const auto& entry) {
    return !subscriptions.peersSubscribed().contains(entry.first);
  });
}

Future<Result<void, std::string>, CancelOnly> RavoFilter::pushToPeer(
    PeerId peer, std::shared_ptr<const Bytes> bytes, std::pair<HeldClaim, HeldClaim> room) {
  Rc<RavoFilter> self(this);
  ++pushesInFlight_;
  // Lowers the count however the coroutine ends, including by the exception of a cancellation.
  struct Done {
    size_t& n;
    ~Done() { --n; }
  } done{pushesInFlight_};
  RAVO_DEBUG("pushing message to subscribed peer", (peerId, shortLog(peer)));
  // Pushes to one peer take turns at opening the stream and queuing their frame. The entry exists
  // while at least one push to the peer is counted in it.
  StreamTurns& turns = streamTurns_[peer];
  ++turns.pushes;
  // Copied: the table may move its entries while this push waits.
  const Rc<AsyncLock> lock = turns.lock;
  // Noted before the wait, to notice when a push ahead in the line fails to open the stream. If
  // three pushes start at 0 and the first fails, the count becomes 1; the other two see 1 against
  // their 0 and give up without repeating the attempt.
  const uint64_t failedBefore = turns.failed;
  // The last push to leave removes the entry. It is looked up again because `turns` may no longer
  // be valid after a wait. Declared before `turn`, this is destroyed after it, so the lock is
  // released first.
  struct Leave {
    RavoFilter& f;
    const PeerId& peer;
    ~Leave() {
      auto it = f.streamTurns_.find(peer);
      if (--it->second.pushes == 0) f.streamTurns_.erase(it);
    }
  } leave{*this, peer};
  co_await lock->acquire();
  // Made only once the lock is held: a push cancelled while waiting still leaves through `Leave`,
  // but has no lock to release. `end` empties the pointer, which keeps the destructor from
  // releasing a second time.
  struct Turn {
    AsyncLock* lock;
    void end() { std::exchange(lock, nullptr)->release(); }
    ~Turn() {
      if (lock) lock->release();
    }
  } turn{lock.get()};
  // `at` finds the entry because this push is itself still counted in it.
  if (streamTurns_.at(peer).failed != failedBefore)
    co_return err("pushToPeer failed: the push stream opening it waited for failed");
  // Time and connection are taken before the attempt. If the peer reconnects while the opening is
  // awaited, `isBack` then sees a connection different from `on` and lets pushes through at once.
  const Moment asked = clock_();
  const std::optional<Oid> on = connectionOf(peer);
  auto stream =
      co_await peerManager->getStreamByPeerIdAndProtocol(peer, std::string(RavoFilterPushCodec));
  if (stream.isErr()) {
    // Raising the count tells the pushes waiting behind this one to give up. The departure is
    // recorded as `NoStream` if the peer is still connected, which ties it to that connection, and
    // as `NoConnection` otherwise.
    ++streamTurns_.at(peer).failed;
    depart(peer, {connected(peer) ? Departure::NoStream : Departure::NoConnection, on, asked},
           stream.error());
    co_return err("pushToPeer failed: " + stream.error());
  }
  // An opened stream shows that the subscriber is live, whatever an earlier attempt recorded.
  departed_.erase(peer);
  Rc<Connection> conn = stream.value();
  // Queued in turn: the frames go out in the order the messages came.
  auto written = conn->writeLp(Bytes(*bytes));
  // The turn ends once the frame is queued, not when it has been written, so a slow write does not
  // stop the next push from queuing behind it. The claims from `pushRoom` bound how much can pile
  // up that way.
  turn.end();
  co_await awaitFinished(written);
  if (written.cancelled()) {
    // The stream may hold half a frame: reset, no later push lands behind
    // the torn one and the peer manager never hands it out again.
    tasks_.add(resetStream(conn));
    throw CancelledError();
  }
  // A failed write is reported without marking the peer as departed; only a missing connection or
  // a failed stream opening does that.
  if (written.failed()) co_return err("pushToPeer failed: " + errorMsg(written.error()));
  RAVO_DEBUG("published successful", (peerId, shortLog(peer)), (stream, shortLog(conn.get())));
  incCounter(pushedBytes_, static_cast<double>(bytes->size()));
  co_return ok();
}

// ---- maintenance ----

Future<void, CancelOnly> RavoFilter::start() {
  RAVO_DEBUG("starting filter protocol");
  co_await LPProtocol::start();
  // Undoes the flag that `stop` sets, so that a restarted service handles messages again.
  stopping_ = false;
  // The node starts the service before it mounts it, and the switch starts
  // its mounted protocols again when it starts: one loop, however often.
  if (maintaining_) co_return;
  // Set with no wait since the test above, so two overlapping starts cannot both add a loop.
  maintaining_ = true;
  tasks_.add(periodicSubscriptionsMaintenance());
}

Future<void> RavoFilter::startFilter() {
  co_await start();
}

Future<void, Raises<>> RavoFilter::stop() {
  Rc<RavoFilter> self(this);
  // Must be set before the first wait, or `handleMessage` could add fan-outs while the tasks are
  // being cancelled.
  stopping_ = true;
  co_await tasks_.cancelAndWaitAll();
  // Cleared only after the loop has ended, so that a later `start` adds a new one and never runs
  // two.
  maintaining_ = false;
  co_await LPProtocol::stop();
}

Future<void, Raises<>> RavoFilter::periodicSubscriptionsMaintenance() {
  Rc<RavoFilter> self(this);
  RAVO_DEBUG("starting to maintain subscriptions");
  while (true) {
    // The first round runs at once and the pause counts from the end of each round. The loop has
    // no exit of its own: it ends when `stop` cancels it.
    co_await maintainSubscriptions();
    co_await sleepAsync(timings_.maintenancePause);
  }
}

Future<void, CancelOnly> RavoFilter::maintainSubscriptions() {
  RAVO_DEBUG("maintaining subscriptions");
  // The peers to drop are collected first, because removing them inside the loop would change the
  // table being iterated.
  std::vector<PeerId> gone;
  for (const auto& entry : subscriptions.peersSubscribed()) {
    // Named, not bound: clang 14 cannot take a structured binding into the
    // log statement.
    const PeerId& peer = entry.first;
    // A subscription lasts only while the peer store lists the peer with the push protocol. A peer
    // dropped for this also loses its entry in the rate limiter below.
    if (!hasPeer(peerManager->peerStore(), peer, RavoFilterPushCodec)) {
      RAVO_DEBUG("peer has been removed from peer store, we will remove subscription",
                 (peerId, shortLog(peer)));
      gone.push_back(peer);
    }
  }
  if (!gone.empty()) {
    subscriptions.removePeers(gone);
    peerRequestRateLimiter.unregister(gone);
  }
  subscriptions.cleanUp();
  // Runs after both removals above, so that entries of peers dropped in this round go as well.
  forgetDeparted();
  // Live subscribers only: connected, and not refusing their push streams. A
  // departed one counts again once it is back.
  size_t live = 0;
  for (const auto& entry : subscriptions.peersSubscribed()) {
    auto it = departed_.find(entry.first);
    live += connected(entry.first) && (it == departed_.end() || isBack(entry.first, it->second));
  }
  // With three subscribers, one without a connection and one still on the connection that refused
  // its push stream, the gauge shows 1.
  setGauge(filterSubscriptions(), {}, static_cast<double>(live));
  co_return;
}

}  // namespace ravo
