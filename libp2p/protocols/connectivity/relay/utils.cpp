#include "libp2p/protocols/connectivity/relay/utils.h"

#include <deque>
#include <string>
#include <utility>

#include "foundation/quillspire/log.h"

namespace ravo::relay {

RAVO_LOG_TOPICS("libp2p relay relay-utils");

Future<void, LPStreamErrors> sendHopStatus(Rc<Connection> conn, StatusV2 status) {
  RAVO_TRACE("send hop relay/v2 status",
             (status, std::string(enumName(status)) + "(" +
                          std::to_string(static_cast<int>(status)) + ")"));
  HopMessage msg{HopMessageType::Status, none(), none(), {}, some(status)};
  co_await conn->writeLp(std::move(encode(msg).buffer));
}

Future<void, CancelOnly> sendStatus(Rc<Connection> conn, StatusV1 code) {
  RAVO_TRACE("send relay/v1 status",
             (status, toString(code) + "(" + std::to_string(static_cast<int>(code)) + ")"));
  RelayMessage msg{some(RelayType::Status), none(), none(), some(code)};
  auto sent = conn->writeLp(std::move(encode(msg).buffer));
  co_await awaitFinished(sent);
  if (sent.cancelled()) throw CancelledError();
  if (sent.failed()) RAVO_TRACE("error sending relay status", (description, errorMsg(sent.error())));
}

Future<Opt<RelayMessage>, Raises<CancelledError, LPError>> readV1Request(Rc<Connection> conn,
                                                                        int64_t limit) {
  auto msg = decodeRelayMessage(co_await conn->readLp(limit));
  if (msg.isOk() && msg.value().msgType.isOk()) co_return msg;
  if (msg.isOk()) RAVO_TRACE("Message type not set");
  co_await sendStatus(conn, StatusV1::MalformedMessage);
  co_return none();
}

namespace {

// One direction of a circuit: reads from `from` and writes what arrived to
// `to`, until either fails. Each chunk is read into a buffer of its own that
// the write then takes over, so a chunk is never copied. The next chunk is
// read while the writes before it are on their way, up to `BridgeWrites` of
// them, so that the connection below can send them together.
Future<void, CancelOnly> pump(Rc<Connection> from, Rc<Connection> to, int64_t& total,
                              std::exception_ptr& ended) {
  std::deque<Future<void, LPStreamErrors>> writes;
  // Settles the oldest write once it has finished: false when it failed.
  auto settled = [&](Future<void, LPStreamErrors>& w) {
    if (w.cancelled()) throw CancelledError();
    if (w.failed()) ended = w.error();
    return !w.failed();
  };
  for (;;) {
    while (!writes.empty() && (writes.size() >= BridgeWrites || writes.front().finished())) {
      co_await awaitFinished(writes.front());
      if (!settled(writes.front())) co_return;
      writes.pop_front();
    }
    Bytes chunk(BridgeChunk);
    auto read = from->readOnce(chunk.data(), BridgeChunk);
    co_await awaitFinished(read);
    if (read.cancelled()) throw CancelledError();
    if (read.failed()) {
      ended = read.error();
      break;
    }
    const int64_t n = read.value();
    if (n == 0) continue;
    total += n;
    chunk.resize(static_cast<size_t>(n));
    writes.push_back(to->write(std::move(chunk)));
  }
  // What was read before the end still reaches the other side.
  for (auto& w : writes) {
    co_await awaitFinished(w);
    if (!settled(w)) co_return;
  }
}

}  // namespace

Future<BridgeTotals, CancelOnly> bridge(Rc<Connection> connSrc, Rc<Connection> connDst) {
  BridgeTotals totals;
  std::exception_ptr srcEnded, dstEnded;
  auto forth = pump(connSrc, connDst, totals.srcToDst, srcEnded);
  auto back = pump(connDst, connSrc, totals.dstToSrc, dstEnded);
  auto first = race(FutureBaseRef(forth), FutureBaseRef(back));
  co_await awaitFinished(first);
  // The direction still running holds references into this frame: it ends
  // before the frame does, also when the bridge is cancelled.
  co_await cancelAndWait(forth);
  co_await cancelAndWait(back);
  if (first.cancelled()) throw CancelledError();
  if (connSrc->closed() || connSrc->atEof())
    RAVO_TRACE("relay src closed connection", (src, shortLog(connSrc->peerId)));
  if (connDst->closed() || connDst->atEof())
    RAVO_TRACE("relay dst closed connection", (dst, shortLog(connDst->peerId)));
  if (auto e = srcEnded ? srcEnded : dstEnded)
    RAVO_TRACE("relay error", (description, errorMsg(e)));
  RAVO_TRACE("end relaying", (bytesSentFromSrcToDst, totals.srcToDst),
             (bytesSentFromDstToSrc, totals.dstToSrc));
  co_return totals;
}

}  // namespace ravo::relay
