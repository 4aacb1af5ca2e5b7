#include "ravo/ravo_peer_exchange/client.h"

#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/errors.h"
#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "libp2p/source_address.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo peer_exchange client");

namespace {

Counter& pxClientErrors() {
  static auto c = newCounter("ravo_px_client_errors", "number of peer exchange errors", {"type"});
  return *c;
}
// Kept for the dashboards that read it; nothing changes it.
void registerIdleGauge() {
  static auto received =
      newGauge("ravo_px_peers_received_total", "number of ENRs received via peer exchange");
}

using C = PeerExchangeResponseStatusCode;

PeerExchangeResult failure(C code, std::string desc) {
  return err(PeerExchangeResponseStatus{code, some(std::move(desc))});
}

constexpr const char* kTimeout = "Timeout exceeded!";

}  // namespace

Rc<RavoPeerExchangeClient> RavoPeerExchangeClient::create(Rc<PeerManager> peerManager,
                                                          Duration requestTimeout) {
  pxClientErrors();
  registerIdleGauge();
  return makeRc<RavoPeerExchangeClient>(std::move(peerManager), requestTimeout);
}

Future<PeerExchangeResult> RavoPeerExchangeClient::request(uint64_t numPeers) {
  Rc<RavoPeerExchangeClient> self(this);
  auto peer = peerManager->selectPeer(std::string(RavoPeerExchangeCodec));
  if (!peer) {
    incCounter(pxClientErrors(), {"peer_not_found_failure"});
    RAVO_INFO("peer exchange request could not be made as no peer exchange peers found");
    co_return failure(C::SERVICE_UNAVAILABLE, "peer_not_found_failure");
  }
  co_return co_await request(numPeers, *peer);
}

Future<PeerExchangeResult> RavoPeerExchangeClient::request(uint64_t numPeers,
                                                           Rc<RemotePeerInfo> peer) {
  Rc<RavoPeerExchangeClient> self(this);
  auto dialed =
      peerManager->dialPeer(peer, std::string(RavoPeerExchangeCodec), DefaultDialTimeout, "api");
  co_await awaitFinished(dialed);
  if (dialed.cancelled()) throw CancelledError();
  if (dialed.failed()) {
    const std::string msg = errorMsg(dialed.error());
    RAVO_ERROR("peer exchange request exception", (error, msg));
    co_return failure(C::BAD_RESPONSE, "exception dialing peer: " + msg);
  }
  if (!dialed.value()) {
    RAVO_ERROR("error in request connOpt is none");
    co_return failure(C::DIAL_FAILURE, "dial_failure");
  }
  co_return co_await request(numPeers, *dialed.value());
}

Future<PeerExchangeResult> RavoPeerExchangeClient::request(uint64_t numPeers, Rc<Connection> conn) {
  Rc<RavoPeerExchangeClient> self(this);
  const Moment deadline = now() + requestTimeout;
  auto left = [&] { return deadline - now(); };

  std::string failed;
  bool timedOut = false;
  Bytes frame;
  auto wrote = conn->writeLp(encode(makeRequest(numPeers)));
  if (!co_await withTimeout(wrote, left())) {
    timedOut = true;
  } else if (wrote.cancelled()) {
    throw CancelledError();
  } else if (wrote.failed()) {
    failed = errorMsg(wrote.error());
  } else {
    auto read = conn->readLp(PeerExchangeMaxFrameSize);
    if (!co_await withTimeout(read, left()))
      timedOut = true;
    else if (read.cancelled())
      throw CancelledError();
    else if (read.failed())
      failed = errorMsg(read.error());
    else
      frame = std::move(read.value());
  }
  if (timedOut) failed = kTimeout;
  if (!failed.empty()) {
    RAVO_ERROR("exception when handling peer exchange request", (error, failed));
    incCounter(pxClientErrors(), {"error_sending_or_receiving_px_req"});
  }

  if (timedOut) {
    // Nothing came in time: drop the stream rather than wait for its end.
    co_await conn->close();
  } else {
    auto closing = conn->closeWithEOF();
    if (!co_await withTimeout(closing, left())) co_await conn->close();
  }

  if (!failed.empty()) {
    RAVO_ERROR("peer exchange request failed", (status_code, toString(C::SERVICE_UNAVAILABLE)));
    co_return failure(C::SERVICE_UNAVAILABLE, failed);
  }
  auto decoded = decodeRpc(frame);
  if (decoded.isErr()) {
    const std::string text = recordText(decoded.error());
    RAVO_ERROR("peer exchange request error decoding buffer", (error, text));
    co_return failure(C::BAD_RESPONSE, text);
  }
  PeerExchangeResponse& response = decoded.value().response;
  if (response.status.status_code != C::SUCCESS) {
    RAVO_ERROR("peer exchange request error", (status_code, toString(response.status.status_code)));
    co_return PeerExchangeResult(err(response.status));
  }
  // A service may fill a whole frame with records whatever was asked, and every
  // record the caller gets becomes a peer of the store and, with persistence, a
  // stored row: only the number asked for is taken.
  if (response.peerInfos.size() > numPeers) {
    RAVO_DEBUG("dropping peer exchange records beyond those asked", (asked, numPeers),
               (received, response.peerInfos.size()));
    response.peerInfos.resize(static_cast<size_t>(numPeers));
  }
  response.source = sourceAddressOf(*conn);
  co_return PeerExchangeResult(ok(std::move(response)));
}

namespace {
const DeclareAtLoad declared{[] {
  pxClientErrors();
  registerIdleGauge();
}};
}  // namespace

}  // namespace ravo
