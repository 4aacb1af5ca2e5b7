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
      requestRateLimiter(newRequestRateLimiter(limiterSetting(rateLimit))),
      schedule(std::move(schedule)) {}

Rc<RavoPeerExchange> RavoPeerExchange::create(PeerManager& peerManager, Opt<uint16_t> cluster,
                                              Opt<RateLimitSetting> rateLimit,
                                              PeerExchangeSchedule schedule) {
  pxPeersSent();
  pxErrors();
  registerIdleGauges();
  auto px =
      makeRc<RavoPeerExchange>(peerManager, std::move(cluster), rateLimit, std::move(schedule));
  px->serveRequestsWith(px->requestSteps());
  px->setCodec(std::string(RavoPeerExchangeCodec));
  setServiceLimitMetric(RavoPeerExchangeCodec, limiterSetting(rateLimit));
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

PeerExchangeResponseStatus RavoPeerExchange::sendFailed(const std::string& msg,
                                                        PeerExchangeResponseStatusCode code) {
  RAVO_ERROR("exception when trying to send a respond", (error, msg));
  incCounter(pxErrors(), {msg});
  return PeerExchangeResponseStatus{code, some("exception dialing peer: " + msg)};
}

Future<Opt<PeerExchangeResponseStatus>> RavoPeerExchange::writeAnswer(
    const PeerExchangeRpc& rpc, PeerExchangeResponseStatusCode onFailure, Rc<Connection> conn) {
  Rc<RavoPeerExchange> self(this);
  auto wrote = conn->writeLp(encode(rpc));
  co_await awaitFinished(wrote);
  if (wrote.cancelled()) throw CancelledError();
  if (!wrote.failed()) co_return Opt<PeerExchangeResponseStatus>(none());
  co_return some(sendFailed(errorMsg(wrote.error()), onFailure));
}

namespace {

PeerExchangeRpc responseOf(std::vector<Record> records) {
  std::vector<PeerExchangePeerInfo> infos;
  infos.reserve(records.size());
  for (auto& r : records) infos.push_back(PeerExchangePeerInfo{std::move(r.raw)});
  return makeResponse(std::move(infos));
}

}  // namespace

Future<Opt<PeerExchangeResponseStatus>> RavoPeerExchange::respond(std::vector<Record> records,
                                                                  Rc<Connection> conn) {
  return writeAnswer(responseOf(std::move(records)), PeerExchangeResponseStatusCode::DIAL_FAILURE,
                     std::move(conn));
}

Future<Opt<PeerExchangeResponseStatus>> RavoPeerExchange::respondError(
    PeerExchangeResponseStatusCode code, Opt<std::string> desc, Rc<Connection> conn) {
  return writeAnswer(makeErrorResponse(code, std::move(desc)),
                     PeerExchangeResponseStatusCode::SERVICE_UNAVAILABLE, std::move(conn));
}

Reply RavoPeerExchange::errorReply(PeerExchangeResponseStatusCode code, Opt<std::string> desc) {
  return Reply{
      encode(makeErrorResponse(code, std::move(desc))),
      [code](const Result<void, std::string>& sent) {
        if (sent.isOk()) return;
        auto status = sendFailed(sent.error(), PeerExchangeResponseStatusCode::SERVICE_UNAVAILABLE);
        if (code == PeerExchangeResponseStatusCode::TOO_MANY_REQUESTS)
          RAVO_ERROR("Failed to respond with TOO_MANY_REQUESTS:", (error, toString(status)));
        else
          RAVO_ERROR("Failed to respond with BAD_REQUEST:", (error, toString(status)));
      }};
}

Opt<Reply> RavoPeerExchange::answer(const Bytes& request) {
  auto rpc = decodeRpc(request);
  if (rpc.isErr()) {
    const std::string text = recordText(rpc.error());
    incCounter(pxErrors(), {"decode_rpc_failure"});
    RAVO_ERROR("Failed to decode PeerExchange request", (error, text));
    return ok(errorReply(PeerExchangeResponseStatusCode::BAD_REQUEST, some(text)));
  }
  auto records = getEnrsFromCache(rpc.value().request.numPeers);
  RAVO_DEBUG("peer exchange request received");
  RAVO_TRACE("px enrs to respond", (enrs, recordsText(records)));
  const size_t count = records.size();
  return ok(
      Reply{encode(responseOf(std::move(records))), [count](const Result<void, std::string>& sent) {
              if (sent.isOk())
                incCounter(pxPeersSent(), {}, static_cast<double>(count));
              else
                sendFailed(sent.error(), PeerExchangeResponseStatusCode::DIAL_FAILURE);
            }});
}

RequestReplySteps RavoPeerExchange::requestSteps() {
  RequestReplySteps steps;
  steps.codec = std::string(RavoPeerExchangeCodec);
  steps.maxRequestBytes = PeerExchangeMaxFrameSize;
  steps.admit = [this](const Connection& conn) {
    return requestRateLimiter.checkUsage(RavoPeerExchangeCodec, conn);
  };
  // The request is left unread: a peer over its budget costs no buffer.
  steps.refuse = [](const PeerId&) {
    return errorReply(PeerExchangeResponseStatusCode::TOO_MANY_REQUESTS, none());
  };
  steps.readFailed = [](const PeerId&, const std::string& error) -> Opt<Reply> {
    RAVO_ERROR("exception when handling px request", (error, error));
    incCounter(pxErrors(), {error});
    return ok(errorReply(PeerExchangeResponseStatusCode::BAD_REQUEST, some(error)));
  };
  steps.handle = [this](PeerId, Bytes request) {
    return Future<Opt<Reply>>::completedWith(answer(request));
  };
  return steps;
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
