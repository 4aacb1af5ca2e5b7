#include "ravo/ravo_peer_exchange/protocol.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

#include "dravent/asyncfutures.h"
#include "dravent/heartbeat.h"
#include "foundation/errors.h"
#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "ravo/ravo_enr/sharding.h"
#include "ravo/ravo_peer_exchange/client.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo peer_exchange");

namespace {

Counter& pxPeersSent() {
  static auto c =
      newCounter("ravo_px_peers_sent", "number of ENRs sent to peer exchange requesters");
  return *c;
}
Counter& pxErrors() {
  static auto c = newCounter("ravo_px_errors", "number of peer exchange errors", {"type"});
  return *c;
}
// Kept for the dashboards that read them; nothing changes them.
void registerIdleGauges() {
  static auto cached = newGauge("ravo_px_peers_cached", "number of peer exchange peer ENRs cached");
  static auto unknown = newGauge("ravo_px_peers_received_unknown",
                                 "number of previously unknown ENRs received via peer exchange");
}

std::optional<RateLimitSetting> toStd(const Opt<RateLimitSetting>& s) {
  if (s.isOk()) return s.value();
  return std::nullopt;
}

// Each thread shuffles with its own generator, so nodes on other threads never
// share its state; only the seed source is shared, under its lock.
uint64_t nextSeed() {
  static std::mutex lock;
  static std::mt19937_64 source(std::random_device{}());
  std::lock_guard<std::mutex> guard(lock);
  return source();
}

std::string recordsText(const std::vector<Record>& records) {
  std::string s = "@[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) s += ", ";
    s += toString(records[i]);
  }
  return s + "]";
}

}  // namespace

RavoPeerExchange::RavoPeerExchange(PeerManager& peerManager, Opt<uint16_t> cluster,
                                   Opt<RateLimitSetting> rateLimit, PeerExchangeSchedule schedule)
    : peerManager(peerManager),
      cluster(std::move(cluster)),
      requestRateLimiter(newRequestRateLimiter(toStd(rateLimit))),
      schedule(std::move(schedule)) {}

Rc<RavoPeerExchange> RavoPeerExchange::create(PeerManager& peerManager, Opt<uint16_t> cluster,
                                              Opt<RateLimitSetting> rateLimit,
                                              PeerExchangeSchedule schedule) {
  pxPeersSent();
  pxErrors();
  registerIdleGauges();
  auto px =
      makeRc<RavoPeerExchange>(peerManager, std::move(cluster), rateLimit, std::move(schedule));
  // Unowned: the handler runs only while multistream holds the protocol, and
  // `handle` takes its own reference before it first suspends.
  RavoPeerExchange* raw = px.get();
  px->setHandler([raw](Rc<Connection> conn, std::string proto) -> Future<void> {
    return raw->handle(std::move(conn), std::move(proto));
  });
  px->setCodec(std::string(RavoPeerExchangeCodec));
  setServiceLimitMetric(RavoPeerExchangeCodec, toStd(rateLimit));
  px->pxLoopHandle = px->updatePxEnrCache();
  return px;
}

bool RavoPeerExchange::poolFilter(const Opt<uint16_t>& cluster, const RemotePeerInfo& peer) {
  if (peer.origin != PeerOrigin::Discv5) {
    RAVO_TRACE("peer not from discv5", (peer, toString(peer)), (origin, toString(peer.origin)));
    return false;
  }
  if (!peer.enr) {
    RAVO_DEBUG("peer has no ENR", (peer, toString(peer)));
    return false;
  }
  if (cluster.isOk() && isClusterMismatched(*peer.enr, cluster.value())) {
    RAVO_DEBUG("peer has mismatching cluster", (peer, toString(peer)));
    return false;
  }
  return true;
}

void RavoPeerExchange::populateEnrCache() {
  std::vector<Record> fresh;
  for (const auto& peer : getReachablePeers(peerManager.peerStore())) {
    if (fresh.size() == PeerExchangeCacheLimit) break;
    if (poolFilter(cluster, *peer)) fresh.push_back(*peer->enr);
  }
  enrCache = std::move(fresh);
  RAVO_TRACE("ENR cache populated");
}

std::vector<Record> RavoPeerExchange::getEnrsFromCache(uint64_t numPeers) const {
  if (enrCache.empty()) {
    RAVO_DEBUG("peer exchange ENR cache is empty");
    return {};
  }
  thread_local std::mt19937_64 gen;
  gen.seed(nextSeed());
  std::vector<Record> picked = enrCache;
  for (size_t i = picked.size() - 1; i > 0; --i) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(picked[i], picked[pick(gen)]);
  }
  picked.resize(static_cast<size_t>(std::min<uint64_t>(numPeers, picked.size())));
  return picked;
}

Future<void, Raises<>> RavoPeerExchange::updatePxEnrCache() {
  Rc<RavoPeerExchange> self(this);
  for (int attempts = PeerExchangeFillAttempts;
       enrCache.size() < PeerExchangeCacheLimit && attempts > 0; --attempts) {
    populateEnrCache();
    co_await sleepAsync(schedule.fillPause);
  }
  HeartbeatSchedule refresh("Updating px enr cache", schedule.refreshInterval, ravoLogTopics);
  refresh.start(schedule.clock());
  for (;;) {
    populateEnrCache();
    co_await sleepAsync(refresh.next(schedule.clock()));
  }
}

Future<Opt<PeerExchangeResponseStatus>> RavoPeerExchange::writeAnswer(
    const PeerExchangeRpc& rpc, PeerExchangeResponseStatusCode onFailure, Rc<Connection> conn) {
  Rc<RavoPeerExchange> self(this);
  auto wrote = conn->writeLp(encode(rpc));
  co_await awaitFinished(wrote);
  if (wrote.cancelled()) throw CancelledError();
  if (!wrote.failed()) co_return Opt<PeerExchangeResponseStatus>(none());
  const std::string msg = errorMsg(wrote.error());
  RAVO_ERROR("exception when trying to send a respond", (error, msg));
  incCounter(pxErrors(), {msg});
  co_return some(PeerExchangeResponseStatus{onFailure, some("exception dialing peer: " + msg)});
}

Future<Opt<PeerExchangeResponseStatus>> RavoPeerExchange::respond(std::vector<Record> records,
                                                                  Rc<Connection> conn) {
  std::vector<PeerExchangePeerInfo> infos;
  infos.reserve(records.size());
  for (auto& r : records) infos.push_back(PeerExchangePeerInfo{std::move(r.raw)});
  return writeAnswer(makeResponse(std::move(infos)), PeerExchangeResponseStatusCode::DIAL_FAILURE,
                     std::move(conn));
}

Future<Opt<PeerExchangeResponseStatus>> RavoPeerExchange::respondError(
    PeerExchangeResponseStatusCode code, Opt<std::string> desc, Rc<Connection> conn) {
  return writeAnswer(makeErrorResponse(code, std::move(desc)),
                     PeerExchangeResponseStatusCode::SERVICE_UNAVAILABLE, std::move(conn));
}

Future<void, CancelOnly> RavoPeerExchange::handle(Rc<Connection> conn, std::string) {
  Rc<RavoPeerExchange> self(this);
  const std::string codec(RavoPeerExchangeCodec);
  if (!requestRateLimiter.checkUsage(codec, *conn)) {
    incCounter(serviceRequests(), {codec, "rejected"});
    // The request is left unread: a peer over its budget costs no buffer.
    auto refused = respondError(PeerExchangeResponseStatusCode::TOO_MANY_REQUESTS, none(), conn);
    co_await awaitFinished(refused);
    if (refused.cancelled()) throw CancelledError();
    if (refused.failed())
      RAVO_ERROR("could not send error response", (error, errorMsg(refused.error())));
    else if (refused.value().isOk())
      RAVO_ERROR("Failed to respond with TOO_MANY_REQUESTS:",
                 (error, toString(refused.value().value())));
    co_await conn->closeWithEOF();
    co_return;
  }
  const Moment start = now();
  incCounter(serviceRequests(), {codec, "served"});

  auto read = conn->readLp(PeerExchangeMaxFrameSize);
  co_await awaitFinished(read);
  if (read.cancelled()) throw CancelledError();
  std::string badRequest;
  bool undecodable = false;
  ProtobufResult<PeerExchangeRpc> rpc = err(missingRequiredField("request"));
  if (read.failed()) {
    badRequest = errorMsg(read.error());
    RAVO_ERROR("exception when handling px request", (error, badRequest));
    incCounter(pxErrors(), {badRequest});
  } else if (rpc = decodeRpc(read.value()); rpc.isErr()) {
    undecodable = true;
    badRequest = recordText(rpc.error());
    incCounter(pxErrors(), {"decode_rpc_failure"});
    RAVO_ERROR("Failed to decode PeerExchange request", (error, badRequest));
  }
  if (rpc.isErr()) {
    // No duration is observed for a request that was not served.
    auto refused = respondError(PeerExchangeResponseStatusCode::BAD_REQUEST,
                                some(std::move(badRequest)), conn);
    co_await awaitFinished(refused);
    if (refused.cancelled()) throw CancelledError();
    if (refused.failed() && undecodable)
      RAVO_ERROR("could not send error response decode", (error, errorMsg(refused.error())));
    else if (refused.failed())
      RAVO_ERROR("could not send error response", (error, errorMsg(refused.error())));
    else if (refused.value().isOk())
      RAVO_ERROR("Failed to respond with BAD_REQUEST:", (error, toString(refused.value().value())));
    co_return;
  }

  auto records = getEnrsFromCache(rpc.value().request.numPeers);
  RAVO_DEBUG("peer exchange request received");
  RAVO_TRACE("px enrs to respond", (enrs, recordsText(records)));
  const size_t count = records.size();
  auto answered = respond(std::move(records), conn);
  co_await awaitFinished(answered);
  if (answered.cancelled()) throw CancelledError();
  if (answered.failed())
    RAVO_ERROR("could not send response", (error, errorMsg(answered.error())));
  else if (answered.value().isErr())
    incCounter(pxPeersSent(), {}, static_cast<double>(count));
  const auto ms = milliseconds(now() - start);
  observeHistogram(serviceRequestHandlingDuration(), {codec}, static_cast<double>(ms) / 1000.0);
}

void addPeerExchangeFactories(ProtocolFactories& factories) {
  factories.peerExchange = [](Rc<PeerManager> pm, Opt<uint16_t> cluster,
                              Opt<RateLimitSetting> rateLimit) {
    return Rc<RavoPeerExchangePort>(RavoPeerExchange::create(*pm, cluster, rateLimit));
  };
  factories.peerExchangeClient = [](Rc<PeerManager> pm) {
    return Rc<RavoPeerExchangeClientPort>(RavoPeerExchangeClient::create(std::move(pm)));
  };
}

namespace {
const DeclareAtLoad declared{[] {
  pxPeersSent();
  pxErrors();
  registerIdleGauges();
}};
}  // namespace

}  // namespace ravo
