#include "library/ravo_thread_requests/requests/ping_request.h"

#include "dravent/asyncfutures.h"
#include "libp2p/protocols/ping.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "ravo/node/ravo_node.h"

namespace ravo::library {

namespace {

using PingAttempt = Future<Result<Duration, std::string>, CancelOnly>;

// One ping over a stream of its own, closed afterwards on every outcome; a
// cancelled attempt ends cancelled once its stream is closed.
PingAttempt ping(Rc<RavoNode> node, Rc<RemotePeerInfo> peer) {
  auto dialing = node->sw->dial(peer->peerId, peer->addrs, std::string(PingCodec));
  co_await awaitFinished(dialing);
  if (dialing.cancelled()) throw CancelledError();
  if (dialing.failed()) co_return err("could not ping peer: " + errorMsg(dialing.error()));
  Rc<Connection> stream = dialing.value();
  Rc<Ping> protocol = node->libp2pPing ? node->libp2pPing : Ping::create({}, node->rng);
  auto pinged = protocol->ping(stream);
  co_await awaitFinished(pinged);
  auto closed = stream->close();
  co_await awaitFinished(closed);
  if (pinged.cancelled()) throw CancelledError();
  if (pinged.failed()) co_return err("could not ping peer: " + errorMsg(pinged.error()));
  if (pinged.value() == ZeroDuration) co_return err(std::string("could not ping peer: rtt-0"));
  co_return ok(pinged.value());
}

}  // namespace

Future<RequestResult> process(PingRequest& req, NodeSlot& slot) {
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  // The pieces are not trimmed: a space after a comma fails to parse.
  auto addrs = splitText(req.peerAddr, ',');
  auto peer = parsePeerInfo(std::span<const std::string>(addrs));
  if (peer.isErr()) co_return err("PingRequest failed to parse peer addr: " + peer.error());
  auto attempt = ping(slot.ravo->node, peer.value());
  if (req.timeout > ZeroDuration) {
    const bool inTime = co_await withTimeout(attempt, req.timeout);
    if (!inTime) co_return err(std::string("ping timed out"));
  }
  auto rtt = co_await attempt;
  if (rtt.isErr()) co_return err(rtt.error());
  co_return ok(std::to_string(nanoseconds(rtt.value())));
}

}  // namespace ravo::library
